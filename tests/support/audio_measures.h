// Measures of rendered audio that show what the ear hears at a glitch: the largest sample-to-sample step
// and the level in short windows. All work on the half-open sample range [begin, end) of x.
#pragma once
#include <cstddef>
#include <vector>

namespace verinel::test {

// Largest |x[i] - x[i - 1]| for i in [begin, end), begin >= 1; where it lies in `at` when given.
double largestStep(const std::vector<float>& x, std::size_t begin, std::size_t end,
                   std::size_t* at = nullptr);

// Root mean square over [begin, end).
double rms(const std::vector<float>& x, std::size_t begin, std::size_t end);

// Lowest RMS of the consecutive windows of `window` samples that fit in [begin, end).
double lowestWindowRms(const std::vector<float>& x, std::size_t begin, std::size_t end, std::size_t window);

}  // namespace verinel::test
