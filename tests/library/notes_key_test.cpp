// The key and scale found for a line: generated melodies rendered through the loaded module, their sung
// notes segmented, and the note set chosen from the time spent on each pitch class.

#include <gtest/gtest.h>
#include <key_finder.h>
#include <meter_recorder.h>
#include <note_segments.h>
#include <signals.h>

#include <bitset>
#include <optional>
#include <string>
#include <vector>

namespace {

using verinel::notes::KeyChoice;
using verinel::signals::MelodyNote;

// The pitch classes above the tonic a scale allows, from its mask (bit i: tonic + i).
std::vector<int> scaleDegrees(int scale) {
    std::vector<int> degrees;
    for (int i = 0; i < 12; ++i)
        if (verinel::face::kScales[scale].mask >> i & 1) degrees.push_back(i);
    return degrees;
}

// A line through every note of the scale, up an octave from the tonic at tonicMidi and down again,
// starting and ending on a long tonic, detuned up to 25 cents either way with a little vibrato, phrases
// of four notes with short gaps.
std::vector<MelodyNote> scaleMelody(int tonicMidi, int scale) {
    std::vector<int> notes;
    for (int degree : scaleDegrees(scale)) notes.push_back(tonicMidi + degree);
    notes.push_back(tonicMidi + 12);
    for (std::size_t i = notes.size() - 1; i-- > 0;) notes.push_back(notes[i]);
    std::vector<MelodyNote> melody;
    const double detunes[5] = {+20, -15, +25, -25, +5};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const bool tonic = (notes[i] - tonicMidi) % 12 == 0;
        const double seconds = tonic ? 0.6 : 0.3;
        const double gap = i % 4 == 3 ? 0.08 : 0.0;
        melody.push_back({static_cast<double>(notes[i]), seconds, detunes[i % 5], 15.0, 5.5, 0.0, gap});
    }
    return melody;
}

// The sung notes of a melody rendered at 24 kHz (the rate the module analyses at; generating the
// melodies at a higher rate only costs test time), read as the CLI reads them.
std::vector<verinel::notes::Note> sungNotes(const std::vector<MelodyNote>& melody) {
    constexpr double kSampleRate = 24000.0;
    const korvex::host::ModuleLibrary library(VERINEL_MODULE_PATH);
    verinel::notes::MeterRecorder recorder(library, kSampleRate, {});
    const std::vector<float> voice = verinel::signals::voiceMelody(melody, kSampleRate);
    recorder.push(voice.data(), voice.size());
    return verinel::notes::segmentNotes(recorder.finish()).sung;
}

std::string describe(int key, int scale) {
    return "key " + std::to_string(key) + " scale " + std::to_string(scale) + " (notes " +
           std::bitset<12>(verinel::notes::allowedPitchClasses(key, scale)).to_string() + ")";
}

struct KeyCase {
    const char* what;
    int tonicMidi;
    int scale;
};

