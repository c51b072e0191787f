// Heap bytes one instance of the built library owns after prepare, counted from the actual allocations.
#include <benchmark/benchmark.h>

#include <string>

#include "allocation_counter.h"
#include "module_runner.h"
#include "registry.h"

namespace verinel::bench {
namespace {

using test::ByteCounter;

constexpr double kSampleRatesHz[] = {44100.0, 48000.0, 96000.0, 192000.0};

void benchmarkInstanceMemory(benchmark::State& state, double sampleRateHz) {
    if (!ByteCounter::available()) {
        state.SkipWithError("heap bytes are not counted in sanitizer builds");
        return;
    }
    const korvex::host::ModuleLibrary& library = verinelLibrary();
    const korvex::ModuleContext context{sampleRateHz};

    // FFTW keeps planner state for the process; the first instance at a rate creates what later ones
    // share. Measure after it, so that the figure is what every further instance costs.
    long long firstKeptBytes = 0;
    {
        ByteCounter counter;
        library.createModule()->prepare(context);
        firstKeptBytes = counter.liveBytes();
    }

    long long createBytes = 0;
    long long bytes = 0;
    long long cxxBytes = 0;
    long long cBytes = 0;
    long long allocations = 0;
    long long liveBlocks = 0;
    long long leftAfterDestroy = 0;
    bool complete = true;
    for (auto _ : state) {
        ByteCounter counter;
        korvex::host::ModulePtr module = library.createModule();
        createBytes = counter.liveBytes();
        module->prepare(context);
        bytes = counter.liveBytes();
        cxxBytes = counter.liveCxxBytes();
        cBytes = counter.liveCBytes();
        allocations = counter.allocations();
        liveBlocks = counter.liveBlocks();
        module.reset();
        leftAfterDestroy = counter.liveBytes();
        complete = counter.complete();
    }
    if (!complete) {
        state.SkipWithError("more live blocks than the byte counter tracks");
        return;
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["KiB"] = static_cast<double>(bytes) / 1024.0;
    state.counters["cxx_bytes"] = static_cast<double>(cxxBytes);  // operator new: the object, its vectors
    state.counters["c_bytes"] = static_cast<double>(cBytes);      // malloc family: FFT buffers, FFTW plans
    state.counters["create_bytes"] = static_cast<double>(createBytes);
    state.counters["allocations"] = static_cast<double>(allocations);  // FFTW's planner makes most
    state.counters["live_blocks"] = static_cast<double>(liveBlocks);
    state.counters["left_after_destroy"] = static_cast<double>(leftAfterDestroy);
    state.counters["first_kept_bytes"] = static_cast<double>(firstKeptBytes);
}

}  // namespace

void registerMemoryBenchmarks() {
    for (double rate : kSampleRatesHz) {
        const std::string name = "memory/rate:" + std::to_string(static_cast<int>(rate));
        benchmark::RegisterBenchmark(name.c_str(), benchmarkInstanceMemory, rate)
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace verinel::bench
