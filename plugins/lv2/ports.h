// The plugin's port numbers, as verinel.ttl declares them, shared by the adapter, its tests and its
// benchmark.
#pragma once

#include <verinel_face.h>

#include <cstdint>

namespace verinel::lv2 {

namespace face = verinel::face;

enum Port : std::uint32_t {
    kAudioInPort = 0,
    kAudioOutPort = 1,
    kPitchOutPort = 2,
    kFirstParameterPort = 3,  // the eight parameters, in the order of face::kParameters
    kFirstMeterPort = 11,     // the four meters, in the order of face::Meter
    kLatencyPort = 15,
    kGuidePort = 16,         // optional MIDI input: the guide melody's notes (and the transport)
    kPitchRecordsPort = 17,  // optional atom output: the run's pitch records (pitch_record.h)
    kSungNotesPort = 18,     // optional MIDI output: the sung (or corrected) notes
    kNotesSourcePort = 19,   // control: which note kSungNotesPort sends, a NotesSource
    kNotesBendPort = 20,     // control toggle: a pitch bend before each note-on
    kPortCount = 21,
};

enum NotesSource : int {
    kSungNoteSource = 0,       // the detected note
    kCorrectedNoteSource = 1,  // the note the voice is corrected to
};

// The parameter ports' symbols are the module's parameter names, face::kParameters[i].name.
constexpr int kParameterCount = face::kParameterCount;
constexpr int kKeyParameter = face::kKey;  // indices in face::kParameters
constexpr int kScaleParameter = face::kScale;
constexpr int kTransposeParameter = face::kTranspose;
constexpr int kInputParameter = face::kInput;
constexpr int kMeterCount = face::kMeterCount;

static_assert(kFirstMeterPort == kFirstParameterPort + kParameterCount);
static_assert(kLatencyPort == kFirstMeterPort + kMeterCount);

}  // namespace verinel::lv2
