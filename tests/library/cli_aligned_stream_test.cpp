// The aligned stream the CLI and the Python package render through, against the module driven
// directly: what it feeds, what it drops, and that the pieces it is pushed in do not matter.
#include <aligned_stream.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <loaded_module.h>
#include <signals.h>
#include <verinel_face.h>

#include <random>
#include <vector>

namespace {

using verinel::host::AlignedStream;
using verinel::host::ParameterSetting;
using verinel::test::LoadedModule;
using verinel::test::sameBits;

constexpr double kRate = 48000.0;

// A stereo signal whose channels differ: a voice-like tone left, noise right.
std::vector<float> stereoInput(std::size_t frames) {
    std::vector<float> left =
        verinel::signals::harmonicTone(196.0, static_cast<double>(frames) / kRate + 0.01, kRate);
    std::vector<float> right =
        verinel::signals::whiteNoise(static_cast<double>(frames) / kRate + 0.01, kRate, 0.1f, 3);
    std::vector<float> interleaved(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    return interleaved;
}

struct Rendered {
    std::vector<float> audio;  // interleaved
    std::vector<float> pitch;  // first channel
};

// Pushes the input in pieces of the given sizes (cycled), then finishes.
Rendered renderInPieces(AlignedStream& stream, const std::vector<float>& interleaved,
                        const std::vector<std::size_t>& pieceFrames) {
    const std::size_t channels = static_cast<std::size_t>(stream.channels());
    const std::size_t frames = interleaved.size() / channels;
    Rendered rendered{std::vector<float>(interleaved.size()), std::vector<float>(frames)};
    std::size_t written = 0;
    for (std::size_t done = 0, piece = 0; done < frames; ++piece) {
        const std::size_t count = std::min(pieceFrames[piece % pieceFrames.size()], frames - done);
        const std::size_t got =
            stream.push(interleaved.data() + done * channels, count,
                        rendered.audio.data() + written * channels, rendered.pitch.data() + written);
        EXPECT_LE(got, count);
        written += got;
        done += count;
    }
    const std::size_t tail =
        stream.finish(rendered.audio.data() + written * channels, rendered.pitch.data() + written);
    EXPECT_LE(tail, static_cast<std::size_t>(stream.latencySamples()));
    EXPECT_EQ(written + tail, frames);
    return rendered;
}

class AlignedStreamTest : public ::testing::Test {
protected:
    LoadedModule module{VERINEL_MODULE_PATH};
    const std::vector<ParameterSetting> settings = {{"key", 9}, {"scale", 2}, {"input", 2}, {"speed", 0.02f}};
};

// Aligned output frame t is the module's stream at t + pre-roll + delay, the module having been fed
// the pre-roll's silence, the input, then the delay's silence; raw output is the stream from reset.
TEST_F(AlignedStreamTest, OutputIsTheModuleStreamShiftedByPreRollAndDelay) {
    constexpr std::size_t kFrames = 20000;
    const std::vector<float> input = stereoInput(kFrames);
    for (const bool aligned : {true, false}) {
        SCOPED_TRACE(aligned ? "aligned" : "raw");
        AlignedStream stream(module.library(), kRate, 2, settings, aligned, 512);
        const int latency = stream.latencySamples();
        EXPECT_EQ(latency, verinel::face::latencySamples(kRate, 2));
        const std::int64_t preRoll = stream.preRollFrames();
        EXPECT_EQ(preRoll, aligned ? verinel::host::alignedPreRollFrames(kRate, 2) : 0);
        const Rendered rendered = renderInPieces(stream, input, {512});
        const std::size_t shift = aligned ? static_cast<std::size_t>(preRoll + latency) : 0;
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<float> fed(static_cast<std::size_t>(preRoll) + kFrames + (aligned ? latency : 0),
                                   0.0f);
            for (std::size_t i = 0; i < kFrames; ++i)
                fed[static_cast<std::size_t>(preRoll) + i] = input[2 * i + channel];
            const korvex::host::ModulePtr direct = module.create();
            for (const ParameterSetting& setting : settings)
                direct->setParameter(setting.name.c_str(), setting.value);
            direct->prepare(korvex::ModuleContext{kRate});
            const verinel::test::ModuleOutputs expected =
                verinel::test::processOutputsInBlocks(*direct, fed, 512);
            std::vector<float> audio(kFrames);
            for (std::size_t i = 0; i < kFrames; ++i) audio[i] = rendered.audio[2 * i + channel];
            EXPECT_TRUE(sameBits(
                audio,
                std::vector<float>(expected.audio.begin() + static_cast<std::ptrdiff_t>(shift),
                                   expected.audio.begin() + static_cast<std::ptrdiff_t>(shift + kFrames))))
                << "channel " << channel;
            if (channel == 0) {
                EXPECT_TRUE(
                    sameBits(rendered.pitch,
                             std::vector<float>(
                                 expected.pitch.begin() + static_cast<std::ptrdiff_t>(shift),
                                 expected.pitch.begin() + static_cast<std::ptrdiff_t>(shift + kFrames))));
            }
        }
    }
}

// Pieces of any size, larger or smaller than the module's block, give the same bits; so does
// feeding the tail in steps.
TEST_F(AlignedStreamTest, PiecesDoNotChangeTheOutput) {
    constexpr std::size_t kFrames = 15000;
    const std::vector<float> input = stereoInput(kFrames);
    AlignedStream whole(module.library(), kRate, 2, settings, true, 4096);
    const Rendered reference = renderInPieces(whole, input, {kFrames});
    std::mt19937 random(5);
    std::vector<std::size_t> sizes(40);
    for (std::size_t& size : sizes) size = std::uniform_int_distribution<std::size_t>(0, 900)(random);
    sizes.push_back(1);
    AlignedStream pieces(module.library(), kRate, 2, settings, true, 256);
    const Rendered inPieces = renderInPieces(pieces, input, sizes);
    EXPECT_TRUE(sameBits(inPieces.audio, reference.audio));
    EXPECT_TRUE(sameBits(inPieces.pitch, reference.pitch));

    // The tail fed 100 frames at a time ends where finish() would.
    AlignedStream stepped(module.library(), kRate, 2, settings, true, 512);
    std::vector<float> audio(2 * kFrames);
    std::size_t written = stepped.push(input.data(), kFrames, audio.data());
    EXPECT_EQ(stepped.outputPosition(), static_cast<std::int64_t>(kFrames) - stepped.latencySamples());
    while (stepped.tailFramesLeft() > 0) written += stepped.flush(100, audio.data() + 2 * written);
    EXPECT_EQ(written, kFrames);
    EXPECT_EQ(stepped.finish(audio.data()), 0u);
    EXPECT_TRUE(sameBits(audio, reference.audio));
}

// The tap sees the first module at every multiple of its hop from the input's first frame, through
// the tail, whatever the pieces.
TEST_F(AlignedStreamTest, MeterTapRunsAtEveryHop) {
    constexpr std::size_t kFrames = 5000;
    constexpr std::int64_t kHop = 120;
    const std::vector<float> input = stereoInput(kFrames);
    AlignedStream stream(module.library(), kRate, 2, settings, true, 512);
    std::vector<std::int64_t> taps;
    stream.setMeterTap(kHop, [&](std::int64_t streamFrame) {
        taps.push_back(streamFrame);
        EXPECT_EQ(stream.firstModule().meterCount(), 4u);
    });
    renderInPieces(stream, input, {333, 7, 1000});
    const std::int64_t fed = static_cast<std::int64_t>(kFrames) + stream.latencySamples();
    ASSERT_EQ(static_cast<std::int64_t>(taps.size()), fed / kHop);
    for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], static_cast<std::int64_t>(i + 1) * kHop);
}

}  // namespace
