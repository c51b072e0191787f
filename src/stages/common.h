// What every stage of the module shares: the published facts, a few constants and the rounding helper.
// Each expression of the stages rounds in single or double precision exactly as written (the build
// forbids fused multiply-add and fast-math), so results are reproducible bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "verinel_face.h"

namespace {

// The parameters, meters, input ranges and scales the module publishes.
namespace face = verinel::face;

constexpr double kPi = 3.141592653589793;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// Analysis samples between two pitch estimates (the analysis clock runs at sampleRate / decimation).
constexpr int kHopAnalysisSamples = face::kHopAnalysisSamples;
// One twelfth: semitones to octaves.
constexpr double kOctavesPerSemitone = 1.0 / 12.0;
static_assert(kOctavesPerSemitone == 0.08333333333333333);

// Rounds half away from zero; callers pass finite values of moderate size.
inline std::int32_t roundToInt(double value) { return static_cast<std::int32_t>(std::round(value)); }

// The largest whole n with n < bound, and with n <= bound: the last stream time or count for which a
// comparison with the bound still holds. Beyond 2^62 either way (and for a NaN, which no count passes)
// the nearer of +-2^62.
constexpr std::int64_t kFarCount = std::int64_t{1} << 62;
inline std::int64_t lastWholeBelow(double bound) {
    if (!(bound > -0x1p62)) return -kFarCount;
    if (bound > 0x1p62) return kFarCount;
    return static_cast<std::int64_t>(std::ceil(bound)) - 1;
}
inline std::int64_t lastWholeAtOrBelow(double bound) {
    if (!(bound > -0x1p62)) return -kFarCount;
    if (bound > 0x1p62) return kFarCount;
    return static_cast<std::int64_t>(std::floor(bound));
}

// to[k] = samples[k] where finite, else 0, for k < count.
inline void copyFinite(const float* __restrict samples, std::int32_t count, float* __restrict to) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    for (std::int32_t k = 0; k < count; ++k) to[k] = std::fabs(samples[k]) <= kLargest ? samples[k] : 0.0f;
}

// The widest vector registers the processor offers, chosen in prepare: the stages with copies of their
// inner loops for AVX and AVX-512 run the widest one it has, and the generic vectors otherwise.
enum class VectorUnits { kGeneric, kAvx, kAvx512 };

inline VectorUnits processorVectorUnits() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return VectorUnits::kAvx512;
    if (__builtin_cpu_supports("avx")) return VectorUnits::kAvx;
    return VectorUnits::kGeneric;
}

// The pitch the tracker and the quantiser hand to the marks and the grains, in input samples.
struct PitchNow {
    bool voiced = false;
    double periodInputSamples = 240.0;  // pitch period of the last accepted estimate
    std::int32_t wholePeriodInputSamples =
        240;  // that period rounded; defaultPeriodInputSamples after a reset
    std::int32_t defaultPeriodInputSamples = 240;  // mark and grain spacing while unvoiced
    double shiftSemitones = 0.0;                   // correction after the glide
};

// The spacing of the grain synthesis clock: the corrected period while voiced, the default one while
// unvoiced, and never below 8 samples.
inline double synthesisStepInputSamples(const PitchNow& pitch) {
    const double synthesisPeriod =
        pitch.voiced ? pitch.periodInputSamples / std::exp2(pitch.shiftSemitones * kOctavesPerSemitone)
                     : static_cast<double>(pitch.defaultPeriodInputSamples);
    return synthesisPeriod > 8.0 ? synthesisPeriod : 8.0;
}

}  // namespace
