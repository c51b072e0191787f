// Analysis marks: the fractional input read, the unvoiced spacing and its timing, the correlation search
// of voiced marks (window, ties, refinement, cut window, short periods, overflowing scores), the mark
// rings and the cursor raise. The module's read and search are checked bit for bit against direct
// transcriptions on random input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "embedded_module.h"
#include "pitch_estimator.h"
#include "resynthesis_reference.h"
#include "signals.h"

namespace {

using verinel::test::preparedModule;
using verinel::test::referenceHalfWidth;
using verinel::test::referenceInterpolateInput;
using verinel::test::referenceSearchMark;
using verinel::test::supportedVectorUnits;
using verinel::test::vectorUnitsName;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Fills the input ring with one of several kinds of content: plain noise of a magnitude between 1e-30
// and 3e38, small integers (exact products, many tied scores), silence, noise with huge spikes.
void fillRandomRing(Verinel& module, std::mt19937_64& random) {
    static constexpr float kMagnitudes[] = {1e-30f, 1e-3f, 1.0f, 1e3f, 1e15f, 1e19f, 1e20f, 3e38f};
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> ternary(-1, 1);
    const int kind = static_cast<int>(random() % 10);
    const float magnitude = kMagnitudes[random() % std::size(kMagnitudes)];
    for (float& sample : module.input.inputRing) {
        if (kind < 5) {
            sample = magnitude * unit(random);
        } else if (kind < 7) {
            sample = static_cast<float>(ternary(random));
        } else if (kind == 7) {
            sample = 0.0f;
        } else {
            sample = unit(random);
            static constexpr float kSpikes[] = {1e20f, -1e20f, 3.4e38f, -3.4e38f};
            const auto pick = random() % 64;
            if (pick < std::size(kSpikes)) sample = kSpikes[pick];
        }
    }
}

// A time near a place where additions of whole numbers may round (below, at and above powers of two up
// to 2^52), an early time, or a time whose fraction is a single low bit (a read whose fraction rounds
// away shows at once).
double randomPosition(std::mt19937_64& random) {
    static constexpr double kAnchors[] = {0x1p11, 0x1p14, 0x1p20, 0x1p23, 0x1p30,
                                          0x1p40, 0x1p50, 0x1p51, 0x1p52};
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    const auto anchored = [&] {
        const double anchor = kAnchors[random() % std::size(kAnchors)];
        return anchor + static_cast<double>(static_cast<std::int64_t>(random() % 2401) - 1200);
    };
    switch (random() % 10) {
        case 0:
            return 0x1p20 - 0.3;
        case 1:
            return 0x1p23;
        case 2:
            return 0x1p30 - 0.7;
        case 3:
            return (random() % 2 == 0 ? 1200.0 : 16000.0) * fraction(random);
        case 4:
        case 5:
            // Just below a power of two: the candidates of one search straddle it.
            return std::ldexp(1.0, static_cast<int>(11 + random() % 35)) - 140.0 * fraction(random);
        case 6:
            return static_cast<double>(1 + random() % 1200) +
                   std::ldexp(1.0, -static_cast<int>(36 + random() % 14));
        case 7:
            return anchored() + std::ldexp(1.0, -static_cast<int>(20 + random() % 20));
        default:
            return anchored() + (random() % 4 == 0 ? 0.0 : fraction(random));
    }
}

TEST(InterpolateInputTest, MatchesTheDirectFormBitForBit) {
    auto module = preparedModule();
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    int mismatches = 0;
    for (int batch = 0; batch < 40 && mismatches < 5; ++batch) {
        fillRandomRing(*module, random);
        for (int i = 0; i < 2500 && mismatches < 5; ++i) {
            double position = randomPosition(random);
            if (i % 5 == 0) position = -position;
            if (i % 7 == 0) position = std::floor(position) + std::nextafter(1.0, 0.0);
            const float fast = module->input.interpolateInput(position);
            const float direct = referenceInterpolateInput(*module, position);
            if (!sameBits(fast, direct)) {
                ++mismatches;
                ADD_FAILURE() << "at position " << std::hexfloat << position << ": module " << fast
                              << ", direct form " << direct;
            }
        }
    }
}

TEST(InterpolateInputTest, ReproducesSamplesAndStraightLines) {
    auto module = preparedModule();
    for (std::size_t i = 0; i < module->input.inputRing.size(); ++i)
        module->input.inputRing[i] = 0.25f * static_cast<float>(i % 4096);
    EXPECT_EQ(module->input.interpolateInput(1000.0), 250.0f);
    EXPECT_EQ(module->input.interpolateInput(1001.0), 250.25f);
    EXPECT_FLOAT_EQ(module->input.interpolateInput(1000.3), 250.075f);
    // Indices wrap with the ring.
    const auto ringSize = static_cast<double>(module->input.ringSize);
    EXPECT_EQ(module->input.interpolateInput(ringSize + 1000.5), module->input.interpolateInput(1000.5));
}

// Runs of reads (grain taps at stride 1, the previous mark's reads at stride 2, and others) equal the
// single reads they stand for, in the four-at-a-time loops and their tails, across the ring's end, with
// in every copy this processor runs (generic, AVX, AVX-512).
TEST(InterpolateInputTest, RunsMatchSingleReadsBitForBit) {
    auto module = preparedModule();
    std::mt19937_64 random(20261224);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    const auto ringSize = static_cast<double>(module->input.ringSize);
    std::vector<float> run(64);
    for (int batch = 0; batch < 20; ++batch) {
        fillRandomRing(*module, random);
        for (int i = 0; i < 200; ++i) {
            const std::int32_t stride = 1 + static_cast<std::int32_t>(random() % 3);
            const std::int32_t count = static_cast<std::int32_t>(random() % 14);
            // Whole steps from start stay exact: positions below 2^20, some next to the ring's end.
            double start =
                (i % 4 == 0 ? ringSize - 20.0 : 2000.0 + 60000.0 * fraction(random)) + fraction(random);
            if (i % 9 == 0) start = std::floor(start);
            for (const VectorUnits units : supportedVectorUnits()) {
                module->input.vectorUnits = module->marks.search.vectorUnits = units;
                module->input.interpolateRun(start, count, stride, run.data());
                for (std::int32_t k = 0; k < count; ++k) {
                    ASSERT_TRUE(sameBits(run[k], module->input.interpolateInput(start + stride * k)))
                        << "start " << std::hexfloat << start << ", stride " << stride << ", read " << k
                        << vectorUnitsName(units);
                }
            }
        }
    }
}

// Random searches at one rate, periods up to its longest, some of them from `notablePeriods`.
void checkSearchesAgainstTheDirectForm(double sampleRate, std::int32_t longestPeriod,
                                       const std::vector<std::int32_t>& notablePeriods, int searches,
                                       std::uint64_t seed) {
    auto module = preparedModule(sampleRate);
    ASSERT_EQ(module->tracker.longestPeriodInputSamples, longestPeriod);
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5);
    const auto anyPeriod = [&] { return static_cast<std::int32_t>(1 + random() % longestPeriod); };
    int mismatches = 0;
    for (int i = 0; i < searches && mismatches < 5; ++i) {
        if (i % 25 == 0) fillRandomRing(*module, random);
        const std::int32_t period =
            random() % 5 < 2 ? notablePeriods[random() % notablePeriods.size()] : anyPeriod();
        std::int32_t previousPeriod = period;
        switch (random() % 4) {
            case 0:
                previousPeriod = anyPeriod();
                break;
            case 1:
                previousPeriod = std::clamp(period + (random() % 2 == 0 ? -1 : 1), 1, longestPeriod);
                break;
            case 2:
                previousPeriod = i % 50 == 0 ? 0 : (random() % 2 == 0 ? 1 : longestPeriod);
                break;
            default:
                break;
        }
        const std::int32_t halfWidth = referenceHalfWidth(period);
        const std::int32_t pairs = std::min(period, previousPeriod);
        // Sample times are never negative: every read lies at or after time 0.
        double predicted = 0.0;
        double previous = 0.0;
        do {
            predicted = randomPosition(random);
            previous = predicted - (random() % 4 == 0 ? static_cast<double>(anyPeriod()) + jitter(random)
                                                      : static_cast<double>(period) + jitter(random));
        } while (predicted < halfWidth + pairs + 2 || previous < pairs + 2);
        module->tracker.wholePeriodInputSamples = period;
        module->marks.count = static_cast<std::int64_t>(1 + random() % (1 << 20));
        module->marks.wholePeriodInputSamples[(module->marks.count - 1) & 1023] = previousPeriod;

        const double direct = referenceSearchMark(*module, previous, predicted, halfWidth);
        // Every copy of the score sums this processor runs: the generic lanes, AVX and AVX-512.
        for (const VectorUnits units : supportedVectorUnits()) {
            module->input.vectorUnits = module->marks.search.vectorUnits = units;
            const double fast = verinel::test::searchMark(*module, previous, predicted, halfWidth);
            if (!sameBits(fast, direct)) {
                ++mismatches;
                ADD_FAILURE() << "period " << period << ", previous mark's period " << previousPeriod
                              << std::hexfloat << ", previous " << previous << ", predicted " << predicted
                              << ": module " << fast << ", direct form " << direct << vectorUnitsName(units);
            }
        }
    }
}

