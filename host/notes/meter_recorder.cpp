/*
 * Collects a module's meter readings as note points and F0 frames while audio streams through it.
 * A tap on the stream fires at a fixed hop, drops positions the output's delay covers and appends
 * to its lists; the recorder feeds that stream in mono chunks and hands the points over at the
 * end. The tap has to be set before the first push and finished after the last frame.
 */
#include "meter_recorder.h"

#include <verinel_face.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace verinel::notes {
namespace {

constexpr std::size_t kChunkFrames = host::AlignedStream::kDefaultMaxBlockFrames;

}  // namespace

std::int64_t notePointHopFrames(double sampleRate) {
    return std::max<std::int64_t>(1, std::llround(sampleRate * kNotePointHopSeconds));
}

NotePoint notePointAt(korvex::IModule& module, std::int64_t streamFrame, int latencySamples,
                      double sampleRate) {
    return {static_cast<double>(streamFrame - latencySamples) / sampleRate, module.takeMeter(0),
            module.takeMeter(1), module.takeMeter(2)};
}

FirstChannelTap::FirstChannelTap(host::AlignedStream& stream, Choice choice, PointListener listener)
    : stream_(stream),
      choice_(choice),
      listener_(std::move(listener)),
      removedFrames_(stream.aligned() ? stream.latencySamples() : 0),
      noteHop_(notePointHopFrames(stream.sampleRate())),
      f0Hop_(face::analysisHopSamples(stream.sampleRate())) {
    if (!choice_.notePoints && !choice_.f0Frames) return;
    // One tap serves both readings at the greatest common divisor of their hops: 120 and 256 would
    // give 8, a step that meets every multiple of either.
    const std::int64_t hop = choice_.notePoints && choice_.f0Frames ? std::gcd(noteHop_, f0Hop_)
                             : choice_.notePoints                   ? noteHop_
                                                                    : f0Hop_;
    // The callback captures this, so it would point at the old object if the tap were copied or
    // moved.
    stream_.setMeterTap(hop, [this](std::int64_t streamFrame) {
        if (streamFrame - removedFrames_ <= 0) return;
        if (choice_.notePoints && streamFrame % noteHop_ == 0) takePoint(streamFrame);
        if (choice_.f0Frames && streamFrame % f0Hop_ == 0)
            f0Frames_.push_back(f0FrameAt(stream_.firstModule(), streamFrame, removedFrames_));
    });
}

void FirstChannelTap::reserve(std::int64_t streamFrames) {
    if (choice_.notePoints) notePoints_.reserve(static_cast<std::size_t>(streamFrames / noteHop_ + 2));
    if (choice_.f0Frames) f0Frames_.reserve(static_cast<std::size_t>(streamFrames / f0Hop_ + 2));
}

NotePoint FirstChannelTap::pointAt(std::int64_t streamFrame) const {
    NotePoint point = notePointAt(stream_.firstModule(), streamFrame, removedFrames_, stream_.sampleRate());
    // A negative corrected note gives a target of -1; otherwise the target is the nearest
    // semitone, 62 for 61.6.
    if (choice_.guided)
        point.targetNote = point.correctedNote >= 0.0f ? std::round(point.correctedNote) : -1.0f;
    return point;
}

void FirstChannelTap::takePoint(std::int64_t streamFrame) {
    const NotePoint point = pointAt(streamFrame);
    notePoints_.push_back(point);
    if (listener_) listener_(streamFrame, point);
}

void FirstChannelTap::finish() {
    const std::int64_t streamFrames = stream_.framesFed();
    // With a hop of 120, a stream of 1000 frames had its last step at 960, so its end is read
    // here; at 1080 the tap has already taken it.
    if (choice_.notePoints && streamFrames % noteHop_ != 0 && streamFrames - removedFrames_ > 0)
        takePoint(streamFrames);
}

// stream_ is declared before tap_ and so is built first, which the tap's constructor relies on: it
// reads the sample rate and latency from it.
MeterRecorder::MeterRecorder(const korvex::host::ModuleLibrary& library, double sampleRate,
                             const std::vector<host::ParameterSetting>& parameterSettings)
    : stream_(library, sampleRate, 1, parameterSettings, true),
      tap_(stream_, {}),
      monoIn_(kChunkFrames),
      scratchOut_(kChunkFrames) {}

void MeterRecorder::push(const float* samples, std::size_t frames, std::size_t strideFloats) {
    // The input may be longer than the buffers, so it goes through in chunks; done counts frames,
    // and the stride turns it into floats.
    for (std::size_t done = 0; done < frames;) {
        const std::size_t count = std::min(kChunkFrames, frames - done);
        for (std::size_t i = 0; i < count; ++i) monoIn_[i] = samples[(done + i) * strideFloats];
        stream_.push(monoIn_.data(), count, scratchOut_.data());
        done += count;
    }
}

std::vector<NotePoint> MeterRecorder::finish() {
    while (stream_.tailFramesLeft() > 0) stream_.flush(kChunkFrames, scratchOut_.data());
    // The flushed tail brings the output to the input's end; the last reading falls on it.
    tap_.finish();
    return std::move(tap_.notePoints());
}

}  // namespace verinel::notes
