// Input history: the raw input in a ring, written once per sample by the sample loop, and its reads at
// fractional times (a four-point spline), which the marks and the grains take.
//
// Contract: prepare(rate) sizes the ring (face::ringSamples); reset() clears it and restarts the count;
// push() appends one sample; at(), interpolate() and interpolateRun() read what was received, never
// allocating.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stages/common.h"

namespace {

// Four lanes of single or double precision: each lane rounds exactly as the scalar operation would.
// (These helpers are internal and inlined, so the note that 32-byte vectors pass differently with and
// without AVX does not concern them.)
// GCC issues this note at the end of the translation unit, whatever a later pop restores, so it is
// ignored for the rest of the translation unit rather than pushed and popped around the helpers.
#pragma GCC diagnostic ignored "-Wpsabi"
using Float4 = float __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));
using Float8 = float __attribute__((vector_size(32)));
using Double8 = double __attribute__((vector_size(64)));

inline Float4 loadFloat4(const float* from) {
    Float4 value;
    std::memcpy(&value, from, sizeof value);
    return value;
}
inline Float8 loadFloat8(const float* from) {
    Float8 value;
    std::memcpy(&value, from, sizeof value);
    return value;
}
inline double widen(float value) { return value; }
inline Double8 widen(Float8 value) { return __builtin_convertvector(value, Double8); }
inline Float8 narrow(const Double8& value) { return __builtin_convertvector(value, Float8); }
inline Double4 widen(Float4 value) { return __builtin_convertvector(value, Double4); }
inline float narrow(double value) { return static_cast<float>(value); }
inline Float4 narrow(const Double4& value) { return __builtin_convertvector(value, Float4); }

// Four-point Catmull-Rom spline through p1 (t = 0) and p2 (t = 1), for one sample or four side by side.
// The three sample differences round in single precision, everything else in double.
template <class Samples>
inline Samples catmullRom(Samples p0, Samples p1, Samples p2, Samples p3, double t) {
    const auto a3 = 0.5 * widen(p3 - p0) + 1.5 * widen(p1 - p2);
    const auto a2 = widen(p0) - 2.5 * widen(p1) + 2.0 * widen(p2) - 0.5 * widen(p3);
    const auto a1 = 0.5 * widen(p2 - p0);
    return narrow(((a3 * t + a2) * t + a1) * t + widen(p1));
}

// The power of two above a positive position: sums position + k stay exact for whole k while below it.
inline double binadeTopOf(double position) { return std::ldexp(1.0, std::ilogb(position) + 1); }

// out[k] = the spline read at start + stride * k for k < count, for a caller that has made sure every
// such sum is exact: then all reads share start's fraction, and their samples lie at whole steps. Runs of
// stride 1 and 2 are interpolated four at a time; each lane rounds as the single read does.
__attribute__((always_inline)) inline void interpolateRunOf(const float* ring, std::int64_t ringSize,
                                                            double start, std::int32_t count,
                                                            std::int32_t stride, float* out) {
    std::int64_t whole = static_cast<std::int64_t>(start);
    if (static_cast<double>(whole) > start) whole -= 1;
    const double t = start - static_cast<double>(whole);
    const std::int64_t mask = ringSize - 1;
    const std::int64_t first = (whole - 1) & mask;
    const std::int64_t span = static_cast<std::int64_t>(stride) * (count - 1) + 3;
    if (first + span < ringSize) {
        const float* samples = ring + first;
        std::int32_t k = 0;
        if (stride == 1) {
            for (; k + 4 <= count; k += 4) {
                const Float4 values = catmullRom(loadFloat4(samples + k), loadFloat4(samples + k + 1),
                                                 loadFloat4(samples + k + 2), loadFloat4(samples + k + 3), t);
                std::memcpy(out + k, &values, sizeof values);
            }
        } else if (stride == 2) {
            for (; k + 4 <= count; k += 4) {
                // Samples 2k .. 2k + 9: the even and odd ones from 2k and from 2k + 2.
                const float* p = samples + 2 * static_cast<std::ptrdiff_t>(k);
                const Float4 from0 = loadFloat4(p);
                const Float4 from4 = loadFloat4(p + 4);
                const Float4 from2 = loadFloat4(p + 2);
                const Float4 from6 = loadFloat4(p + 6);
                const Float4 values = catmullRom(__builtin_shufflevector(from0, from4, 0, 2, 4, 6),
                                                 __builtin_shufflevector(from0, from4, 1, 3, 5, 7),
                                                 __builtin_shufflevector(from2, from6, 0, 2, 4, 6),
                                                 __builtin_shufflevector(from2, from6, 1, 3, 5, 7), t);
                std::memcpy(out + k, &values, sizeof values);
            }
        }
        for (; k < count; ++k) {
            const float* p = samples + static_cast<std::ptrdiff_t>(stride) * k;
            out[k] = catmullRom(p[0], p[1], p[2], p[3], t);
        }
        return;
    }
    for (std::int32_t k = 0; k < count; ++k) {
        const std::int64_t at = whole + static_cast<std::int64_t>(stride) * k;
        out[k] = catmullRom(ring[(at - 1) & mask], ring[at & mask], ring[(at + 1) & mask],
                            ring[(at + 2) & mask], t);
    }
}