TEST(MarkSearchTest, MatchesTheDirectFormBitForBit) {
    checkSearchesAgainstTheDirectForm(
        48000.0, 873, {1, 2, 3, 7, 8, 15, 16, 17, 63, 64, 127, 128, 255, 511, 512, 513, 600, 873}, 3000, 7);
}

// Half-widths 120 to 140 (periods 960 to 1127), across the change of window at 127, and the longest
// periods of 192 kHz.
TEST(MarkSearchTest, MatchesTheDirectFormAtLongPeriods) {
    std::vector<std::int32_t> periods;
    for (std::int32_t halfWidth = 120; halfWidth <= 140; ++halfWidth) {
        periods.push_back(8 * halfWidth);
        periods.push_back(8 * halfWidth + 7);
    }
    for (std::int32_t period : {3000, 3490, 3491}) periods.push_back(period);
    checkSearchesAgainstTheDirectForm(192000.0, 3491, periods, 400, 11);
}

struct UnvoicedTiming {
    double sampleRate;
    std::int32_t defaultPeriod;
    double firstMark;
};

// After a reset and while unvoiced, marks lie defaultPeriod apart from 2 * defaultPeriod + 4, each placed
// on the sample at which the input count exceeds it by more than defaultPeriod + 4.
TEST(MarkPlacementTest, UnvoicedMarksAreEvenlySpacedAndWaitForTheirInput) {
    const UnvoicedTiming cases[] = {{48000.0, 240, 484.0}, {44100.0, 221, 446.0}, {96000.0, 480, 964.0}};
    for (const UnvoicedTiming& c : cases) {
        SCOPED_TRACE(c.sampleRate);
        auto module = preparedModule(c.sampleRate);
        ASSERT_EQ(module->tracker.defaultPeriodInputSamples, c.defaultPeriod);
        const float silence = 0.0f;
        float out = 0.0f;
        std::vector<std::pair<std::int64_t, double>> placed;  // input count when placed, position
        while (placed.size() < 12) {
            const std::int64_t before = module->marks.count;
            module->process(&silence, &out, 1);
            ASSERT_LE(module->marks.count, before + 1);
            if (module->marks.count > before) {
                placed.emplace_back(module->input.inputCount, module->marks.position[before & 1023]);
                EXPECT_EQ(module->marks.wholePeriodInputSamples[before & 1023], c.defaultPeriod);
            }
        }
        for (std::size_t k = 0; k < placed.size(); ++k) {
            const double expected = c.firstMark + static_cast<double>(k) * c.defaultPeriod;
            EXPECT_EQ(placed[k].second, expected) << "mark " << k;
            EXPECT_EQ(placed[k].first, static_cast<std::int64_t>(expected) + c.defaultPeriod + 5)
                << "mark " << k;
        }
    }
}

