// Runs material through the built module library the way a host does, block by block, timing each block.
#pragma once

#include <module_library.h>

#include <cstddef>
#include <vector>

namespace verinel::bench {

// The module library of this build, loaded once for the process.
const korvex::host::ModuleLibrary& verinelLibrary();

// Another build of the module to run the same cases against in the same run (VERINEL_BENCH_BASELINE, a
// path to its Verinel.so), or null when that is not set.
const korvex::host::ModuleLibrary* baselineLibrary();

enum class Entry {
    kProcess,         // audio only
    kProcessOutputs,  // audio and pitch control, what hosts with pitch output call
};

struct RunSettings {
    double sampleRateHz = 48000.0;
    int inputRange = 1;
    std::size_t blockSamples = 512;
    Entry entry = Entry::kProcessOutputs;
    int passes = 3;  // each on a freshly created and prepared module
};

struct RunFigures {
    // Thread CPU time of one pass over the material, the least over the passes (other work on the
    // machine only ever adds to it), and the seconds of audio per CPU second it gives.
    double cpuSecondsPerPass = 0.0;
    double realTimeFactor = 0.0;
    // Per block the least wall time over the passes (a block preempted in one pass is fast in another),
    // then the costliest block as a fraction of its own duration, and where that block starts.
    double worstBlockShare = 0.0;
    double worstBlockStartSeconds = 0.0;
    // Over the full-length blocks: the costliest one's least time, the mean of the least times, and their
    // ratio, how far one block's cost rises above the run's (figures of the same run, so the machine's
    // speed cancels out).
    double worstBlockSeconds = 0.0;
    double meanBlockSeconds = 0.0;
    double worstOverMeanBlock = 0.0;
};

// Only the processing calls are timed; creating and preparing the module is not.
RunFigures runMaterial(const korvex::host::ModuleLibrary& library, const std::vector<float>& material,
                       const RunSettings& settings);

}  // namespace verinel::bench
