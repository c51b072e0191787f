// The corrected pitch on "audio_out" of the loaded module library: steady harmonic tones in, the pitch of
// a steady second of the output measured with an estimator independent of the module's own detector.

#include <gtest/gtest.h>
#include <loaded_module.h>
#include <pitch_estimator.h>
#include <signals.h>

#include <cmath>
#include <vector>

namespace {

using verinel::test::hzOfNote;

struct PitchCase {
    const char* what;
    double sampleRate;
    float inputRange;
    double toneHz;
    float transpose;
    float amount;
    double expectedHz;
};

// "speed" 0 (the correction jumps to its target), chromatic scale, "mix" 1 (wet signal only).
TEST(PitchEndToEndTest, SteadyTonesComeOutAtTheCorrectedPitch) {
    const std::vector<PitchCase> cases = {
        {"452 Hz pulled down to A4", 48000.0, 1.0f, 452.0, 0.0f, 1.0f, 440.0},
        {"transpose +12: the octave above A4", 48000.0, 1.0f, 452.0, 12.0f, 1.0f, 880.0},
        {"transpose -12: the octave below A4", 48000.0, 1.0f, 452.0, -12.0f, 1.0f, 220.0},
        {"amount 0 leaves the pitch", 48000.0, 1.0f, 452.0, 0.0f, 0.0f, 452.0},
        {"low voice on input range 2, to A2", 48000.0, 2.0f, 113.0, 0.0f, 1.0f, hzOfNote(45.0)},
        {"high voice on input range 0, to D5", 48000.0, 0.0f, 600.0, 0.0f, 1.0f, hzOfNote(74.0)},
        {"44.1 kHz, to A4", 44100.0, 1.0f, 452.0, 0.0f, 1.0f, 440.0},
        {"44.1 kHz low voice, transpose +7", 44100.0, 2.0f, 113.0, 7.0f, 1.0f, hzOfNote(52.0)},
        // Periods of 1016 samples and more, where the mark search window lies around the prediction.
        {"192 kHz, 100 Hz on input range 1, to G2", 192000.0, 1.0f, 100.0, 0.0f, 1.0f, hzOfNote(43.0)},
        {"192 kHz, 170 Hz on input range 0, to F3", 192000.0, 0.0f, 170.0, 0.0f, 1.0f, hzOfNote(53.0)},
        {"96 kHz, 60 Hz on input range 2, to B1", 96000.0, 2.0f, 60.0, 0.0f, 1.0f, hzOfNote(35.0)},
        {"96 kHz, 70 Hz on input range 2, to C#2", 96000.0, 2.0f, 70.0, 0.0f, 1.0f, hzOfNote(37.0)},
        {"88.2 kHz, 60 Hz on input range 2, to B1", 88200.0, 2.0f, 60.0, 0.0f, 1.0f, hzOfNote(35.0)},
    };
    const verinel::test::LoadedModule library(VERINEL_MODULE_PATH);
    for (const PitchCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = library.prepared(c.sampleRate);
        module->setParameter("input", c.inputRange);
        module->setParameter("speed", 0.0f);
        module->setParameter("amount", c.amount);
        module->setParameter("transpose", c.transpose);
        module->setParameter("scale", 0.0f);
        module->setParameter("key", 0.0f);
        module->setParameter("mix", 1.0f);
        const std::vector<float> input = verinel::signals::harmonicTone(c.toneHz, 3.0, c.sampleRate);
        const std::vector<float> output = verinel::test::processInBlocks(*module, input, 512);

        const auto start = static_cast<std::size_t>(1.5 * c.sampleRate);
        const auto length = static_cast<std::size_t>(c.sampleRate);
        const double measured = verinel::test::estimateFrequencyHz(
            output.data() + start, length, c.sampleRate, c.expectedHz / 1.4, c.expectedHz * 1.4);
        ASSERT_GT(measured, 0.0) << "no clear pitch in the output";
        EXPECT_NEAR(verinel::test::centsBetween(c.expectedHz, measured), 0.0, 3.0) << measured << " Hz";
    }
}

}  // namespace
