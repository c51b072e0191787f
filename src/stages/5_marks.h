// Analysis marks: positions one period apart on the input, each aligned to its predecessor by a
// correlation search while voiced, evenly spaced while unvoiced; and the schedule of those searches.
//
// Contract: prepare(rate) sizes the search scratch; reset() forgets every mark and search; place() puts
// down the marks that are due; advanceSlice() sums one sample's slice of the search in progress, paced
// against the grain clock it is given; nearestMark() answers the grains' question, which mark lies
// nearest a time. Every call takes the input history and the pitch from the module (MarkInputs).
//
// The schedule. A voiced mark is positioned by a correlation search against its predecessor, summed a
// slice per input sample rather than all in the sample where the mark falls due: it starts as soon as
// every read it sums has been received and no analysis can change its inputs before the mark falls due
// (else when it falls due), and the mark is counted when due.
// Invariant: the position of a mark is read only once its search is done. Whoever needs it earlier, the
// next mark's stop test or the grains' choice (nearestMark), first asks whether the search's earliest
// outcome already settles the question; when it does not, the rest of the search is summed at once
// (completeSearch).
// When an analysis shortens the marks' lag behind the input (a voice starting, the pitch rising), several
// marks fall due at once, each searched against the one before. With DueMarks::kMayWait they are placed
// one after another (dueMarksWait), each once the search before it is summed and its turn (dueMarksFrom)
// has come, spread over the samples before the next analysis. That places the same marks with the same
// inputs: nothing changes those before the next analysis, and the next analysis and any grain choice that
// may need them first place every mark due (DueMarks::kPlaceAll).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "stages/1_front_end.h"
#include "stages/common.h"
#include "stages/input_history.h"

namespace {

constexpr std::int64_t kMarkCapacity = 1024;  // size of the mark rings, a power of two
constexpr int kMaxCandidates = 128;           // offsets scored by one correlation search
constexpr int kScoreLanes = 16;               // candidates scored side by side
// Groups of kScoreLanes candidates one search sums: those below and those at or above a power of two.
constexpr int kMaxSearchGroups = kMaxCandidates / kScoreLanes + 1;
// MarkSearch::sums holds kScoreLanes running sums per group, then the scores of the candidates from here.
constexpr std::ptrdiff_t kSearchScoresAt = std::ptrdiff_t{kMaxSearchGroups} * kScoreLanes;
// Least pairs of reads a mark search sums per input sample for each of kScoreLanes candidates (one "step").
constexpr std::int32_t kLeastSearchStepsPerSample = 16;
constexpr std::int32_t kSearchMarginInputSamples =
    64;                                          // a search ends this far ahead of the grains needing it
constexpr std::int32_t kSearchChunkPairs = 128;  // fewest pairs a slice sums, once enough steps are due

// How far either way of its prediction the search of a mark placed with a whole-sample period reaches.
// (The grains around a mark span its whole period.)
inline std::int32_t searchReach(std::int32_t wholePeriodInputSamples) {
    return wholePeriodInputSamples >= 16 ? wholePeriodInputSamples >> 3 : 1;
}

// The lowest of the kMaxCandidates offsets a search of this reach scores (see MarkSearch::position).
inline std::int32_t lowestCandidateOffset(std::int32_t reach) {
    return reach >= kMaxCandidates - 1 ? -(kMaxCandidates / 2) : -reach;
}

// sums[l] += reads[l + 2p] * around[p] in single precision, for p from firstPair below lastPair in order.
// The lanes are independent, so they run side by side in vector registers without reordering any one
// sum (no fused multiply-add either way). Processors with AVX take a copy written with its intrinsics
// (MarkSearch::vectorUnits, set in prepare): one widening and one double add per four lanes, which the
// generic vectors do not compile to.
static_assert(kScoreLanes == 16, "the lanes are four groups of four");

inline void sumScoreLanes(const float* reads, const float* around, std::int32_t firstPair,
                          std::int32_t lastPair, double* sums) {
    Double4 lanes0;
    Double4 lanes1;
    Double4 lanes2;
    Double4 lanes3;
    std::memcpy(&lanes0, sums, sizeof lanes0);
    std::memcpy(&lanes1, sums + 4, sizeof lanes1);
    std::memcpy(&lanes2, sums + 8, sizeof lanes2);
    std::memcpy(&lanes3, sums + 12, sizeof lanes3);
    for (std::int32_t pair = firstPair; pair < lastPair; ++pair) {
        const float weight = around[pair];
        const Float4 previousRead = {weight, weight, weight, weight};
        const float* lane = reads + 2 * std::ptrdiff_t{pair};
        lanes0 += __builtin_convertvector(loadFloat4(lane) * previousRead, Double4);
        lanes1 += __builtin_convertvector(loadFloat4(lane + 4) * previousRead, Double4);
        lanes2 += __builtin_convertvector(loadFloat4(lane + 8) * previousRead, Double4);
        lanes3 += __builtin_convertvector(loadFloat4(lane + 12) * previousRead, Double4);
    }
    std::memcpy(sums, &lanes0, sizeof lanes0);
    std::memcpy(sums + 4, &lanes1, sizeof lanes1);
    std::memcpy(sums + 8, &lanes2, sizeof lanes2);
    std::memcpy(sums + 12, &lanes3, sizeof lanes3);
}

__attribute__((target("avx"))) void sumScoreLanesAvx(const float* reads, const float* around,
                                                     std::int32_t firstPair, std::int32_t lastPair,
                                                     double* sums) {
    __m256d lanes0 = _mm256_loadu_pd(sums);
    __m256d lanes1 = _mm256_loadu_pd(sums + 4);
    __m256d lanes2 = _mm256_loadu_pd(sums + 8);
    __m256d lanes3 = _mm256_loadu_pd(sums + 12);
    for (std::int32_t pair = firstPair; pair < lastPair; ++pair) {
        const __m128 previousRead = _mm_set1_ps(around[pair]);
        const float* lane = reads + 2 * std::ptrdiff_t{pair};
        lanes0 = _mm256_add_pd(lanes0, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane), previousRead)));
        lanes1 = _mm256_add_pd(lanes1, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane + 4), previousRead)));
        lanes2 = _mm256_add_pd(lanes2, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane + 8), previousRead)));
        lanes3 = _mm256_add_pd(lanes3, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane + 12), previousRead)));
    }
    _mm256_storeu_pd(sums, lanes0);
    _mm256_storeu_pd(sums + 4, lanes1);
    _mm256_storeu_pd(sums + 8, lanes2);
    _mm256_storeu_pd(sums + 12, lanes3);
}

