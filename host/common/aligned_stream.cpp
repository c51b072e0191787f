/*
 * Runs interleaved audio through one module per channel and, when aligned, hides the modules'
 * delay. Silence is fed first to warm the modules up, then the first delay's worth of counted
 * output is dropped and the same amount of silence is fed after the input, so the output ends up
 * as long as the input. Everything passes through feed(), which cuts the audio into pieces and
 * keeps the frame counters shared by the other methods. Callers push all their input first and
 * then flush the tail.
 */
#include "aligned_stream.h"

#include <verinel_face.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace verinel::host {

namespace {

// Pre-roll in module delays. After a reset the module makes its first grains only once its first
// analyses are in: a 200-sample 440 Hz burst at the very start keeps the energy it has mid-file
// (within 2 %) only after 0.36 to 0.60 of a delay of silence (measured at 44.1, 48, 96 and 192 kHz,
// every input range; the start-up scales with the longest period, as the delay does). One whole
// delay leaves a margin of at least 1.6 times.
constexpr std::int64_t kPreRollDelays = 1;

}  // namespace

std::int64_t alignedPreRollFrames(double sampleRate, int inputRange) {
    return kPreRollDelays * face::latencySamples(sampleRate, inputRange);
}

AlignedStream::AlignedStream(const korvex::host::ModuleLibrary& library, double sampleRate, int channels,
                             const std::vector<ParameterSetting>& parameterSettings, bool aligned,
                             std::size_t maxBlockFrames)
    : sampleRate_(sampleRate),
      channels_(channels),
      aligned_(aligned),
      maxBlockFrames_(std::max<std::size_t>(1, maxBlockFrames)) {
    // Checked before anything reads modules_.front(), which needs at least one module.
    if (channels < 1) throw std::invalid_argument("an aligned stream needs at least one channel");
    modules_.reserve(static_cast<std::size_t>(channels));
    for (int channel = 0; channel < channels; ++channel) {
        modules_.push_back(freshModule(library, sampleRate, parameterSettings));
    }
    // Scratch space for one channel's piece. feed() never takes more than maxBlockFrames_ at a
    // time, and that is at least 1, so its loop always moves forward.
    channelIn_.resize(maxBlockFrames_);
    channelAudio_.resize(maxBlockFrames_);
    firstPitch_.resize(maxBlockFrames_);
    otherPitch_.resize(maxBlockFrames_);

    // Read back from a module and not from the settings, so the delay matches the input range the
    // module really holds.
    const int inputRange =
        static_cast<int>(std::lround(modules_.front()->getParameter(face::kParameters[face::kInput].name)));
    latencySamples_ = face::latencySamples(sampleRate, inputRange);
    if (aligned_) {
        preRollFrames_ = alignedPreRollFrames(sampleRate, inputRange);
        removedDelayFrames_ = latencySamples_;
        dropLeft_ = latencySamples_;
        tailLeft_ = latencySamples_;
        // The pre-roll is fed uncounted: it advances the modules but leaves dropLeft_ and
        // framesFed_ alone, so frame 0 is still the first frame of the caller's input. With 2500
        // frames and a limit of 1024 the pieces are 1024, 1024 and 452.
        for (std::int64_t left = preRollFrames_; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(maxBlockFrames_)));
            feed(nullptr, piece, nullptr, nullptr, false);
            left -= static_cast<std::int64_t>(piece);
        }
    }
}

void AlignedStream::setMeterTap(std::int64_t hopFrames, std::function<void(std::int64_t)> tap) {
    // A hop of 0 switches the tap off, and feed() tests it before taking the remainder or calling
    // the tap. This must come before the move, which may leave tap empty.
    meterHopFrames_ = tap && hopFrames > 0 ? hopFrames : 0;
    meterTap_ = std::move(tap);
}

void AlignedStream::setSubBlockHook(SubBlockHook* hook) {
    subBlockHook_ = hook;
    // Ending the current sub-block here makes the next counted piece ask the new hook at once. The
    // hook is kept as a plain pointer, so it must stay valid while it is set.
    subBlockEnd_ = framesFed_;
}

// Returns the frames written, which is fewer than were given until the delay has been dropped.
// With a delay of 1000, blocks of 512 give 0, then 24, then 512.
std::size_t AlignedStream::push(const float* interleaved, std::size_t frames, float* interleavedOut,
                                float* pitchOut) {
    return feed(interleaved, frames, interleavedOut, pitchOut, true);
}

std::size_t AlignedStream::flush(std::size_t maxFrames, float* interleavedOut, float* pitchOut) {
    // The inner limit keeps a very large maxFrames from turning negative in the signed comparison.
    // Once the tail is used up, this feeds nothing and returns 0.
    const std::size_t frames = static_cast<std::size_t>(std::min<std::int64_t>(
        tailLeft_, static_cast<std::int64_t>(std::min<std::size_t>(maxFrames, INT64_MAX))));
    tailLeft_ -= static_cast<std::int64_t>(frames);
    return feed(nullptr, frames, interleavedOut, pitchOut, true);
}

