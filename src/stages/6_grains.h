// Grains: a synthesis clock at the corrected period overlap-adds raised-cosine grains, each cut around
// the mark nearest to its time minus the latency (which it asks the marks for), into the wet ring and
// their weights into the weight ring; the sample loop takes the normalised sum out.
//
// Contract: prepare(rate) sizes the rings and the scratch; reset() empties the rings and the pending
// grains and restarts the clock; synthesize() runs the clock for one input sample; advance() moves the
// horizon of the pending grains; takeWet() reads and clears one output slot.
//
// Each grain is added to the rings a chunk of times at a time (advance), not all in the sample that makes
// it: the taps for times up to grainHorizon are added by every pending grain, oldest first, before that
// horizon moves on, and a new grain adds its own up to the horizon at once. So every entry still sums its
// grains' taps in the order the grains were made, each tap as it would be added whole, and an entry is
// complete before the sample loop reads it (the horizon is past the current sample by then).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stages/5_marks.h"
#include "stages/common.h"
#include "stages/input_history.h"

namespace {

// The overlap-added wet sum is divided by at least this window weight, where grains overlap thinly.
constexpr float kWeightFloor = 0.25f;
constexpr std::int32_t kPendingGrainCapacity = 32;    // grains whose taps are added as their times come
constexpr std::int32_t kGrainChunkInputSamples = 64;  // times added to the pending grains at once

// Grain window weights (1 + cos(pi x / P)) / 2, rounded to float, for taps x = x0, x0 + 1, ... of one
// grain. Same bits as that formula evaluated with std::cos, at a fraction of the cost: kWindowLanes
// rotations side by side, lane l at x0 + l + kWindowLanes * n, each restarted every kWindowResync taps
// from std::cos and std::sin of the first tap (and one rotation by l pi / P from there), follow the
// cosine to well within kWindowMargin / 10; a weight is used only when every value within kWindowMargin
// of it rounds to the same float, and a tap that lies nearer a rounding boundary calls std::cos.
constexpr int kWindowLanes = 4;
constexpr int kWindowResync = 64;  // taps between two restarts, a multiple of kWindowLanes
constexpr double kWindowMargin = 1e-12;
static_assert(kWindowResync % kWindowLanes == 0);

class RaisedCosineWindow {
public:
    explicit RaisedCosineWindow(std::int32_t halfWidth) : halfWidth_(halfWidth) {
        // cos and sin of l pi / P for l = 1 .. kWindowLanes; the multiples by rotation, well within the
        // margin.
        const double stepCos = std::cos(kPi / halfWidth);
        const double stepSin = std::sin(kPi / halfWidth);
        laneCos_[0] = 1.0;
        laneSin_[0] = 0.0;
        for (int lane = 1; lane <= kWindowLanes; ++lane) {
            laneCos_[lane] = laneCos_[lane - 1] * stepCos - laneSin_[lane - 1] * stepSin;
            laneSin_[lane] = laneSin_[lane - 1] * stepCos + laneCos_[lane - 1] * stepSin;
        }
    }

    // The direct weight of the tap at x.
    float directWeight(double x) const {
        return static_cast<float>((1.0 + std::cos((kPi * x) / halfWidth_)) / 2.0);
    }

