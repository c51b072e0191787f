// Detector: YIN on the front end's segment, with the difference function from an FFT cross-correlation
// and prefix sums of energy. One detector per input range; lags and lengths in analysis samples
// (...AnalysisSamples), the clock of the front end's decimated segment.
//
// Contract: prepare(analysisRate, lowestHz) sizes the configuration and its scratch; reset() forgets the
// pre-work on the next segment; prepareAhead() does the pre-work the front end finds due; estimate()
// analyses a full segment.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "fft/real_fft.h"
#include "stages/1_front_end.h"
#include "stages/common.h"

namespace {

// The first dip of the cumulative mean normalised difference below this gives the period.
constexpr double kYinThreshold = 0.15;
// The detector's shortest lag in seconds, 1/1500 s (floored to whole analysis samples): the highest
// pitch it looks for is about 1.5 kHz.
constexpr double kShortestLagSeconds = 1.0 / 1500.0;
// Lags of normalised differences the detector computes ahead of its search.
constexpr std::int32_t kDifferenceChunkLags = 32;

// One bin of the segment spectrum times the conjugate window spectrum, in single precision.
struct CrossBin {
    float real;
    float imag;
};
inline CrossBin crossBin(float segmentReal, float segmentImag, float windowReal, float windowImag) {
    return {segmentReal * windowReal + segmentImag * windowImag,
            segmentImag * windowReal - segmentReal * windowImag};
}

// crossBin of `bins` interleaved (real, imaginary) bins of `segment` and `window`, written over segment.
[[gnu::always_inline]] inline void crossSpectrumOf(float* segment, const float* window, std::int32_t bins) {
    for (std::int32_t k = 0; k < bins; ++k) {
        const std::ptrdiff_t at = 2 * std::ptrdiff_t{k};
        const CrossBin product = crossBin(segment[at], segment[at + 1], window[at], window[at + 1]);
        segment[at] = product.real;
        segment[at + 1] = product.imag;
    }
}

// The same eight bins at a time with AVX-512: the segment's pairs times the window's real parts, plus the
// swapped pairs times the window's imaginary parts with the sign of the imaginary lanes flipped, which
// rounds as the subtraction (a - b and a + -b are the same operation).
using Float16 = float __attribute__((vector_size(64)));

__attribute__((target("avx512f"))) void crossSpectrumAvx512(float* segment, const float* window,
                                                            std::int32_t bins) {
    const Float16 imaginarySigns = {1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1};
    std::int32_t k = 0;
    for (; k + 8 <= bins; k += 8) {
        const std::ptrdiff_t at = 2 * std::ptrdiff_t{k};
        Float16 pairs;
        Float16 windowPairs;
        std::memcpy(&pairs, segment + at, sizeof pairs);
        std::memcpy(&windowPairs, window + at, sizeof windowPairs);
        const Float16 windowReals = __builtin_shufflevector(windowPairs, windowPairs, 0, 0, 2, 2, 4, 4, 6, 6,
                                                            8, 8, 10, 10, 12, 12, 14, 14);
        const Float16 windowImaginaries = __builtin_shufflevector(windowPairs, windowPairs, 1, 1, 3, 3, 5, 5,
                                                                  7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
        const Float16 swapped =
            __builtin_shufflevector(pairs, pairs, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        const Float16 products = pairs * windowReals + (swapped * windowImaginaries) * imaginarySigns;
        std::memcpy(segment + at, &products, sizeof products);
    }
    crossSpectrumOf(segment + 2 * std::ptrdiff_t{k}, window + 2 * std::ptrdiff_t{k}, bins - k);
}

// Owns one real-FFT set-up and its two aligned transform buffers of `size` floats.
struct FftPlan {
    std::int32_t size = 0;
    RealFftSetup* setup = nullptr;
    float* in = nullptr;
    float* out = nullptr;

    FftPlan() = default;
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;
    ~FftPlan() { release(); }

    void release() {
        if (setup != nullptr) destroyRealFftSetup(setup);
        setup = nullptr;
        fftAlignedFree(in);
        in = nullptr;
        fftAlignedFree(out);
        out = nullptr;
    }
};

struct Detector {
    // Configuration, set in prepare.
    std::int32_t minLagAnalysisSamples = 2;     // smallest lag searched
    std::int32_t maxLagAnalysisSamples = 100;   // difference computed for lags 1 .. this, searched below it
    std::int32_t windowAnalysisSamples = 256;   // products summed per lag
    std::int32_t segmentAnalysisSamples = 356;  // window + longest lag
    double analysisRate = 24000.0;              // Hz
    VectorUnits vectorUnits = VectorUnits::kGeneric;  // which copy of the cross spectrum the processor runs
    // Scratch, sized in prepare.
    FftPlan fft;
    std::vector<std::complex<float>> windowSpectrum;  // fft.size / 2 + 1 bins
    std::vector<double> energy;                       // segment + 1 prefix sums of squares
    // Longest lag + 2 cumulative-mean-normalised differences by lag; estimate() computes them up to the
    // lag its search last reads.
    std::vector<double> cmnd;
    // Work of the next analysis already done during the hop (prepareAhead); cleared by reset.
    std::int32_t energyTermsReady = 0;  // leading prefix sums of energy summed, beyond energy[0]
    bool windowSpectrumReady = false;   // the window spectrum is the next segment's

    void prepare(double rate, double lowestHz, VectorUnits units) {
        vectorUnits = units;
        analysisRate = rate;
        const face::DetectorSizes sizes = face::detectorSizes(rate, lowestHz);
        maxLagAnalysisSamples = static_cast<std::int32_t>(sizes.longestLagSamples);
        minLagAnalysisSamples =
            std::max(2, static_cast<std::int32_t>(std::floor(rate * kShortestLagSeconds)));
        windowAnalysisSamples = static_cast<std::int32_t>(sizes.windowSamples);
        segmentAnalysisSamples = static_cast<std::int32_t>(sizes.segmentSamples);
        const auto size = static_cast<std::int32_t>(sizes.transformSamples);

        fft.release();
        fft.size = size;
        fft.setup = newRealFftSetup(size);
        if (fft.setup == nullptr) throw std::bad_alloc();
        const std::size_t bytes = static_cast<std::size_t>(size) * sizeof(float);
        for (float** buffer : {&fft.in, &fft.out}) {
            *buffer = static_cast<float*>(fftAlignedMalloc(bytes));
            if (*buffer == nullptr) throw std::bad_alloc();
        }

        const std::size_t bins = static_cast<std::size_t>(size) / 2 + 1;
        windowSpectrum.assign(bins, {0.0f, 0.0f});
        energy.assign(static_cast<std::size_t>(segmentAnalysisSamples) + 1, 0.0);
        cmnd.assign(static_cast<std::size_t>(maxLagAnalysisSamples) + 2, 1.0);
    }

    void reset() noexcept {
        energyTermsReady = 0;
        windowSpectrumReady = false;
    }

    // The pre-work the front end found due: prefix sums of energy and the window spectrum of the next
    // segment, with the arithmetic and order of estimate().
    void prepareAhead(const SegmentAhead& ahead) noexcept {
        energy[0] = 0.0;
        for (std::int32_t i = energyTermsReady; i < ahead.energyUpTo; ++i) {
            const double value = ahead.next[i];
            energy[i + 1] = energy[i] + value * value;
        }
        energyTermsReady = std::max(energyTermsReady, ahead.energyUpTo);

        if (ahead.spectrumDue && ahead.gateOpens && !windowSpectrumReady &&
            windowAnalysisSamples <= ahead.known) {
            std::copy(ahead.next, ahead.next + windowAnalysisSamples, fft.in);
            std::fill(fft.in + windowAnalysisSamples, fft.in + fft.size, 0.0f);
            takeWindowSpectrum();
            windowSpectrumReady = true;
        }
    }

    // Window spectrum: fft.in holds the oldest `window` samples, zero-padded to fft.size (and keeps them);
    // the spectrum is kept with the imaginary parts of its DC and Nyquist bins zero.
    void takeWindowSpectrum() noexcept {
        const std::int32_t bins = fft.size / 2;
        forwardRealFftBins(fft.setup, fft.in);
        const float* transformBins = realFftBins(fft.setup);
        std::memcpy(reinterpret_cast<float*>(windowSpectrum.data()), transformBins,
                    static_cast<std::size_t>(bins + 1) * 2 * sizeof(float));
        windowSpectrum[0] = {transformBins[0], 0.0f};
        windowSpectrum[static_cast<std::size_t>(bins)] = {transformBins[2 * std::ptrdiff_t{bins}], 0.0f};
    }

    // The pitch of segment x (segmentAnalysisSamples samples, oldest first): its frequency in Hz and its
    // aperiodicity (the normalised difference at the period); false when it has no energy or no usable
    // period.
    bool estimate(const float* x, double& freq, double& aperiodicity) noexcept {
        const std::int32_t size = fft.size;
        const std::int32_t bins = size / 2;
        double* energySums = energy.data();
        double* differences = cmnd.data();

        // What prepareAhead summed during the hop is the same sums of the same samples.
        energySums[0] = 0.0;
        for (std::int32_t i = energyTermsReady; i < segmentAnalysisSamples; ++i) {
            const double value = x[i];
            energySums[i + 1] = energySums[i] + value * value;
        }
        const double windowEnergy = energySums[windowAnalysisSamples];
        if (windowEnergy < 1e-12) return false;

        if (!windowSpectrumReady) {
            std::copy(x, x + windowAnalysisSamples, fft.in);
            std::fill(fft.in + windowAnalysisSamples, fft.in + size, 0.0f);
            takeWindowSpectrum();
        }
        const std::complex<float>* spectrum = windowSpectrum.data();

        // Segment spectrum: the whole segment, zero-padded (its first `window` samples are in place).
        std::copy(x + windowAnalysisSamples, x + segmentAnalysisSamples, fft.in + windowAnalysisSamples);
        forwardRealFftBins(fft.setup, fft.in);

        // Segment spectrum times the conjugate window spectrum, in single precision, in place of the segment
        // spectrum (the imaginary parts of the DC and Nyquist bins drop out).
        float* transformBins = realFftBins(fft.setup);
        const float* windowFloats = reinterpret_cast<const float*>(spectrum);
        for (const std::int32_t edge : {0, bins}) {
            const std::ptrdiff_t at = 2 * std::ptrdiff_t{edge};
            transformBins[at] =
                crossBin(transformBins[at], 0.0f, windowFloats[at], windowFloats[at + 1]).real;
            transformBins[at + 1] = 0.0f;
        }
        if (vectorUnits == VectorUnits::kAvx512) {
            crossSpectrumAvx512(transformBins + 2, windowFloats + 2, bins - 1);
        } else {
            crossSpectrumOf(transformBins + 2, windowFloats + 2, bins - 1);
        }
        backwardRealFftBins(fft.setup, fft.out);  // the correlation

        // The first dip below the threshold, followed to its bottom; else the global minimum (shortest lag
        // on ties). The differences are computed a chunk of lags ahead of the search, which reads no lag
        // beyond the last computed, so the lags after the dip's bottom are left uncomputed.
        std::int32_t ready = 0;  // differences[1 .. ready] computed
        double sum = 0.0;        // running sum of the differences up to lag `ready`
        differences[0] = 1.0;
        const auto computeUpTo = [&](std::int32_t upTo) {
            upTo = std::min(upTo, maxLagAnalysisSamples);
            if (upTo > ready) {
                sum = normalisedDifferences(ready + 1, upTo, sum);
                ready = upTo;
            }
        };
        std::int32_t lag = -1;
        for (std::int32_t candidate = minLagAnalysisSamples; candidate < maxLagAnalysisSamples; ++candidate) {
            if (candidate > ready) computeUpTo(candidate + kDifferenceChunkLags);
            if (differences[candidate] < kYinThreshold) {
                lag = candidate;
                break;
            }
        }
        if (lag >= 0) {
            while (lag + 1 < maxLagAnalysisSamples) {
                if (lag + 1 > ready) computeUpTo(lag + 1 + kDifferenceChunkLags);
                if (!(differences[lag + 1] < differences[lag])) break;
                ++lag;
            }
            computeUpTo(lag + 1);
        } else {
            computeUpTo(maxLagAnalysisSamples);
            lag = minLagAnalysisSamples;
            for (std::int32_t candidate = minLagAnalysisSamples + 1; candidate < maxLagAnalysisSamples;
                 ++candidate) {
                if (differences[candidate] < differences[lag]) lag = candidate;
            }
        }

        double refinedLag = lag;
        const double curvature =
            (differences[lag - 1] + differences[lag + 1]) - (differences[lag] + differences[lag]);
        if (curvature > 0.0)
            refinedLag = refinedLag + ((differences[lag - 1] - differences[lag + 1]) * 0.5) / curvature;
        // The refinement is unclamped; above the search range it can reach zero or below.
        if (!(refinedLag > 0.0)) return false;

        freq = analysisRate / refinedLag;
        aperiodicity = differences[lag];
        return true;
    }

    // After estimate() found energy and a window spectrum: the normalised differences of every lag
    // 1 .. maxLagAnalysisSamples, as estimate() computes those it reads.
    void completeDifferences() noexcept {
        cmnd[0] = 1.0;
        normalisedDifferences(1, maxLagAnalysisSamples, 0.0);
    }

    // The cumulative mean normalised differences of lags from .. to from the correlation in fft.out and
    // the prefix sums of energy, continuing the running sum `sum` of the differences below `from`; returns
    // the running sum up to `to`.
    double normalisedDifferences(std::int32_t from, std::int32_t to, double sum) noexcept {
        const double* energySums = energy.data();
        const double windowEnergy = energySums[windowAnalysisSamples];
        const float* correlation = fft.out;  // correlation[lag] = size * sum of x[j] * x[j + lag], j < window
        // The factor 2 of the difference function times the 1 / size the unscaled inverse leaves out.
        const double correlationScale = 2.0 / fft.size;
        double* differences = cmnd.data();
        for (std::int32_t lag = from; lag <= to; ++lag) {
            double difference = (energySums[windowAnalysisSamples + lag] + windowEnergy) -
                                (correlation[lag] * correlationScale + energySums[lag]);
            if (difference > 0.0) {
                sum += difference;
            } else {
                difference = 0.0;
            }
            differences[lag] = sum > 0.0 ? (lag * difference) / sum : 1.0;
        }
        return sum;
    }
};

}  // namespace
