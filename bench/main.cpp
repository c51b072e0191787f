/*
 * Registers the module, stage and memory benchmarks, records build type and pass count in the
 * report's context, then runs the benchmarks the command line selects.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "registry.h"

namespace verinel::bench {

int passesPerCase() {
    const char* text = std::getenv("VERINEL_BENCH_PASSES");
    if (text == nullptr) return 5;
    const int passes = std::atoi(text);
    // Text without a leading number becomes 0 in atoi and, like 51, falls back to 5.
    return passes >= 1 && passes <= 50 ? passes : 5;
}

}  // namespace verinel::bench

int main(int argc, char** argv) {
    verinel::bench::registerModuleBenchmarks();
    verinel::bench::registerStageBenchmarks();
    verinel::bench::registerMemoryBenchmarks();
    benchmark::AddCustomContext("verinel_build_type", VERINEL_BUILD_TYPE);
    benchmark::AddCustomContext("verinel_passes", std::to_string(verinel::bench::passesPerCase()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