// The same for processors with AVX-512, for Groups groups at once: each group's sixteen lanes in two
// registers of eight doubles, so that one conversion widens eight products, and the groups' additions
// side by side, so that their latencies overlap. Every lane still adds its products in order of pair.
template <int Groups>
__attribute__((target("avx512f"), always_inline)) inline void sumScoreGroupsAvx512(const float* const* reads,
                                                                                   const float* around,
                                                                                   std::int32_t firstPair,
                                                                                   std::int32_t lastPair,
                                                                                   double* sums) {
    __m512d lanes[2 * Groups];
    for (int half = 0; half < 2 * Groups; ++half)
        lanes[half] = _mm512_loadu_pd(sums + std::ptrdiff_t{8} * half);
    for (std::int32_t pair = firstPair; pair < lastPair; ++pair) {
        const __m256 previousRead = _mm256_set1_ps(around[pair]);
        const std::ptrdiff_t at = 2 * std::ptrdiff_t{pair};
        for (int group = 0; group < Groups; ++group) {
            const float* lane = reads[group] + at;
            lanes[2 * group] = _mm512_add_pd(lanes[2 * group],
                                             widenEight(_mm256_mul_ps(_mm256_loadu_ps(lane), previousRead)));
            lanes[2 * group + 1] = _mm512_add_pd(
                lanes[2 * group + 1], widenEight(_mm256_mul_ps(_mm256_loadu_ps(lane + 8), previousRead)));
        }
    }
    for (int half = 0; half < 2 * Groups; ++half)
        _mm512_storeu_pd(sums + std::ptrdiff_t{8} * half, lanes[half]);
}

// Every group's sums, four groups at a time, each group's sums kScoreLanes apart from the last's.
__attribute__((target("avx512f"))) void sumScoreLanesAvx512(const float* const* reads, std::int32_t groups,
                                                            const float* around, std::int32_t firstPair,
                                                            std::int32_t lastPair, double* sums) {
    std::int32_t group = 0;
    for (; group + 4 <= groups; group += 4)
        sumScoreGroupsAvx512<4>(reads + group, around, firstPair, lastPair,
                                sums + std::ptrdiff_t{group} * kScoreLanes);
    if (groups - group >= 2) {
        sumScoreGroupsAvx512<2>(reads + group, around, firstPair, lastPair,
                                sums + std::ptrdiff_t{group} * kScoreLanes);
        group += 2;
    }
    if (group < groups)
        sumScoreGroupsAvx512<1>(reads + group, around, firstPair, lastPair,
                                sums + std::ptrdiff_t{group} * kScoreLanes);
}

// Reads of a mark search, taken a chunk at a time as its sums come to need them: entry first + k of
// `to` is interpolateInput(base + (baseOffset + stride * k)), for k below count. When every such sum
// is exact (`exact`), they share one fraction and are taken as runs from start = base + baseOffset.
struct SearchReads {
    float* to = nullptr;
    double base = 0.0;
    std::int32_t baseOffset = 0;
    double start = 0.0;
    std::int32_t stride = 1;
    std::int32_t first = 0;
    std::int32_t count = 0;
    bool exact = true;
    std::int32_t lead = 0;     // entries of `to` needed before the first pair is summed, and
    std::int32_t perPair = 1;  // more for every pair summed
    std::int32_t taken = 0;    // entries taken so far, from first

