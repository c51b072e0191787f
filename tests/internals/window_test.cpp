// The grain window by rotation against the raised cosine evaluated directly with std::cos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "embedded_module.h"

namespace {

// Checks the windowing routine bit for bit against a cosine computed afresh for each tap. Each
// simulated grain picks a half-width and a fractional centre offset, then walks its taps in
// random-length runs, so agreement cannot depend on where a run starts. Fixed seeding makes
// failures repeatable.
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
        // Near 1e7 a double's spacing is about 1.9e-9, so these offsets carry the coarse rounding
        // of a large clock.
        if (grain % 4 == 3) {
            const double clock = 1e7 + 0.1 * grain + fractions(random);
            centreOffset = std::floor(clock) - clock;
        }
        // The distribution includes -1.0, which would put the first tap, 1 - halfWidth, exactly on
        // the window's edge.
        if (centreOffset <= -1.0) centreOffset = 0.0;
        const RaisedCosineWindow window(halfWidth);
        // The taps inside the window, in runs of 1 to kWindowResync as the grains ask for them.
        std::uniform_int_distribution<std::int32_t> runs(1, kWindowResync);
        std::int64_t j = 1 - halfWidth;
        while (j <= halfWidth) {
            const std::int32_t count =
                static_cast<std::int32_t>(std::min<std::int64_t>(runs(random), halfWidth - j + 1));
            float fast[kWindowResync];
            std::int32_t inside = 0;
            while (inside < count) {
                const double x = static_cast<double>(j + inside) + centreOffset;
                if (x <= -halfWidth || x >= halfWidth) break;
                ++inside;
            }
            // With half-width 4 and offset 0, j = 4 gives x = 4, on the edge; stepping j past it
            // ends the loop.
            if (inside == 0) {
                ++j;
                continue;
            }
            window.weights(j, centreOffset, inside, fast);
            for (std::int32_t k = 0; k < inside; ++k) {
                const double x = static_cast<double>(j + k) + centreOffset;
                const float direct = directWeight(x, halfWidth);
                // Comparing bytes allows no tolerance and even tells 0.0 from -0.0.
                ASSERT_EQ(std::memcmp(&fast[k], &direct, sizeof direct), 0)
                    << "half-width " << halfWidth << " x " << x << ": " << fast[k] << " vs " << direct;
                ++taps;
            }
            j += inside;
        }
    }
    // Guards against the loops passing while checking few taps.
    EXPECT_GT(taps, 1000000);
}

}  // namespace