// Tops up a short last block with tail, so 300 input frames in a block of 512 are followed by up
// to 212 frames of silence. A full block flushes nothing. frames must not exceed blockFrames,
// because the difference is unsigned.
AlignedStream::Block AlignedStream::pushBlock(const float* interleaved, std::size_t frames,
                                              std::size_t blockFrames, float* interleavedOut,
                                              float* pitchOut) {
    const std::size_t channels = static_cast<std::size_t>(channels_);
    Block block{0, outputPosition(), 0};
    block.framesWritten = push(interleaved, frames, interleavedOut, pitchOut);
    block.framesWritten += flush(blockFrames - frames, interleavedOut + block.framesWritten * channels,
                                 pitchOut != nullptr ? pitchOut + block.framesWritten : nullptr);
    block.endFrame = outputPosition();
    return block;
}

// The buffers need room for up to the whole remaining tail.
std::size_t AlignedStream::finish(float* interleavedOut, float* pitchOut) {
    return flush(static_cast<std::size_t>(tailLeft_), interleavedOut, pitchOut);
}

// channelIn_[0 .. count) = one channel of frames [start, start + count) of interleaved, or zeros
// when interleaved is null (pre-roll and tail).
void AlignedStream::takeChannel(const float* interleaved, std::size_t start, std::size_t count,
                                std::size_t channel) {
    if (interleaved == nullptr) {
        std::fill_n(channelIn_.begin(), count, 0.0f);
        return;
    }
    const std::size_t channels = static_cast<std::size_t>(channels_);
    // For stereo, frame 10 of channel 1 starts at sample 21, and the loop then steps by 2.
    const float* const source = interleaved + start * channels + channel;
    for (std::size_t i = 0; i < count; ++i) channelIn_[i] = source[i * channels];
}

// With counted false only the modules advance: nothing is written, no counter changes, and neither
// the hook nor the tap is called, so null output pointers are fine.
std::size_t AlignedStream::feed(const float* interleaved, std::size_t frames, float* interleavedOut,
                                float* pitchOut, bool counted) {
    const std::size_t channels = static_cast<std::size_t>(channels_);
    std::size_t written = 0;
    for (std::size_t start = 0; start < frames;) {
        // Each piece ends at the block limit, the sub-block's end and the meter tap's next hop.
        std::int64_t limit = static_cast<std::int64_t>(std::min(frames - start, maxBlockFrames_));
        if (counted && subBlockHook_ != nullptr) {
            // The hook runs before the modules process the piece that starts at this frame. A
            // length of zero or less is raised to 1, as the loop would otherwise stop advancing.
            if (framesFed_ >= subBlockEnd_) {
                subBlockEnd_ =
                    framesFed_ + std::max<std::int64_t>(1, subBlockHook_->startSubBlock(*this, framesFed_));
            }
            limit = std::min(limit, subBlockEnd_ - framesFed_);
        }
        // With a hop of 512 and 1300 frames fed, the piece is at most 236 frames, ending exactly
        // at 1536.
        if (counted && meterHopFrames_ > 0)
            limit = std::min(limit, meterHopFrames_ - framesFed_ % meterHopFrames_);
        const std::size_t count = static_cast<std::size_t>(limit);
        // The same skip applies to every channel, so dropLeft_ is lowered only after the channel
        // loop.
        const std::size_t skip =
            static_cast<std::size_t>(std::min<std::int64_t>(dropLeft_, static_cast<std::int64_t>(count)));
        for (std::size_t channel = 0; channel < channels; ++channel) {
            takeChannel(interleaved, start, count, channel);
            // The pitch output of the later channels goes to a shared scratch buffer that is not
            // read here.
            float* const outs[2] = {channelAudio_.data(),
                                    channel == 0 ? firstPitch_.data() : otherPitch_.data()};
            modules_[channel]->processOutputs(channelIn_.data(), outs, static_cast<unsigned int>(count));
            if (!counted) continue;  // the pre-roll's output is never written
            float* const destination = interleavedOut + written * channels + channel;
            for (std::size_t i = skip; i < count; ++i) destination[(i - skip) * channels] = channelAudio_[i];
            if (channel == 0 && pitchOut != nullptr) {
                std::copy(firstPitch_.begin() + static_cast<std::ptrdiff_t>(skip),
                          firstPitch_.begin() + static_cast<std::ptrdiff_t>(count), pitchOut + written);
            }
        }
        // Advanced before the uncounted case leaves the iteration, or the pre-roll would never
        // end.
        start += count;
        if (!counted) continue;
        dropLeft_ -= static_cast<std::int64_t>(skip);
        written += count - skip;
        framesFed_ += static_cast<std::int64_t>(count);
        // Called once all channels have processed up to the hop. The position counts input and
        // tail frames fed, not frames written, and a partial hop at the end makes no call.
        if (meterHopFrames_ > 0 && framesFed_ % meterHopFrames_ == 0) meterTap_(framesFed_);
    }
    return written;
}

}  // namespace verinel::host
