// Grain synthesis: the synthesis clock and its horizon, the first grains after a reset, the taps of a
// grain, the minimum advance, the safety tests and the mark choice, octave shifts; and one call of the
// module's synthesis against a direct transcription, bit for bit, through voiced and unvoiced runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "embedded_module.h"
#include "grain_snapshot.h"
#include "resynthesis_reference.h"
#include "signals.h"

namespace {

using verinel::test::captureGrainState;
using verinel::test::GrainSnapshot;
using verinel::test::preparedModule;
using verinel::test::processOneSample;
using verinel::test::referenceSynthesizeGrains;
using verinel::test::SampleStep;

void fillRingWithNoise(Verinel& module, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (float& value : module.input.inputRing) value = sample(random);
}

// Slots of weightRing holding a non-zero weight, in ring order.
std::vector<std::int64_t> weightedSlots(const Verinel& module) {
    std::vector<std::int64_t> slots;
    for (std::size_t i = 0; i < module.grains.weightRing.size(); ++i)
        if (module.grains.weightRing[i] != 0.0f) slots.push_back(static_cast<std::int64_t>(i));
    return slots;
}

// At 48 kHz, unvoiced, input range 1 (latency 1132): the clock steps every 240 samples from 0; the first
// mark (484) exists from sample 728, and the first grain is made on sample 960, centred at 1200 and cut
// around 484. Until then the wet output is exactly zero.
TEST(GrainSynthesisTest, UnvoicedClockAndFirstGrainAfterAReset) {
    auto module = preparedModule();
    ASSERT_EQ(module->parameters.input, 1);
    ASSERT_EQ(module->parameters.mix, 1.0f);
    // Below the level gate: unvoiced throughout, but not silent.
    const std::vector<float> input = verinel::signals::sine(310.0, 0.05, 48000.0, 0.002f);
    std::vector<float> output(input.size());
    std::vector<std::int64_t> cursorAfter(input.size());
    for (std::size_t t = 0; t < input.size(); ++t) {
        const SampleStep step = processOneSample(*module, input[t]);
        output[t] = step.output;
        ASSERT_FALSE(module->tracker.voiced);
        cursorAfter[t] = module->marks.cursor;
        ASSERT_EQ(step.clockStepped, t % 240 == 0) << "sample " << t;
        if (step.clockStepped) {
            ASSERT_EQ(module->grains.nextSynthesis, 480.0 + static_cast<double>(t)) << "sample " << t;
        }
        if (t < 960) {
            ASSERT_TRUE(weightedSlots(*module).empty()) << "sample " << t;
        }
        if (t == 960) {
            module->grains.complete(module->input);
            // One grain of 2 * 240 - 1 taps (the clock was whole) on 961 ... 1439.
            const std::vector<std::int64_t> slots = weightedSlots(*module);
            ASSERT_EQ(slots.size(), 479u);
            EXPECT_EQ(slots.front(), 961);
            EXPECT_EQ(slots.back(), 1439);
            EXPECT_EQ(module->grains.weightRing[1200], 1.0f);
            for (std::int64_t j = -239; j <= 239; ++j) {
                ASSERT_EQ(module->grains.wetRing[1200 + j],
                          input[484 + j] * module->grains.weightRing[1200 + j])
                    << j;
            }
        }
    }
    for (std::size_t t = 0; t <= 960; ++t) ASSERT_EQ(output[t], 0.0f) << "sample " << t;
    EXPECT_NE(output[961], 0.0f);
    // While the target time lies before the first mark every step takes that mark.
    EXPECT_EQ(cursorAfter[1200], 0);
    EXPECT_EQ(cursorAfter[1440], 0);
    EXPECT_EQ(cursorAfter[1680], 1);
    EXPECT_EQ(cursorAfter[1920], 2);
}

// The state one synthesis call starts from: marks 0, 1, ... at `marks`, all of half-width `halfWidth`, the
// cursor on mark `cursor`, `received` input samples, the clock at `clock`.
struct SynthesisCall {
    std::vector<double> marks;
    std::int32_t halfWidth;
    std::int64_t cursor;
    std::int64_t received;
    double clock;
};

// Puts `call` in place over an input ring of noise, with the horizon (periodInputSamples + inputCount - 1) at
// the whole number at or above the clock, so that the next synthesis call makes exactly one step.
void prepareSynthesisCall(Verinel& module, const SynthesisCall& call, unsigned noiseSeed) {
    fillRingWithNoise(module, noiseSeed);
    for (std::size_t k = 0; k < call.marks.size(); ++k) {
        module.marks.position[k] = call.marks[k];
        module.marks.wholePeriodInputSamples[k] = call.halfWidth;
    }
    module.marks.count = static_cast<std::int64_t>(call.marks.size());
    module.marks.cursor = call.cursor;
    module.input.inputCount = call.received;
    module.grains.nextSynthesis = call.clock;
    module.tracker.wholePeriodInputSamples =
        static_cast<std::int32_t>(std::ceil(call.clock)) - static_cast<std::int32_t>(call.received - 1);
}

// A module whose next clock step comes on the next call, with one mark at 2000.5 of half-width P.
void prepareOneStep(Verinel& module, double clock, std::int32_t halfWidth) {
    prepareSynthesisCall(module, {{2000.5}, halfWidth, 0, 4000, clock}, 3);
}

TEST(GrainSynthesisTest, WholeClockGivesOneTapFewer) {
    for (const std::int32_t halfWidth : {1, 2, 16, 240, 873}) {
        for (const double fraction : {0.0, 0.25, 0.5, 0.9375}) {
            SCOPED_TRACE(testing::Message() << "half-width " << halfWidth << ", clock fraction " << fraction);
            auto module = preparedModule();
            prepareOneStep(*module, 5000.0 + fraction, halfWidth);
            module->synthesizeGrains(1132);
            module->grains.complete(module->input);  // the taps it leaves for later samples
            const std::vector<std::int64_t> slots = weightedSlots(*module);
            const std::int64_t taps = fraction == 0.0 ? 2 * halfWidth - 1 : 2 * halfWidth;
            ASSERT_EQ(static_cast<std::int64_t>(slots.size()), taps);
            EXPECT_EQ(slots.front(), 5000 - halfWidth + 1);
            EXPECT_EQ(slots.back(), 5000 - halfWidth + taps);
        }
    }
}

TEST(GrainSynthesisTest, ClockAdvancesByTheSynthesisPeriodButAtLeast8) {
    struct Case {
        bool voiced;
        double period;
        double shift;
        std::int32_t defaultPeriod;
        double advance;
    };
    const Case cases[] = {
        {true, 100.0, 0.0, 240, 100.0},   {true, 100.0, 12.0, 240, 50.0}, {true, 100.0, -12.0, 240, 200.0},
        {true, 17.0, 12.0, 240, 8.5},     {true, 16.0, 12.0, 240, 8.0},   {true, 16.0, 24.0, 240, 8.0},
        {false, 100.0, 12.0, 240, 240.0}, {false, 100.0, 0.0, 9, 9.0},    {false, 100.0, 0.0, 5, 8.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "voiced " << c.voiced << ", period " << c.period << ", shift "
                                        << c.shift << ", default period " << c.defaultPeriod);
        auto module = preparedModule();
        prepareOneStep(*module, 5000.25, 240);
        module->tracker.voiced = c.voiced;
        module->tracker.periodInputSamples = c.period;
        module->quantiser.shiftSemitones = c.shift;
        module->tracker.defaultPeriodInputSamples = c.defaultPeriod;
        module->synthesizeGrains(1132);
        module->grains.complete(module->input);  // the taps it leaves for later samples
        EXPECT_EQ(module->grains.nextSynthesis, 5000.25 + c.advance);
    }
}

// The mark chosen last (the newest of three) is tested before a grain is cut around it; a failed test
// makes no grain but keeps the cursor on that mark, and the clock still advances.
TEST(GrainSynthesisTest, SafetyTestsOnTheChosenMark) {
    struct Case {
        const char* what;
        double mark;
        std::int64_t received;
        bool grain;
    };
    const Case cases[] = {
        {"(m - 3) - P = 0", 243.0, 5000, true},
        {"(m - 3) - P < 0", 242.75, 5000, false},
        {"(m + 3) + P just below the input count", 4756.5, 5000, true},
        {"(m + 3) + P = input count", 4757.0, 5000, false},
        {"(P - m) + (input count + 3) just below the ring size", 3859.5, 20000, true},
        {"(P - m) + (input count + 3) = ring size", 3859.0, 20000, false},
    };
    constexpr std::int32_t kHalfWidth = 240;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = preparedModule();
        const std::int64_t centre = c.received - 1 + 240;
        const SynthesisCall call{
            {c.mark - 300.0, c.mark - 150.0, c.mark}, kHalfWidth, 0, c.received, static_cast<double>(centre)};
        prepareSynthesisCall(*module, call, 5);
        ASSERT_EQ(module->tracker.wholePeriodInputSamples, 240);
        module->synthesizeGrains(static_cast<std::int32_t>(centre - static_cast<std::int64_t>(c.mark)));
        module->grains.complete(module->input);  // the taps it leaves for later samples
        EXPECT_EQ(module->marks.cursor, 2);
        EXPECT_EQ(module->grains.nextSynthesis,
                  static_cast<double>(centre + module->tracker.defaultPeriodInputSamples));
        EXPECT_EQ(weightedSlots(*module).size(), c.grain ? 479u : 0u);
    }
}

