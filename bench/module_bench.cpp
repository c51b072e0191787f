// The built module library on generated material, as a host runs it: real-time factor and worst block.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "material.h"
#include "module_runner.h"
#include "registry.h"
#include "signals.h"

namespace verinel::bench {
namespace {

constexpr double kSampleRatesHz[] = {44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
constexpr std::size_t kBlockSizes[] = {64, 512};
constexpr double kToneSeconds = 3.0;
constexpr double kToneRateHz = 48000.0;
constexpr int kToneInputRange = 2;  // the range that follows every tone of the series
// At kToneRateHz these span periods from about 873 samples (55 Hz) down to 48 (1000 Hz).
constexpr double kToneFrequenciesHz[] = {55, 70, 90, 110, 150, 200, 250, 330, 440, 600, 800, 1000};

const char* entryName(Entry entry) { return entry == Entry::kProcess ? "process" : "processOutputs"; }

// Copies one run's figures into the counters shown beside the timing. The sample count must be
// that of one pass, since cpuSecondsPerPass is divided by it: 0.048 s over 480000 samples is 100
// ns per sample.
void reportFigures(benchmark::State& state, const RunFigures& figures, std::size_t samples) {
    state.counters["rtf"] = figures.realTimeFactor;
    state.counters["worst_block"] = figures.worstBlockShare;
    state.counters["worst_at_s"] = figures.worstBlockStartSeconds;
    state.counters["ns_per_sample"] = 1e9 * figures.cpuSecondsPerPass / static_cast<double>(samples);
    state.counters["worst_us"] = 1e6 * figures.worstBlockSeconds;
    state.counters["mean_block_us"] = 1e6 * figures.meanBlockSeconds;
    state.counters["worst_over_mean"] = figures.worstOverMeanBlock;
}

// "module/..." runs this build's library; "baseline/..." the same case on VERINEL_BENCH_BASELINE's.
void registerMaterialCase(Material material, const RunSettings& settings,
                          const korvex::host::ModuleLibrary& library, const std::string& prefix) {
    // Gives names such as "module/melody/rate:48000/range:1/block:64/processOutputs". Only the
    // prefix differs between a module case and its baseline twin, which lets the two be paired.
    const std::string name = prefix + "/" + materialName(material) +
                             "/rate:" + std::to_string(static_cast<int>(settings.sampleRateHz)) +
                             "/range:" + std::to_string(settings.inputRange) +
                             "/block:" + std::to_string(settings.blockSamples) + "/" +
                             entryName(settings.entry);
    // The body runs long after registration, so material and settings are captured by value. The
    // library is captured by reference and must outlive the benchmark run.
    benchmark::RegisterBenchmark(name.c_str(),
                                 [material, settings, &library](benchmark::State& state) {
                                     // Fetched inside the body, so only the cases selected to run
                                     // have their material generated.
                                     const std::vector<float>& samples =
                                         materialSamples(material, settings.sampleRateHz);
                                     // Declared outside the loop because the counters are filled
                                     // in after it ends.
                                     RunFigures figures;
                                     for (auto _ : state) {
                                         figures = runMaterial(library, samples, settings);
                                         // With manual time the reported duration is this value,
                                         // the CPU seconds of one pass, and not the wall time of
                                         // the whole iteration with its settings.passes passes.
                                         state.SetIterationTime(figures.cpuSecondsPerPass);
                                     }
                                     reportFigures(state, figures, samples.size());
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// A steady harmonic tone: the per-sample cost against the pitch period.
void registerToneCase(double frequencyHz) {
    // The cast drops any fraction, so two tones that share a whole number of hertz would get the
    // same name.
    const std::string name = "tone/hz:" + std::to_string(static_cast<int>(frequencyHz));
    benchmark::RegisterBenchmark(name.c_str(),
                                 [frequencyHz](benchmark::State& state) {
                                     const std::vector<float> tone =
                                         signals::harmonicTone(frequencyHz, kToneSeconds, kToneRateHz);
                                     // Block size and entry point are not set here and keep the
                                     // defaults of RunSettings.
                                     RunSettings settings;
                                     settings.sampleRateHz = kToneRateHz;
                                     settings.inputRange = kToneInputRange;
                                     settings.passes = passesPerCase();
                                     RunFigures figures;
                                     for (auto _ : state) {
                                         figures = runMaterial(verinelLibrary(), tone, settings);
                                         state.SetIterationTime(figures.cpuSecondsPerPass);
                                     }
                                     reportFigures(state, figures, tone.size());
                                     // The pitch period in samples: 48000 / 440 is about 109.1.
                                     // Plotting ns_per_sample against it shows how cost grows with
                                     // the period.
                                     state.counters["period"] = kToneRateHz / frequencyHz;
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

// Six materials, five rates, three ranges and two block sizes make 180 cases, doubled when a
// baseline library is present. The two sample-by-sample cases and twelve tones come on top. The
// pass count is read once for the material cases.
void registerModuleBenchmarks() {
    const int passes = passesPerCase();
    for (Material material : kAllMaterials) {
        for (double rate : kSampleRatesHz) {
            for (int range = 0; range < 3; ++range) {
                for (std::size_t block : kBlockSizes) {
                    const RunSettings settings{rate, range, block, Entry::kProcessOutputs, passes};
                    registerMaterialCase(material, settings, verinelLibrary(), "module");
                    // Without a baseline the pointer is null and no baseline cases are registered.
                    if (baselineLibrary() != nullptr)
                        registerMaterialCase(material, settings, *baselineLibrary(), "baseline");
                    // The sample-by-sample entry point too, for the main case.
                    if (material == Material::kSungMelody && rate == 48000.0 && range == 1) {
                        // Sits inside the block loop, so it adds one case for 64 and one for 512,
                        // with no baseline counterpart. The exact comparison with 48000.0 works
                        // because the rate comes from the same literal in kSampleRatesHz.
                        registerMaterialCase(material, {rate, range, block, Entry::kProcess, passes},
                                             verinelLibrary(), "module");
                    }
                }
            }
        }
    }
    for (double frequencyHz : kToneFrequenciesHz) registerToneCase(frequencyHz);
}

}  // namespace verinel::bench