TEST(NotesKeyTest, ScaleMelodiesGetTheirNoteSet) {
    const std::vector<KeyCase> cases = {
        {"C major", 60, 1},  {"D major", 62, 1}, {"Eb major", 63, 1},           {"F# minor", 54, 2},
        {"B minor", 59, 2},  {"A minor", 57, 2}, {"G major pentatonic", 55, 3}, {"E minor pentatonic", 52, 4},
        {"Bb blues", 58, 5}, {"A blues", 57, 5}, {"chromatic from C#", 61, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int key = c.tonicMidi % 12;
        const std::vector<verinel::notes::Note> sung = sungNotes(scaleMelody(c.tonicMidi, c.scale));
        const std::optional<KeyChoice> choice =
            verinel::notes::findKey(verinel::notes::pitchClassSeconds(sung));
        ASSERT_TRUE(choice);
        const std::uint16_t chosen =
            verinel::notes::allowedPitchClasses(choice->best.key, choice->best.scale);
        EXPECT_EQ(chosen, verinel::notes::allowedPitchClasses(key, c.scale))
            << "chose " << describe(choice->best.key, choice->best.scale) << ", meant "
            << describe(key, c.scale);
        for (const verinel::notes::Note& note : sung)
            EXPECT_TRUE(chosen >> (note.midiNote % 12) & 1)
                << "sung note " << note.midiNote << " not allowed";
        // The tonic each melody dwells on is the one the profile prefers.
        if (c.scale != 0) {
            EXPECT_EQ(choice->best.key, key) << describe(choice->best.key, choice->best.scale);
        }
        ASSERT_TRUE(choice->runnerUp);
        EXPECT_NE(verinel::notes::allowedPitchClasses(choice->runnerUp->key, choice->runnerUp->scale),
                  chosen);
        EXPECT_LE(choice->runnerUp->fit, choice->best.fit);
        // A line that keeps to a scale has a scale near it, not the chromatic one.
        EXPECT_NE(choice->runnerUp->scale, 0) << describe(choice->runnerUp->key, choice->runnerUp->scale);
    }
}

TEST(NotesKeyTest, ChromaticPassingNotesKeepTheKey) {
    // D major, with short chromatic steps between its notes (D# between D and E, G# between G and A, C
    // natural between C# and B): 0.08 s each, long enough to be notes of their own.
    const std::vector<MelodyNote> melody = {
        {62, 0.6, +10, 15, 5.5, 0, 0.0}, {63, 0.08, 0, 0, 5.5, 0, 0.0},   {64, 0.3, -20, 15, 5.5, 0, 0.0},
        {66, 0.3, +15, 15, 5.5, 0, 0.0}, {67, 0.3, -10, 15, 5.5, 0, 0.0}, {68, 0.08, 0, 0, 5.5, 0, 0.0},
        {69, 0.5, +20, 15, 5.5, 0, 0.1}, {71, 0.3, -15, 15, 5.5, 0, 0.0}, {73, 0.3, +10, 15, 5.5, 0, 0.0},
        {74, 0.6, -5, 15, 5.5, 0, 0.1},  {73, 0.3, +20, 15, 5.5, 0, 0.0}, {72, 0.08, 0, 0, 5.5, 0, 0.0},
        {71, 0.3, -20, 15, 5.5, 0, 0.0}, {69, 0.3, +5, 15, 5.5, 0, 0.0},  {67, 0.3, -15, 15, 5.5, 0, 0.0},
        {66, 0.3, +10, 15, 5.5, 0, 0.0}, {64, 0.3, -10, 15, 5.5, 0, 0.0}, {62, 0.8, +15, 15, 5.5, 0, 0.0},
    };
    const std::vector<verinel::notes::Note> sung = sungNotes(melody);
    bool passingNotesSung = false;
    for (const verinel::notes::Note& note : sung)
        passingNotesSung |= note.midiNote == 63 || note.midiNote == 68;
    EXPECT_TRUE(passingNotesSung) << "the passing notes were not segmented";
    const std::optional<KeyChoice> choice = verinel::notes::findKey(verinel::notes::pitchClassSeconds(sung));
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->best.key, 2) << describe(choice->best.key, choice->best.scale);
    EXPECT_EQ(choice->best.scale, 1) << describe(choice->best.key, choice->best.scale);
}

// The finder's note sets are the module's: every semitone of an octave sung in turn, the targets the
// module corrects to are exactly the allowed pitch classes of the key and scale.
TEST(NotesKeyTest, NoteSetsAreTheModulesTargets) {
    constexpr double kSampleRate = 24000.0;
    constexpr int kKey = 3;  // Eb: a tonic other than C shows the rotation
    std::vector<MelodyNote> semitones;
    for (int note = 60; note < 72; ++note)
        semitones.push_back({static_cast<double>(note), 0.25, 0, 0, 5.5, 0, 0});
    const std::vector<float> voice = verinel::signals::voiceMelody(semitones, kSampleRate);
    const korvex::host::ModuleLibrary library(VERINEL_MODULE_PATH);
    for (int scale = 0; scale < verinel::notes::kScaleCount; ++scale) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        verinel::notes::MeterRecorder recorder(
            library, kSampleRate, {{"key", static_cast<float>(kKey)}, {"scale", static_cast<float>(scale)}});
        recorder.push(voice.data(), voice.size());
        unsigned targets = 0;
        for (const verinel::notes::Note& note : verinel::notes::segmentNotes(recorder.finish()).corrected)
            targets |= 1u << (note.midiNote % 12);
        EXPECT_EQ(std::bitset<12>(targets),
                  std::bitset<12>(verinel::notes::allowedPitchClasses(kKey, scale)));
    }
}