// The cursor moves to the first mark strictly nearer the target time than its successor (so the later of
// two equally near marks), or to the newest; it never moves back.
TEST(GrainSynthesisTest, ChoosesTheNearestMarkFromTheCursorOn) {
    struct Case {
        std::vector<double> marks;
        std::int64_t cursor;
        std::int64_t target;
        std::int64_t chosen;
    };
    const Case cases[] = {
        {{1000, 1010, 1020, 1030}, 0, 1004, 0},   {{1000, 1010, 1020, 1030}, 0, 1005, 1},
        {{1000, 1010, 1020, 1030}, 0, 1006, 1},   {{1000, 1010, 1020, 1030}, 0, 1015, 2},
        {{1000, 1010, 1020, 1030}, 0, 1100, 3},   {{1000, 1010, 1020, 1030}, 2, 900, 2},
        {{1000, 1010, 1020, 1030}, 3, 1005, 3},   {{1000.25, 1009.75}, 0, 1005, 1},
        {{1000.25, 1009.75, 1019.5}, 1, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor " << c.cursor << ", target " << c.target);
        auto module = preparedModule();
        const std::int64_t centre = 5239;
        prepareSynthesisCall(*module, {c.marks, 4, c.cursor, 5000, static_cast<double>(centre)}, 9);
        ASSERT_EQ(module->tracker.wholePeriodInputSamples, 240);
        module->synthesizeGrains(static_cast<std::int32_t>(centre - c.target));
        module->grains.complete(module->input);  // the taps it leaves for later samples
        EXPECT_EQ(module->marks.cursor, c.chosen);
        // The centre tap has weight 1 and carries the input at the chosen mark.
        const auto centreSlot = static_cast<std::size_t>(centre & (module->input.ringSize - 1));
        EXPECT_EQ(module->grains.weightRing[centreSlot], 1.0f);
        EXPECT_EQ(module->grains.wetRing[centreSlot], module->input.interpolateInput(c.marks[c.chosen]));
    }
}

// Transposed by an octave, grains come twice as often (up) or half as often (down) as the input period,
// and each step makes a grain.
TEST(GrainSynthesisTest, OctaveShiftsDoubleOrHalveTheGrainRate) {
    constexpr double kRate = 48000.0;
    const std::vector<float> tone = verinel::signals::harmonicTone(200.0, 1.0, kRate);
    struct Case {
        std::int32_t transpose;
        double stepsPerHalfSecond;
    };
    for (const Case c : {Case{-12, 50.0}, Case{0, 100.0}, Case{12, 200.0}}) {
        SCOPED_TRACE(c.transpose);
        auto module = preparedModule(kRate);
        module->setParameter("amount", 0.0f);
        module->setParameter("speed", 0.0f);
        module->setParameter("transpose", static_cast<float>(c.transpose));
        const std::size_t half = tone.size() / 2;
        std::vector<float> output(tone.size());
        module->process(tone.data(), output.data(), static_cast<unsigned int>(half));
        ASSERT_TRUE(module->tracker.voiced);
        EXPECT_EQ(module->quantiser.shiftSemitones, static_cast<double>(c.transpose));
        int steps = 0;
        for (std::size_t t = half; t < tone.size(); ++t) {
            const SampleStep step = processOneSample(*module, tone[t]);
            if (!step.clockStepped) continue;
            ++steps;
            module->grains.complete(module->input);
            const auto centre = static_cast<std::int64_t>(std::floor(step.clockBefore));
            EXPECT_GT(
                module->grains.weightRing[static_cast<std::size_t>(centre & (module->input.ringSize - 1))],
                0.99f);
        }
        EXPECT_NEAR(steps, c.stepsPerHalfSecond, 1.0);
    }
}

// A random state one synthesis call may meet: clocks and marks far into the stream (near powers of two,
// where sums round), any half-width up to the longest period, partly filled rings, voiced or not. The
// module's call and the direct form start from the same state and must leave the same bits.
TEST(GrainSynthesisTest, MatchesTheDirectFormOnRandomStates) {
    static constexpr double kClockAnchors[] = {0x1p14, 0x1p20, 0x1p23, 0x1p30, 0x1p40};
    auto module = preparedModule();
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (float& value : module->input.inputRing) value = sample(random);
    const std::int64_t ringSize = module->input.ringSize;
    int mismatches = 0;
    int grains = 0;
    for (int i = 0; i < 2000 && mismatches < 5; ++i) {
        if (i % 100 == 0) {
            for (std::size_t k = 0; k < module->grains.wetRing.size(); ++k) {
                module->grains.wetRing[k] = random() % 2 == 0 ? 0.0f : sample(random);
                module->grains.weightRing[k] = random() % 2 == 0 ? 0.0f : 1.0f + sample(random);
            }
        }
        const auto halfWidth = static_cast<std::int32_t>(1 + random() % 873);
        const double anchor = kClockAnchors[random() % std::size(kClockAnchors)];
        const double clock = anchor + static_cast<double>(static_cast<std::int64_t>(random() % 2001) - 1000) +
                             (random() % 4 == 0 ? 0.0 : unit(random));
        module->tracker.voiced = random() % 3 != 0;
        module->tracker.periodInputSamples = 16.0 + 857.0 * unit(random);
        module->quantiser.shiftSemitones =
            random() % 4 == 0 ? 12.0 * static_cast<double>(random() % 3) - 12.0 : 24.0 * unit(random) - 12.0;
        module->tracker.wholePeriodInputSamples = static_cast<std::int32_t>(16 + random() % 858);
        module->input.inputCount = static_cast<std::int64_t>(std::ceil(clock)) -
                                   module->tracker.wholePeriodInputSamples + 1 +
                                   static_cast<std::int64_t>(random() % 400);
        module->grains.nextSynthesis = clock;

        // Marks about one half-width apart, most of them readable, the newest near the input's end.
        const int marks = static_cast<int>(1 + random() % 6);
        module->marks.count = static_cast<std::int64_t>(marks + random() % 100000);
        module->marks.cursor = module->marks.count - marks;
        const double span = static_cast<double>(ringSize - 2 * static_cast<std::int64_t>(halfWidth) - 16);
        double position = static_cast<double>(module->input.inputCount - halfWidth - 4) -
                          (random() % 8 == 0 ? 0.0 : span * unit(random));
        if (random() % 10 == 0) position += 20.0 * unit(random) - 10.0;  // may fail a safety test
        for (int k = marks - 1; k >= 0; --k) {
            const std::int64_t index = (module->marks.count - marks + k) & 1023;
            module->marks.position[index] = position;
            module->marks.wholePeriodInputSamples[index] = halfWidth;
            position -= std::max(1.0, halfWidth * (0.5 + unit(random)));
        }
        const auto latency =
            static_cast<std::int32_t>(std::floor(clock) -
                                      module->marks.position[(module->marks.count - 1) & 1023]) +
            static_cast<std::int32_t>(random() % 801) - 400;

        // Every other state through the generic copy of the taps' loops, the rest through the AVX copy.
        module->grains.useAvx = i % 2 == 1 && __builtin_cpu_supports("avx");
        const verinel::test::GrainSnapshotScope scope{.rings = true, .marksFrom = module->marks.cursor};
        const GrainSnapshot before = captureGrainState(*module, scope);
        module->synthesizeGrains(latency);
        module->grains.complete(module->input);  // the taps it leaves for later samples
        const GrainSnapshot fast = captureGrainState(*module, scope);
        grains += fast.weightRing != before.weightRing ? 1 : 0;

        verinel::test::restoreGrainState(*module, before);
        referenceSynthesizeGrains(*module, latency);
        const testing::AssertionResult same =
            verinel::test::sameGrainState(fast, captureGrainState(*module, scope));
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << same.message() << " (module against direct form); half-width " << halfWidth
                          << ", voiced " << module->tracker.voiced << std::hexfloat << ", clock " << clock
                          << ", newest mark " << module->marks.position[(module->marks.count - 1) & 1023];
        }
    }
    EXPECT_GT(grains, 1000);
}

