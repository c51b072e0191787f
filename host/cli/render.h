// Rendering an audio file through the module, one instance per channel.
#pragma once

#include "names.h"
#include "options.h"
#include "pending_file.h"

#include <guide_rule.h>
#include <module_library.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace verinel::cli {

// The four meters of the first channel's module after one block.
struct MeterRow {
    std::int64_t startFrame;  // on OUTPUT's time axis
    std::int64_t endFrame;    // exclusive; the row's time is endFrame / sampleRate
    float detectedNote;       // MIDI note, -1 when unvoiced
    float targetNote;         // MIDI note, -1 before the first target
    float correctedNote;      // MIDI note, -1 when unvoiced
    float correctionCents;
    int guideNote = -1;  // --guide's note at the block's last frame, -1 in a rest or without a guide
};

// A note of --guide the module could not reach: beyond ±12 semitones of the sung pitch.
using GuideReach = guide::NoteOutOfReach;

struct RenderResult {
    int sampleRate = 0;
    std::int64_t frames = 0;  // of INPUT and of OUTPUT
    int latencySamples = 0;
    bool aligned = true;
    // The parameters as the module holds them after they were set, indexed like kParameterNames.
    std::array<float, kParameterCount> parameters{};
    std::vector<MeterRow> meterRows;
    // Every output file, complete under its temporary name: commitAll() puts them in place.
    PendingFiles files;
    // One line each (without "verinel: warning: "), such as samples beyond full scale.
    std::vector<std::string> warnings;
    // What --key/--scale/--input auto found, one line each ("key A minor, ...; runner-up ..."), for
    // stderr, --report and the --meters header.
    std::vector<std::string> findings;
    // "31 % of the voice lies below input range normal; try --input low", when it does.
    std::string belowRangeHint;
    // With --guide: its notes and held seconds, and the notes out of reach.
    bool guided = false;
    std::string guideTuning;  // Options::guideTuning
    std::size_t guideNoteCount = 0;
    double guideSeconds = 0.0;
    std::vector<GuideReach> guideOutOfReach;
};

// Whether OUTPUT, --pitch-out, --meters or --plot-data is "-", standard output: then --report goes
// to stderr, so that standard output carries that output alone.
bool writesStandardOutput(const Options& options);

// The library of --module, or Verinel.so beside the running program; throws CliError.
korvex::host::ModuleLibrary loadModuleLibrary(const Options& options);

// Under this share of voiced time in a render on the normal or high input range, a second pass on
// the low range looks for a voice below the range (a voice the range does not follow reads as
// unvoiced); above it the voice is taken to be followed.
inline constexpr double kBelowRangeCheckVoicedShare = 0.6;

// Renders options.inputPath to options.outputPath (and the --pitch-out, --meters, --plot,
// --plot-data and --notes-out files) with modules of the library, each written complete to its temporary name
// in result.files, none yet in place. Throws CliError naming the problem; then no output file is left behind.
// Several renders may run at once on different threads.
RenderResult render(const Options& options, const korvex::host::ModuleLibrary& library);

// One line for each parameter value the module does not take as given: "--key 12 is outside 0 to
// 11; the module uses 11 (B)". What the module uses is read back from one of its instances.
std::vector<std::string> parameterWarnings(const Options& options,
                                           const korvex::host::ModuleLibrary& library);

}  // namespace verinel::cli
