// The grain window by rotation against the raised cosine evaluated directly with std::cos.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "embedded_module.h"

namespace {

float directWeight(double x, std::int32_t halfWidth) {
    return static_cast<float>((1.0 + std::cos((kPi * x) / halfWidth)) / 2.0);
}

TEST(RaisedCosineWindow, GivesTheDirectCosineBitsForEveryTap) {
    std::mt19937_64 random(20261223);
    std::uniform_int_distribution<std::int32_t> halfWidths(1, 3500);
    std::uniform_real_distribution<double> fractions(-1.0, 0.0);
    std::int64_t taps = 0;
    for (int grain = 0; grain < 3000; ++grain) {
        const std::int32_t halfWidth = grain < 64 ? grain + 1 : halfWidths(random);
        // Whole clocks (offset 0), and offsets of the form n - nextSynthesis at large clock values.
        double centreOffset = grain % 4 == 0 ? 0.0 : fractions(random);
        if (grain % 4 == 3) {
            const double clock = 1e7 + 0.1 * grain + fractions(random);
            centreOffset = std::floor(clock) - clock;
        }
        if (centreOffset <= -1.0) centreOffset = 0.0;
        RaisedCosineWindow window(halfWidth);
        for (std::int64_t j = 1 - halfWidth; j <= halfWidth; ++j) {
            const double x = static_cast<double>(j) + centreOffset;
            if (x <= -halfWidth || x >= halfWidth) continue;
            const float fast = window.weight(x);
            const float direct = directWeight(x, halfWidth);
            ASSERT_EQ(std::memcmp(&fast, &direct, sizeof fast), 0)
                << "half-width " << halfWidth << " x " << x << ": " << fast << " vs " << direct;
            ++taps;
        }
    }
    EXPECT_GT(taps, 1000000);
}

}  // namespace
