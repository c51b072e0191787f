// The detection front end (smoothing, decimation, fill and hop, level gate) and the YIN detector, driven
// through the module's own fields and stages.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "embedded_module.h"
#include "signals.h"

namespace {

using verinel::test::preparedModule;
using verinel::test::yin;

constexpr double kGateRms = 0.003;
constexpr double kAperiodicityThreshold = 0.15;

// Copies `samples` to the start of the module's analysis segment.
void loadSegment(Verinel& module, const std::vector<float>& samples) {
    std::copy(samples.begin(), samples.end(), module.frontEnd.detectBuffer.begin());
}

// The lag the detector must choose from its normalised differences: the first value below the threshold
// followed down to the bottom of its dip, else the smallest value (shortest lag on ties).
std::int32_t lagChosenFrom(const Detector& detector) {
    const std::vector<double>& cmnd = detector.cmnd;
    for (std::int32_t lag = detector.minLagAnalysisSamples; lag < detector.maxLagAnalysisSamples; ++lag) {
        if (cmnd[lag] < kAperiodicityThreshold) {
            while (lag + 1 < detector.maxLagAnalysisSamples && cmnd[lag + 1] < cmnd[lag]) ++lag;
            return lag;
        }
    }
    std::int32_t best = detector.minLagAnalysisSamples;
    for (std::int32_t lag = detector.minLagAnalysisSamples + 1; lag < detector.maxLagAnalysisSamples; ++lag)
        if (cmnd[lag] < cmnd[best]) best = lag;
    return best;
}

// The gate's level of the newest `window` entries of `segment`, summed in order in double precision.
double gateRms(const std::vector<float>& segment, std::int32_t window) {
    double sumOfSquares = 0.0;
    for (std::size_t i = segment.size() - static_cast<std::size_t>(window); i < segment.size(); ++i) {
        const double value = segment[i];
        sumOfSquares += value * value;
    }
    return std::sqrt(sumOfSquares / window);
}

// The estimate from the normalised differences of every lag: lagChosenFrom, refined through the
// parabola of its neighbours; false when the refined lag is not positive.
bool estimateFromEveryLag(const Detector& detector, double& freq, double& aperiodicity) {
    const std::vector<double>& cmnd = detector.cmnd;
    const std::int32_t lag = lagChosenFrom(detector);
    double refinedLag = lag;
    const double curvature = (cmnd[lag - 1] + cmnd[lag + 1]) - (cmnd[lag] + cmnd[lag]);
    if (curvature > 0.0) refinedLag = refinedLag + ((cmnd[lag - 1] - cmnd[lag + 1]) * 0.5) / curvature;
    if (!(refinedLag > 0.0)) return false;
    freq = detector.analysisRate / refinedLag;
    aperiodicity = cmnd[lag];
    return true;
}

// ---- Preparation ------------------------------------------------------------------------------------

struct RateCase {
    double sampleRate;
    std::int32_t decimation;
    double analysisRate;
};

class FrontEndPrepare : public ::testing::TestWithParam<RateCase> {};

TEST_P(FrontEndPrepare, DecimatesToNearAnalysisRateWithCornerAtFourTenths) {
    const RateCase& rate = GetParam();
    auto module = preparedModule(rate.sampleRate);
    EXPECT_EQ(module->frontEnd.decimation, rate.decimation);
    EXPECT_EQ(module->frontEnd.analysisRate, rate.analysisRate);
    // Both corners at 0.4 * analysisRate: the coefficient depends on the decimation alone.
    EXPECT_NEAR(module->frontEnd.smoothing, 1.0 - std::exp(-0.8 * std::numbers::pi / rate.decimation), 1e-15);
    EXPECT_EQ(module->frontEnd.detectBuffer.size(), 4096u);
    EXPECT_EQ(module->frontEnd.detectFill, 0);
    EXPECT_EQ(module->frontEnd.hopFill, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, FrontEndPrepare,
                         ::testing::Values(RateCase{44100.0, 2, 22050.0}, RateCase{48000.0, 2, 24000.0},
                                           RateCase{96000.0, 4, 24000.0},
                                           // Rounds to 0 and is raised to 1.
                                           RateCase{11025.0, 1, 11025.0},
                                           // 1.5 rounds away from zero; anything lower gives 1.
                                           RateCase{36000.0, 2, 18000.0}, RateCase{35999.0, 1, 35999.0}));

// ---- Detector sizing --------------------------------------------------------------------------------

struct SizingCase {
    double sampleRate;
    int range;
    std::int32_t minLagAnalysisSamples, maxLagAnalysisSamples, windowAnalysisSamples, segmentAnalysisSamples,
        fftSize;
};

class DetectorSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(DetectorSizing, LagsWindowLengthAndBuffersFollowTheRange) {
    const SizingCase& expected = GetParam();
    auto module = preparedModule(expected.sampleRate);
    const Detector& detector = module->detectors[expected.range];
    EXPECT_EQ(detector.minLagAnalysisSamples, expected.minLagAnalysisSamples);
    EXPECT_EQ(detector.maxLagAnalysisSamples, expected.maxLagAnalysisSamples);
    EXPECT_EQ(detector.windowAnalysisSamples, expected.windowAnalysisSamples);
    EXPECT_EQ(detector.segmentAnalysisSamples, expected.segmentAnalysisSamples);
    EXPECT_EQ(detector.fft.size, expected.fftSize);
    EXPECT_NE(detector.fft.setup, nullptr);
    const auto size = static_cast<std::size_t>(expected.fftSize);
    EXPECT_EQ(detector.windowSpectrum.size(), size / 2 + 1);
    EXPECT_EQ(detector.energy.size(), static_cast<std::size_t>(expected.segmentAnalysisSamples) + 1);
    ASSERT_EQ(detector.cmnd.size(), static_cast<std::size_t>(expected.maxLagAnalysisSamples) + 2);
    EXPECT_TRUE(std::all_of(detector.cmnd.begin(), detector.cmnd.end(), [](double v) { return v == 1.0; }));
}

INSTANTIATE_TEST_SUITE_P(Ranges, DetectorSizing,
                         ::testing::Values(SizingCase{48000.0, 0, 16, 152, 228, 380, 512},
                                           SizingCase{48000.0, 1, 16, 269, 403, 672, 1024},
                                           SizingCase{48000.0, 2, 16, 439, 658, 1097, 2048},
                                           // Undecimated just below 36 kHz: the longest segment of any rate.
                                           SizingCase{35999.0, 2, 23, 657, 985, 1642, 2048}));

// ---- YIN --------------------------------------------------------------------------------------------

class Yin : public ::testing::Test {
protected:
    std::unique_ptr<Verinel> module = preparedModule(48000.0);  // analysisRate 24000
    Detector& detector(int range) { return module->detectors[range]; }
    static constexpr double kUntouched = -123.0;
    double freq = kUntouched;
    double aperiodicity = kUntouched;
};

struct SineCase {
    double frequencyHz;
    std::int32_t lag;
};

class YinSine : public Yin, public ::testing::WithParamInterface<SineCase> {};

TEST_P(YinSine, ThresholdPicksTheDipBottomAndRefinesWithinOneHertz) {
    const SineCase& sine = GetParam();
    Detector& range1 = detector(1);
    loadSegment(*module,
                verinel::signals::sine(sine.frequencyHz, range1.segmentAnalysisSamples / 24000.0, 24000.0));

    ASSERT_TRUE(yin(*module, range1, freq, aperiodicity));
    EXPECT_EQ(lagChosenFrom(range1), sine.lag);
    EXPECT_EQ(aperiodicity, range1.cmnd[sine.lag]);  // at the integer lag, not interpolated
    EXPECT_LT(aperiodicity, 0.01);
    EXPECT_LE(std::fabs(24000.0 / freq - sine.lag), 0.5);  // refinement stays within the dip's bottom
    EXPECT_NEAR(freq, sine.frequencyHz, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Sines, YinSine, ::testing::Values(SineCase{220.0, 109}, SineCase{1000.0, 24}));

TEST_F(Yin, SilentOldestWindowGivesNoEstimateAndLeavesOutputsUntouched) {
    Detector& range1 = detector(1);
    EXPECT_FALSE(yin(*module, range1, freq, aperiodicity));  // all zero after prepare

    // Loud everywhere except in the oldest `window` samples.
    std::vector<float> segment =
        verinel::signals::sine(440.0, range1.segmentAnalysisSamples / 24000.0, 24000.0);
    std::fill(segment.begin(), segment.begin() + range1.windowAnalysisSamples, 0.0f);
    loadSegment(*module, segment);
    EXPECT_FALSE(yin(*module, range1, freq, aperiodicity));
    EXPECT_EQ(freq, kUntouched);
    EXPECT_EQ(aperiodicity, kUntouched);
}

TEST_F(Yin, FirstDipBelowThresholdWinsOverADeeperLaterOne) {
    // Period 60 with a weak subharmonic: the dip at 60 is shallow, the one at 120 almost zero.
    Detector& range1 = detector(1);
    std::vector<float> segment(static_cast<std::size_t>(range1.segmentAnalysisSamples));
    for (std::size_t i = 0; i < segment.size(); ++i)
        segment[i] =
            static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 60.0) +
                               0.08 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 120.0));
    loadSegment(*module, segment);