    // Takes the entries that summing the first `pairs` pairs needs and that are not taken yet.
    void take(const InputHistory& input, std::int32_t pairs) noexcept {
        const std::int32_t needed = std::min(count, lead + perPair * pairs - first);
        if (needed <= taken) return;
        const std::int32_t from = taken;
        float* entries = to + first;
        if (exact) {
            input.interpolateRun(start + static_cast<double>(stride * from), needed - from, stride,
                                 entries + from);
        } else {
            for (std::int32_t k = from; k < needed; ++k)
                entries[k] = input.interpolateInput(base + (baseOffset + stride * k));
        }
        taken = needed;
    }
};

// The correlation search of one voiced mark, summed a slice at a time, every candidate's pairs in order.
// Its inputs are fixed when it starts; its reads go to previousReads and candidateReads, its sums to sums.
struct MarkSearch {
    // Set in prepare.
    VectorUnits vectorUnits = VectorUnits::kGeneric;  // which copy of the score sums the processor runs
    // Scratch, sized in prepare: interpolated reads taken once each, and the sums.
    std::vector<float> previousReads;   // longest period entries
    std::vector<float> candidateReads;  // two tables of 2 * longest period + kMaxCandidates + kScoreLanes
    std::vector<double> sums;           // kMaxSearchGroups * kScoreLanes running sums, then the scores
    // The search's inputs, fixed by start.
    std::int64_t mark = -1;  // mark it positions; negative when there is none
    bool placed = false;     // the mark is counted and its position waits for this search
    double previous = 0.0;   // position of mark - 1
    double predicted = 0.0;  // previous plus the step
    std::int32_t reach = 0;
    std::int32_t pairs = 0;        // reads around each mark multiplied and summed per candidate
    std::int32_t firstOffset = 0;  // offset of candidate 0 from the prediction
    std::int32_t candidates = 0;
    double earliestPosition = 0.0;  // no outcome of the search lies below it
    // Its layout: groups of candidates and the reads they sum.
    std::int32_t groupCount = 0;                     // none when the scores were summed at the start
    std::int32_t groupFirst[kMaxSearchGroups] = {};  // first candidate of each group
    std::int32_t groupEnd[kMaxSearchGroups] = {};    // one past its last candidate
    const float* groupReads[kMaxSearchGroups] = {};  // its reads: entry c + 2p for lane c and pair p
    SearchReads reads[4];                            // around the previous mark, then the tables
    std::int32_t readsCount = 0;
    // Progress and pace.
    std::int32_t pair = 0;            // pairs summed so far, for every group
    std::int32_t stepCredit = 0;      // steps due at lastSlice but not summed then
    std::int32_t stepsPerSample = 0;  // pace of the slices
    std::int64_t lastSlice = 0;       // input count when the last slice was summed
    std::int64_t nextSlice = kNever;  // input count from which the next one is due

    void prepare(std::int32_t longestPeriodInputSamples, VectorUnits units) {
        vectorUnits = units;
        previousReads.assign(static_cast<std::size_t>(longestPeriodInputSamples), 0.0f);
        candidateReads.assign(
            2 * (2 * static_cast<std::size_t>(longestPeriodInputSamples) + kMaxCandidates + kScoreLanes),
            0.0f);
        sums.assign(kMaxSearchGroups * kScoreLanes + kMaxCandidates, 0.0);
    }

    // Leaves no search in progress.
    void drop() noexcept {
        mark = -1;
        placed = false;
        groupCount = 0;
        pair = 0;
        pairs = 0;
        nextSlice = kNever;
    }

    // Whether every score is final (summed in slices, or directly when started).
    bool summed() const noexcept { return groupCount == 0 || pair >= pairs; }

