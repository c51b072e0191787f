// Front end: two one-pole low-passes, decimation to about 24000 Hz (the analysis clock), a segment of
// analysis samples refreshed every kHopAnalysisSamples, and a level gate on its newest window.
//
// Contract: prepare(rate) sets the decimation and the filter and sizes the segment; reset() empties the
// segment (the filters and the decimation phase keep running); filter() and appendAnalysisSample() take one
// input sample and say whether the detector has pre-work to do or an analysis is due. The segment's geometry
// (its length and newest window, in analysis samples) is the active detector's, passed in by the caller.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stages/common.h"

namespace {

// Analysis windows of a lower RMS (full scale 1) are not searched for a pitch.
constexpr double kLevelGateRms = 0.003;
constexpr int kPreWorkEvery = 8;         // analysis samples between two calls of the pre-work
constexpr int kDetectBufferSize = 4096;  // holds the longest analysis segment at any rate
// Least decimation at which a hop's window spectrum is taken before its analysis (176.4 kHz and up),
// where an analysis comes once in 6 or more blocks of 64 samples and stands far above them. At lower
// rates a transform of its own during the hop costs more over the run (up to 7 % at 48 kHz, input range
// 2) than it takes off the analysis's block.
constexpr std::int32_t kSpectrumPreWorkDecimation = 6;
// Corner of both one-pole low-passes, as an angle per analysis sample: -2 pi times 0.4.
constexpr double kSmoothingCornerAngle = -0.8 * kPi;
static_assert(kSmoothingCornerAngle == -2.5132741228718345);
constexpr double kAnalysisRateHz = face::kAnalysisRateHz;  // the analysis clock's aim
static_assert(1.0 / kAnalysisRateHz == 4.1666666666666665e-05);

// What one input sample asks of the detector after the front end has taken it.
enum class FrontEndStep { kNone, kPreWork, kAnalysis };

// The next analysis's segment as far as it is known, and how much of the detector's work on it is due
// now (see FrontEnd::prepareAhead).
struct SegmentAhead {
    const float* next = nullptr;  // next[i] is the next segment's x[i] for i < known
    std::int32_t known = 0;
    bool gateOpens = false;       // the partial level sum alone opens the gate
    std::int32_t energyUpTo = 0;  // prefix sums of energy due up to this many samples
    bool spectrumDue = false;     // the window spectrum may be taken now
};

struct FrontEnd {
    // Coefficients, set in prepare.
    std::int32_t decimation = 2;    // input samples per analysis sample
    double analysisRate = 24000.0;  // Hz, sampleRate / decimation
    double smoothing = 0.5;         // coefficient of both one-pole stages
    // Filter state, kept across resets.
    double smoothState[2] = {0.0, 0.0};  // outputs of the two stages
    std::int32_t decimationPhase = 0;    // input samples since the last analysis sample
    // Segment, cleared by reset.
    std::vector<float> detectBuffer;            // analysis segment, oldest first
    float hopBuffer[kHopAnalysisSamples] = {};  // analysis samples since the last analysis
    std::int32_t detectFill = 0;                // segment entries written since the reset
    std::int32_t hopFill = 0;                   // entries in hopBuffer
    // The level gate's sum of squares already done during the hop (prepareAhead); cleared by reset.
    std::int32_t levelTermsReady = 0;  // leading terms summed
    double levelSumReady = 0.0;        // their sum

    void prepare(double rate) {
        decimation = face::analysisDecimation(rate);
        analysisRate = rate / decimation;
        smoothing = 1.0 - std::exp((analysisRate * kSmoothingCornerAngle) / rate);
        detectBuffer.assign(kDetectBufferSize, 0.0f);
    }

    void reset() {
        std::fill(detectBuffer.begin(), detectBuffer.end(), 0.0f);
        detectFill = 0;
        hopFill = 0;
        levelTermsReady = 0;
        levelSumReady = 0.0;
    }

    // Seconds between two analyses.
    double hopSeconds() const noexcept { return kHopAnalysisSamples / analysisRate; }