    ASSERT_TRUE(yin(*module, range1, freq, aperiodicity));
    ASSERT_LT(range1.cmnd[120], range1.cmnd[60]);
    ASSERT_LT(range1.cmnd[60], kAperiodicityThreshold);
    EXPECT_EQ(lagChosenFrom(range1), 60);
    EXPECT_EQ(aperiodicity, range1.cmnd[60]);
    EXPECT_LE(std::fabs(24000.0 / freq - 60.0), 0.5);
}

TEST_F(Yin, NoiseFallsBackToTheGlobalMinimum) {
    Detector& range2 = detector(2);
    loadSegment(*module,
                verinel::signals::whiteNoise(range2.segmentAnalysisSamples / 24000.0, 24000.0, 0.1f, 7));

    ASSERT_TRUE(yin(*module, range2, freq, aperiodicity));
    const auto first = range2.cmnd.begin() + range2.minLagAnalysisSamples;
    const auto last = range2.cmnd.begin() + range2.maxLagAnalysisSamples;
    const auto minimum = std::min_element(first, last);  // first of equal values
    ASSERT_GE(*minimum, kAperiodicityThreshold);
    EXPECT_EQ(aperiodicity, *minimum);
    const auto lag = static_cast<double>(minimum - range2.cmnd.begin());
    EXPECT_LE(std::fabs(24000.0 / freq - lag), 0.5);
}