// A grain's reads equal the single reads at mark + (j + centreOffset), tap by tap, whether or not those
// positions lie one sample apart: offsets near half a step of the mark's grid round j + centreOffset
// differently below and above j = 256, so that the positions of one run stop being evenly spaced there.
TEST(GrainSynthesisTest, GrainReadsMatchSingleReadsWhereverThePositionsRound) {
    auto module = preparedModule();
    std::mt19937_64 random(20261225);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (float& value : module->input.inputRing) value = sample(random);
    struct Case {
        double mark;
        double centreOffset;
        std::int32_t firstTap;
        std::int32_t taps;
        bool evenlySpaced;  // whether mark + (j + centreOffset) - (first + k) is zero for every tap
    };
    const double markGridStep = 0x1p-12;  // the spacing of doubles at 2^40, wide enough to change a read
    const Case cases[] = {
        {0x1p40, -(markGridStep / 2 + 0x1p-45), 200, 100, false},
        {0x1p40, -(markGridStep / 2 + 0x1p-45), 200, 103, false},
        {0x1p40, -(markGridStep / 2 + 0x1p-45), -300, 100, true},
        {0x1p20 + 0.25, -0.5, -400, 801, true},
        {12345.678, -0.3, -10, 37, true},
        {0x1p20, 0.0, 250, 13, true},
    };
    std::vector<float> single;
    for (const Case& c : cases) {
        const double first = c.mark + (static_cast<double>(c.firstTap) + c.centreOffset);
        bool evenlySpaced = true;
        for (std::int32_t k = 0; k < c.taps; ++k)
            evenlySpaced =
                evenlySpaced && c.mark + (static_cast<double>(c.firstTap + k) + c.centreOffset) == first + k;
        ASSERT_EQ(evenlySpaced, c.evenlySpaced) << "the case is the one meant, first tap " << c.firstTap;
        const float* reads =
            module->grains.readGrain(module->input, c.mark, c.centreOffset, c.firstTap, c.taps);
        single.assign(reads, reads + c.taps);
        for (std::int32_t k = 0; k < c.taps; ++k) {
            const float direct = module->input.interpolateInput(
                c.mark + (static_cast<double>(c.firstTap + k) + c.centreOffset));
            ASSERT_EQ(std::memcmp(&single[static_cast<std::size_t>(k)], &direct, sizeof direct), 0)
                << "first tap " << c.firstTap << ", tap " << k;
        }
    }
}

