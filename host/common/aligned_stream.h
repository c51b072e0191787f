// Streaming a multichannel signal through the module, one instance per channel, with the output
// lined up with the input sample for sample. The one place that defines an aligned render: the
// verinel CLI and the Python package both stream through this class, so they give the same bits.
//
// Aligned mode: the modules first get preRollFrames() of silence (alignedPreRollFrames, fed in the
// constructor), so their start-up (the first analysis and the first grains after a reset) falls
// before the input's first sample; the output drops the module's fixed delay (latencySamples of
// korvex::host) and finish() flushes as many zeros after the input to push the delayed tail out.
// N input frames give exactly N output frames. Raw mode: no pre-roll, nothing dropped, no tail;
// the output is the modules' stream from their reset.
//
// Output counts: push(frames) writes at most `frames` frames, flush(maxFrames) at most maxFrames,
// finish() at most latencySamples(); over a whole render (aligned) the writes add up to the input's
// frame count. All memory is allocated in the constructor; push, flush and finish allocate nothing.
#pragma once

#include "fresh_module.h"

#include <korvex/module.h>
#include <module_library.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace verinel::host {

// Frames of silence fed before the first input frame in aligned mode, for a sample rate in Hz and an
// input range (clamped to 0..2).
std::int64_t alignedPreRollFrames(double sampleRate, int inputRange);

class AlignedStream {
public:
    static constexpr std::size_t kDefaultMaxBlockFrames = 4096;

    // Cuts the stream into sub-blocks on its time axis and is called at the start of each, before any
    // channel's module processes it, so that a host can set parameters on every channel's module
    // between sub-blocks (from the meters each module shows after the sub-block before).
    class SubBlockHook {
    public:
        virtual ~SubBlockHook() = default;
        // A sub-block starts at streamFrame (frames since the input's first frame; the pre-roll is not
        // on this axis). Returns its length in frames (at least 1 is taken); the next call comes when
        // the stream has been fed that far, whatever the pieces it is pushed in.
        virtual std::int64_t startSubBlock(AlignedStream& stream, std::int64_t streamFrame) = 0;
    };

    // Creates `channels` modules of the library, sets the parameters (in order; a later setting of the
    // same name wins), prepares them at sampleRate and, when aligned, feeds the pre-roll. Each module
    // call covers at most maxBlockFrames frames (longer pushes are taken in pieces; the audio does
    // not depend on the pieces). Throws ModulePrepareError, std::bad_alloc, or what the library throws.
    AlignedStream(const korvex::host::ModuleLibrary& library, double sampleRate, int channels,
                  const std::vector<ParameterSetting>& parameterSettings, bool aligned,
                  std::size_t maxBlockFrames = kDefaultMaxBlockFrames);

    AlignedStream(const AlignedStream&) = delete;
    AlignedStream& operator=(const AlignedStream&) = delete;

    // Feeds `frames` interleaved input frames; writes the output frames that became available
    // (interleaved, channels() per frame) to interleavedOut and, when pitchOut is not null, the first
    // channel's "pitch_out" for the same frames (one float per frame). Returns the frames written.
    std::size_t push(const float* interleaved, std::size_t frames, float* interleavedOut,
                     float* pitchOut = nullptr);
    // Feeds up to maxFrames of the tail's zeros (aligned only; none left in raw mode); returns the
    // frames written. Lets a caller keep its own block boundaries through the tail.
    std::size_t flush(std::size_t maxFrames, float* interleavedOut, float* pitchOut = nullptr);
    // One block of a host that reads its input in blocks of blockFrames: the `frames` input frames given
    // (at most blockFrames), then the tail's zeros fill the block. Its span on the output's time axis
    // is [startFrame, endFrame) (startFrame negative while the delay is being dropped); endFrame equals
    // startFrame once the input and the tail are done.
    struct Block {
        std::size_t framesWritten;
        std::int64_t startFrame;
        std::int64_t endFrame;
    };
    Block pushBlock(const float* interleaved, std::size_t frames, std::size_t blockFrames,
                    float* interleavedOut, float* pitchOut = nullptr);
    // Feeds the rest of the tail; returns the frames written (at most latencySamples()).
    std::size_t finish(float* interleavedOut, float* pitchOut = nullptr);

    // Calls tap(streamFrame) each time the first module has been fed a multiple of hopFrames frames
    // counted from the input's first frame (pre-roll not counted), from inside push/flush/finish, so
    // the tap may read firstModule()'s meters at those points. Cuts every channel's module calls
    // there, which changes neither the audio nor the meters after a whole push. Set before pushing.
    void setMeterTap(std::int64_t hopFrames, std::function<void(std::int64_t streamFrame)> tap);

    // Sets the hook (not owned; it must outlive the pushes; null removes it). The first sub-block starts
    // at the next frame fed. With a hook, every channel's module is called sub-block by sub-block in
    // step; without parameter changes the audio and the meters are those of a stream without one.
    void setSubBlockHook(SubBlockHook* hook);

    // The module of a channel (0 to channels() - 1).
    korvex::IModule& module(int channel) { return *modules_[static_cast<std::size_t>(channel)]; }

    // The first channel's module: its meters (takeMeter) after each push, its parameters as it holds them.
    korvex::IModule& firstModule() { return *modules_.front(); }
    const korvex::IModule& firstModule() const { return *modules_.front(); }

    int channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    bool aligned() const { return aligned_; }
    // The modules' fixed delay in samples for the input range they hold (removed when aligned).
    int latencySamples() const { return latencySamples_; }
    // Silence fed before the input (0 in raw mode).
    std::int64_t preRollFrames() const { return preRollFrames_; }
    // Frames fed since the input's first frame: input and tail zeros, not the pre-roll.
    std::int64_t framesFed() const { return framesFed_; }
    // Output time of the next frame fed: framesFed() minus the removed delay (negative while the
    // delay is being dropped).
    std::int64_t outputPosition() const { return framesFed_ - removedDelayFrames_; }
    // Tail zeros not yet fed.
    std::int64_t tailFramesLeft() const { return tailLeft_; }

private:
    // Feeds frames of input (zeros when interleaved is null) to every module in pieces cut at the
    // block limit, the sub-block starts and the meter tap's hops, writing what is past the dropped delay;
    // `counted` false for the pre-roll (not on the stream's time axis, never tapped, no sub-blocks).
    std::size_t feed(const float* interleaved, std::size_t frames, float* interleavedOut, float* pitchOut,
                     bool counted);
    void takeChannel(const float* interleaved, std::size_t start, std::size_t count, std::size_t channel);

    double sampleRate_;
    int channels_;
    bool aligned_;
    std::size_t maxBlockFrames_;
    std::vector<korvex::host::ModulePtr> modules_;
    int latencySamples_ = 0;
    std::int64_t preRollFrames_ = 0;
    std::int64_t removedDelayFrames_ = 0;  // latency when aligned, else 0
    std::int64_t dropLeft_ = 0;            // output frames still to drop
    std::int64_t tailLeft_ = 0;
    std::int64_t framesFed_ = 0;
    std::int64_t meterHopFrames_ = 0;  // 0: no tap
    std::function<void(std::int64_t)> meterTap_;
    SubBlockHook* subBlockHook_ = nullptr;
    std::int64_t subBlockEnd_ = 0;  // stream frame where the next sub-block starts
    // One block of each, allocated in the constructor.
    std::vector<float> channelIn_;
    std::vector<float> channelAudio_;
    std::vector<float> firstPitch_;
    std::vector<float> otherPitch_;
};

}  // namespace verinel::host