TEST_F(Yin, RefinementCarriedToANonPositiveLagGivesNoEstimate) {
    // Nearly silent oldest window, then a swell growing 6.5 % per sample: the normalised difference rises
    // almost linearly through the whole search range, so the minimum is at the shortest lag and the parabola
    // through its neighbours has its vertex far below zero.
    Detector& range0 = detector(0);
    std::vector<float> segment(static_cast<std::size_t>(range0.segmentAnalysisSamples), 0.0f);
    segment[0] = 1e-5f;
    for (std::int32_t k = 0; range0.windowAnalysisSamples + k < range0.segmentAnalysisSamples; ++k)
        segment[static_cast<std::size_t>(range0.windowAnalysisSamples) + static_cast<std::size_t>(k)] =
            static_cast<float>(std::pow(1.065, k - range0.maxLagAnalysisSamples));
    loadSegment(*module, segment);

    EXPECT_FALSE(yin(*module, range0, freq, aperiodicity));
    EXPECT_EQ(freq, kUntouched);
    EXPECT_EQ(aperiodicity, kUntouched);

    // The case is the one meant: the shortest lag chosen, refined to zero or below.
    const std::int32_t lag = lagChosenFrom(range0);
    ASSERT_EQ(lag, range0.minLagAnalysisSamples);
    const std::vector<double>& cmnd = range0.cmnd;
    const double curvature = (cmnd[lag - 1] + cmnd[lag + 1]) - (cmnd[lag] + cmnd[lag]);
    ASSERT_GT(curvature, 0.0);
    EXPECT_LE(lag + (cmnd[lag - 1] - cmnd[lag + 1]) * 0.5 / curvature, 0.0);
}

