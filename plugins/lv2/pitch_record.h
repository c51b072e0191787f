// What the plugin tells its window about the pitch: an atom output port ("pitch_records") carries, per
// run, one event whose body is an array of these records, one every kPitchRecordFrames frames of the
// stream. Plain data, copied field by field, so the window needs nothing but this header to read it.
#pragma once

#include <cstdint>

namespace verinel::lv2 {

// The event's atom type is the URID of this URI; its body size is a whole number of records.
inline constexpr const char* kPitchRecordsUri = "urn:verinel:pitch-records";
// Frames of the stream between two records (about 2.7 ms at 48 kHz).
inline constexpr std::uint32_t kPitchRecordFrames = 128;

struct PitchRecord {
    std::int64_t frame;     // the record's frame on the output's timeline, counted since activation
    float detectedNote;     // MIDI note of the detected pitch (fractional), -1 when unvoiced
    float targetNote;       // the note the voice is pulled to, -1 before the first one
    float correctedNote;    // the detected pitch plus the correction, -1 when unvoiced
    float correctionCents;  // the correction being applied, in cents
    float guideNote;        // the guide note being followed, -1 when the guide rests or is not used
    std::uint32_t voiced;   // 1 while the voice is voiced, else 0
};
static_assert(sizeof(PitchRecord) == 32);

}  // namespace verinel::lv2