    // Takes the inputs of a search and lays out its reads and groups. Score of candidate `index` (offset
    // index + firstOffset): the sum, in double and in order of j, of the single-precision products
    // interpolateInput(predicted + offset + j) * interpolateInput(previous + j) for j = 1 - pairs,
    // 3 - pairs, ... below pairs.
    //
    // Fast form, same bits. The reads around the previous mark are shared by every candidate. The reads
    // around the predicted mark are shared too, once the rounding of (predicted + offset) + j is known:
    // with B the power of two above predicted, a candidate whose predicted + offset stays below B adds
    // exactly and reads at predicted + (offset + j), rounded once; a candidate at or above B has a sum that
    // is a multiple of the coarser grid, which its own + j never leaves, so it reads at b + (candidate -
    // first such candidate + j), b being the first such sum. Each of the two tables is read once per
    // position, and the candidates are summed side by side, each in its own order. Near the stream's
    // start, where the reads may span more than one power of two, the scores are summed directly, here.
    void start(const InputHistory& input, std::int64_t markIndex, double previousPosition,
               double predictedPosition, std::int32_t searchReachInputSamples,
               std::int32_t pairCount) noexcept {
        const std::int32_t candidateCount = std::min(2 * searchReachInputSamples + 1, kMaxCandidates);
        const std::int32_t lowestOffset = lowestCandidateOffset(searchReachInputSamples);
        mark = markIndex;
        placed = false;
        previous = previousPosition;
        predicted = predictedPosition;
        reach = searchReachInputSamples;
        pairs = pairCount;
        firstOffset = lowestOffset;
        candidates = candidateCount;
        // The lowest offset, less the largest refinement step: every outcome lies at or after this sum.
        earliestPosition = (predictedPosition + lowestOffset) - 0.5;
        groupCount = 0;
        pair = 0;
        stepCredit = 0;
        stepsPerSample = kLeastSearchStepsPerSample;
        readsCount = 0;
        double* scores = sums.data() + kSearchScoresAt;

        if (pairCount <= 0) {
            std::fill(scores, scores + candidateCount, 0.0);
            return;
        }
        const std::int32_t lowestStep = 1 - pairCount + lowestOffset;
        const std::int32_t highestStep = (candidateCount - 1 + lowestOffset) + (pairCount - 1);
        const double binadeTop = binadeTopOf(predictedPosition);
        const bool sharedReads = predictedPosition > 0.0 && predictedPosition < 0x1p50 &&
                                 predictedPosition + highestStep < 2.0 * binadeTop;
        if (!sharedReads) {
            for (std::int32_t index = 0; index < candidateCount; ++index) {
                const std::int32_t offset = index + lowestOffset;
                double score = 0.0;
                for (std::int32_t j = 1 - pairCount; j < pairCount; j += 2) {
                    const float product = input.interpolateInput(predictedPosition + offset + j) *
                                          input.interpolateInput(previousPosition + j);
                    score += product;
                }
                scores[index] = score;
            }
            return;
        }

        const auto addReads = [&](float* to, double base, std::int32_t baseOffset, std::int32_t stride,
                                  std::int32_t first, std::int32_t count, bool exact, std::int32_t lead,
                                  std::int32_t perPair) {
            SearchReads& added = reads[readsCount];
            added.to = to;
            added.base = base;
            added.baseOffset = baseOffset;
            added.start = base + baseOffset;
            added.stride = stride;
            added.first = first;
            added.count = count;
            added.exact = exact;
            added.lead = lead;
            added.perPair = perPair;
            added.taken = 0;
            readsCount += 1;
        };
        // Around the previous mark: entry p for pair p.
        addReads(previousReads.data(), previousPosition, 1 - pairCount, 2, 0, pairCount,
                 previousPosition > 0.0 && previousPosition < 0x1p50 &&
                     previousPosition + (pairCount - 1) < binadeTopOf(previousPosition),
                 0, 1);

        std::int32_t firstCoarse = 0;  // first candidate whose predicted + offset reaches binadeTop
        while (firstCoarse < candidateCount && predictedPosition + (firstCoarse + lowestOffset) < binadeTop)
            ++firstCoarse;

        // Groups of candidates [first, last) summed from a table whose entry c + 2p is the read for
        // candidate first + c and pair p; each table is padded so that the unused lanes of its last group
        // stay inside. Summing pairs below p reads the table up to its last group's offset + kScoreLanes +
        // 2p.
        const auto addGroups = [&](std::int32_t first, std::int32_t last, const float* table) {
            for (std::int32_t index = first; index < last; index += kScoreLanes) {
                const std::int32_t group = groupCount;
                groupFirst[group] = index;
                groupEnd[group] = std::min(index + kScoreLanes, last);
                groupReads[group] = table + (index - first);
                std::fill_n(sums.data() + std::ptrdiff_t{group} * kScoreLanes, kScoreLanes, 0.0);
                groupCount = group + 1;
            }
            return (last - 1 - first) / kScoreLanes * kScoreLanes + kScoreLanes;
        };
        float* table = candidateReads.data();
        const std::size_t tableSize = candidateReads.size() / 2;
        if (firstCoarse > 0) {
            // predicted + step rounds once: exact below binadeTop, and from there on whole steps of the
            // first rounded sum at or above it.
            const std::int32_t count = (firstCoarse - 1) + 2 * (pairCount - 1) + 1;
            const double stepsBelowTop = std::ceil(binadeTop - predictedPosition) - lowestStep;
            const std::int32_t exactCount =
                stepsBelowTop < count ? static_cast<std::int32_t>(stepsBelowTop) : count;
            std::fill(table + count, table + count + kScoreLanes, 0.0f);
            const std::int32_t lead = addGroups(0, firstCoarse, table);
            addReads(table, predictedPosition, lowestStep, 1, 0, exactCount, true, lead, 2);
            if (exactCount < count)
                addReads(table, predictedPosition, lowestStep + exactCount, 1, exactCount, count - exactCount,
                         true, lead, 2);
        }
        if (firstCoarse < candidateCount) {
            float* coarseReads = table + tableSize;
            const double coarseBase = predictedPosition + (firstCoarse + lowestOffset);
            const std::int32_t count = (candidateCount - 1 - firstCoarse) + 2 * (pairCount - 1) + 1;
            std::fill(coarseReads + count, coarseReads + count + kScoreLanes, 0.0f);
            const std::int32_t lead = addGroups(firstCoarse, candidateCount, coarseReads);
            addReads(coarseReads, coarseBase, 1 - pairCount, 1, 0, count, true, lead, 2);
        }
        // The first slice, in this sample, sums a chunk and sets the pace.
        stepCredit = kSearchChunkPairs * groupCount;
        lastSlice = input.inputCount;
        nextSlice = groupCount > 0 ? input.inputCount : kNever;
    }

