// The hosts' estimate of the modules' memory (module_memory.h) against the heap that making and
// preparing them takes: never below it, or a render admitted under a tight memory limit fails inside
// the FFT library, which aborts on a failed allocation; and not far above it, or renders that fit are
// refused.
#include <gtest/gtest.h>
#include <module_memory.h>
#include <verinel_face.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocation_counter.h"
#include "loaded_module.h"

namespace verinel::test {
namespace {

// The estimate's share of the measured heap, at most: the FFT planner's allowance, which leaves room for
// other processors' FFTW, weighs most on the smallest renders (one channel at 1 kHz: about 1.3).
constexpr double kMostAboveMeasured = 1.35;

// Makes one module with the input range set and prepares it at the rate, then a second one, in a
// fresh process (the first module there also makes the FFT planner's state), and exits with 0 when
// the estimates for one and two channels cover the heap the modules hold and the first is close.
[[noreturn]] void measureModulesAndExit(double sampleRateHz, int inputRange) {
    const LoadedModule loaded(VERINEL_MODULE_PATH);
    const korvex::ModuleContext context{sampleRateHz};
    ByteCounter counter;
    korvex::host::ModulePtr first = loaded.create();
    first->setParameter(face::kParameters[face::kInput].name, static_cast<float>(inputRange));
    first->prepare(context);
    const long long oneModuleBytes = counter.liveHeapBytes();
    korvex::host::ModulePtr second = loaded.create();
    second->setParameter(face::kParameters[face::kInput].name, static_cast<float>(inputRange));
    second->prepare(context);
    const long long twoModulesBytes = counter.liveHeapBytes();

    const double oneEstimate = cli::moduleBytesEstimate(sampleRateHz, 1);
    const double twoEstimate = cli::moduleBytesEstimate(sampleRateHz, 2);
    const bool covered = counter.complete() && oneEstimate >= static_cast<double>(oneModuleBytes) &&
                         twoEstimate >= static_cast<double>(twoModulesBytes);
    const bool close = oneEstimate <= kMostAboveMeasured * static_cast<double>(oneModuleBytes);
    std::fprintf(stderr, "heap %lld bytes for one module, %lld for two; estimates %.0f and %.0f (%.3f)\n",
                 oneModuleBytes, twoModulesBytes, oneEstimate, twoEstimate,
                 oneEstimate / static_cast<double>(oneModuleBytes));
    std::fflush(stderr);
    std::_Exit(covered && close ? 0 : 1);
}

TEST(ModuleMemoryTest, EstimateCoversWhatModulesTakeAtEveryRateAndInputRange) {
    if (!ByteCounter::available()) GTEST_SKIP() << "heap bytes are not counted in sanitizer builds";
    // Each case in a process of its own, started afresh, so that no earlier module shares its state.
    const std::string otherTestsStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The usual rates, rates where the detectors' transforms change size (the analysis rate's steps at
    // 36 and 60 kHz), and the lowest and highest the module accepts.
    constexpr double kSampleRatesHz[] = {1000.0,   8000.0,   22050.0,  35999.0,  36000.0,  44100.0,
                                         48000.0,  59999.0,  60000.0,  88200.0,  96000.0,  176400.0,
                                         192000.0, 352800.0, 384000.0, 705600.0, 768000.0, 1000000.0};
    for (const double rate : kSampleRatesHz) {
        for (int range = 0; range < face::kInputRangeCount; ++range) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, input range " + face::kInputRanges[range].name);
            EXPECT_EXIT(measureModulesAndExit(rate, range), testing::ExitedWithCode(0), "");
        }
    }
    GTEST_FLAG_SET(death_test_style, otherTestsStyle);
}

}  // namespace
}  // namespace verinel::test