// ---- Front end: timing ------------------------------------------------------------------------------

// Feeds a quiet sine (gate closed) through process() one sample at a time; returns the input samples,
// counted from the first one fed, at which an analysis reached the tracker.
std::vector<long> analysisTimes(Verinel& module, long samples) {
    const std::vector<float> quiet =
        verinel::signals::sine(431.0, static_cast<double>(samples) / 48000.0, 48000.0, 0.002f);
    std::vector<long> times;
    for (long i = 0; i < samples; ++i) {
        const std::int32_t silentBefore = module.tracker.silentHops;
        float out = 0.0f;
        module.process(&quiet[static_cast<std::size_t>(i)], &out, 1);
        EXPECT_LT(module.frontEnd.hopFill, 64);
        EXPECT_LE(module.frontEnd.detectFill, module.detectors[module.activeInput].segmentAnalysisSamples);
        if (module.tracker.silentHops != silentBefore) {
            EXPECT_EQ(module.tracker.silentHops, silentBefore + 1) << "at sample " << i + 1;
            times.push_back(i + 1);
        }
    }
    return times;
}

std::vector<long> expectedTimes(long first, long every, long samples) {
    std::vector<long> times;
    for (long t = first; t <= samples; t += every) times.push_back(t);
    return times;
}

class FrontEndTiming : public ::testing::TestWithParam<int> {};

TEST_P(FrontEndTiming, FirstAnalysisOnTheLthAnalysisSampleThenEvery64) {
    auto module = preparedModule(48000.0);
    module->setParameter("input", static_cast<float>(GetParam()));
    const long length = module->detectors[GetParam()].segmentAnalysisSamples;
    const long samples = 2 * length + 5 * 128L + 100;
    // Decimation 2 from phase 0: analysis sample n is input sample 2n.
    EXPECT_EQ(analysisTimes(*module, samples), expectedTimes(2 * length, 128, samples));
}

INSTANTIATE_TEST_SUITE_P(Ranges, FrontEndTiming, ::testing::Values(0, 1, 2));

TEST(FrontEndTimingAfterRangeChange, RestartsTheFillWithTheNewLengthAndKeepsThePhase) {
    auto module = preparedModule(48000.0);
    const long before = 2 * 672 + 3 * 128 + 1;  // odd: the decimation phase is 1 at the change
    ASSERT_EQ(analysisTimes(*module, before).size(), 4u);
    const std::int32_t silentBefore = module->tracker.silentHops;

    module->setParameter("input", 0.0f);
    const long samples = 2 * 380 + 4 * 128;
    // The first sample after the change completes an analysis sample, so the 380th falls one earlier.
    EXPECT_EQ(analysisTimes(*module, samples), expectedTimes(2 * 380 - 1, 128, samples));
    EXPECT_EQ(module->frontEnd.detectFill, 380);
    EXPECT_EQ(module->tracker.silentHops, silentBefore + 5);  // counters survive the reset
}

// ---- Front end: level gate --------------------------------------------------------------------------

class LevelGate : public ::testing::Test {
protected:
    std::unique_ptr<Verinel> module = preparedModule(48000.0);
    Detector& range1 = module->detectors[1];
    static constexpr double kSentinel = -1.0;