    // weights[k] = directWeight(x(firstTap + k)) for k < count (at most kWindowResync), where
    // x(j) = j + centreOffset; the taps lie inside the window.
    [[gnu::always_inline]] void weights(std::int64_t firstTap, double centreOffset, std::int32_t count,
                                        float* weights) const {
        const double x0 = static_cast<double>(firstTap) + centreOffset;
        const double angle = (kPi * x0) / halfWidth_;
        const double startCos = std::cos(angle);
        const double startSin = std::sin(angle);
        Double4 cosine;
        Double4 sine;
        for (int lane = 0; lane < kWindowLanes; ++lane) {
            cosine[lane] = startCos * laneCos_[lane] - startSin * laneSin_[lane];
            sine[lane] = startSin * laneCos_[lane] + startCos * laneSin_[lane];
        }
        cosine[0] = startCos;
        sine[0] = startSin;
        const double stepCos = laneCos_[kWindowLanes];
        const double stepSin = laneSin_[kWindowLanes];
        for (std::int32_t k = 0;;) {
            const Double4 approximate = (1.0 + cosine) / 2.0;
            const Float4 rounded = narrow(approximate);
            const auto same = (narrow(approximate - kWindowMargin) == rounded) &
                              (narrow(approximate + kWindowMargin) == rounded);
            float laneWeights[kWindowLanes];
            std::memcpy(laneWeights, &rounded, sizeof laneWeights);
            if ((same[0] & same[1] & same[2] & same[3]) == 0) {
                // Rare: a weight near a rounding boundary takes the cosine itself.
                for (int lane = 0; lane < kWindowLanes; ++lane) {
                    if (same[lane] == 0)
                        laneWeights[lane] =
                            directWeight(static_cast<double>(firstTap + k + lane) + centreOffset);
                }
            }
            const std::int32_t lanes = std::min(kWindowLanes, count - k);
            std::memcpy(weights + k, laneWeights, sizeof(float) * static_cast<std::size_t>(lanes));
            k += kWindowLanes;
            if (k >= count) return;
            const Double4 rotatedCos = cosine * stepCos - sine * stepSin;
            sine = sine * stepCos + cosine * stepSin;
            cosine = rotatedCos;
        }
    }

private:
    double halfWidth_;
    double laneCos_[kWindowLanes + 1] = {};
    double laneSin_[kWindowLanes + 1] = {};
};

// A grain made and cut around its mark, whose taps j = nextTap .. halfWidth still wait to be added.
// Its half-width is the whole period its mark was placed with.
struct PendingGrain {
    double mark = 0.0;
    double centreOffset = 0.0;  // centre minus the clock when it was made
    std::int64_t centre = 0;
    std::int32_t halfWidth = 1;
    std::int64_t nextTap = 0;
    RaisedCosineWindow window{1};
};

struct Grains {
    // Set in prepare.
    std::int64_t ringSize = 16384;  // power of two, that of the input history
    bool useAvx = false;            // the processor runs the AVX copy of the taps' loops
    // Scratch, sized in prepare.
    std::vector<float> grainReads;  // 2 * longest period: the input under one grain
    // Cleared by reset.
    double nextSynthesis = 0.0;     // the clock: centre of the next grain, input samples
    std::vector<float> wetRing;     // overlap-add sum of grain samples
    std::vector<float> weightRing;  // overlap-add sum of grain window weights
    // Grains made but not yet wholly added, oldest first, from pendingGrainFirst on, in a ring of
    // kPendingGrainCapacity; every one has added its taps up to time grainHorizon and none beyond.
    std::vector<PendingGrain> pendingGrains;
    std::int32_t pendingGrainFirst = 0;
    std::int32_t pendingGrainCount = 0;
    std::int64_t grainHorizon = -1;

    void prepare(double rate, VectorUnits units) {
        useAvx = units != VectorUnits::kGeneric;
        ringSize = static_cast<std::int64_t>(face::ringSamples(rate));
        wetRing.assign(static_cast<std::size_t>(ringSize), 0.0f);
        weightRing.assign(static_cast<std::size_t>(ringSize), 0.0f);
        grainReads.assign(2 * static_cast<std::size_t>(face::longestPeriodSamples(rate)), 0.0f);
        pendingGrains.resize(kPendingGrainCapacity);
    }

    void reset() noexcept {
        std::fill(wetRing.begin(), wetRing.end(), 0.0f);
        std::fill(weightRing.begin(), weightRing.end(), 0.0f);
        nextSynthesis = 0.0;
        pendingGrainCount = 0;
        grainHorizon = -1;
    }