// After a voiced stretch at a short period, unvoiced grains (half-width defaultPeriod) are longer than the
// horizon periodInputSamples: their taps before the current sample are left out, so every entry the sample
// loop has already read stays empty instead of being heard one ring length later.
TEST(GrainSynthesisTest, NoTapLandsBehindTheReadPosition) {
    for (const double rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        auto module = preparedModule(rate);
        std::vector<float> input = verinel::signals::harmonicTone(800.0, 0.3, rate, 0.5f);
        input.resize(input.size() + static_cast<std::size_t>(0.3 * rate), 0.0f);
        const std::int64_t mask = module->input.ringSize - 1;
        int longUnvoicedGrains = 0;
        bool wasVoiced = false;
        for (std::size_t t = 0; t < input.size(); ++t) {
            const SampleStep step = processOneSample(*module, input[t]);
            wasVoiced = wasVoiced || module->tracker.voiced;
            if (wasVoiced && !module->tracker.voiced && step.clockStepped &&
                step.horizonBefore < module->tracker.defaultPeriodInputSamples) {
                longUnvoicedGrains += 1;
            }
            // The slot of t has just been read; the defaultPeriod slots before it were read earlier.
            for (std::int64_t back = 0; back <= module->tracker.defaultPeriodInputSamples; ++back) {
                const auto slot = static_cast<std::size_t>((static_cast<std::int64_t>(t) - back) & mask);
                if (module->grains.weightRing[slot] != 0.0f || module->grains.wetRing[slot] != 0.0f) {
                    FAIL() << "sample " << t << ": entry of time " << static_cast<std::int64_t>(t) - back
                           << " holds weight " << module->grains.weightRing[slot] << " after it was read";
                }
            }
        }
        EXPECT_TRUE(wasVoiced);
        EXPECT_GT(longUnvoicedGrains, 10) << "no unvoiced grain longer than the horizon";
    }
}

