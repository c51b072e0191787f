// The FFT layer against a direct DFT in double precision, plus its set-up, buffer and threading rules. The
// checks read the spectrum in an ordered layout of N floats (entry 0 the DC bin's real part, entry 1 the
// Nyquist bin's, entries 2k and 2k + 1 bin k's for 0 < k < N/2), packed from and unpacked into the set-up's
// bins by transformOrdered.

#include "real_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct AlignedFree {
    void operator()(float* p) const { fftAlignedFree(p); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedFree>;

AlignedFloats allocateFloats(std::size_t count) {
    return AlignedFloats(static_cast<float*>(fftAlignedMalloc(count * sizeof(float))));
}

struct SetupDestroy {
    void operator()(RealFftSetup* setup) const { destroyRealFftSetup(setup); }
};
using SetupHandle = std::unique_ptr<RealFftSetup, SetupDestroy>;

std::vector<float> randomFloats(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& value : values) value = distribution(generator);
    return values;
}

enum class FftDirection { kForward, kBackward };

// N floats of input transformed into N floats of output (which may be input) through the set-up's bins:
// forward from samples to the ordered layout, backward from it to samples.
void transformOrdered(RealFftSetup* setup, const float* input, float* output, FftDirection direction,
                      int size) {
    const auto count = static_cast<std::size_t>(size);
    float* bins = realFftBins(setup);
    if (direction == FftDirection::kForward) {
        forwardRealFftBins(setup, input);
        output[0] = bins[0];
        output[1] = bins[count];
        std::memcpy(output + 2, bins + 2, (count - 2) * sizeof(float));
        return;
    }
    bins[0] = input[0];
    bins[1] = 0.0f;
    std::memcpy(bins + 2, input + 2, (count - 2) * sizeof(float));
    bins[count] = input[1];
    bins[count + 1] = 0.0f;
    backwardRealFftBins(setup, output);
}

// Angle of e^{-2 pi i jk/N} reduced modulo N first, so large products keep their precision.
double twiddleRadians(std::size_t j, std::size_t k, std::size_t size) {
    return 2.0 * std::numbers::pi * static_cast<double>((j * k) % size) / static_cast<double>(size);
}

// Forward DFT of real samples, written in the ordered real-spectrum layout.
std::vector<double> directForwardOrdered(const std::vector<float>& samples) {
    const std::size_t size = samples.size();
    std::vector<double> ordered(size);
    for (std::size_t bin = 0; bin <= size / 2; ++bin) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t j = 0; j < size; ++j) {
            const double angle = twiddleRadians(j, bin, size);
            re += samples[j] * std::cos(angle);
            im -= samples[j] * std::sin(angle);
        }
        if (bin == 0) {
            ordered[0] = re;
        } else if (bin == size / 2) {
            ordered[1] = re;
        } else {
            ordered[2 * bin] = re;
            ordered[2 * bin + 1] = im;
        }
    }
    return ordered;
}

// Unscaled inverse DFT of the Hermitian spectrum described by an ordered layout.
std::vector<double> directBackwardOrdered(const std::vector<float>& ordered) {
    const std::size_t size = ordered.size();
    std::vector<double> samples(size);
    for (std::size_t j = 0; j < size; ++j) {
        double sum = ordered[0] + (j % 2 == 0 ? ordered[1] : -ordered[1]);
        for (std::size_t bin = 1; bin < size / 2; ++bin) {
            const double angle = twiddleRadians(j, bin, size);
            sum += 2.0 * (ordered[2 * bin] * std::cos(angle) - ordered[2 * bin + 1] * std::sin(angle));
        }
        samples[j] = sum;
    }
    return samples;
}

template <typename T>
double maxMagnitude(const std::vector<T>& values) {
    double largest = 0.0;
    for (const T value : values) largest = std::max(largest, std::abs(static_cast<double>(value)));
    return largest;
}

// Single-precision transforms of up to 2048 points stay well inside this fraction of the largest value.
constexpr double kRelativeTolerance = 1e-5;

class FftSizeTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        setup.reset(newRealFftSetup(size));
        ASSERT_NE(setup, nullptr);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
    }

    std::vector<float> transform(const std::vector<float>& values, FftDirection direction) {
        std::copy(values.begin(), values.end(), input.get());
        transformOrdered(setup.get(), input.get(), output.get(), direction, size);
        return std::vector<float>(output.get(), output.get() + size);
    }

    const int size = GetParam();
    const std::size_t count = static_cast<std::size_t>(size);
    SetupHandle setup;
    AlignedFloats input = allocateFloats(count);
    AlignedFloats output = allocateFloats(count);
};