    // The wet output at time t: the overlap-added sum over its weight (at least kWeightFloor, where grains
    // overlap thinly); the slot is cleared for the grains one ring later.
    float takeWet(std::int64_t t) noexcept {
        const std::size_t slot = static_cast<std::size_t>(t & (ringSize - 1));
        const float accumulated = wetRing[slot];
        const float weight = weightRing[slot];
        wetRing[slot] = 0.0f;
        weightRing[slot] = 0.0f;
        return accumulated / (weight < kWeightFloor ? kWeightFloor : weight);
    }

    // takeWet(first + k) for k < count, into wet[k].
    void takeWetRun(std::int64_t first, std::int32_t count, float* wet) noexcept {
        const std::int64_t slot = first & (ringSize - 1);
        const auto beforeWrap = static_cast<std::int32_t>(std::min<std::int64_t>(count, ringSize - slot));
        takeWetEntries(wetRing.data() + slot, weightRing.data() + slot, beforeWrap, wet);
        takeWetEntries(wetRing.data(), weightRing.data(), count - beforeWrap, wet + beforeWrap);
    }

    static void takeWetEntries(float* __restrict sums, float* __restrict weights, std::int32_t count,
                               float* __restrict wet) noexcept {
        for (std::int32_t k = 0; k < count; ++k) {
            const float weight = weights[k];
            wet[k] = sums[k] / (weight < kWeightFloor ? kWeightFloor : weight);
        }
        std::fill_n(sums, count, 0.0f);
        std::fill_n(weights, count, 0.0f);
    }

    // The input around a mark for the taps j = firstTap .. firstTap + taps - 1 of one grain: entry
    // j - firstTap is interpolateInput(mark + (j + centreOffset)). When those positions are exactly one
    // sample apart (checked, not assumed), they are read as one run sharing its fraction.
    [[gnu::always_inline]] const float* readGrain(const InputHistory& input, double mark, double centreOffset,
                                                  std::int32_t firstTap, std::int32_t taps) noexcept {
        float* values = grainReads.data();
        const double first = mark + (static_cast<double>(firstTap) + centreOffset);
        const bool evenlySpaced = first > 0.0 && first < 0x1p50 && first + (taps - 1) < binadeTopOf(first) &&
                                  spacedOneApart(mark, centreOffset, firstTap, first, taps);
        if (evenlySpaced) {
            input.interpolateRun(first, taps, 1, values);
        } else {
            for (std::int32_t k = 0; k < taps; ++k)
                values[k] = input.interpolateInput(mark + (static_cast<double>(firstTap + k) + centreOffset));
        }
        return values;
    }

    // Whether mark + ((firstTap + k) + centreOffset) == first + k for every k < taps, four taps at a time.
    [[gnu::always_inline]] static bool spacedOneApart(double mark, double centreOffset, std::int32_t firstTap,
                                                      double first, std::int32_t taps) noexcept {
        using Mask4 = std::int64_t __attribute__((vector_size(32)));
        const Double4 lanes = {0.0, 1.0, 2.0, 3.0};
        Mask4 apart = {0, 0, 0, 0};
        std::int32_t k = 0;
        for (; k + 4 <= taps; k += 4) {
            const Double4 tap = static_cast<double>(firstTap + k) + lanes;
            apart |= (mark + (tap + centreOffset)) != (first + k) + lanes;
        }
        bool spaced = (apart[0] | apart[1] | apart[2] | apart[3]) == 0;
        for (; spaced && k < taps; ++k) {
            const double position = mark + (static_cast<double>(firstTap + k) + centreOffset);
            spaced = position == first + k;
        }
        return spaced;
    }

    // Whether the clock has a grain to make on input sample `now`: the horizon, wholePeriodInputSamples past
    // it, has reached the clock.
    bool clockDue(std::int64_t now, std::int32_t wholePeriodInputSamples) const noexcept {
        return !(nextSynthesis > static_cast<double>(wholePeriodInputSamples + now));
    }

    // The last input sample on which the clock has no grain to make (clockDue false), the clock and the
    // period staying as they are.
    std::int64_t clockQuietThrough(std::int32_t wholePeriodInputSamples) const noexcept {
        return lastWholeBelow(nextSynthesis) - wholePeriodInputSamples;
    }