    // Sums up to about `steps` more steps (a step is one pair for all lanes of a group): the next pairs
    // for every group, each candidate's in order, taking the reads they need first. Copies the scores out
    // when the last pair is summed.
    [[gnu::noinline]] void advance(const InputHistory& input, std::int32_t steps) noexcept {
        while (steps > 0 && pair < pairs && groupCount > 0) {
            const std::int32_t chunk = std::min(pairs - pair, std::max(1, steps / groupCount));
            const std::int32_t lastPair = pair + chunk;
            for (std::int32_t r = 0; r < readsCount; ++r) reads[r].take(input, lastPair);
            if (vectorUnits == VectorUnits::kAvx512) {
                sumScoreLanesAvx512(groupReads, groupCount, previousReads.data(), pair, lastPair,
                                    sums.data());
            } else {
                for (std::int32_t group = 0; group < groupCount; ++group) {
                    (vectorUnits == VectorUnits::kAvx ? sumScoreLanesAvx : sumScoreLanes)(
                        groupReads[group], previousReads.data(), pair, lastPair,
                        sums.data() + std::ptrdiff_t{group} * kScoreLanes);
                }
            }
            pair = lastPair;
            const std::int32_t done = chunk * groupCount;
            steps = done >= steps ? 0 : steps - done;
            if (lastPair < pairs) continue;
            double* scores = sums.data() + kSearchScoresAt;
            for (std::int32_t group = 0; group < groupCount; ++group) {
                const double* groupSums = sums.data() + std::ptrdiff_t{group} * kScoreLanes;
                const std::int32_t first = groupFirst[group];
                std::copy(groupSums, groupSums + (groupEnd[group] - first), scores + first);
            }
        }
    }

    // Where the finished search moves its predicted mark: to the offset whose surroundings correlate best
    // with the previous mark's, refined by a parabola. The kMaxCandidates offsets scored: all of
    // [-reach, reach] when they fit, from -reach upwards for reaches 64 to 126 (which still reach the
    // prediction and its right neighbour), and -64 to 63 around the prediction for longer periods, where a
    // window from -reach would end before the prediction and lay every mark early.
    double position() const noexcept {
        const double* scores = sums.data() + kSearchScoresAt;
        double bestScore = -1e30;
        std::int32_t bestIndex = -firstOffset;  // offset 0 when no score beats the floor (all NaN)
        for (std::int32_t index = 0; index < candidates; ++index) {
            if (scores[index] > bestScore) {
                bestScore = scores[index];
                bestIndex = index;
            }
        }
        double outcome = predicted + (bestIndex + firstOffset);
        if (bestIndex > 0 && bestIndex + 1 < candidates) {
            const double below = scores[bestIndex - 1];
            const double above = scores[bestIndex + 1];
            const double best = scores[bestIndex];
            const double curvature = below + above - 2.0 * best;
            if (curvature < 0.0) {
                const double step = std::clamp(0.5 * (below - above) / curvature, -0.5, 0.5);
                // Scores that overflowed to infinity give a NaN step; a NaN position would never be passed.
                if (!std::isnan(step)) outcome = outcome + step;
            }
        }
        return outcome;
    }
};

// Whether marks already due may wait for the search of the mark before them to be summed in slices.
enum class DueMarks { kPlaceAll, kMayWait };

// What the marks read of the rest of the module, handed in by the module on every call.
struct MarkInputs {
    const InputHistory& input;
    PitchNow pitch;
    AnalysisCountdown nextAnalysis;
};

