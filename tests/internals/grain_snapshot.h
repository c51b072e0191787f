// The state grain synthesis leaves in a module, copied out of it: the overlap-add rings, the synthesis
// clock, the mark cursor and count, the marks whose positions are settled, and the sample the module put
// out. Two snapshots (two modules side by side, or one module before and after a step) compare bit for
// bit, and a difference names the first field and entry that differ.
//
// Like resynthesis_reference.h it works on any module type with the module's public fields (the class
// lives in an unnamed namespace and differs in every translation unit that embeds it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace verinel::test {

struct GrainSnapshot {
    std::vector<float> wetRing;     // empty when the rings were left out
    std::vector<float> weightRing;  // empty when the rings were left out
    double nextSynthesis = 0.0;     // samples
    std::int64_t markCursor = 0;
    std::int64_t markCount = 0;
    std::int64_t firstMark = 0;   // the marks held: firstMark, firstMark + 1, ...
    std::vector<double> markPos;  // input time, samples
    std::vector<std::int32_t> markPeriod;
    float output = 0.0f;  // set by the caller that ran the sample
};

struct GrainSnapshotScope {
    bool rings = true;
    // Settled marks from this one on (those placed and not waiting for their search); negative: none.
    std::int64_t marksFrom = -1;
};

// One past the last mark whose position is final: a mark still being searched holds a placeholder.
template <class Module>
std::int64_t settledMarkCount(const Module& module) {
    return module.marks.search.placed ? module.marks.search.mark : module.marks.count;
}

template <class Module>
GrainSnapshot captureGrainState(const Module& module, GrainSnapshotScope scope = {}) {
    GrainSnapshot snapshot;
    if (scope.rings) {
        snapshot.wetRing = module.grains.wetRing;
        snapshot.weightRing = module.grains.weightRing;
    }
    snapshot.nextSynthesis = module.grains.nextSynthesis;
    snapshot.markCursor = module.marks.cursor;
    snapshot.markCount = module.marks.count;
    if (scope.marksFrom >= 0) {
        snapshot.firstMark = scope.marksFrom;
        constexpr auto kMarkMask =
            static_cast<std::int64_t>(std::extent_v<decltype(decltype(Module::marks)::position)>) - 1;
        for (std::int64_t k = scope.marksFrom; k < settledMarkCount(module); ++k) {
            snapshot.markPos.push_back(module.marks.position[k & kMarkMask]);
            snapshot.markPeriod.push_back(module.marks.wholePeriodInputSamples[k & kMarkMask]);
        }
    }
    return snapshot;
}

// Puts the rings, the clock and the cursor of a snapshot taken with its rings back (the marks stay).
template <class Module>
void restoreGrainState(Module& module, const GrainSnapshot& snapshot) {
    module.grains.wetRing = snapshot.wetRing;
    module.grains.weightRing = snapshot.weightRing;
    module.grains.nextSynthesis = snapshot.nextSynthesis;
    module.marks.cursor = snapshot.markCursor;
}

// One input sample through process(), with the synthesis clock and its horizon as they were before it.
struct SampleStep {
    float output = 0.0f;
    double clockBefore = 0.0;        // nextSynthesis before the sample, samples
    std::int32_t horizonBefore = 0;  // periodInputSamples before the sample
    bool clockStepped = false;       // the sample moved the clock: at least one grain step was made
};

template <class Module>
SampleStep processOneSample(Module& module, float x) {
    SampleStep step;
    step.clockBefore = module.grains.nextSynthesis;
    step.horizonBefore = module.tracker.wholePeriodInputSamples;
    module.process(&x, &step.output, 1);
    step.clockStepped = module.grains.nextSynthesis != step.clockBefore;
    return step;
}

namespace snapshot_detail {

template <class T>
bool sameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T>
std::string describe(const char* field, std::int64_t index, const T& a, const T& b) {
    std::ostringstream text;
    text << field;
    if (index >= 0) text << '[' << index << ']';
    text << std::hexfloat << ": " << a << " against " << b;
    return text.str();
}

}  // namespace snapshot_detail

// Succeeds when the two snapshots hold the same bits in every field both captured, the marks where both
// hold them; otherwise the message names the first field, and entry, that differs.
inline testing::AssertionResult sameGrainState(const GrainSnapshot& a, const GrainSnapshot& b) {
    using snapshot_detail::describe;
    using snapshot_detail::sameBits;
    const auto differs = [](const std::string& what) { return testing::AssertionFailure() << what; };
    if (!sameBits(a.output, b.output)) return differs(describe("output", -1, a.output, b.output));
    if (!sameBits(a.nextSynthesis, b.nextSynthesis))
        return differs(describe("nextSynthesis", -1, a.nextSynthesis, b.nextSynthesis));
    if (a.markCursor != b.markCursor) return differs(describe("markCursor", -1, a.markCursor, b.markCursor));
    if (a.markCount != b.markCount) return differs(describe("markCount", -1, a.markCount, b.markCount));
    if (!a.wetRing.empty() && !b.wetRing.empty()) {
        if (a.wetRing.size() != b.wetRing.size())
            return differs(describe("ring size", -1, a.wetRing.size(), b.wetRing.size()));
        const std::size_t bytes = a.wetRing.size() * sizeof(float);
        const bool ringsDiffer = std::memcmp(a.wetRing.data(), b.wetRing.data(), bytes) != 0 ||
                                 std::memcmp(a.weightRing.data(), b.weightRing.data(), bytes) != 0;
        for (std::size_t i = 0; ringsDiffer && i < a.wetRing.size(); ++i) {
            const auto slot = static_cast<std::int64_t>(i);
            if (!sameBits(a.wetRing[i], b.wetRing[i]))
                return differs(describe("wetRing", slot, a.wetRing[i], b.wetRing[i]));
            if (!sameBits(a.weightRing[i], b.weightRing[i]))
                return differs(describe("weightRing", slot, a.weightRing[i], b.weightRing[i]));
        }
    }
    const std::int64_t first = std::max(a.firstMark, b.firstMark);
    const std::int64_t end = std::min(a.firstMark + static_cast<std::int64_t>(a.markPos.size()),
                                      b.firstMark + static_cast<std::int64_t>(b.markPos.size()));
    for (std::int64_t k = first; k < end; ++k) {
        const auto inA = static_cast<std::size_t>(k - a.firstMark);
        const auto inB = static_cast<std::size_t>(k - b.firstMark);
        if (!sameBits(a.markPos[inA], b.markPos[inB]))
            return differs(describe("markPos", k, a.markPos[inA], b.markPos[inB]));
        if (a.markPeriod[inA] != b.markPeriod[inB])
            return differs(describe("markPeriod", k, a.markPeriod[inA], b.markPeriod[inB]));
    }
    return testing::AssertionSuccess();
}

}  // namespace verinel::test