    // Filters one input sample (finite); true when it completes an analysis sample, which then goes to
    // appendAnalysisSample.
    bool filter(float x) noexcept {
        smoothState[0] = (static_cast<double>(x) - smoothState[0]) * smoothing + smoothState[0];
        smoothState[1] = (smoothState[0] - smoothState[1]) * smoothing + smoothState[1];

        decimationPhase += 1;
        if (decimationPhase < decimation) return false;
        decimationPhase = 0;
        return true;
    }

    // Appends the filter's output to a segment of segmentAnalysisSamples.
    FrontEndStep appendAnalysisSample(std::int32_t segmentAnalysisSamples) noexcept {
        const float sample = static_cast<float>(smoothState[1]);

        if (detectFill < segmentAnalysisSamples) {
            detectBuffer[static_cast<std::size_t>(detectFill)] = sample;
            detectFill += 1;
            if (detectFill < segmentAnalysisSamples)
                return detectFill % kPreWorkEvery == 0 ? FrontEndStep::kPreWork : FrontEndStep::kNone;
            return FrontEndStep::kAnalysis;
        }
        hopBuffer[hopFill] = sample;
        hopFill += 1;
        if (hopFill < kHopAnalysisSamples)
            return hopFill % kPreWorkEvery == 0 ? FrontEndStep::kPreWork : FrontEndStep::kNone;
        float* segment = detectBuffer.data();
        std::memmove(segment, segment + kHopAnalysisSamples,
                     static_cast<std::size_t>(segmentAnalysisSamples - kHopAnalysisSamples) * sizeof(float));
        std::memcpy(segment + (segmentAnalysisSamples - kHopAnalysisSamples), hopBuffer, sizeof hopBuffer);
        hopFill = 0;
        return FrontEndStep::kAnalysis;
    }

    // Input samples from the current one to the one whose analysis sample asks the detector for pre-work
    // or an analysis (appendAnalysisSample returns a step other than kNone).
    std::int32_t samplesToNextStep(std::int32_t segmentAnalysisSamples) const noexcept {
        const bool filling = detectFill < segmentAnalysisSamples;
        const std::int32_t fill = filling ? detectFill : hopFill;
        const std::int32_t limit = filling ? segmentAnalysisSamples : kHopAnalysisSamples;
        const std::int32_t stepFill = std::min((fill / kPreWorkEvery + 1) * kPreWorkEvery, limit);
        return (stepFill - fill - 1) * decimation + (decimation - decimationPhase);
    }

    // filter() and appendAnalysisSample() for `count` finite input samples of which none completes an
    // analysis and none but the last a step (at most samplesToNextStep of them): the analysis samples go
    // on the segment or the hop buffer. True when the last one completes a step, then the pre-work.
    bool filterQuiet(const float* samples, std::int32_t count, std::int32_t segmentAnalysisSamples) noexcept {
        const bool filling = detectFill < segmentAnalysisSamples;
        float* const to = filling ? detectBuffer.data() + detectFill : hopBuffer + hopFill;
        const double coefficient = smoothing;
        double first = smoothState[0];
        double second = smoothState[1];
        std::int32_t phase = decimationPhase;
        std::int32_t appended = 0;
        for (std::int32_t k = 0; k < count;) {
            // The samples up to the next analysis sample, or to the end.
            const std::int32_t run = std::min(count - k, decimation - phase);
            for (const std::int32_t end = k + run; k < end; ++k) {
                first = (static_cast<double>(samples[k]) - first) * coefficient + first;
                second = (first - second) * coefficient + second;
            }
            phase += run;
            if (phase < decimation) break;
            phase = 0;
            to[appended] = static_cast<float>(second);
            appended += 1;
        }
        smoothState[0] = first;
        smoothState[1] = second;
        decimationPhase = phase;
        const std::int32_t fill = (filling ? detectFill : hopFill) + appended;
        if (filling) {
            detectFill = fill;
        } else {
            hopFill = fill;
        }
        return appended > 0 && phase == 0 && fill % kPreWorkEvery == 0;
    }

