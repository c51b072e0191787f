// The module's source compiled into this test binary, so that tests reach its stages and fields.
// Any number of test files may include it: the class lives in an unnamed namespace, so every file
// gets its own copy, and VERINEL_EMBEDDED leaves out the exports.
#pragma once

#define VERINEL_EMBEDDED
#include "Verinel.cpp"  // NOLINT(bugprone-suspicious-include): the stages, compiled in

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "loaded_module.h"

namespace verinel::test {
namespace {  // internal linkage: the module type differs in every file

// The copies of the vectorised loops this processor can run, the generic one first.
inline std::vector<VectorUnits> supportedVectorUnits() {
    std::vector<VectorUnits> units{VectorUnits::kGeneric};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) units.push_back(VectorUnits::kAvx);
    if (__builtin_cpu_supports("avx512f")) units.push_back(VectorUnits::kAvx512);
    return units;
}

inline const char* vectorUnitsName(VectorUnits units) {
    return units == VectorUnits::kAvx512 ? " (AVX-512)"
           : units == VectorUnits::kAvx  ? " (AVX)"
                                         : " (generic)";
}

// A module prepared at `sampleRate`, heap-allocated like createModule does (the object is large).
inline std::unique_ptr<Verinel> preparedModule(double sampleRate = 48000.0) {
    auto module = std::make_unique<Verinel>();
    module->prepare(korvex::ModuleContext{sampleRate});
    return module;
}

// The whole correlation search of the mark after mark markCount - 1 at once, as placement runs it over
// the following samples; for a module with no search in progress (it takes that search's scratch).
inline double searchMark(Verinel& module, double previous, double predicted, std::int32_t halfWidth) {
    const std::int32_t pairs =
        std::min(module.tracker.wholePeriodInputSamples,
                 module.marks.wholePeriodInputSamples[(module.marks.count - 1) & (kMarkCapacity - 1)]);
    module.marks.search.start(module.input, -1, previous, predicted, halfWidth, pairs);
    module.marks.search.advance(module.input, std::numeric_limits<std::int32_t>::max());
    const double position = module.marks.search.position();
    module.marks.search.drop();
    return position;
}

// The detector's analysis of the module's segment, as the front end hands it over; when the segment had
// energy, with the normalised differences of every lag, which the estimate itself leaves uncomputed past
// its dip.
inline bool yin(Verinel& module, Detector& detector, double& freq, double& aperiodicity) {
    const bool found = detector.estimate(module.frontEnd.detectBuffer.data(), freq, aperiodicity);
    if (detector.energy[static_cast<std::size_t>(detector.windowAnalysisSamples)] >= 1e-12)
        detector.completeDifferences();
    return found;
}

// One quantiser and glide step for an accepted note, with the module's parameters.
inline void updateCorrection(Verinel& module, double note, double logTerm, double hopSeconds) {
    const Parameters& p = module.parameters;
    module.quantiser.update({note, logTerm}, hopSeconds,
                            {p.key, p.scale, p.transposeSemitones, p.speedSeconds, p.amount});
}

// Runs `input` through process() in blocks of `blockSize`; returns the output.
inline std::vector<float> run(Verinel& module, const std::vector<float>& input,
                              unsigned int blockSize = 512) {
    return processInBlocks(module, input, blockSize);
}

}  // namespace
}  // namespace verinel::test