// On pitch-class times given directly: the rule's edges.
TEST(NotesKeyTest, TheRuleOnGivenTimes) {
    using Seconds = verinel::notes::PitchClassSeconds;
    // Every note of C major for a second, the tonic and the fifth longer.
    const Seconds cMajor = {3, 0, 1, 0, 1, 1, 0, 2, 0, 1, 0, 1};
    {
        SCOPED_TRACE("nothing voiced");
        EXPECT_FALSE(verinel::notes::findKey(Seconds{}));
    }
    {
        SCOPED_TRACE("a fixed scale limits the candidates to it");
        const auto choice = verinel::notes::findKey(cMajor, std::nullopt, 2);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->best.scale, 2);
        EXPECT_EQ(choice->best.key, 9) << "A minor allows C major's notes";
    }
    {
        SCOPED_TRACE("a fixed key limits the candidates to it");
        const auto choice = verinel::notes::findKey(cMajor, 0, std::nullopt);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->best.key, 0);
        EXPECT_EQ(choice->best.scale, 1);
        ASSERT_TRUE(choice->runnerUp);
        EXPECT_EQ(choice->runnerUp->key, 0);
    }
    {
        SCOPED_TRACE("key and scale fixed: no runner-up");
        const auto choice = verinel::notes::findKey(cMajor, 5, 1);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->best.key, 5);
        EXPECT_FALSE(choice->runnerUp);
    }
    {
        SCOPED_TRACE("a note outside the scale for more than 5/60 of the time makes it chromatic");
        Seconds heavy = cMajor;
        heavy[1] = 1.5;  // C#: 1.5 of 12.5 s
        const auto choice = verinel::notes::findKey(heavy);
        ASSERT_TRUE(choice && choice->runnerUp);
        EXPECT_EQ(choice->best.scale, 0);
        EXPECT_NE(choice->runnerUp->scale, 0);
    }
    {
        SCOPED_TRACE("the runner-up is a scale even where chromatic fits better");
        const auto choice = verinel::notes::findKey(cMajor);
        ASSERT_TRUE(choice && choice->runnerUp);
        EXPECT_NE(choice->runnerUp->scale, 0) << describe(choice->runnerUp->key, choice->runnerUp->scale);
        EXPECT_DOUBLE_EQ(choice->runnerUp->allowedShare, 0.9);  // F or G major: one note of ten seconds off
        EXPECT_LT(choice->runnerUp->fit, 1.0 - 12.0 * verinel::notes::kAllowedNoteCost);
    }
    {
        SCOPED_TRACE("chromatic is the runner-up when no other scale holds half of the time");
        const Seconds eAndB = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2};
        const auto choice = verinel::notes::findKey(eAndB, 0, std::nullopt);
        ASSERT_TRUE(choice && choice->runnerUp);
        EXPECT_EQ(choice->best.scale, 1);
        EXPECT_EQ(choice->runnerUp->scale, 0) << "C major pentatonic holds only E, a third of the time";
    }
    {
        SCOPED_TRACE("a pitch class under 1/60 of the time does not join the notes");
        Seconds pentatonic = {3, 0, 1, 0, 1, 0, 0, 2, 0, 1, 0, 0.1};  // B for 0.1 of 8.1 s
        const auto choice = verinel::notes::findKey(pentatonic);
        ASSERT_TRUE(choice);
        EXPECT_EQ(verinel::notes::allowedPitchClasses(choice->best.key, choice->best.scale),
                  verinel::notes::allowedPitchClasses(0, 3));
    }
}

}  // namespace
