// The sample loop in quiet spans between events against the loop of one whole sample at a time
// (processSample for every sample), bit for bit: audio and pitch outputs, meters and every stage's
// schedule, over random block
// sizes, both entry points, null outputs, parameter changes, input-range switches, non-finite samples,
// silence, noise and a sung melody, at rates from 22.05 kHz to 192 kHz.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "embedded_module.h"
#include "signals.h"

namespace {

using verinel::test::preparedModule;

// The loop every sample once took: the input range checked once per block, then each sample whole.
void oneSampleAtATime(Verinel& module, const float* in, float* audio, float* pitch, unsigned int count) {
    const std::int32_t latency = module.checkInputRange();
    const float wetShare = module.wetShareOfMix();
    for (unsigned int i = 0; i < count; ++i) {
        audio[i] = module.processSample(in[i], latency, wetShare);
        pitch[i] = module.quantiser.pitchOctaves;
    }
    module.updateMeters();
}

// Melody, then loud noise, silence, a quiet tone and the melody again; a few non-finite samples.
std::vector<float> material(double rate, unsigned seed) {
    std::vector<verinel::signals::MelodyNote> notes = verinel::signals::demoMelody();
    notes.resize(std::min<std::size_t>(notes.size(), 6));
    std::vector<float> samples = verinel::signals::voiceMelody(notes, rate, 0.4f, seed);
    samples.resize(std::min<std::size_t>(samples.size(), static_cast<std::size_t>(1.5 * rate)));
    const std::vector<float> noise = verinel::signals::whiteNoise(0.3, rate, 0.1f, seed);
    samples.insert(samples.end(), noise.begin(), noise.end());
    samples.insert(samples.end(), static_cast<std::size_t>(0.2 * rate), 0.0f);
    const std::vector<float> tone = verinel::signals::harmonicTone(180.0, 0.4, rate, 0.01f);
    samples.insert(samples.end(), tone.begin(), tone.end());
    const std::vector<float> again = verinel::signals::voiceMelody(notes, rate, 0.3f, seed + 1);
    samples.insert(samples.end(), again.begin(),
                   again.begin() + static_cast<std::ptrdiff_t>(
                                       std::min<std::size_t>(again.size(), static_cast<std::size_t>(rate))));
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> where(0, samples.size() - 1);
    samples[where(random)] = std::numeric_limits<float>::quiet_NaN();
    samples[where(random)] = std::numeric_limits<float>::infinity();
    samples[where(random)] = -std::numeric_limits<float>::infinity();
    return samples;
}

// The schedule of every stage, which the spans must leave as whole samples do: early searches and slices
// change no output but when the work is done.
void expectSameSchedule(const Verinel& spans, const Verinel& whole, std::size_t at) {
    EXPECT_EQ(spans.input.inputCount, whole.input.inputCount) << "at " << at;
    EXPECT_EQ(spans.frontEnd.decimationPhase, whole.frontEnd.decimationPhase) << "at " << at;
    EXPECT_EQ(spans.frontEnd.detectFill, whole.frontEnd.detectFill) << "at " << at;
    EXPECT_EQ(spans.frontEnd.hopFill, whole.frontEnd.hopFill) << "at " << at;
    EXPECT_EQ(spans.frontEnd.levelTermsReady, whole.frontEnd.levelTermsReady) << "at " << at;
    EXPECT_EQ(spans.marks.count, whole.marks.count) << "at " << at;
    EXPECT_EQ(spans.marks.search.mark, whole.marks.search.mark) << "at " << at;
    EXPECT_EQ(spans.marks.search.pair, whole.marks.search.pair) << "at " << at;
    EXPECT_EQ(spans.marks.search.nextSlice, whole.marks.search.nextSlice) << "at " << at;
    EXPECT_EQ(spans.marks.earlySearchFrom, whole.marks.earlySearchFrom) << "at " << at;
    EXPECT_EQ(spans.marks.dueMarksWait, whole.marks.dueMarksWait) << "at " << at;
    EXPECT_EQ(spans.grains.nextSynthesis, whole.grains.nextSynthesis) << "at " << at;
    EXPECT_EQ(spans.grains.grainHorizon, whole.grains.grainHorizon) << "at " << at;
    EXPECT_EQ(spans.grains.pendingGrainCount, whole.grains.pendingGrainCount) << "at " << at;
}

bool sameBits(const float* a, const float* b, std::size_t count) {
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

class QuietSpans : public ::testing::TestWithParam<double> {};

TEST_P(QuietSpans, RenderBitForBitAsOneSampleAtATime) {
    const double rate = GetParam();
    const auto seed = static_cast<unsigned>(rate);
    const std::vector<float> input = material(rate, seed);
    auto spans = preparedModule(rate);
    auto whole = preparedModule(rate);
    std::mt19937 random(seed);
    std::uniform_int_distribution<unsigned int> blockSizes(0, 700);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<float> audio(1024);
    std::vector<float> pitch(1024);
    std::vector<float> audioWhole(1024);
    std::vector<float> pitchWhole(1024);
    struct Change {
        const char* name;
        float lowest;
        float highest;
    };
    const Change changes[] = {{"key", 0.0f, 11.0f},  {"scale", 0.0f, 5.0f},  {"transpose", -12.0f, 12.0f},
                              {"speed", 0.0f, 0.2f}, {"amount", 0.0f, 1.0f}, {"ref", 430.0f, 450.0f},
                              {"mix", 0.0f, 1.0f},   {"input", 0.0f, 2.0f}};
    std::size_t at = 0;
    int blocks = 0;
    int voicedBlocks = 0;  // blocks that end voiced, with searched marks
    while (at < input.size()) {
        // Mostly short and single blocks, which cut spans anywhere; now and then an empty one.
        unsigned int count = blockSizes(random);
        if (percent(random) < 50) count = 1 + count % 70;
        count = static_cast<unsigned int>(std::min<std::size_t>(count, input.size() - at));
        if (percent(random) < 4) {
            const Change& change = changes[static_cast<std::size_t>(percent(random)) % std::size(changes)];
            std::uniform_real_distribution<float> value(change.lowest, change.highest);
            const float chosen = value(random);
            spans->setParameter(change.name, chosen);
            whole->setParameter(change.name, chosen);
        }
        const int entry = percent(random);
        float* outs[2] = {audio.data(), pitch.data()};
        if (entry < 40) {
            spans->process(input.data() + at, audio.data(), count);
        } else if (entry < 50) {
            outs[entry < 45 ? 0 : 1] = nullptr;
            spans->processOutputs(input.data() + at, outs, count);
        } else {
            spans->processOutputs(input.data() + at, outs, count);
        }
        if (count == 0 && entry < 40) {
            // process() returns at once on an empty block.
        } else {
            oneSampleAtATime(*whole, input.data() + at, audioWhole.data(), pitchWhole.data(), count);
        }
        if (outs[0] != nullptr) {
            ASSERT_TRUE(sameBits(audio.data(), audioWhole.data(), count)) << "at " << at;
        }
        if (entry >= 40 && outs[1] != nullptr) {
            ASSERT_TRUE(sameBits(pitch.data(), pitchWhole.data(), count)) << "at " << at;
        }
        ASSERT_TRUE(sameBits(spans->meters, whole->meters, face::kMeterCount)) << "at " << at;
        expectSameSchedule(*spans, *whole, at);
        if (HasFailure()) return;
        at += count;
        blocks += 1;
        if (spans->tracker.voiced) voicedBlocks += 1;
    }
    EXPECT_GT(blocks, 100);
    EXPECT_GT(voicedBlocks, 50);
}

INSTANTIATE_TEST_SUITE_P(Rates, QuietSpans, ::testing::Values(22050.0, 44100.0, 48000.0, 96000.0, 192000.0));

}  // namespace