// Voiced on silence every score is 0: the first candidate, -s, wins unrefined, so each searched mark lies
// s before its prediction. The first mark after the reset is not searched.
TEST(MarkPlacementTest, VoicedSilenceTakesTheLowestOffsetUnrefined) {
    struct Case {
        std::int32_t periodInputSamples;
        std::int32_t halfWidth;
    };
    const Case cases[] = {{4, 1}, {8, 1}, {15, 1}, {16, 2}, {109, 13}, {511, 63}, {512, 64}, {873, 109}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.periodInputSamples);
        auto module = preparedModule();
        module->tracker.voiced = true;
        module->tracker.periodInputSamples = c.periodInputSamples + 0.25;
        module->tracker.wholePeriodInputSamples = c.periodInputSamples;
        std::vector<std::int64_t> placedAt;
        while (module->marks.count < 6) {
            const std::int64_t before = module->marks.count;
            module->input.inputCount += 1;
            module->placeAnalysisMarks();
            if (module->marks.count > before) placedAt.push_back(module->input.inputCount);
        }
        module->marks.completeSearch(module->input);  // the newest mark may still be searched
        double expected = (c.periodInputSamples + 4) + module->tracker.periodInputSamples;
        EXPECT_EQ(module->marks.position[0], expected);
        for (std::int64_t k = 1; k < 6; ++k) {
            const double predicted = expected + module->tracker.periodInputSamples;
            expected = predicted + static_cast<double>(-c.halfWidth);
            EXPECT_EQ(module->marks.position[k], expected) << "mark " << k;
            EXPECT_EQ(module->marks.wholePeriodInputSamples[k], c.periodInputSamples);
            // Placed once the input count passes (P + 4 + prediction) + s.
            const double threshold = (c.periodInputSamples + 4 + predicted) + c.halfWidth;
            EXPECT_GT(static_cast<double>(placedAt[k]), threshold);
            EXPECT_LE(static_cast<double>(placedAt[k] - 1), threshold);
        }
    }
}

