// The input range found for a voice: speech-like and sung material of known pitch range, rendered
// through the loaded module on the widest range, gets the highest range that follows all of it.

#include <gtest/gtest.h>
#include <input_range.h>
#include <meter_recorder.h>
#include <pitch_estimator.h>
#include <signals.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using verinel::notes::InputRangeAdvice;
using verinel::signals::MelodyNote;
using verinel::test::noteOfHz;

// Speech-like material between lowMidi and highMidi: syllables of 0.12 to 0.22 s whose pitch glides
// all the way from one syllable's pitch to the next, phrases of five syllables falling towards the low
// end, short pauses between phrases.
std::vector<MelodyNote> speech(double lowMidi, double highMidi) {
    const double contour[] = {0.6, 0.9, 0.5, 0.3, 0.0, 0.8, 1.0, 0.6, 0.2, 0.05, 0.7, 0.4, 0.5, 0.1, 0.0};
    const double seconds[] = {0.18, 0.12, 0.22, 0.15, 0.2};
    std::vector<MelodyNote> syllables;
    for (int repeat = 0; repeat < 2; ++repeat) {
        for (int i = 0; i < 15; ++i) {
            const double pitch = lowMidi + contour[i] * (highMidi - lowMidi);
            const double gap = i % 5 == 4 ? 0.15 : 0.0;
            syllables.push_back({pitch, seconds[i % 5], 0.0, 0.0, 5.5, seconds[i % 5], gap});
        }
    }
    return syllables;
}

// A sung line over the given notes, 0.4 s each with vibrato, a short gap after every fourth.
std::vector<MelodyNote> sung(const std::vector<double>& midiNotes) {
    std::vector<MelodyNote> melody;
    melody.reserve(midiNotes.size());
    for (std::size_t i = 0; i < midiNotes.size(); ++i)
        melody.push_back(
            {midiNotes[i], 0.4, i % 2 == 0 ? 15.0 : -15.0, 20.0, 5.5, 0.0, i % 4 == 3 ? 0.1 : 0.0});
    return melody;
}

std::optional<InputRangeAdvice> advice(const std::vector<MelodyNote>& material) {
    constexpr double kSampleRate = 24000.0;  // the module's analysis rate
    const korvex::host::ModuleLibrary library(VERINEL_MODULE_PATH);
    verinel::notes::MeterRecorder recorder(
        library, kSampleRate, {{"input", static_cast<float>(verinel::notes::kWidestInputRange)}});
    const std::vector<float> voice = verinel::signals::voiceMelody(material, kSampleRate);
    recorder.push(voice.data(), voice.size());
    return verinel::notes::adviseInputRange(recorder.finish());
}

struct RangeCase {
    const char* what;
    std::vector<MelodyNote> material;
    int expectedRange;
    // The range a user might have chosen, and whether the voice is then said to lie below it.
    int chosenRange;
    bool belowChosen;
};

TEST(NotesInputRangeTest, VoicesGetTheRangeThatFollowsThem) {
    const std::vector<RangeCase> cases = {
        {"low male voice singing 62 to 110 Hz", sung({35, 38, 40, 43, 45, 43, 40, 38, 36, 40, 43, 35}), 2, 1,
         true},
        {"bass speech 70 to 120 Hz", speech(noteOfHz(70), noteOfHz(120)), 2, 1, true},
        {"male speech 110 to 180 Hz", speech(noteOfHz(110), noteOfHz(180)), 1, 1, false},
        {"male speech on the high range", speech(noteOfHz(110), noteOfHz(180)), 1, 0, true},
        {"female speech 200 to 330 Hz", speech(noteOfHz(200), noteOfHz(330)), 0, 0, false},
        {"tenor singing 131 to 392 Hz", sung({48, 52, 55, 60, 64, 67, 64, 60, 55, 52}), 1, 1, false},
        {"soprano singing 262 to 880 Hz", sung({60, 64, 67, 72, 76, 79, 81, 76, 72, 67}), 0, 1, false},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<InputRangeAdvice> found = advice(c.material);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->inputRange, c.expectedRange) << "low note " << found->lowNote;
        EXPECT_EQ(verinel::notes::voiceBelowRange(*found, c.chosenRange), c.belowChosen)
            << found->shareBelow[c.chosenRange] << " below range " << c.chosenRange;
    }
}

TEST(NotesInputRangeTest, ShareBelowIsTheVoicedTimeBelowEachRangesFloor) {
    // Steady notes (no vibrato) at 70 Hz, 120 Hz and 200 Hz, 1 s each: a third of the voice lies below
    // 90 Hz and two thirds below 160 Hz; nothing lies below 55 Hz.
    const std::vector<MelodyNote> material = {{noteOfHz(70), 1.0, 0, 0, 5.5, 0, 0.2},
                                              {noteOfHz(120), 1.0, 0, 0, 5.5, 0, 0.2},
                                              {noteOfHz(200), 1.0, 0, 0, 5.5, 0, 0.0}};
    const std::optional<InputRangeAdvice> found = advice(material);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->voicedSeconds, 3.0, 0.1);
    EXPECT_NEAR(found->shareBelow[0], 2.0 / 3.0, 0.03);
    EXPECT_NEAR(found->shareBelow[1], 1.0 / 3.0, 0.03);
    EXPECT_NEAR(found->shareBelow[2], 0.0, 0.01);
    EXPECT_NEAR(found->lowNote, noteOfHz(70), 0.1);
    EXPECT_EQ(found->inputRange, 2);
}

TEST(NotesInputRangeTest, SilenceGivesNoAdvice) {
    EXPECT_FALSE(verinel::notes::adviseInputRange({}));
    EXPECT_FALSE(verinel::notes::adviseInputRange({{0.0025, -1, -1, -1}, {0.005, -1, -1, -1}}));
}

}  // namespace
