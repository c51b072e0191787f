// Direct, unoptimised transcriptions of the resynthesis stages, written line by line from their
// definitions: the Catmull-Rom read of the input ring, the correlation search of a voiced mark, the mark
// placement of one sample, one grain-synthesis call, and one sample of the loop made of them. Faster forms in
// the module must agree with these bit for bit.
//
// They work on any module type with the module's public fields (the class lives in an unnamed namespace
// and differs in every translation unit that embeds it), so tests and benchmarks can share them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace verinel::test {

inline constexpr std::int64_t kReferenceMarkMask = 1023;  // mark rings hold 1024 entries
inline constexpr std::int32_t kReferenceMaxCandidates = 128;

// Search half-width of a voiced mark for whole-sample period P: P / 8 rounded down, but 1 below 16.
inline std::int32_t referenceHalfWidth(std::int32_t periodInputSamples) {
    return periodInputSamples >= 16 ? periodInputSamples >> 3 : 1;
}

// Four-point Catmull-Rom read of inputRing at a fractional time. The three sample differences round in
// single precision, everything else is double; the result is rounded to float.
template <class Module>
float referenceInterpolateInput(const Module& module, double position) {
    const auto whole = static_cast<std::int64_t>(std::floor(position));
    const double t = position - static_cast<double>(whole);
    const std::int64_t mask = module.input.ringSize - 1;
    const auto at = [&](std::int64_t index) {
        return module.input.inputRing[static_cast<std::size_t>(index & mask)];
    };
    const float p0 = at(whole - 1);
    const float p1 = at(whole);
    const float p2 = at(whole + 1);
    const float p3 = at(whole + 2);
    const double a3 = 0.5 * static_cast<double>(p3 - p0) + 1.5 * static_cast<double>(p1 - p2);
    const double a2 = static_cast<double>(p0) - 2.5 * static_cast<double>(p1) +
                      2.0 * static_cast<double>(p2) - 0.5 * static_cast<double>(p3);
    const double a1 = 0.5 * static_cast<double>(p2 - p0);
    return static_cast<float>(((a3 * t + a2) * t + a1) * t + static_cast<double>(p1));
}

// Position of the next voiced mark, predicted at `predicted`, aligned with the mark at `previous`
// (mark markCount - 1). Reads periodInputSamples, markCount, markPeriod and the input ring.
template <class Module>
double referenceSearchMark(const Module& module, double previous, double predicted, std::int32_t halfWidth) {
    const std::int32_t previousPeriod =
        module.marks.wholePeriodInputSamples[(module.marks.count - 1) & kReferenceMarkMask];
    const std::int32_t pairs = std::min(module.tracker.wholePeriodInputSamples, previousPeriod);

    // Offsets from -halfWidth up to halfWidth, at most 128 of them; for halfWidth 127 and above (where
    // -halfWidth ... 127 - halfWidth would end before the prediction) the 128 offsets -64 ... 63.
    // scores[o - lowest] holds the score of offset o.
    const std::int32_t lowest = halfWidth >= 127 ? -64 : -halfWidth;
    double scores[kReferenceMaxCandidates];
    std::int32_t scored = 0;
    for (std::int32_t offset = lowest; offset <= halfWidth; ++offset) {
        if (offset - lowest > kReferenceMaxCandidates - 1) break;
        double score = 0.0;
        if (pairs > 0) {
            for (std::int32_t j = 1 - pairs; j < pairs; j += 2) {
                const float candidateRead = referenceInterpolateInput(module, predicted + offset + j);
                const float previousRead = referenceInterpolateInput(module, previous + j);
                const float product = candidateRead * previousRead;
                score += static_cast<double>(product);
            }
        }
        scores[offset - lowest] = score;
        scored += 1;
    }
    const auto wasScored = [&](std::int32_t offset) {
        return offset - lowest >= 0 && offset - lowest < scored;
    };

    double bestScore = -1e30;
    std::int32_t bestOffset = 0;
    for (std::int32_t offset = lowest; wasScored(offset); ++offset) {
        if (scores[offset - lowest] > bestScore) {
            bestScore = scores[offset - lowest];
            bestOffset = offset;
        }
    }
    double position = predicted + bestOffset;

    if (wasScored(bestOffset - 1) && wasScored(bestOffset + 1)) {
        const double below = scores[bestOffset - 1 - lowest];
        const double above = scores[bestOffset + 1 - lowest];
        // The table's score at the best offset: when no score beats the floor, offset 0 keeps its own.
        const double best = scores[bestOffset - lowest];
        const double curvature = below + above - 2.0 * best;
        if (curvature < 0.0) {
            const double step = 0.5 * (below - above) / curvature;
            // Overflowed scores give infinity over infinity; that step leaves the whole offset.
            if (!std::isnan(step)) position = position + std::clamp(step, -0.5, 0.5);
        }
    }
    return position;
}