    // Runs the clock for the newest input sample: makes every grain whose centre the horizon,
    // wholePeriodInputSamples past that sample, has reached.
    void synthesize(const MarkInputs& in, Marks& marks, std::int32_t latency) noexcept {
        const InputHistory& input = in.input;
        const std::int64_t now = input.inputCount - 1;
        if (!clockDue(now, in.pitch.wholePeriodInputSamples)) return;
        const double horizon = static_cast<double>(in.pitch.wholePeriodInputSamples + now);
        do {
            const double clockStep = synthesisStepInputSamples(in.pitch);
            std::int64_t centre = static_cast<std::int64_t>(nextSynthesis);
            if (static_cast<double>(centre) > nextSynthesis) centre -= 1;
            const auto targetTime = static_cast<double>(centre - latency);

            const std::int64_t chosen = marks.nearestMark(in, targetTime);
            if (chosen < marks.count) {
                const double mark = marks.position[Marks::slot(chosen)];
                const std::int32_t halfWidth = marks.wholePeriodInputSamples[Marks::slot(chosen)];
                // Every read must have been received and still be held in the input ring.
                const bool readable = (mark - 3) - halfWidth >= 0.0 &&
                                      (mark + 3) + halfWidth < static_cast<double>(input.inputCount) &&
                                      (halfWidth - mark) + static_cast<double>(input.inputCount + 3) <
                                          static_cast<double>(ringSize) &&
                                      halfWidth >= 1;
                if (readable) {
                    if (pendingGrainCount == kPendingGrainCapacity) {
                        // No room: the oldest is added whole, which keeps the order of every entry's taps.
                        PendingGrain& oldest = pendingGrains[static_cast<std::size_t>(pendingGrainFirst)];
                        addGrainTaps(input, oldest, oldest.centre + oldest.halfWidth);
                        pendingGrainFirst = (pendingGrainFirst + 1) % kPendingGrainCapacity;
                        pendingGrainCount -= 1;
                    }
                    PendingGrain& grain = pendingGrains[static_cast<std::size_t>(
                        (pendingGrainFirst + pendingGrainCount) % kPendingGrainCapacity)];
                    grain.mark = mark;
                    grain.centreOffset = static_cast<double>(centre) - nextSynthesis;
                    grain.centre = centre;
                    grain.halfWidth = halfWidth;
                    // Taps before the current sample would land in entries already read and cleared, to be
                    // heard one ring length later: they are left out.
                    grain.nextTap = std::max<std::int64_t>(1 - halfWidth, now - centre);
                    grain.window = RaisedCosineWindow(halfWidth);
                    pendingGrainCount += 1;
                    // When its last reads could leave the input ring before their time comes, it is added
                    // whole now, after every grain before it.
                    const bool heldLongEnough =
                        static_cast<double>(centre + halfWidth + kGrainChunkInputSamples) + 3.0 <
                        (mark - halfWidth) + static_cast<double>(ringSize);
                    if (heldLongEnough) {
                        addGrainTaps(input, grain, grainHorizon);
                    } else {
                        complete(input);
                    }
                }
            }

            nextSynthesis = nextSynthesis + clockStep;
        } while (nextSynthesis <= horizon);
    }

    // Adds the taps of `grain` for times up to lastTime, in order.
    void addGrainTaps(const InputHistory& input, PendingGrain& grain, std::int64_t lastTime) noexcept {
        if (useAvx) {
            addGrainTapsAvx(input, grain, lastTime);
        } else {
            addGrainTapsOf(input, grain, lastTime);
        }
    }

    // The same, compiled for processors with AVX, whose registers hold the window's four double lanes.
    __attribute__((target("avx"))) void addGrainTapsAvx(const InputHistory& input, PendingGrain& grain,
                                                        std::int64_t lastTime) noexcept {
        addGrainTapsOf(input, grain, lastTime);
    }