// The same, compiled for processors with AVX, whose 32-byte registers hold the four double lanes.
__attribute__((target("avx"))) void interpolateRunAvx(const float* ring, std::int64_t ringSize, double start,
                                                      std::int32_t count, std::int32_t stride, float* out) {
    interpolateRunOf(ring, ringSize, start, count, stride, out);
}

// Eight floats to eight doubles and back, one instruction each; the generic vectors' conversions of
// eight lanes compile to four.
__attribute__((target("avx512f"), always_inline)) inline Double8 widenEight(Float8 values) {
    return _mm512_maskz_cvtps_pd(0xFF, values);
}
__attribute__((target("avx512f"), always_inline)) inline Float8 narrowEight(Double8 values) {
    return _mm512_maskz_cvtpd_ps(0xFF, values);
}

// catmullRom of eight samples side by side with those conversions: the same operations in the same order.
__attribute__((target("avx512f"), always_inline)) inline Float8 catmullRomEight(Float8 p0, Float8 p1,
                                                                                Float8 p2, Float8 p3,
                                                                                double t) {
    const Double8 a3 = 0.5 * widenEight(p3 - p0) + 1.5 * widenEight(p1 - p2);
    const Double8 a2 = widenEight(p0) - 2.5 * widenEight(p1) + 2.0 * widenEight(p2) - 0.5 * widenEight(p3);
    const Double8 a1 = 0.5 * widenEight(p2 - p0);
    return narrowEight(((a3 * t + a2) * t + a1) * t + widenEight(p1));
}

// The same, compiled for processors with AVX-512: runs of stride 1 and 2 eight at a time, the rest of the
// run as above. Every read start + stride * k is exact, so the rest starts at such a read with the same
// fraction.
__attribute__((target("avx512f"))) void interpolateRunAvx512(const float* ring, std::int64_t ringSize,
                                                             double start, std::int32_t count,
                                                             std::int32_t stride, float* out) {
    std::int64_t whole = static_cast<std::int64_t>(start);
    if (static_cast<double>(whole) > start) whole -= 1;
    const double t = start - static_cast<double>(whole);
    const std::int64_t first = (whole - 1) & (ringSize - 1);
    const std::int64_t span = static_cast<std::int64_t>(stride) * (count - 1) + 3;
    std::int32_t k = 0;
    if (first + span < ringSize) {
        const float* samples = ring + first;
        if (stride == 1) {
            for (; k + 8 <= count; k += 8) {
                const Float8 values =
                    catmullRomEight(loadFloat8(samples + k), loadFloat8(samples + k + 1),
                                    loadFloat8(samples + k + 2), loadFloat8(samples + k + 3), t);
                std::memcpy(out + k, &values, sizeof values);
            }
        } else if (stride == 2) {
            for (; k + 8 <= count; k += 8) {
                // Samples 2k .. 2k + 17: the even and odd ones from 2k and from 2k + 2.
                const float* p = samples + 2 * static_cast<std::ptrdiff_t>(k);
                const Float8 from0 = loadFloat8(p);
                const Float8 from8 = loadFloat8(p + 8);
                const Float8 from2 = loadFloat8(p + 2);
                const Float8 from10 = loadFloat8(p + 10);
                const Float8 values =
                    catmullRomEight(__builtin_shufflevector(from0, from8, 0, 2, 4, 6, 8, 10, 12, 14),
                                    __builtin_shufflevector(from0, from8, 1, 3, 5, 7, 9, 11, 13, 15),
                                    __builtin_shufflevector(from2, from10, 0, 2, 4, 6, 8, 10, 12, 14),
                                    __builtin_shufflevector(from2, from10, 1, 3, 5, 7, 9, 11, 13, 15), t);
                std::memcpy(out + k, &values, sizeof values);
            }
        }
    }
    if (k < count)
        interpolateRunOf(ring, ringSize, start + static_cast<double>(stride * k), count - k, stride, out + k);
}

