#include "pitch_estimator.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace verinel::test {
namespace {

// Normalised correlation of the excerpt at lag with the samples x[0..count), from prefix sums of x^2.
class Autocorrelation {
public:
    Autocorrelation(const float* x, std::size_t n) : samples(n), energyPrefix(n + 1, 0.0) {
        double mean = 0.0;
        for (std::size_t i = 0; i < n; ++i) mean += x[i];
        mean /= static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            samples[i] = x[i] - mean;
            energyPrefix[i + 1] = energyPrefix[i] + samples[i] * samples[i];
        }
    }

    std::size_t size() const { return samples.size(); }

    double at(std::size_t lag, std::size_t count) const {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) sum += samples[i] * samples[i + lag];
        const double energy =
            (energyPrefix[count] - energyPrefix[0]) * (energyPrefix[lag + count] - energyPrefix[lag]);
        return energy > 0.0 ? sum / std::sqrt(energy) : 0.0;
    }

private:
    std::vector<double> samples;
    std::vector<double> energyPrefix;
};

// Offset in (-0.5, 0.5) of the vertex of the parabola through (-1, left), (0, centre), (1, right).
double parabolicOffset(double left, double centre, double right) {
    const double curvature = left - 2.0 * centre + right;
    if (curvature >= 0.0) return 0.0;
    return std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
}

// The local maximum reached by climbing from near expectedLag, with its parabolic vertex; count samples.
double refinedPeakLag(const Autocorrelation& correlation, double expectedLag, std::size_t count) {
    auto lag = static_cast<std::size_t>(std::llround(expectedLag));
    double value = correlation.at(lag, count);
    for (;;) {
        const double left = correlation.at(lag - 1, count);
        const double right = correlation.at(lag + 1, count);
        if (left > value && left >= right && lag > 2) {
            --lag;
            value = left;
        } else if (right > value && lag + 2 + count <= correlation.size()) {
            ++lag;
            value = right;
        } else {
            return static_cast<double>(lag) + parabolicOffset(left, value, right);
        }
    }
}

}  // namespace

double estimateFrequencyHz(const float* x, std::size_t n, double sampleRate, double minHz, double maxHz) {
    const auto shortestLag =
        std::max<std::size_t>(2, static_cast<std::size_t>(std::floor(sampleRate / maxHz)));
    const auto longestLag = static_cast<std::size_t>(std::ceil(sampleRate / minHz)) + 1;
    if (n < 2 * longestLag + 4 || shortestLag + 2 > longestLag) return 0.0;
    const Autocorrelation correlation(x, n);

    // Coarse: the first strong local maximum, so that a multiple of the period is never taken for it.
    const std::size_t coarseCount =
        std::min(n - longestLag - 2, std::max<std::size_t>(16384, 8 * longestLag));
    std::vector<double> coarse(longestLag + 2, 0.0);
    double strongest = 0.0;
    for (std::size_t lag = shortestLag - 1; lag <= longestLag + 1; ++lag) {
        coarse[lag] = correlation.at(lag, coarseCount);
        if (lag >= shortestLag && lag <= longestLag) strongest = std::max(strongest, coarse[lag]);
    }
    if (strongest < 0.5) return 0.0;
    double periodSamples = 0.0;
    for (std::size_t lag = shortestLag; lag <= longestLag; ++lag) {
        if (coarse[lag] >= 0.9 * strongest && coarse[lag] >= coarse[lag - 1] &&
            coarse[lag] >= coarse[lag + 1]) {
            periodSamples =
                static_cast<double>(lag) + parabolicOffset(coarse[lag - 1], coarse[lag], coarse[lag + 1]);
            break;
        }
    }
    if (periodSamples == 0.0) return 0.0;

    // Fine: the peak near twice, four times, ... the period, up to half the excerpt. The interpolation error
    // of a peak does not grow with its lag, so each doubling halves the error of the period.
    const double lagLimit = 0.45 * static_cast<double>(n);
    for (double multiple = 2.0; multiple * periodSamples < lagLimit; multiple *= 2.0) {
        const double expectedLag = multiple * periodSamples;
        // Room for the peak to lie up to 2 % past the expected lag.
        const auto room = static_cast<std::size_t>(0.02 * expectedLag) + 8;
        const std::size_t count = n - static_cast<std::size_t>(expectedLag) - room;
        periodSamples = refinedPeakLag(correlation, expectedLag, count) / multiple;
    }
    return sampleRate / periodSamples;
}

double centsBetween(double fromHz, double toHz) { return 1200.0 * std::log2(toHz / fromHz); }

}  // namespace verinel::test