// The search for the second mark, voiced at whole period P (mark 0 at kPreviousMark, placed with P), on
// an input on which the score of offset o is exactly the product unit * sample(o): around the
// previous mark only one sample is non-zero, at previous + j0 with j0 >= s on the grid of the sums, so
// candidate o picks up only the sample at predicted + o + j0, a place no read around the previous mark
// touches.
struct ShapedSearch {
    const char* what;
    std::int32_t periodInputSamples;
    float unit;
    float fill;                                           // sample for every offset in [-s, s] not listed
    std::vector<std::pair<std::int32_t, float>> samples;  // offset, sample (may lie beyond the window)
    double expectedOffset;                                // new mark minus its prediction
};

constexpr std::int64_t kPreviousMark = 3000;

double searchedOffset(const ShapedSearch& c) {
    // Periods beyond the longest at 48000 Hz need the scratch of a higher rate.
    auto module = preparedModule(c.periodInputSamples > 873 ? 192000.0 : 48000.0);
    const std::int32_t period = c.periodInputSamples;
    const std::int32_t halfWidth = referenceHalfWidth(period);
    const std::int32_t unitAt = (halfWidth + period - 1) % 2 == 0 ? halfWidth : halfWidth + 1;
    const std::int64_t predicted = kPreviousMark + period;
    module->tracker.voiced = true;
    module->tracker.periodInputSamples = period;
    module->tracker.wholePeriodInputSamples = period;
    module->marks.count = 1;
    module->marks.position[0] = static_cast<double>(kPreviousMark);
    module->marks.wholePeriodInputSamples[0] = period;
    module->input.inputRing[kPreviousMark + unitAt] = c.unit;
    for (std::int32_t offset = -halfWidth; offset <= halfWidth; ++offset)
        module->input.inputRing[predicted + offset + unitAt] = c.fill;
    for (const auto& [offset, sample] : c.samples)
        module->input.inputRing[predicted + offset + unitAt] = sample;
    // Called directly rather than through the placement, so that a position that is not a number fails
    // here instead of hanging the placement loop.
    const double position = verinel::test::searchMark(*module, static_cast<double>(kPreviousMark),
                                                      static_cast<double>(predicted), halfWidth);
    return position - static_cast<double>(predicted);
}