struct Marks {
    // The ring of the newest kMarkCapacity marks, mark k at index k & (kMarkCapacity - 1); cleared by reset.
    double position[kMarkCapacity] = {};                       // input time, samples
    std::int32_t wholePeriodInputSamples[kMarkCapacity] = {};  // whole-sample period the mark was placed with
    std::int64_t count = 0;                                    // marks placed since the reset
    std::int64_t cursor = 0;                                   // mark last chosen by the grains
    // The schedule; cleared by reset.
    MarkSearch search;             // the one search in progress, if any
    double earlySearchFrom = 0.0;  // input count from which a search may start before its mark is due
    bool dueMarksWait = false;     // marks already due wait for their turn (DueMarks::kMayWait)
    double dueMarksFrom = 0.0;     // input count from which the next of them is placed
    // Set in prepare.
    std::int32_t longestPeriodInputSamples = 900;

    void prepare(double rate, VectorUnits units) {
        longestPeriodInputSamples = static_cast<std::int32_t>(face::longestPeriodSamples(rate));
        search.prepare(longestPeriodInputSamples, units);
    }

    void reset() noexcept {
        count = 0;
        cursor = 0;
        search.drop();
        earlySearchFrom = 0.0;
        dueMarksWait = false;
        dueMarksFrom = 0.0;
    }

    static constexpr std::int64_t slot(std::int64_t mark) { return mark & (kMarkCapacity - 1); }

    // Places the marks that are due (see the schedule above).
    void place(const MarkInputs& in, DueMarks dueMarks = DueMarks::kPlaceAll) noexcept {
        const PitchNow& pitch = in.pitch;
        const bool voicedNow = pitch.voiced;
        const double received = static_cast<double>(in.input.inputCount);
        for (;;) {
            const std::int64_t k = count;
            const std::int32_t markPeriodInputSamples =
                voicedNow ? pitch.wholePeriodInputSamples : pitch.defaultPeriodInputSamples;
            const double step =
                voicedNow ? pitch.periodInputSamples : static_cast<double>(pitch.defaultPeriodInputSamples);
            const std::int32_t reach = searchReach(markPeriodInputSamples);
            // Wait until every sample the search (or a grain around the mark) reads has been received. The
            // test rises with the prediction (rounding keeps the order): if the earliest one must wait, so
            // must all.
            const auto mustWait = [&](double predicted) {
                return waitBound(voicedNow, markPeriodInputSamples, reach, predicted) >= received;
            };
            if (search.placed) {  // mark k - 1 waits for its search
                if (mustWait(search.earliestPosition + step)) {
                    dueMarksWait = false;
                    return;
                }
                if (dueMarks == DueMarks::kMayWait && !search.summed() &&
                    dueMarksFitTheRing(received, step, search.earliestPosition, search.firstOffset)) {
                    if (!dueMarksWait) dueMarksFrom = received + dueMarkPace(in, search.earliestPosition);
                    dueMarksWait = true;
                    return;
                }
                completeSearch(in.input);
            }
            const double previous =
                k > 0 ? position[slot(k - 1)] : static_cast<double>(markPeriodInputSamples + 4);
            const double predicted = previous + step;
            const bool searched = voicedNow && k > 0;
            if (mustWait(predicted)) {
                dueMarksWait = false;
                if (searched && search.mark != k && received >= earlySearchFrom)
                    considerEarlySearch(in, k, previous, predicted, reach);
                return;
            }
            if (dueMarks == DueMarks::kMayWait && dueMarksWait) {
                // A due mark behind others waits for its turn; placed, it sets the next one's.
                if (received < dueMarksFrom &&
                    dueMarksFitTheRing(received, step, previous, lowestCandidateOffset(reach)))
                    return;
                if (searched) dueMarksFrom = received + dueMarkPace(in, previous);
            }
            if (searched) {
                const std::int32_t pairs =
                    std::min(pitch.wholePeriodInputSamples, wholePeriodInputSamples[slot(k - 1)]);
                const bool sameSearch = search.mark == k && search.previous == previous &&
                                        search.predicted == predicted && search.reach == reach &&
                                        search.pairs == pairs;
                if (!sameSearch) search.start(in.input, k, previous, predicted, reach, pairs);
                search.placed = true;
                // Not a position: nothing reads it before the search writes the outcome.
                position[slot(k)] = std::numeric_limits<double>::quiet_NaN();
                // A search already summed (early, or whole in start) stores the position now.
                if (search.summed()) completeSearch(in.input);
            } else {
                if (search.mark >= 0) search.drop();
                position[slot(k)] = predicted;
            }
            wholePeriodInputSamples[slot(k)] = markPeriodInputSamples;
            count = k + 1;
            if (count - cursor > kMarkCapacity - 1) cursor = count - (kMarkCapacity - 1);
        }
    }

