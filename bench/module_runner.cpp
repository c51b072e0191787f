/*
 * Measures how fast a module processes a buffer of samples, in thread CPU time for a whole pass
 * and in wall time for each block. The two library accessors supply modules from this build or
 * from a second one, and runMaterial takes either, so both are measured by the same code. Its
 * passes first collect raw times, which are reduced to the returned figures only after the last
 * pass.
 */
#include "module_runner.h"

#include <time.h>
#include <verinel_face.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

namespace verinel::bench {
namespace {

// The clock counts only the calling thread, so work done on other threads would not show. Its
// origin means nothing here; callers subtract two readings.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

const korvex::host::ModuleLibrary& verinelLibrary() {
    static const korvex::host::ModuleLibrary library(VERINEL_MODULE_PATH);
    return library;
}

const korvex::host::ModuleLibrary* baselineLibrary() {
    // The variable is read on the first call only and the result, null included, is kept for the
    // process. An empty value counts as unset.
    static const std::unique_ptr<korvex::host::ModuleLibrary> library = []() {
        const char* path = std::getenv("VERINEL_BENCH_BASELINE");
        if (path == nullptr || *path == '\0') return std::unique_ptr<korvex::host::ModuleLibrary>();
        return std::make_unique<korvex::host::ModuleLibrary>(path);
    }();
    return library.get();
}

RunFigures runMaterial(const korvex::host::ModuleLibrary& library, const std::vector<float>& material,
                       const RunSettings& settings) {
    if (settings.blockSamples == 0 || settings.passes < 1 || material.empty())
        throw std::invalid_argument("runMaterial needs material, a block size and at least one pass");
    const std::size_t blockSamples = settings.blockSamples;
    // Rounds up so that a remainder gets its own block: 1000 samples in blocks of 512 give (1000 +
    // 511) / 512 = 2, the last one 488 long.
    const std::size_t blockCount = (material.size() + blockSamples - 1) / blockSamples;
    // Infinity lets the first pass's time replace the start value in every slot.
    std::vector<double> bestBlockSeconds(blockCount, std::numeric_limits<double>::infinity());
    std::vector<float> audioOut(blockSamples);
    std::vector<float> pitchOut(blockSamples);
    float* const outputs[2] = {audioOut.data(), pitchOut.data()};

    std::vector<double> passCpuSeconds;
    for (int pass = 0; pass < settings.passes; ++pass) {
        // A new module per pass gives block n the same preceding input each time, which makes its
        // times comparable across passes.
        korvex::host::ModulePtr module = library.createModule();
        module->prepare(korvex::ModuleContext{settings.sampleRateHz});
        module->setParameter(face::kParameters[face::kInput].name, static_cast<float>(settings.inputRange));

        // This span covers the whole loop, so the clock reads and bookkeeping around each call
        // count towards the CPU time.
        const double cpuStart = threadCpuSeconds();
        for (std::size_t block = 0; block < blockCount; ++block) {
            const std::size_t start = block * blockSamples;
            const auto count = static_cast<unsigned int>(std::min(blockSamples, material.size() - start));
            const auto blockStart = std::chrono::steady_clock::now();
            if (settings.entry == Entry::kProcessOutputs) {
                module->processOutputs(material.data() + start, outputs, count);
            } else {
                module->process(material.data() + start, audioOut.data(), count);
            }
            const auto blockEnd = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(blockEnd - blockStart).count();
            bestBlockSeconds[block] = std::min(bestBlockSeconds[block], seconds);
        }
        passCpuSeconds.push_back(threadCpuSeconds() - cpuStart);
    }

    RunFigures figures;
    const double audioSeconds = static_cast<double>(material.size()) / settings.sampleRateHz;
    figures.cpuSecondsPerPass = *std::min_element(passCpuSeconds.begin(), passCpuSeconds.end());
    figures.realTimeFactor = audioSeconds / figures.cpuSecondsPerPass;
    // The ratio and the microseconds compare full blocks only (a short last block is not a block's work).
    double fullBlocksSeconds = 0.0;
    std::size_t fullBlocks = 0;
    for (std::size_t block = 0; block < blockCount; ++block) {
        const std::size_t start = block * blockSamples;
        const std::size_t samples = std::min(blockSamples, material.size() - start);
        const double blockSeconds = static_cast<double>(samples) / settings.sampleRateHz;
        // A block of 512 samples at 48000 Hz lasts about 10.67 ms, so a best time of 1.6 ms is a
        // share of 0.15. A short last block is measured against its own shorter duration and can
        // be the worst here.
        const double share = bestBlockSeconds[block] / blockSeconds;
        // Strictly greater, so the earliest of equally costly blocks is reported.
        if (share > figures.worstBlockShare) {
            figures.worstBlockShare = share;
            figures.worstBlockStartSeconds = static_cast<double>(start) / settings.sampleRateHz;
        }
        if (samples == blockSamples) {
            fullBlocksSeconds += bestBlockSeconds[block];
            fullBlocks += 1;
            figures.worstBlockSeconds = std::max(figures.worstBlockSeconds, bestBlockSeconds[block]);
        }
    }
    // Material shorter than one block has no full block; these figures then stay 0 and no division
    // by zero occurs.
    if (fullBlocks > 0) {
        figures.meanBlockSeconds = fullBlocksSeconds / static_cast<double>(fullBlocks);
        figures.worstOverMeanBlock = figures.worstBlockSeconds / figures.meanBlockSeconds;
    }
    return figures;
}

}  // namespace verinel::bench