TEST(MarkSearchTest, ChoosesRefinesAndClampsAsDefined) {
    const ShapedSearch cases[] = {
        {"equal scores: the lower offset", 109, 1.0f, 0.0f, {{-2, 1.0f}, {4, 1.0f}}, -2.0},
        {"three equal scores", 109, 1.0f, 0.0f, {{12, 1.0f}, {0, 1.0f}, {-12, 1.0f}}, -12.0},
        {"refined towards the higher neighbour", 109, 1.0f, 0.0f, {{2, 0.5f}, {3, 1.0f}, {4, 0.25f}}, 2.9},
        {"tie with the upper neighbour: vertex at +0.5",
         109,
         1.0f,
         0.0f,
         {{2, 0.0f}, {3, 1.0f}, {4, 1.0f}},
         3.5},
        {"best at -s is not refined", 109, 1.0f, 0.0f, {{-13, 2.0f}, {-12, 1.0f}}, -13.0},
        {"best at +s is not refined", 109, 1.0f, 0.0f, {{13, 2.0f}, {12, 1.0f}, {14, 1.9f}}, 13.0},
        // No score above -1e30: offset 0 stays best, and its vertex may lie anywhere.
        {"vertex below -0.5 is clamped",
         109,
         1e15f,
         -1e20f,
         {{-1, -1.5e15f}, {0, -2e15f}, {1, -9e15f}},
         -0.5},
        {"vertex above +0.5 is clamped", 109, 1e15f, -1e20f, {{-1, -9e15f}, {0, -2e15f}, {1, -1.5e15f}}, 0.5},
        {"curvature above 0: whole offset",
         109,
         1e15f,
         -1e20f,
         {{-1, -1.5e15f}, {0, -4e15f}, {1, -2e15f}},
         0.0},
        // Products that overflow: infinity over infinity must not become the position.
        {"infinite best between -inf and 3", 109, 1e30f, 0.0f, {{4, -1e30f}, {5, 1e30f}, {6, 3e-30f}}, 5.0},
        {"finite best next to -inf", 109, 1e30f, 0.0f, {{4, -1e30f}, {5, 5e-30f}, {6, 3e-30f}}, 5.0},
        // periodInputSamples 511: s = 63, all 127 offsets. 512: s = 64, offsets -64..63 only.
        {"uncut window, best at +63", 511, 1.0f, 0.0f, {{62, 1.0f}, {63, 2.0f}, {64, 1.9f}}, 63.0},
        {"cut window, best at 63: 64 not scored",
         512,
         1.0f,
         0.0f,
         {{62, 1.0f}, {63, 2.0f}, {64, 1.9f}},
         63.0},
        {"cut window, 64 would win", 512, 1.0f, 0.0f, {{62, 1.0f}, {63, 2.0f}, {64, 9.0f}}, 63.0},
        {"cut window, best at -64", 512, 1.0f, 0.0f, {{-64, 2.0f}, {-63, 1.9f}}, -64.0},
        {"period 873: offsets -109..18",
         873,
         1.0f,
         0.0f,
         {{17, 1.0f}, {18, 2.0f}, {19, 1.9f}, {100, 9.0f}},
         18.0},
        // s = 126 still scores its prediction and the right neighbour: offsets -126..1.
        {"period 1015: offsets -126..1", 1015, 1.0f, 0.0f, {{0, 1.0f}, {1, 2.0f}, {2, 9.0f}}, 1.0},
        // From s = 127 on, -s..127 - s would end before the prediction: offsets -64..63 instead.
        {"period 1016: offsets -64..63, best at 0 refined",
         1016,
         1.0f,
         0.0f,
         {{-1, 1.0f}, {0, 2.0f}, {1, 1.5f}},
         0.5 * (1.0 - 1.5) / (1.0 + 1.5 - 4.0)},
        {"period 1016: -65 not scored", 1016, 1.0f, 0.0f, {{-65, 9.0f}, {-64, 2.0f}, {-63, 1.9f}}, -64.0},
        {"period 1016: -127 not scored", 1016, 1.0f, 0.0f, {{-127, 9.0f}, {-60, 2.0f}}, -60.0},
        {"period 3491: best at 63 not refined", 3491, 1.0f, 0.0f, {{62, 1.0f}, {63, 2.0f}, {64, 9.0f}}, 63.0},
        {"period 3491: a tie goes to the lower offset", 3491, 1.0f, 0.0f, {{-64, 1.0f}, {40, 1.0f}}, -64.0},
        // Below 16, s = 1: three candidates.
        {"period 4", 4, 1.0f, 0.0f, {{0, 1.0f}, {1, 2.0f}, {2, 1.9f}}, 1.0},
        {"period 8", 8, 1.0f, 0.0f, {{0, 1.0f}, {1, 2.0f}, {2, 1.9f}}, 1.0},
        {"period 15", 15, 1.0f, 0.0f, {{0, 1.0f}, {1, 2.0f}, {2, 1.9f}}, 1.0},
        {"period 16: s = 2", 16, 1.0f, 0.0f, {{1, 1.0f}, {2, 2.0f}, {3, 1.9f}}, 2.0},
    };
    for (const ShapedSearch& c : cases) {
        SCOPED_TRACE(c.what);
        const double offset = searchedOffset(c);
        if (c.expectedOffset == std::round(c.expectedOffset * 2.0) / 2.0) {
            EXPECT_EQ(offset, c.expectedOffset);
        } else {
            EXPECT_NEAR(offset, c.expectedOffset, 1e-9);
        }
    }
}

