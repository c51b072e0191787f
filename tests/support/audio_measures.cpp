/*
 * Scans a sample range for its largest jump or its level, summing in double for precision. Ends
 * past the buffer are cut to its size, and lowestWindowRms builds on rms.
 */
#include "audio_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace verinel::test {

double largestStep(const std::vector<float>& x, std::size_t begin, std::size_t end, std::size_t* at) {
    double largest = 0.0;
    // Index 0 has no predecessor, so the scan starts at 1 at the earliest.
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end && i < x.size(); ++i) {
        const double step = std::fabs(static_cast<double>(x[i]) - static_cast<double>(x[i - 1]));
        if (step > largest) {
            largest = step;
            if (at != nullptr) *at = i;
        }
    }
    return largest;
}

double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    end = std::min(end, x.size());
    if (end <= begin) return 0.0;
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

double lowestWindowRms(const std::vector<float>& x, std::size_t begin, std::size_t end, std::size_t window) {
    double lowest = std::numeric_limits<double>::infinity();
    // A trailing partial window is skipped: [0, 10) with window 4 measures [0, 4) and [4, 8). With
    // no full window the result stays infinite. The window must be positive for start to advance.
    for (std::size_t start = begin; start + window <= std::min(end, x.size()); start += window)
        lowest = std::min(lowest, rms(x, start, start + window));
    return lowest;
}

}  // namespace verinel::test