struct InputHistory {
    // Set in prepare.
    std::int64_t ringSize = 16384;                    // power of two
    VectorUnits vectorUnits = VectorUnits::kGeneric;  // which copy of the runs the processor runs
    // Cleared by reset.
    std::vector<float> inputRing;  // raw input, time t at t & (ringSize - 1)
    std::int64_t inputCount = 0;   // input samples since the reset

    void prepare(double sampleRate, VectorUnits units) {
        vectorUnits = units;
        ringSize = static_cast<std::int64_t>(face::ringSamples(sampleRate));
        inputRing.assign(static_cast<std::size_t>(ringSize), 0.0f);
    }

    void reset() {
        std::fill(inputRing.begin(), inputRing.end(), 0.0f);
        inputCount = 0;
    }

    void push(float x) {
        const std::int64_t t = inputCount;
        inputRing[static_cast<std::size_t>(t & (ringSize - 1))] = x;
        inputCount = t + 1;
    }

    // push() for count samples.
    void pushRun(const float* samples, std::int32_t count) {
        const std::int64_t t = inputCount;
        const std::int64_t slot = t & (ringSize - 1);
        const auto beforeWrap = static_cast<std::int32_t>(std::min<std::int64_t>(count, ringSize - slot));
        float* const ring = inputRing.data();
        std::memcpy(ring + slot, samples, sizeof(float) * static_cast<std::size_t>(beforeWrap));
        std::memcpy(ring, samples + beforeWrap, sizeof(float) * static_cast<std::size_t>(count - beforeWrap));
        inputCount = t + count;
    }

    // to[k] = at(from + k) for k < count, 0 for times before the stream's start.
    void readRun(std::int64_t from, std::int32_t count, float* to) const {
        std::int32_t k = 0;
        for (; k < count && from + k < 0; ++k) to[k] = 0.0f;
        if (k == count) return;
        const std::int64_t slot = (from + k) & (ringSize - 1);
        const auto beforeWrap = static_cast<std::int32_t>(std::min<std::int64_t>(count - k, ringSize - slot));
        const float* const ring = inputRing.data();
        std::memcpy(to + k, ring + slot, sizeof(float) * static_cast<std::size_t>(beforeWrap));
        std::memcpy(to + k + beforeWrap, ring,
                    sizeof(float) * static_cast<std::size_t>(count - k - beforeWrap));
    }

    // The sample received at time t, still held in the ring.
    float at(std::int64_t t) const { return inputRing[static_cast<std::size_t>(t & (ringSize - 1))]; }

    // The input at a fractional time.
    [[gnu::noinline]] float interpolateInput(double position) const noexcept {
        std::int64_t whole = static_cast<std::int64_t>(position);
        if (static_cast<double>(whole) > position) whole -= 1;
        const double t = position - static_cast<double>(whole);
        const std::int64_t mask = ringSize - 1;
        const float* ring = inputRing.data();
        return catmullRom(ring[(whole - 1) & mask], ring[whole & mask], ring[(whole + 1) & mask],
                          ring[(whole + 2) & mask], t);
    }

    // out[k] = interpolateInput(start + stride * k) for k < count, every such sum being exact.
    [[gnu::always_inline]] void interpolateRun(double start, std::int32_t count, std::int32_t stride,
                                               float* out) const noexcept {
        if (vectorUnits == VectorUnits::kAvx512) {
            interpolateRunAvx512(inputRing.data(), ringSize, start, count, stride, out);
        } else if (vectorUnits == VectorUnits::kAvx) {
            interpolateRunAvx(inputRing.data(), ringSize, start, count, stride, out);
        } else {
            interpolateRunOf(inputRing.data(), ringSize, start, count, stride, out);
        }
    }
};

}  // namespace