// Runs two modules side by side on the same input, one through its own sample loop (where voiced marks
// are searched over the samples after they start, and completed at once when needed) and one through the
// direct forms of placement and grain synthesis, which search each mark in the sample it falls due. Every
// output sample, the mark count, the cursor and the clock must agree on every sample, and every mark as
// soon as the module's search for it is done. A change of input range halfway resets both streams,
// possibly in the middle of a search.
struct ResynthesisRun {
    double sampleRate;
    float inputRange;
    float transpose;
    float speed;
    float amount;
    float laterInputRange;  // from the middle of the input on
};

// Glides, a jump of more than 7 semitones, vibrato and gaps (unvoiced marks of defaultPeriod next to
// shorter voiced periods, so grains reach behind the read position), and a low note whose period at
// 96 and 192 kHz takes the search window of long periods.
const std::vector<verinel::signals::MelodyNote> kResynthesisMelody = {
    {57, 0.45, 30, 25, 5.5, 0.0, 0.08}, {66, 0.35, -40, 30, 5.8, 0.06, 0.0},
    {48, 0.35, 20, 15, 5.2, 0.0, 0.05}, {72, 0.35, -25, 35, 5.6, 0.08, 0.0},
    {38, 0.45, 25, 20, 5.3, 0.05, 0.0},
};
const ResynthesisRun kResynthesisRuns[] = {
    {48000.0, 1.0f, 0.0f, 0.02f, 1.0f, 1.0f},  {48000.0, 2.0f, -12.0f, 0.0f, 0.5f, 0.0f},
    {44100.0, 0.0f, 7.0f, 0.1f, 1.0f, 2.0f},   {96000.0, 2.0f, 3.0f, 0.05f, 1.0f, 2.0f},
    {192000.0, 2.0f, -5.0f, 0.0f, 1.0f, 1.0f},
};

