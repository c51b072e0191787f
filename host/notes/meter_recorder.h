// Reading the first channel's meters at a fine, steady step while a line streams through the module,
// aligned as the CLI renders it: the points the note segmentation, the key finder and the input-range
// advice take.
#pragma once

#include "f0_files.h"
#include "note_segments.h"

#include <aligned_stream.h>
#include <module_library.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The first channel's readings through one meter tap of a stream (aligned or raw), on the output's time
// axis, points at or before its zero left out: note points every notePointHopFrames and F0 frames every
// analysis hop, as chosen. Guided, a point's target is the note heard, the corrected note's, rounded.
class FirstChannelTap {
public:
    struct Choice {
        bool notePoints = true;
        bool f0Frames = false;
        bool guided = false;
    };
    // Called with each note point as it is taken, and its stream frame.
    using PointListener = std::function<void(std::int64_t streamFrame, const NotePoint& point)>;

    // Sets the stream's meter tap (before its first push); the object must outlive the pushes.
    FirstChannelTap(host::AlignedStream& stream, Choice choice, PointListener listener = {});
    FirstChannelTap(const FirstChannelTap&) = delete;
    FirstChannelTap& operator=(const FirstChannelTap&) = delete;

    // Room for the readings of a stream of that many frames.
    void reserve(std::int64_t streamFrames);
    // After the stream's last frame: the end is a note point of its own unless it fell on a step.
    void finish();
    // The first module's point at streamFrame, as the tap reads it.
    NotePoint pointAt(std::int64_t streamFrame) const;

    std::vector<NotePoint>& notePoints() { return notePoints_; }
    const std::vector<NotePoint>& notePoints() const { return notePoints_; }
    std::vector<F0Frame>& f0Frames() { return f0Frames_; }
    std::int64_t noteHopFrames() const { return noteHop_; }
    std::int64_t f0HopFrames() const { return f0Hop_; }

private:
    void takePoint(std::int64_t streamFrame);

    host::AlignedStream& stream_;
    Choice choice_;
    PointListener listener_;
    int removedFrames_;  // the delay the output drops: the latency when aligned, else 0
    std::int64_t noteHop_;
    std::int64_t f0Hop_;
    std::vector<NotePoint> notePoints_;
    std::vector<F0Frame> f0Frames_;
};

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
    host::AlignedStream stream_;
    FirstChannelTap tap_;
    std::vector<float> monoIn_;
    std::vector<float> scratchOut_;
};

}  // namespace verinel::notes