    // Puts `segment` (length entries) in place so that the next input sample completes the initial
    // fill with its last entry, runs that analysis, and reports whether yin ran.
    bool analyse(const std::vector<float>& segment) {
        const std::size_t length = static_cast<std::size_t>(range1.segmentAnalysisSamples);
        std::copy(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(length - 1),
                  module->frontEnd.detectBuffer.begin());
        module->frontEnd.detectFill = range1.segmentAnalysisSamples - 1;
        module->frontEnd.decimationPhase = module->frontEnd.decimation - 1;
        // Settled filters: the sample passes both stages unchanged.
        const float last = segment[length - 1];
        module->frontEnd.smoothState[0] = last;
        module->frontEnd.smoothState[1] = last;
        range1.energy[0] = kSentinel;  // yin overwrites it first
        const std::int32_t silentBefore = module->tracker.silentHops;
        module->feedAnalysis(last);
        EXPECT_EQ(module->frontEnd.detectFill, range1.segmentAnalysisSamples);
        EXPECT_EQ(module->frontEnd.detectBuffer[length - 1], last);
        const bool ran = range1.energy[0] != kSentinel;
        if (!ran) {
            EXPECT_EQ(module->tracker.silentHops, silentBefore + 1);
        }
        return ran;
    }
};

TEST_F(LevelGate, ClosedAtExactlyTheThresholdAndOpenJustAbove) {
    // Newest window: steady 0.003f, one coarse entry and one fine entry that bring the level to the
    // threshold to the last bit.
    const std::int32_t window = range1.windowAnalysisSamples;
    std::vector<float> segment(static_cast<std::size_t>(range1.segmentAnalysisSamples), 0.003f);
    const std::size_t coarse = segment.size() - 2;
    const std::size_t fine = segment.size() - 1;
    double steady = 0.0;
    for (std::size_t i = segment.size() - static_cast<std::size_t>(window); i < coarse; ++i)
        steady += static_cast<double>(segment[i]) * segment[i];
    const double wanted = kGateRms * kGateRms * window;
    segment[coarse] = std::nextafter(static_cast<float>(std::sqrt(wanted - steady - 1e-12)), 0.0f);
    segment[fine] =
        static_cast<float>(std::sqrt(wanted - (steady + double(segment[coarse]) * segment[coarse])));
    while (gateRms(segment, window) > kGateRms) segment[fine] = std::nextafter(segment[fine], 0.0f);
    while (gateRms(segment, window) < kGateRms) segment[fine] = std::nextafter(segment[fine], 1.0f);
    ASSERT_EQ(gateRms(segment, window), kGateRms);
    EXPECT_FALSE(analyse(segment));

    while (gateRms(segment, window) == kGateRms) segment[fine] = std::nextafter(segment[fine], 1.0f);
    ASSERT_EQ(gateRms(segment, window), std::nextafter(kGateRms, 1.0));
    EXPECT_TRUE(analyse(segment));
}

TEST_F(LevelGate, MeasuresOnlyTheNewestWindow) {
    // Loud in the oldest length - window entries, silent in the newest window.
    std::vector<float> segment =
        verinel::signals::sine(300.0, range1.segmentAnalysisSamples / 24000.0, 24000.0);
    std::fill(segment.end() - range1.windowAnalysisSamples, segment.end(), 0.0f);
    EXPECT_FALSE(analyse(segment));

    // The detector itself would have found energy in its oldest window.
    double freq = 0.0;
    double aperiodicity = 1.0;
    EXPECT_TRUE(yin(*module, range1, freq, aperiodicity));
}

TEST(FrontEndSmoothing, DcSettlesBothStagesAndOpensTheGateAboveTheThreshold) {
    auto module = preparedModule(48000.0);
    const std::vector<float> dc(48000, 0.01f);
    verinel::test::run(*module, dc);
    EXPECT_NEAR(module->frontEnd.smoothState[0], 0.01f, 1e-15);
    EXPECT_NEAR(module->frontEnd.smoothState[1], 0.01f, 1e-15);
    // Gate open: yin ran on the last analysis and left its prefix energies of the constant segment.
    const Detector& range1 = module->detectors[1];
    EXPECT_NEAR(range1.energy[static_cast<std::size_t>(range1.segmentAnalysisSamples)],
                range1.segmentAnalysisSamples * (double{0.01f} * double{0.01f}), 1e-12);
}

// ---- Front end: work done before the segment is complete ---------------------------------------------