struct ResynthesisCounts {
    int searchedMarks = 0;
    int samplesWithSearchPending = 0;
    int samplesWithMarksWaiting = 0;  // marks already due wait for the search of the one before them
    int voicedSteps = 0;
    int unvoicedSteps = 0;
};

// With stalledSlices, no search advances between samples (only the slice in the sample that starts
// it): every search ends where a mark, a grain or the next analysis needs it.
ResynthesisCounts runAgainstTheDirectForms(const ResynthesisRun& r, bool stalledSlices) {
    ResynthesisCounts counts;
    auto module = preparedModule(r.sampleRate);
    auto direct = preparedModule(r.sampleRate);
    for (Verinel* m : {module.get(), direct.get()}) {
        m->setParameter("input", r.inputRange);
        m->setParameter("transpose", r.transpose);
        m->setParameter("speed", r.speed);
        m->setParameter("amount", r.amount);
    }
    const std::vector<float> input =
        verinel::signals::voiceMelody(kResynthesisMelody, r.sampleRate, 0.4f, 11);
    std::int64_t comparedMarks = 0;  // marks of this stream checked so far
    int mismatches = 0;
    for (std::size_t i = 0; i < input.size() && mismatches < 3; ++i) {
        if (i == input.size() / 2) {
            module->setParameter("input", r.laterInputRange);
            direct->setParameter("input", r.laterInputRange);
        }
        const std::int64_t countBefore = module->marks.count;
        const std::int32_t latency = module->checkInputRange();
        if (module->marks.count < countBefore) comparedMarks = 0;  // the stream was reset
        const bool stepping =
            module->grains.nextSynthesis <=
            static_cast<double>(module->tracker.wholePeriodInputSamples + module->input.inputCount);
        if (stepping) (module->tracker.voiced ? counts.voicedSteps : counts.unvoicedSteps) += 1;
        if (stalledSlices) module->marks.search.nextSlice = kNever;
        const float output = module->processSample(input[i], latency, 1.0f);
        const float expected =
            verinel::test::referenceProcessSample(*direct, input[i], direct->checkInputRange(), 1.0f);

        if (module->marks.search.placed) counts.samplesWithSearchPending += 1;
        // The rings are left out: the module adds its grains' taps as their times come, the direct
        // form all at once; what is heard, the output, must agree.
        const verinel::test::GrainSnapshotScope scope{.rings = false, .marksFrom = comparedMarks};
        GrainSnapshot fast = captureGrainState(*module, scope);
        fast.output = output;
        GrainSnapshot reference = captureGrainState(*direct, scope);
        reference.output = expected;
        // Marks already due may wait for the search of the one before them: the module then holds
        // fewer marks than the direct form, the same ones, until the slices or a consumer place them.
        if (module->marks.dueMarksWait) {
            counts.samplesWithMarksWaiting += 1;
            fast.markCount = std::max(fast.markCount, reference.markCount);
        }
        const testing::AssertionResult same = verinel::test::sameGrainState(fast, reference);
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << "sample " << i << ": " << same.message() << " (module against direct forms)";
        }
        for (const std::int64_t settled = verinel::test::settledMarkCount(*module); comparedMarks < settled;
             ++comparedMarks) {
            if (module->tracker.voiced && comparedMarks > 0) counts.searchedMarks += 1;
        }
    }
    return counts;
}