    // A mark predicted at `predicted` waits while the received input count is at or below this bound.
    static double waitBound(bool voiced, std::int32_t markPeriodInputSamples, std::int32_t reach,
                            double predicted) noexcept {
        return voiced ? (markPeriodInputSamples + 4 + predicted) + reach
                      : markPeriodInputSamples + 4 + predicted;
    }

    // The last received input count up to which place(DueMarks::kMayWait) changes nothing, the marks, the
    // schedule and the pitch staying as they are: the next mark (or the one behind the search) waits for
    // input, and an early search for earlySearchFrom. None while due marks wait for their turn.
    std::int64_t quietThrough(const PitchNow& pitch) const noexcept {
        if (dueMarksWait) return -kFarCount;
        const bool voicedNow = pitch.voiced;
        const std::int32_t markPeriodInputSamples =
            voicedNow ? pitch.wholePeriodInputSamples : pitch.defaultPeriodInputSamples;
        const double step =
            voicedNow ? pitch.periodInputSamples : static_cast<double>(pitch.defaultPeriodInputSamples);
        const std::int32_t reach = searchReach(markPeriodInputSamples);
        if (search.placed)
            return lastWholeAtOrBelow(
                waitBound(voicedNow, markPeriodInputSamples, reach, search.earliestPosition + step));
        const std::int64_t k = count;
        const double previous =
            k > 0 ? position[slot(k - 1)] : static_cast<double>(markPeriodInputSamples + 4);
        const double predicted = previous + step;
        std::int64_t through =
            lastWholeAtOrBelow(waitBound(voicedNow, markPeriodInputSamples, reach, predicted));
        if (voicedNow && k > 0 && search.mark != k)
            through = std::min(through, lastWholeBelow(earlySearchFrom));
        return through;
    }

    // Whether every mark due after position `after` fits the mark ring beside those from the cursor on, so
    // that placing them later raises the cursor nowhere placing them now would not. They lie between
    // `after` and the received input, each at least step + lowestOffset - 0.5 after the one before (a
    // voiced step is 16 samples or more, its lowest offset at most an eighth of it or 64 below the
    // prediction).
    bool dueMarksFitTheRing(double received, double step, double after,
                            std::int32_t lowestOffset) const noexcept {
        const double spacing = step + lowestOffset - 1.0;
        if (!(spacing >= 1.0)) return false;
        const double dueBound = (received - after) / spacing + 2.0;
        return static_cast<double>(count - cursor) + dueBound < static_cast<double>(kMarkCapacity - 1);
    }

    // Samples between the turns of the marks due after a mark near `after`: an even share of those left
    // before the next analysis, which places whatever still waits.
    [[gnu::noinline]] static double dueMarkPace(const MarkInputs& in, double after) noexcept {
        const PitchNow& pitch = in.pitch;
        const std::int32_t reach = searchReach(pitch.wholePeriodInputSamples);
        const double received = static_cast<double>(in.input.inputCount);
        const double waiting = std::floor((received - (pitch.wholePeriodInputSamples + 4 + reach) - after) /
                                          pitch.periodInputSamples);
        return std::floor((in.nextAnalysis.samples() - 1) / (std::max(waiting, 0.0) + 1.0));
    }

    // Starts the search of voiced mark `mark`, not yet due, once every read it sums has been received, and
    // only when the mark falls due before the next analysis, which may change the search's inputs and so
    // waste what was summed. Otherwise notes in earlySearchFrom when to look again.
    [[gnu::noinline]] void considerEarlySearch(const MarkInputs& in, std::int64_t mark, double previous,
                                               double predicted, std::int32_t reach) noexcept {
        const PitchNow& pitch = in.pitch;
        const double received = static_cast<double>(in.input.inputCount);
        const std::int32_t pairs =
            std::min(pitch.wholePeriodInputSamples, wholePeriodInputSamples[slot(mark - 1)]);
        // The highest read: candidate offset candidates - 1 + firstOffset, pair pairs - 1, and the spline's
        // two samples after it.
        const std::int32_t candidates = std::min(2 * reach + 1, kMaxCandidates);
        const std::int32_t firstOffset = lowestCandidateOffset(reach);
        const double highestRead = predicted + ((candidates - 1 + firstOffset) + (pairs - 1));
        if (!(highestRead + 4.0 < received)) {
            earlySearchFrom = highestRead + 4.0;
            return;
        }
        const double samplesToDue =
            std::floor((pitch.wholePeriodInputSamples + 4 + predicted) + reach) + 1.0 - received;
        const std::int32_t samplesToAnalysis = in.nextAnalysis.samples();
        if (samplesToDue < samplesToAnalysis) {
            search.start(in.input, mark, previous, predicted, reach, pairs);
        } else {
            earlySearchFrom = received + samplesToAnalysis;
        }
    }