// The sums and the window spectrum taken while a segment fills give the analysis exactly what it would
// compute itself: a module whose pre-work is thrown away before every sample (so that each analysis
// computes everything in its own sample) runs in lockstep with one that keeps it, through silence, a
// tone near the level gate, a loud tone, noise and a change of input range, at rates down to one where
// the window is longer than what a hop leaves known.
TEST(AnalysisPreWork, ChangesNoSampleOrEstimate) {
    for (const double rate : {8000.0, 44100.0, 96000.0, 192000.0}) {
        for (const int range : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, input range " << range);
            std::vector<float> input(static_cast<std::size_t>(0.05 * rate), 0.0f);
            for (const std::vector<float>& part : {verinel::signals::sine(196.0, 0.15, rate, 0.0043f),
                                                   verinel::signals::sine(220.0, 0.25, rate),
                                                   verinel::signals::whiteNoise(0.1, rate, 0.1f, 3)})
                input.insert(input.end(), part.begin(), part.end());
            auto kept = preparedModule(rate);
            auto discarded = preparedModule(rate);
            for (Verinel* module : {kept.get(), discarded.get()})
                module->setParameter("input", static_cast<float>(range));
            bool preWorkUsed = false;
            for (std::size_t i = 0; i < input.size(); ++i) {
                if (i == input.size() * 3 / 4) {
                    for (Verinel* module : {kept.get(), discarded.get()})
                        module->setParameter("input", static_cast<float>((range + 1) % 3));
                }
                preWorkUsed = preWorkUsed || (kept->detectors[kept->activeInput].windowSpectrumReady &&
                                              kept->frontEnd.levelTermsReady > 0);
                for (Detector& detector : discarded->detectors) detector.reset();
                discarded->frontEnd.levelTermsReady = 0;
                discarded->frontEnd.levelSumReady = 0.0;
                float keptOut = 0.0f;
                float discardedOut = 0.0f;
                kept->process(&input[i], &keptOut, 1);
                discarded->process(&input[i], &discardedOut, 1);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(keptOut), std::bit_cast<std::uint32_t>(discardedOut))
                    << "sample " << i;
                ASSERT_EQ(kept->tracker.voiced, discarded->tracker.voiced) << "sample " << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(kept->tracker.periodInputSamples),
                          std::bit_cast<std::uint64_t>(discarded->tracker.periodInputSamples))
                    << "sample " << i;
                ASSERT_EQ(kept->tracker.silentHops, discarded->tracker.silentHops) << "sample " << i;
            }
            EXPECT_TRUE(preWorkUsed);
        }
    }
}

TEST(YinDifferencesUpToTheDip, EstimateAsFromEveryLag) {
    // Periods across every range's lags (dips at and around the chunk ends and the longest lag), a weak
    // and a strong subharmonic, and noise; the estimate computes the differences only as far as its
    // search reads them.
    auto module = preparedModule(48000.0);
    int dips = 0;
    int fallbacks = 0;
    for (int range = 0; range < 3; ++range) {
        Detector& detector = module->detectors[range];
        const auto length = static_cast<std::size_t>(detector.segmentAnalysisSamples);
        std::vector<std::vector<float>> segments;
        for (double period = 1.5; period < detector.maxLagAnalysisSamples + 4; period += 0.75) {
            for (double sub : {0.0, 0.08, 0.5}) {
                std::vector<float> segment(length);
                for (std::size_t i = 0; i < length; ++i) {
                    const double t = static_cast<double>(i);
                    segment[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * t / period) +
                                                    sub * std::sin(std::numbers::pi * t / period));
                }
                segments.push_back(std::move(segment));
            }
        }
        for (unsigned int seed = 1; seed <= 8; ++seed)
            segments.push_back(
                verinel::signals::whiteNoise(static_cast<double>(length) / 24000.0, 24000.0, 0.1f, seed));
        for (const std::vector<float>& segment : segments) {
            ASSERT_GE(segment.size(), length);
            std::copy_n(segment.begin(), length, module->frontEnd.detectBuffer.begin());
            detector.reset();
            std::fill(detector.cmnd.begin(), detector.cmnd.end(), -1.0);
            double freq = -1.0;
            double aperiodicity = -1.0;
            const bool found = detector.estimate(module->frontEnd.detectBuffer.data(), freq, aperiodicity);
            detector.completeDifferences();
            double expectedFreq = -1.0;
            double expectedAperiodicity = -1.0;
            const bool expected = estimateFromEveryLag(detector, expectedFreq, expectedAperiodicity);
            ASSERT_EQ(found, expected) << "range " << range;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(freq), std::bit_cast<std::uint64_t>(expectedFreq));
            ASSERT_EQ(std::bit_cast<std::uint64_t>(aperiodicity),
                      std::bit_cast<std::uint64_t>(expectedAperiodicity));
            const bool dip = std::any_of(detector.cmnd.begin() + detector.minLagAnalysisSamples,
                                         detector.cmnd.begin() + detector.maxLagAnalysisSamples,
                                         [](double v) { return v < kAperiodicityThreshold; });
            ++(dip ? dips : fallbacks);
        }
    }
    EXPECT_GT(dips, 100);
    EXPECT_GT(fallbacks, 10);
}

}  // namespace