// Two modules alike: voiced at period 64.25 on the same random ring, three marks placed, the cursor
// cursorBehind marks behind the last, then ten periods more received at once, so that several marks fall
// due together. The first one's marks may wait (DueMarks::kMayWait), the second's are placed at once.
struct MarksFallingDue {
    std::unique_ptr<Verinel> waiting = preparedModule();
    std::unique_ptr<Verinel> placing = preparedModule();

    MarksFallingDue(std::uint64_t seed, std::int64_t cursorBehind = 0) {
        for (Verinel* module : {waiting.get(), placing.get()}) {
            std::mt19937_64 random(seed);
            fillRandomRing(*module, random);
            module->tracker.voiced = true;
            module->tracker.periodInputSamples = 64.25;
            module->tracker.wholePeriodInputSamples = 64;
            while (module->marks.count < 3) {
                module->input.inputCount += 1;
                module->placeAnalysisMarks();
            }
            module->marks.completeSearch(module->input);
            module->marks.cursor = module->marks.count - cursorBehind;
            module->input.inputCount += std::int64_t{10} * 64;
        }
        waiting->placeAnalysisMarks(DueMarks::kMayWait);
        placing->placeAnalysisMarks();
    }
};

// Marks falling due together wait for the search of the one before them, and placed later come out as
// placed at once; they never wait where the cursor could then be raised differently, near the mark
// ring's capacity.
TEST(MarkPlacementTest, DueMarksThatWaitComeOutAsPlacedAtOnce) {
    for (const bool cursorFarBehind : {false, true}) {
        SCOPED_TRACE(cursorFarBehind ? "cursor 1015 marks behind" : "cursor close");
        const MarksFallingDue modules(5, cursorFarBehind ? 1015 : 0);
        Verinel* const waiting = modules.waiting.get();
        Verinel* const placing = modules.placing.get();
        EXPECT_EQ(waiting->marks.dueMarksWait, !cursorFarBehind);
        EXPECT_EQ(waiting->marks.count < placing->marks.count, !cursorFarBehind);
        waiting->placeAnalysisMarks();  // what grain synthesis and the next analysis do first
        EXPECT_FALSE(waiting->marks.dueMarksWait);
        ASSERT_EQ(waiting->marks.count, placing->marks.count);
        EXPECT_GT(placing->marks.count, 10);
        waiting->marks.completeSearch(waiting->input);
        placing->marks.completeSearch(placing->input);
        for (std::int64_t k = 0; k < placing->marks.count; ++k) {
            EXPECT_TRUE(sameBits(waiting->marks.position[k], placing->marks.position[k])) << "mark " << k;
        }
        EXPECT_EQ(waiting->marks.cursor, placing->marks.cursor);
    }
}

// Grain synthesis choosing among marks that wait (its target beyond the marks placed so far) places them
// first and chooses the mark the direct placement gives it.
TEST(MarkPlacementTest, GrainSynthesisPlacesTheMarksThatWaitBeforeChoosing) {
    const MarksFallingDue modules(9);
    Verinel* const waiting = modules.waiting.get();
    Verinel* const placing = modules.placing.get();
    ASSERT_TRUE(waiting->marks.dueMarksWait);
    ASSERT_GT(placing->marks.count, 9);
    placing->marks.completeSearch(placing->input);
    // The next grain's target, its centre less the latency, at mark 8.
    for (Verinel* module : {waiting, placing})
        module->grains.nextSynthesis = static_cast<double>(module->input.inputCount - 1);
    const auto latency =
        static_cast<std::int32_t>(std::floor(placing->grains.nextSynthesis) - placing->marks.position[8]);
    waiting->synthesizeGrains(latency);
    placing->synthesizeGrains(latency);
    EXPECT_EQ(waiting->marks.cursor, placing->marks.cursor);
    EXPECT_GE(placing->marks.cursor, 7);
    EXPECT_EQ(waiting->grains.pendingGrainCount, placing->grains.pendingGrainCount);
}

