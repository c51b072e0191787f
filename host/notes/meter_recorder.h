// Reading the first channel's meters at a fine, steady step while a line streams through the module,
// aligned as the CLI renders it: the points the note segmentation, the key finder and the input-range
// advice take.
#pragma once

#include "note_segments.h"

#include <aligned_stream.h>
#include <module_library.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace verinel::notes {

// Step between two readings of the meters: a twentieth of kNoteHoldSeconds.
inline constexpr double kNotePointHopSeconds = 0.0025;

// Frames of the stream between two readings at a sample rate: kNotePointHopSeconds, at least one frame.
std::int64_t notePointHopFrames(double sampleRate);

// The first channel's point at streamFrame (frames fed since the input's first frame), on the output's
// time axis of an aligned render with that latency; read from the module's meters.
NotePoint notePointAt(korvex::IModule& module, std::int64_t streamFrame, int latencySamples,
                      double sampleRate);

// One module on one channel, aligned (pre-roll, delay removed), reading its meters every
// notePointHopFrames. Only points at output times after zero are kept, the last one at the end of the
// input.
class MeterRecorder {
public:
    // Throws what AlignedStream's constructor throws.
    MeterRecorder(const korvex::host::ModuleLibrary& library, double sampleRate,
                  const std::vector<host::ParameterSetting>& parameterSettings);
    MeterRecorder(const MeterRecorder&) = delete;
    MeterRecorder& operator=(const MeterRecorder&) = delete;

    // Feeds frames of one channel, taken every strideFloats floats of samples (the first channel of
    // interleaved audio with the channel count as stride).
    void push(const float* samples, std::size_t frames, std::size_t strideFloats = 1);
    // Flushes the tail and returns the points, in time order.
    std::vector<NotePoint> finish();

private:
    void take(std::int64_t streamFrame);

    host::AlignedStream stream_;
    std::vector<float> monoIn_;
    std::vector<float> scratchOut_;
    std::vector<NotePoint> points_;
};

}  // namespace verinel::notes