// The segment spectrum times the conjugate window spectrum: every copy the processor runs gives, bin for
// bin, the single-precision product written out (with signed zeros, tiny and huge values, and counts
// that leave a remainder after the eight-bin steps), and the estimate reads the same bits through each.
TEST(YinCrossSpectrum, EveryCopyMatchesTheProductOfEachBin) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    const float specials[] = {0.0f, -0.0f, 1e-38f, -3e38f, 1.0f};
    for (const VectorUnits units : verinel::test::supportedVectorUnits()) {
        SCOPED_TRACE(verinel::test::vectorUnitsName(units));
        for (const std::int32_t bins : {1, 7, 8, 9, 63, 1023}) {
            std::vector<float> segment(2 * static_cast<std::size_t>(bins));
            std::vector<float> window(segment.size());
            for (std::size_t i = 0; i < segment.size(); ++i) {
                segment[i] = i % 5 == 4 ? specials[i / 5 % 5] : value(random);
                window[i] = i % 7 == 6 ? specials[i / 7 % 5] : value(random);
            }
            std::vector<float> products = segment;
            if (units == VectorUnits::kAvx512) {
                crossSpectrumAvx512(products.data(), window.data(), bins);
            } else {
                crossSpectrumOf(products.data(), window.data(), bins);
            }
            for (std::size_t k = 0; k < static_cast<std::size_t>(bins); ++k) {
                const float sr = segment[2 * k];
                const float si = segment[2 * k + 1];
                const float wr = window[2 * k];
                const float wi = window[2 * k + 1];
                const float re = sr * wr + si * wi;
                const float im = si * wr - sr * wi;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(products[2 * k]), std::bit_cast<std::uint32_t>(re))
                    << "bin " << k << " of " << bins;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(products[2 * k + 1]), std::bit_cast<std::uint32_t>(im))
                    << "bin " << k << " of " << bins;
            }
        }
    }

    auto module = preparedModule(96000.0);
    for (int range = 0; range < 3; ++range) {
        Detector& detector = module->detectors[range];
        const std::vector<float> segment = verinel::signals::sine(
            180.0, static_cast<double>(detector.segmentAnalysisSamples) / detector.analysisRate + 0.01,
            detector.analysisRate, 0.3f);
        std::vector<std::uint64_t> seen;
        for (const VectorUnits units : verinel::test::supportedVectorUnits()) {
            detector.vectorUnits = units;
            detector.reset();
            double freq = 0.0;
            double aperiodicity = 0.0;
            ASSERT_TRUE(detector.estimate(segment.data(), freq, aperiodicity));
            seen.push_back(std::bit_cast<std::uint64_t>(freq));
        }
        for (const std::uint64_t bits : seen) EXPECT_EQ(bits, seen.front()) << "range " << range;
    }
}