// Appends every mark the input received so far allows (one call per input sample), raising markCursor
// so that at most 1023 marks lie from it on.
template <class Module>
void referencePlaceAnalysisMarks(Module& module) {
    const bool voiced = module.tracker.voiced;
    const double received = static_cast<double>(module.input.inputCount);
    for (;;) {
        const std::int64_t k = module.marks.count;
        const std::int32_t periodInputSamples =
            voiced ? module.tracker.wholePeriodInputSamples : module.tracker.defaultPeriodInputSamples;
        const double step = voiced ? module.tracker.periodInputSamples
                                   : static_cast<double>(module.tracker.defaultPeriodInputSamples);
        const double previous = k > 0 ? module.marks.position[(k - 1) & kReferenceMarkMask]
                                      : static_cast<double>(periodInputSamples + 4);
        const double predicted = previous + step;
        const std::int32_t halfWidth = referenceHalfWidth(periodInputSamples);
        if (voiced && (periodInputSamples + 4 + predicted) + halfWidth >= received) return;
        if (!voiced && periodInputSamples + 4 + predicted >= received) return;
        const double position =
            voiced && k > 0 ? referenceSearchMark(module, previous, predicted, halfWidth) : predicted;
        module.marks.position[k & kReferenceMarkMask] = position;
        module.marks.wholePeriodInputSamples[k & kReferenceMarkMask] = periodInputSamples;
        module.marks.count = k + 1;
        if (module.marks.count - module.marks.cursor > 1023) module.marks.cursor = module.marks.count - 1023;
    }
}

// One call of grain synthesis for the newest sample inputCount - 1, with `latency` the look-back of the
// mark choice. Advances nextSynthesis, may move markCursor, adds into wetRing and weightRing at that
// sample and after it.
template <class Module>
void referenceSynthesizeGrains(Module& module, std::int32_t latency) {
    const std::int64_t now = module.input.inputCount - 1;
    const double horizon = static_cast<double>(module.tracker.wholePeriodInputSamples + now);
    if (module.grains.nextSynthesis > horizon) return;
    const bool voiced = module.tracker.voiced;
    const std::int64_t ringMask = module.input.ringSize - 1;

    while (module.grains.nextSynthesis <= horizon) {
        const double synthesisPeriod =
            voiced ? module.tracker.periodInputSamples /
                         std::exp2(module.quantiser.shiftSemitones * 0.08333333333333333)
                   : static_cast<double>(module.tracker.defaultPeriodInputSamples);
        const auto centre = static_cast<std::int64_t>(std::floor(module.grains.nextSynthesis));
        const std::int64_t target = centre - latency;

        std::int64_t chosen = module.marks.cursor;
        while (chosen + 1 < module.marks.count &&
               std::fabs(module.marks.position[chosen & kReferenceMarkMask] - static_cast<double>(target)) >=
                   std::fabs(module.marks.position[(chosen + 1) & kReferenceMarkMask] -
                             static_cast<double>(target))) {
            chosen += 1;
            module.marks.cursor = chosen;
        }

        if (chosen < module.marks.count) {
            const double mark = module.marks.position[chosen & kReferenceMarkMask];
            const std::int32_t halfWidth = module.marks.wholePeriodInputSamples[chosen & kReferenceMarkMask];
            const bool readable = (mark - 3) - halfWidth >= 0.0 &&
                                  (mark + 3) + halfWidth < static_cast<double>(module.input.inputCount) &&
                                  (halfWidth - mark) + static_cast<double>(module.input.inputCount + 3) <
                                      static_cast<double>(module.input.ringSize) &&
                                  halfWidth >= 1;
            if (readable) {
                for (std::int64_t j = 1 - halfWidth; j <= halfWidth; ++j) {
                    // A tap before the current sample would add into an entry already read: skipped.
                    if (centre + j < now) continue;
                    const double x =
                        static_cast<double>(j) + (static_cast<double>(centre) - module.grains.nextSynthesis);
                    if (x <= -halfWidth || x >= halfWidth) continue;
                    const float weight =
                        static_cast<float>((1.0 + std::cos((3.141592653589793 * x) / halfWidth)) / 2.0);
                    const float value = referenceInterpolateInput(module, mark + x);
                    const auto slot = static_cast<std::size_t>((centre + j) & ringMask);
                    module.grains.wetRing[slot] += value * weight;
                    module.grains.weightRing[slot] += weight;
                }
            }
        }

        module.grains.nextSynthesis = synthesisPeriod > 8.0 ? module.grains.nextSynthesis + synthesisPeriod
                                                            : module.grains.nextSynthesis + 8.0;
    }
}

// One input sample through the whole sample loop with the direct placement and grain synthesis (the
// front end, detector, tracker and quantiser are the module's own): writes the input ring, places the
// marks, makes the grains, and returns the output mix of the delayed dry input and the wet sum.
template <class Module>
float referenceProcessSample(Module& module, float x, std::int32_t latency, float wetShare) {
    if (!std::isfinite(x)) x = 0.0f;
    module.feedAnalysis(x);
    const std::int64_t mask = module.input.ringSize - 1;
    const std::int64_t t = module.input.inputCount;
    module.input.inputRing[static_cast<std::size_t>(t & mask)] = x;
    module.input.inputCount = t + 1;
    referencePlaceAnalysisMarks(module);
    referenceSynthesizeGrains(module, latency);
    const auto slot = static_cast<std::size_t>(t & mask);
    const float accumulated = module.grains.wetRing[slot];
    const float weight = module.grains.weightRing[slot];
    module.grains.wetRing[slot] = 0.0f;
    module.grains.weightRing[slot] = 0.0f;
    const float wet = accumulated / std::max(weight, 0.25f);
    const float dry =
        t >= latency ? module.input.inputRing[static_cast<std::size_t>((t - latency) & mask)] : 0.0f;
    return (1.0f - wetShare) * dry + wetShare * wet;
}

}  // namespace verinel::test
