// A voiced onset after silence through the loaded library: once the first 100 ms of the note are past, the
// output is as smooth and as level as the steady tone (no late echo of the onset's grains), at every rate.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio_measures.h"
#include "loaded_module.h"
#include "signals.h"

namespace verinel::test {
namespace {

struct OnsetMeasures {
    double steadyStep;      // largest step of the steady tone, the last 0.3 s
    double afterOnsetStep;  // largest step from 100 ms after the onset to the end
    double steadyRms;
    double lowestRms;  // lowest 5 ms RMS from 100 ms after the onset
    std::size_t afterOnsetStepAt;
};

// A 0.5-amplitude 440 Hz sine from sample 0, default parameters, input range 1; the module's raw stream,
// on which the onset appears after the latency.
OnsetMeasures measureOnset(double sampleRate) {
    const LoadedModule library(VERINEL_MODULE_PATH);
    auto module = library.prepared(sampleRate);
    const std::vector<float> input = signals::sine(440.0, 1.2, sampleRate, 0.5f);
    const std::vector<float> output = processInBlocks(*module, input, 512);
    const auto latency = static_cast<std::size_t>(2 * static_cast<long>(std::ceil(sampleRate / 90.0)) + 64);
    const std::size_t settled = latency + static_cast<std::size_t>(0.1 * sampleRate);
    const std::size_t steadyFrom = output.size() - static_cast<std::size_t>(0.3 * sampleRate);
    OnsetMeasures m{};
    m.steadyStep = largestStep(output, steadyFrom, output.size());
    m.afterOnsetStep = largestStep(output, settled, output.size(), &m.afterOnsetStepAt);
    m.steadyRms = rms(output, steadyFrom, output.size());
    m.lowestRms =
        lowestWindowRms(output, settled, output.size(), static_cast<std::size_t>(0.005 * sampleRate));
    return m;
}

TEST(OnsetContinuityTest, NoLateStepOrDipAfterAVoicedOnset) {
    for (const double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        const OnsetMeasures m = measureOnset(rate);
        // A sine's largest step varies by a few parts in ten thousand with where the samples fall.
        EXPECT_LE(m.afterOnsetStep, 1.01 * m.steadyStep) << "at sample " << m.afterOnsetStepAt;
        EXPECT_GT(m.lowestRms, 0.95 * m.steadyRms);
    }
}

}  // namespace
}  // namespace verinel::test
