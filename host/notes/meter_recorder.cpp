#include "meter_recorder.h"

#include <algorithm>
#include <cmath>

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

MeterRecorder::MeterRecorder(const korvex::host::ModuleLibrary& library, double sampleRate,
                             const std::vector<host::ParameterSetting>& parameterSettings)
    : stream_(library, sampleRate, 1, parameterSettings, true),
      monoIn_(kChunkFrames),
      scratchOut_(kChunkFrames) {
    stream_.setMeterTap(notePointHopFrames(sampleRate),
                        [this](std::int64_t streamFrame) { take(streamFrame); });
}

void MeterRecorder::take(std::int64_t streamFrame) {
    if (streamFrame - stream_.latencySamples() <= 0) return;
    points_.push_back(
        notePointAt(stream_.firstModule(), streamFrame, stream_.latencySamples(), stream_.sampleRate()));
}

void MeterRecorder::push(const float* samples, std::size_t frames, std::size_t strideFloats) {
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
    const std::int64_t streamFrames = stream_.framesFed();
    if (streamFrames % notePointHopFrames(stream_.sampleRate()) != 0) take(streamFrames);
    return std::move(points_);
}

}  // namespace verinel::notes