    // At an analysis: whether the RMS of the newest windowAnalysisSamples of the segment opens the gate. The
    // terms summed during the hop are the same terms in the same order.
    bool levelGateOpen(std::int32_t segmentAnalysisSamples,
                       std::int32_t windowAnalysisSamples) const noexcept {
        double sumOfSquares = levelSumReady;
        for (std::int32_t i = segmentAnalysisSamples - windowAnalysisSamples + levelTermsReady;
             i < segmentAnalysisSamples; ++i) {
            const double value = detectBuffer[static_cast<std::size_t>(i)];
            sumOfSquares += value * value;
        }
        const double rms = std::sqrt(sumOfSquares / windowAnalysisSamples);
        return rms > kLevelGateRms;
    }

    void analysisDone() noexcept {
        levelTermsReady = 0;
        levelSumReady = 0.0;
    }

    // Before an analysis the segment already holds most of the next one's samples, and part of the
    // analysis's work is done as they become known, so that the sample completing the segment has less to
    // do: the level gate's sum of squares (during a hop, over its first kLevelHop analysis samples), then,
    // once that partial sum alone opens the gate (sums of squares only grow, so the analysis will run), the
    // prefix sums of energy (over the rest of the hop) and the spectrum of the next window, its oldest
    // `window` samples (at mid-hop, at the highest rates). A gated, quiet input so costs nothing it did not
    // cost before; while the segment first fills, everything is summed as it arrives. Called every
    // kPreWorkEvery analysis samples, so that the bookkeeping stays small beside the sums. Sums the level
    // terms here; the detector does the rest of what the returned record says is due.
    SegmentAhead prepareAhead(std::int32_t segmentAnalysisSamples,
                              std::int32_t windowAnalysisSamples) noexcept {
        constexpr std::int32_t kLevelHop = kHopAnalysisSamples / 4;
        static_assert(kLevelHop % kPreWorkEvery == 0 && kHopAnalysisSamples % kPreWorkEvery == 0);
        const bool filling = detectFill < segmentAnalysisSamples;
        SegmentAhead ahead;
        ahead.next = filling ? detectBuffer.data() : detectBuffer.data() + kHopAnalysisSamples;
        ahead.known = filling ? detectFill : segmentAnalysisSamples - kHopAnalysisSamples;
        const std::int32_t known = ahead.known;
        const std::int32_t levelFirst =
            segmentAnalysisSamples - windowAnalysisSamples;  // the newest window's start
        const std::int32_t levelUpTo =
            filling ? known : levelFirst + (known - levelFirst) * std::min(hopFill, kLevelHop) / kLevelHop;
        for (std::int32_t i = levelFirst + levelTermsReady; i < levelUpTo; ++i) {
            const double value = ahead.next[i];
            levelSumReady += value * value;
        }
        levelTermsReady = std::max(levelTermsReady, levelUpTo - levelFirst);
        ahead.gateOpens = std::sqrt(levelSumReady / windowAnalysisSamples) > kLevelGateRms;

        ahead.energyUpTo = known;
        if (!filling) {
            // All of them by the last call of the hop.
            constexpr std::int32_t kLastCall = kHopAnalysisSamples - kPreWorkEvery;
            ahead.energyUpTo = ahead.gateOpens && hopFill > kLevelHop
                                   ? known * (hopFill - kLevelHop) / (kLastCall - kLevelHop)
                                   : 0;
        }
        ahead.spectrumDue =
            filling || (hopFill >= kHopAnalysisSamples / 2 && decimation >= kSpectrumPreWorkDecimation);
        return ahead;
    }

    // Input samples from the current one to the one whose front end runs the next analysis.
    std::int32_t samplesToNextAnalysis(std::int32_t segmentAnalysisSamples) const noexcept {
        const std::int32_t analysisSamples = detectFill < segmentAnalysisSamples
                                                 ? segmentAnalysisSamples - detectFill
                                                 : kHopAnalysisSamples - hopFill;
        return (analysisSamples - 1) * decimation + (decimation - decimationPhase);
    }
};

// When the next analysis comes, asked only where it matters: the front end and the active detector's
// segment length, as the module hands them to the marks.
struct AnalysisCountdown {
    const FrontEnd* frontEnd;
    std::int32_t segmentAnalysisSamples;
    std::int32_t samples() const noexcept { return frontEnd->samplesToNextAnalysis(segmentAnalysisSamples); }
};

}  // namespace