TEST_P(FftSizeTest, ForwardMatchesDirectDftInOrderedLayout) {
    const std::vector<float> samples = randomFloats(count, 1);
    const std::vector<double> expected = directForwardOrdered(samples);
    const std::vector<float> actual = transform(samples, FftDirection::kForward);
    const double tolerance = kRelativeTolerance * maxMagnitude(expected);
    for (std::size_t i = 0; i < count; ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "entry " << i;
}

TEST_P(FftSizeTest, BackwardMatchesDirectInverseAndLeavesInputIntact) {
    const std::vector<float> spectrum = randomFloats(count, 2);
    const std::vector<double> expected = directBackwardOrdered(spectrum);
    const std::vector<float> actual = transform(spectrum, FftDirection::kBackward);
    const double tolerance = kRelativeTolerance * maxMagnitude(expected);
    for (std::size_t i = 0; i < count; ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
    EXPECT_EQ(std::memcmp(input.get(), spectrum.data(), count * sizeof(float)), 0);
}

TEST_P(FftSizeTest, BackwardOfForwardIsSizeTimesInput) {
    const std::vector<float> samples = randomFloats(count, 3);
    const std::vector<float> roundTrip =
        transform(transform(samples, FftDirection::kForward), FftDirection::kBackward);
    const double tolerance = kRelativeTolerance * size * maxMagnitude(samples);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_NEAR(roundTrip[i], static_cast<double>(size) * samples[i], tolerance) << "sample " << i;
    }
}

// Caller buffers that lack the planned alignment, or that coincide, are staged through the set-up and
// must give exactly the bits of the aligned, separate case.
TEST_P(FftSizeTest, BufferPlacementDoesNotChangeResultBits) {
    struct Placement {
        std::size_t inputOffsetFloats;
        std::size_t outputOffsetFloats;
        bool inPlace;
    };
    const Placement placements[] = {{1, 0, false}, {0, 1, false}, {1, 3, false}, {0, 0, true}, {1, 1, true}};
    const std::vector<float> values = randomFloats(count, 4);
    for (const FftDirection direction : {FftDirection::kForward, FftDirection::kBackward}) {
        const std::vector<float> reference = transform(values, direction);
        for (const Placement& placement : placements) {
            AlignedFloats inputBlock = allocateFloats(count + 16);
            AlignedFloats outputBlock = allocateFloats(count + 16);
            float* placedInput = inputBlock.get() + placement.inputOffsetFloats;
            float* placedOutput =
                placement.inPlace ? placedInput : outputBlock.get() + placement.outputOffsetFloats;
            std::copy(values.begin(), values.end(), placedInput);
            transformOrdered(setup.get(), placedInput, placedOutput, direction, size);
            EXPECT_EQ(std::memcmp(placedOutput, reference.data(), count * sizeof(float)), 0)
                << (direction == FftDirection::kForward ? "forward" : "backward") << ", input offset "
                << placement.inputOffsetFloats << ", output offset " << placement.outputOffsetFloats
                << (placement.inPlace ? ", in place" : "");
        }
    }
}

// Every size the detector uses, and one that is a multiple of 32 without being a power of two.
INSTANTIATE_TEST_SUITE_P(Sizes, FftSizeTest, ::testing::Values(32, 64, 128, 256, 512, 1024, 2048, 96),
                         [](const ::testing::TestParamInfo<int>& paramInfo) {
                             return std::string("N").append(std::to_string(paramInfo.param));
                         });

TEST(FftSetup, RejectsSizesThatAreNotPositiveMultiplesOf32) {
    for (const int size : {0, 16, 48, 33, -32}) EXPECT_EQ(newRealFftSetup(size), nullptr) << "N = " << size;
    destroyRealFftSetup(nullptr);
}

TEST(FftAlignedMalloc, ReturnsWritableBlocksOn64ByteBoundaries) {
    for (const std::size_t bytes : {0u, 1u, 4u, 63u, 64u, 65u, 8192u}) {
        void* block = fftAlignedMalloc(bytes);
        ASSERT_NE(block, nullptr) << bytes << " bytes";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << bytes << " bytes";
        std::memset(block, 0xA5, bytes);
        fftAlignedFree(block);
    }
    fftAlignedFree(nullptr);
}

// Set-ups are made and destroyed on several threads at once, as modules prepared on different threads do;
// each still has to transform correctly.
TEST(FftSetup, ConcurrentCreationAndDestructionGiveWorkingSetUps) {
    constexpr int kThreadCount = 4;
    constexpr int kRoundsPerThread = 40;
    static constexpr int kSizes[] = {32, 64, 128, 256, 512, 1024, 2048};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreadCount);
    for (int thread = 0; thread < kThreadCount; ++thread) {
        threads.emplace_back([&failures, thread] {
            for (int round = 0; round < kRoundsPerThread; ++round) {
                const int size = kSizes[(round + thread) % std::size(kSizes)];
                SetupHandle setup(newRealFftSetup(size));
                AlignedFloats samples = allocateFloats(static_cast<std::size_t>(size));
                AlignedFloats spectrum = allocateFloats(static_cast<std::size_t>(size));
                if (setup == nullptr || samples == nullptr || spectrum == nullptr) {
                    ++failures;
                    continue;
                }
                // A unit impulse has a flat unit spectrum and comes back scaled by N.
                std::fill(samples.get(), samples.get() + size, 0.0f);
                samples[0] = 1.0f;
                transformOrdered(setup.get(), samples.get(), spectrum.get(), FftDirection::kForward, size);
                transformOrdered(setup.get(), spectrum.get(), samples.get(), FftDirection::kBackward, size);
                if (spectrum[0] != 1.0f || spectrum[1] != 1.0f ||
                    std::abs(samples[0] - static_cast<float>(size)) > 1e-3f)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