// Placing mark number 1024 and beyond overwrites the oldest; while grain synthesis does not move the
// cursor, it is raised so that the held marks from the cursor on are never overwritten.
TEST(MarkPlacementTest, RingsWrapAndTheCursorIsRaised) {
    struct Case {
        const char* what;
        std::int64_t cursorLag;  // how far synthesis keeps the cursor behind; -1: never moves it
    };
    for (const Case c : {Case{"cursor left behind", -1}, Case{"cursor kept close", 40}}) {
        SCOPED_TRACE(c.what);
        auto module = preparedModule();
        while (module->marks.count < 1100) {
            if (c.cursorLag >= 0)
                module->marks.cursor = std::max<std::int64_t>(0, module->marks.count - c.cursorLag);
            const std::int64_t cursorBefore = module->marks.cursor;
            module->input.inputCount += 1;
            module->placeAnalysisMarks();
            ASSERT_LE(module->marks.count - module->marks.cursor, 1023);
            if (c.cursorLag < 0) {
                ASSERT_EQ(module->marks.cursor, std::max<std::int64_t>(0, module->marks.count - 1023));
            } else {
                ASSERT_EQ(module->marks.cursor, cursorBefore);
            }
        }
        for (std::int64_t k = module->marks.count - 1024; k < module->marks.count; ++k) {
            EXPECT_EQ(module->marks.position[k & 1023], 484.0 + 240.0 * static_cast<double>(k))
                << "mark " << k;
        }
    }
}

// Samples beyond 1e19 overflow the single-precision score products, and a refinement step can become
// infinity over infinity. Around three short stretches of such spikes in a voiced tone (each of them on
// its own enough to hang a placement that stores that step) every call must return, and once the spikes
// have left the rings the module corrects the tone again.
TEST(MarkSearchTest, HugeSpikesNeitherHangNorSpoilLaterCorrection) {
    constexpr double kRate = 48000.0;
    auto module = preparedModule(kRate);
    module->setParameter("speed", 0.0f);
    module->setParameter("amount", 1.0f);
    module->setParameter("scale", 0.0f);
    module->setParameter("mix", 1.0f);

    struct Spikes {
        float magnitude;
        std::size_t spacing;  // samples between spikes, alternately positive and negative
    };
    std::vector<float> input;
    const auto appendTone = [&](double seconds) {
        const std::vector<float> tone = verinel::signals::harmonicTone(452.0, seconds, kRate);
        input.insert(input.end(), tone.begin(), tone.end());
    };
    for (const Spikes spikes : {Spikes{1e20f, 106}, Spikes{3.4e38f, 53}, Spikes{3.4e38f, 7}}) {
        appendTone(0.325);
        const auto stretch = static_cast<std::size_t>(0.025 * kRate);
        for (std::size_t i = 0; i < stretch; i += spikes.spacing) {
            input[input.size() - stretch + i] =
                (i / spikes.spacing) % 2 == 0 ? spikes.magnitude : -spikes.magnitude;
        }
    }
    appendTone(1.7);

    const std::vector<float> output = verinel::test::run(*module, input, 256);
    ASSERT_EQ(module->input.inputCount, static_cast<std::int64_t>(input.size()));
    module->marks.completeSearch(module->input);
    for (std::int64_t k = std::max<std::int64_t>(0, module->marks.count - 1024); k < module->marks.count; ++k)
        ASSERT_TRUE(std::isfinite(module->marks.position[k & 1023])) << "mark " << k;

    const auto start = static_cast<std::size_t>(1.6 * kRate);
    const auto length = static_cast<std::size_t>(kRate);
    for (std::size_t i = start; i < output.size(); ++i) ASSERT_TRUE(std::isfinite(output[i])) << i;
    const double measured =
        verinel::test::estimateFrequencyHz(output.data() + start, length, kRate, 300.0, 600.0);
    EXPECT_NEAR(verinel::test::centsBetween(440.0, measured), 0.0, 3.0) << measured << " Hz";
}

}  // namespace
