// The first channel's pitch at every analysis hop as files other tools read: a CSV of time and Hz,
// a Sonic Visualiser time-value layer (.svl) and a Praat PitchTier.
#pragma once

#include <korvex/module.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verinel::notes {

// The module's meters read once the stream has reached `frame` (on the input's time axis, which is
// also the aligned output's: the stream frame minus the latency, as --meters and --notes-out place
// their readings). Read every analysis hop, each frame holds one estimate of the detector.
struct F0Frame {
    std::int64_t frame;   // input samples from the input's first sample
    float detectedNote;   // MIDI note with fraction, -1 when unvoiced
    float targetNote;     // whole MIDI note, -1 before the first target
    float correctedNote;  // MIDI note with fraction, -1 when unvoiced
};

// A whole line of frames, what every writer needs beside them.
struct F0Line {
    std::vector<F0Frame> frames;   // in time order, one analysis hop apart
    double sampleRate = 48000.0;   // of the input, Hz
    std::int64_t hopFrames = 128;  // face::analysisHopSamples(sampleRate)
    std::int64_t inputFrames = 0;  // the input's length: the PitchTier's and the layer's span
    double refHz = 440.0;          // the module's "ref": the Hz of A4 its notes are counted from
};

// The meters of `module` at stream frame streamFrame of an aligned stream with that latency.
F0Frame f0FrameAt(korvex::IModule& module, std::int64_t streamFrame, int latencySamples);

enum class F0Format { Csv, Svl, PitchTier };

// By the extension, case-insensitive: ".csv", ".svl" or ".PitchTier"; nothing for any other name.
std::optional<F0Format> f0FormatForPath(std::string_view path);
// The extension a format is written with in a directory (".csv", ".svl", ".PitchTier").
const char* f0Extension(F0Format format);
// A format by its name as --f0-format takes it ("csv", "svl", "pitchtier" in any case).
std::optional<F0Format> f0FormatNamed(std::string_view name);

// Which of the two pitches a file carries.
enum class F0Pitch {
    Detected,   // what the detector heard in the input
    Corrected,  // what the module corrects it to (the detected note plus the correction)
};

// Columns a CSV may carry after time_seconds and its pitch in Hz, in the order given.
enum class F0Column { CorrectedHz, TargetNote, Voiced };

// "corrected_hz,target_note,voiced" (any of them, in any order, each once) as --f0-out-columns takes
// them; nothing when a name is not one of them or comes twice, with the problem in `problem`.
std::optional<std::vector<F0Column>> f0ColumnsNamed(std::string_view names, std::string& problem);

// Hz of a note meter's reading, 0 when it is unvoiced (negative or not finite).
double hertzOfNote(float midiNote, double refHz);

// time_seconds,f0_hz (or corrected_hz with F0Pitch::Corrected) and then `columns`, one row a frame,
// 0 Hz where unvoiced; the header is a '#' comment, which mir_eval and Sonic Visualiser's CSV import
// skip. Times are printed to the nanosecond.
std::string f0Csv(const F0Line& line, F0Pitch pitch, const std::vector<F0Column>& columns = {});
// A Sonic Visualiser document holding one sparse time-value model (the voiced frames, their frame
// numbers at the input's sample rate, resolution one hop, units Hz) and a time-value layer showing it
// as a curve broken at unvoiced gaps.
std::string f0Svl(const F0Line& line, F0Pitch pitch);
// Praat's text PitchTier: the voiced frames as points (seconds, Hz), xmin 0 and xmax the input's length.
std::string f0PitchTier(const F0Line& line, F0Pitch pitch);
// One of the three by format.
std::string f0File(F0Format format, const F0Line& line, F0Pitch pitch,
                   const std::vector<F0Column>& columns = {});

}  // namespace verinel::notes