    [[gnu::always_inline]] void addGrainTapsOf(const InputHistory& input, PendingGrain& grain,
                                               std::int64_t lastTime) noexcept {
        const std::int32_t halfWidth = grain.halfWidth;
        const std::int64_t lastTap = std::min<std::int64_t>(halfWidth, lastTime - grain.centre);
        if (lastTap < grain.nextTap) return;
        const auto firstTap = static_cast<std::int32_t>(grain.nextTap);
        const float* values = readGrain(input, grain.mark, grain.centreOffset, firstTap,
                                        static_cast<std::int32_t>(lastTap) - firstTap + 1);
        grain.nextTap = lastTap + 1;
        const double centreOffset = grain.centreOffset;
        // x = j + centreOffset, the distance from the grain centre, lies inside the window for every tap
        // but the first (at rounding, x may reach -halfWidth) and the last (x = halfWidth on a whole clock).
        const auto outside = [&](std::int64_t j) {
            const double x = static_cast<double>(j) + centreOffset;
            return x <= -halfWidth || x >= halfWidth;
        };
        std::int64_t from = firstTap;
        std::int64_t to = lastTap;
        if (outside(from)) from += 1;
        if (from <= to && outside(to)) to -= 1;
        const std::int64_t mask = ringSize - 1;
        const std::int64_t centre = grain.centre;
        float* const wet = wetRing.data();
        float* const weights = weightRing.data();
        float tapWeights[kWindowResync];
        for (std::int64_t j = from; j <= to; j += kWindowResync) {
            const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(kWindowResync, to - j + 1));
            grain.window.weights(j, centreOffset, count, tapWeights);
            const float* tapValues = values + (j - firstTap);
            // The ring entries of these taps, in at most two runs split where the ring wraps.
            const std::int64_t firstSlot = (centre + j) & mask;
            const std::int32_t beforeWrap =
                static_cast<std::int32_t>(std::min<std::int64_t>(count, ringSize - firstSlot));
            addWeightedRun(wet + firstSlot, weights + firstSlot, tapValues, tapWeights, beforeWrap);
            addWeightedRun(wet, weights, tapValues + beforeWrap, tapWeights + beforeWrap, count - beforeWrap);
        }
    }

    // wet[k] += values[k] * weights[k] and weightSums[k] += weights[k] for k < count, each in single
    // precision as written.
    [[gnu::always_inline]] static void addWeightedRun(float* __restrict wet, float* __restrict weightSums,
                                                      const float* __restrict values,
                                                      const float* __restrict weights,
                                                      std::int32_t count) noexcept {
        for (std::int32_t k = 0; k < count; ++k) {
            wet[k] += values[k] * weights[k];
            weightSums[k] += weights[k];
        }
    }

    // Adds every tap of every pending grain now, oldest first, and empties the queue.
    void complete(const InputHistory& input) noexcept {
        for (std::int32_t i = 0; i < pendingGrainCount; ++i) {
            PendingGrain& grain =
                pendingGrains[static_cast<std::size_t>((pendingGrainFirst + i) % kPendingGrainCapacity)];
            addGrainTaps(input, grain, grain.centre + grain.halfWidth);
        }
        pendingGrainCount = 0;
    }

    // Moves grainHorizon on to `time`: every pending grain, oldest first, adds its taps up to it, and those
    // added whole leave the queue.
    void advance(const InputHistory& input, std::int64_t time) noexcept {
        grainHorizon = time;
        std::int32_t finished =
            0;  // leading grains added whole; a finished one behind an unfinished one waits
        for (std::int32_t i = 0; i < pendingGrainCount; ++i) {
            PendingGrain& grain =
                pendingGrains[static_cast<std::size_t>((pendingGrainFirst + i) % kPendingGrainCapacity)];
            addGrainTaps(input, grain, time);
            if (finished == i && grain.nextTap > grain.halfWidth) finished = i + 1;
        }
        pendingGrainFirst = (pendingGrainFirst + finished) % kPendingGrainCapacity;
        pendingGrainCount -= finished;
    }
};

}  // namespace