TEST(ResynthesisRunTest, MarksAndGrainsMatchTheDirectFormsBitForBit) {
    int samplesWithMarksWaiting = 0;  // over every run
    for (const ResynthesisRun& r : kResynthesisRuns) {
        SCOPED_TRACE(testing::Message()
                     << r.sampleRate << " Hz, input " << r.inputRange << ", transpose " << r.transpose);
        const ResynthesisCounts counts = runAgainstTheDirectForms(r, false);
        EXPECT_GT(counts.searchedMarks, 100);
        EXPECT_GT(counts.samplesWithSearchPending, 1000);
        EXPECT_GT(counts.voicedSteps, 100);
        EXPECT_GT(counts.unvoicedSteps, 10);
        samplesWithMarksWaiting += counts.samplesWithMarksWaiting;
    }
    EXPECT_GT(samplesWithMarksWaiting, 50);
}

// The same with searches that advance only when something needs them: marks wait in long chains, and
// grain synthesis and the analyses must place them first, as the direct forms have them.
TEST(ResynthesisRunTest, MarksWaitingUntilNeededMatchTheDirectFormsBitForBit) {
    for (const ResynthesisRun& r : kResynthesisRuns) {
        SCOPED_TRACE(testing::Message() << r.sampleRate << " Hz, input " << r.inputRange);
        EXPECT_GT(runAgainstTheDirectForms(r, true).samplesWithMarksWaiting, 1000);
    }
}

}  // namespace