    // Sums the rest of the search in progress at once and, when its mark is placed, stores the position.
    [[gnu::noinline]] void completeSearch(const InputHistory& input) noexcept {
        if (search.mark < 0) return;
        search.advance(input, std::numeric_limits<std::int32_t>::max());
        if (search.placed) position[slot(search.mark)] = search.position();
        search.drop();
    }

    // One sample's slice of the search in progress: the rest spread evenly over the samples until the
    // grains next run (at the clock nextSynthesis, choosing a mark around nextSynthesis - latency), when
    // that run may choose the searched mark (else a period later, or when the mark falls due), and at least
    // kLeastSearchStepsPerSample steps.
    void advanceSlice(const MarkInputs& in, double nextSynthesis, std::int32_t latency) noexcept {
        const PitchNow& pitch = in.pitch;
        const std::int64_t received = in.input.inputCount;
        // Summed in chunks of at least kSearchChunkPairs pairs, which keep the per-call work small; the
        // pace is set again after each.
        search.advance(in.input,
                       search.stepCredit +
                           search.stepsPerSample * static_cast<std::int32_t>(received - search.lastSlice));
        search.stepCredit = 0;
        search.lastSlice = received;
        search.nextSlice = kNever;
        if (search.pair >= search.pairs) {
            // A due mark's position is stored at once, so that the next mark's search may start early.
            if (search.placed) completeSearch(in.input);
            return;
        }
        const double now = static_cast<double>(received - 1);
        // The grains run on the first sample whose horizon, wholePeriodInputSamples + now, reaches their
        // clock.
        double samplesLeft =
            std::ceil(nextSynthesis - static_cast<double>(pitch.wholePeriodInputSamples) - now);
        if (search.placed) {
            const double target = std::floor(nextSynthesis) - latency;
            const double previousDistance = std::fabs(position[slot(search.mark - 1)] - target);
            if (search.earliestPosition - target > previousDistance)
                samplesLeft += pitch.wholePeriodInputSamples;
            // Marks due behind this one wait for it: it is done by the next one's turn.
            if (dueMarksWait) samplesLeft = std::min(samplesLeft, std::max(dueMarksFrom - (now + 1.0), 1.0));
        } else {
            const double due = (search.predicted + search.reach) + (pitch.wholePeriodInputSamples + 4);
            if (samplesLeft < due - now) {
                // That run comes before the mark is due and so cannot choose it, and before the next
                // analysis (an early search is due before that): it moves the clock on by the present
                // synthesis step, and the run after it comes no earlier than that clock less the longest
                // period.
                const double clockStep = synthesisStepInputSamples(pitch);
                samplesLeft = std::max(
                    due - now, std::ceil(nextSynthesis + clockStep - longestPeriodInputSamples - now));
            }
        }
        // Done a block of kSearchMarginInputSamples ahead, so that the run of the grains, itself costly, does
        // not share its block with the end of the search.
        if (samplesLeft > 2 * kSearchMarginInputSamples) samplesLeft -= kSearchMarginInputSamples;
        const std::int32_t left = (search.pairs - search.pair) * search.groupCount;
        search.stepsPerSample = kLeastSearchStepsPerSample;
        if (samplesLeft < 1.0) {
            search.stepsPerSample = std::max(left, 1);
        } else if (left / samplesLeft > kLeastSearchStepsPerSample) {
            search.stepsPerSample = static_cast<std::int32_t>(std::ceil(left / samplesLeft));
        }
        const std::int32_t chunk = std::min(left, kSearchChunkPairs * search.groupCount);
        search.nextSlice = received + (chunk + search.stepsPerSample - 1) / search.stepsPerSample;
    }

    // The grains' question: the mark nearest targetTime from the cursor on, the later of two equally near
    // marks; the cursor moves to it and never backwards. A mark still searched lies at its
    // earliestPosition or later: when that is already farther than the mark before it, the search need not
    // be completed for this choice. Marks due but waiting for the search before them are placed first
    // when the choice may need them. Returns count when there is no mark yet.
    std::int64_t nearestMark(const MarkInputs& in, double targetTime) noexcept {
        std::int64_t chosen = cursor;
        for (;;) {
            if (chosen + 1 >= count) {
                if (!dueMarksWait) break;
                place(in);
                if (chosen + 1 >= count) break;
            }
            const double chosenDistance = std::fabs(position[slot(chosen)] - targetTime);
            if (search.placed && search.mark == chosen + 1) {
                if (search.earliestPosition - targetTime > chosenDistance) break;
                completeSearch(in.input);
            }
            if (!(chosenDistance >= std::fabs(position[slot(chosen + 1)] - targetTime))) break;
            chosen += 1;
            cursor = chosen;
        }
        // (The cursor reaches a searched mark only through the comparison above, which completes it.)
        return chosen;
    }
};

}  // namespace
