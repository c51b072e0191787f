// Single stages of the module, reached by compiling its source into this binary: the detector, the mark
// placement, the grain synthesis and the fractional read, each on a prepared module at 48000 Hz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "embedded_module.h"
#include "registry.h"
#include "signals.h"

namespace verinel::bench {
namespace {

constexpr double kRateHz = 48000.0;
constexpr int kMarkPeriods[] = {16, 64, 109, 218, 436, 511, 512, 873};  // 873: the longest at 48000 Hz
constexpr int kGrainPeriods[] = {873, 218, 48};
constexpr int kGrainShifts[] = {-12, 0, 12};
// Positions well inside the ring and inside one power of two, like marks of a running stream.
constexpr double kPreviousMark = 5000.37;
constexpr double kFirstGrainMark = 1000.3;
constexpr std::int64_t kGrainStart = 6000;
constexpr std::int64_t kGrainStretch = 4800;  // 0.1 s of output samples
constexpr int kReads = 4096;

using Clock = std::chrono::steady_clock;

double nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Fills the input ring with a harmonic tone of the given period, as if it had been sung for a while.
void fillInputRing(Verinel& module, double periodInputSamples) {
    const std::vector<float> tone = signals::harmonicTone(
        kRateHz / periodInputSamples, static_cast<double>(module.input.ringSize) / kRateHz, kRateHz);
    std::copy_n(tone.begin(), std::min(tone.size(), module.input.inputRing.size()),
                module.input.inputRing.begin());
}

// One yin call on a filled segment of a 220 Hz harmonic tone.
void benchmarkYin(benchmark::State& state, int range) {
    auto module = test::preparedModule(kRateHz);
    Detector& detector = module->detectors[range];
    const std::vector<float> segment = signals::harmonicTone(220.0, 0.1, module->frontEnd.analysisRate);
    std::copy_n(segment.begin(), detector.segmentAnalysisSamples, module->frontEnd.detectBuffer.begin());
    double freq = 0.0;
    double aperiodicity = 0.0;
    if (!test::yin(*module, detector, freq, aperiodicity)) {
        state.SkipWithError("yin found no energy in the segment");
        return;
    }
    for (auto _ : state) {
        test::yin(*module, detector, freq, aperiodicity);
        benchmark::DoNotOptimize(freq);
        benchmark::DoNotOptimize(aperiodicity);
    }
    state.counters["length"] = detector.segmentAnalysisSamples;
    state.counters["fft_size"] = detector.fft.size;
    state.counters["freq_hz"] = freq;
}

// placeAnalysisMarks placing exactly one voiced mark, searched against its predecessor, and the rest of
// that search summed at once.
void benchmarkMarkPlacement(benchmark::State& state, int periodInputSamples) {
    auto module = test::preparedModule(kRateHz);
    fillInputRing(*module, periodInputSamples);
    module->tracker.voiced = true;
    module->tracker.periodInputSamples = periodInputSamples + 0.25;
    module->tracker.wholePeriodInputSamples = periodInputSamples;
    const int halfWidth = searchReach(periodInputSamples);
    const double predicted = kPreviousMark + module->tracker.periodInputSamples;
    // One sample more than the stop test of this mark needs, and far too few for the next one.
    const auto received =
        static_cast<std::int64_t>(std::floor(periodInputSamples + 4 + predicted + halfWidth)) + 1;
    const auto placeOne = [&] {
        module->marks.count = 1;
        module->marks.cursor = 0;
        module->marks.position[0] = kPreviousMark;
        module->marks.wholePeriodInputSamples[0] = periodInputSamples;
        module->input.inputCount = received;
        module->placeAnalysisMarks();
        module->marks.completeSearch(module->input);  // the whole search, not only its first slice
    };
    placeOne();
    if (module->marks.count != 2) {
        state.SkipWithError("the set-up did not place exactly one mark");
        return;
    }
    const auto start = Clock::now();
    for (auto _ : state) {
        placeOne();
        benchmark::DoNotOptimize(module->marks.position[1]);
    }
    const double nanoseconds = nanosecondsSince(start);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["period"] = periodInputSamples;
    state.counters["candidates"] = std::min(2 * halfWidth + 1, kMaxCandidates);
    // One search per period: its cost spread over the samples of that period.
    state.counters["ns_per_sample"] = nanoseconds / (iterations * periodInputSamples);
}

// synthesizeGrains over a voiced stretch, with marks one period apart appearing as the input arrives.
void benchmarkGrainSynthesis(benchmark::State& state, int periodInputSamples, int shiftSemitones) {
    auto module = test::preparedModule(kRateHz);
    fillInputRing(*module, periodInputSamples);
    module->tracker.voiced = true;
    module->tracker.periodInputSamples = periodInputSamples + 0.25;
    module->tracker.wholePeriodInputSamples = periodInputSamples;
    module->quantiser.shiftSemitones = shiftSemitones;
    const std::int32_t latency = face::latencySamples(kRateHz, face::kInputRangeCount - 1);
    const int halfWidth = searchReach(periodInputSamples);
    const std::int64_t end = kGrainStart + kGrainStretch;

    std::int64_t markTotal = 0;
    for (double position = kFirstGrainMark; position < static_cast<double>(end);
         position += module->tracker.periodInputSamples) {
        if (markTotal == kMarkCapacity) break;
        module->marks.position[markTotal] = position;
        module->marks.wholePeriodInputSamples[markTotal] = periodInputSamples;
        markTotal += 1;
    }
    const std::int64_t mask = module->input.ringSize - 1;
    long long grainSteps = 0;
    const auto runStretch = [&] {
        module->marks.count = 0;
        module->marks.cursor = 0;
        module->grains.nextSynthesis = static_cast<double>(kGrainStart) + 0.3;
        const double firstSynthesis = module->grains.nextSynthesis;
        for (std::int64_t t = kGrainStart; t < end; ++t) {
            module->input.inputCount = t + 1;
            // A mark exists once the input extends past it as far as its placement waits for.
            while (module->marks.count < markTotal &&
                   (periodInputSamples + 4 + module->marks.position[module->marks.count]) + halfWidth <
                       static_cast<double>(t + 1)) {
                module->marks.count += 1;
            }
            module->synthesizeGrains(latency);
            const auto slot = static_cast<std::size_t>(t & mask);
            module->grains.wetRing[slot] = 0.0f;
            module->grains.weightRing[slot] = 0.0f;
        }
        // Grains reach up to two periods past the stretch.
        for (std::int64_t t = end; t < end + 2 * static_cast<std::int64_t>(periodInputSamples) + 16; ++t) {
            module->grains.wetRing[static_cast<std::size_t>(t & mask)] = 0.0f;
            module->grains.weightRing[static_cast<std::size_t>(t & mask)] = 0.0f;
        }
        const double q = module->tracker.periodInputSamples / std::exp2(shiftSemitones / 12.0);
        grainSteps = std::llround((module->grains.nextSynthesis - firstSynthesis) / q);
    };
    const auto start = Clock::now();
    for (auto _ : state) {
        runStretch();
        benchmark::DoNotOptimize(module->grains.wetRing.data());
    }
    const double nanoseconds = nanosecondsSince(start);
    state.counters["period"] = periodInputSamples;
    state.counters["shift"] = shiftSemitones;
    state.counters["grains"] = static_cast<double>(grainSteps);
    state.counters["ns_per_sample"] =
        nanoseconds / (static_cast<double>(state.iterations()) * static_cast<double>(kGrainStretch));
}

// interpolateInput at consecutive positions with a common fraction, as grain taps read.
void benchmarkInterpolateInput(benchmark::State& state) {
    auto module = test::preparedModule(kRateHz);
    fillInputRing(*module, 109.0);
    const auto start = Clock::now();
    for (auto _ : state) {
        double sum = 0.0;
        for (int k = 0; k < kReads; ++k) sum += module->input.interpolateInput(kPreviousMark + k);
        benchmark::DoNotOptimize(sum);
    }
    const double nanoseconds = nanosecondsSince(start);
    state.counters["ns_per_read"] = nanoseconds / (static_cast<double>(state.iterations()) * kReads);
}

}  // namespace

void registerStageBenchmarks() {
    for (int range = 0; range < 3; ++range) {
        const std::string name = "stage/yin/range:" + std::to_string(range);
        benchmark::RegisterBenchmark(name.c_str(), benchmarkYin, range)->Unit(benchmark::kMicrosecond);
    }
    for (int period : kMarkPeriods) {
        const std::string name = "stage/placeAnalysisMarks/period:" + std::to_string(period);
        benchmark::RegisterBenchmark(name.c_str(), benchmarkMarkPlacement, period)
            ->Unit(benchmark::kMicrosecond);
    }
    for (int period : kGrainPeriods) {
        for (int shift : kGrainShifts) {
            const std::string name =
                "stage/synthesizeGrains/period:" + std::to_string(period) + "/shift:" + std::to_string(shift);
            benchmark::RegisterBenchmark(name.c_str(), benchmarkGrainSynthesis, period, shift)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RegisterBenchmark("stage/interpolateInput", benchmarkInterpolateInput)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace verinel::bench
