// Notes segmented from the module's meters: the rule on hand-made readings, and generated melodies
// rendered through the loaded module coming back note for note.

#include <gtest/gtest.h>
#include <loaded_module.h>
#include <melody_timing.h>
#include <meter_recorder.h>
#include <note_files.h>
#include <note_segments.h>
#include <signals.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using verinel::notes::Note;
using verinel::notes::NotePoint;
using verinel::signals::MelodyNote;

// The spacing of the hand-made readings. The durations in the cases below are whole multiples of
// it, so 0.05 s is exactly 20 readings and 0.0475 s is 19.
constexpr double kStepSeconds = 0.0025;

// A stretch of readings with the same meters.
struct ReadingRun {
    double seconds;
    float detected;  // -1 unvoiced
    // For a voiced run this is also the corrected pitch that readings() fills in. An unvoiced run
    // may still carry a target, as in {0.1, -1, 60}, so silence has to be recognised from the
    // detected pitch and not from this field.
    float target;
};

// Lays the runs end to end on one time axis. Time comes from the number of points so far, so it
// runs on across run boundaries: after a 0.1 s run (40 readings, the last at 0.1 s) the next run
// starts at 0.1025 s, which is the onset several cases expect.
std::vector<NotePoint> readings(const std::vector<ReadingRun>& runs) {
    std::vector<NotePoint> points;
    for (const ReadingRun& run : runs) {
        // Rounded, not truncated: a quotient such as 0.3 / 0.0025 may land just under 120 in
        // floating point, and a cast alone would then drop a reading and shift every later onset
        // by 2.5 ms.
        const auto count = static_cast<int>(std::lround(run.seconds / kStepSeconds));
        for (int i = 0; i < count; ++i) {
            // Multiplying the index, instead of adding up steps, keeps rounding errors from piling
            // up, which matters for the 1e-9 s tolerance in expectNotes.
            const double time = (static_cast<double>(points.size()) + 1.0) * kStepSeconds;
            // NaN compares false with 0, so an unreadable run takes the target branch and its
            // corrected pitch is the NaN given as target, not the -1 of an unvoiced reading.
            const float corrected = run.detected < 0.0f ? -1.0f : run.target;
            points.push_back({time, run.detected, run.target, corrected});
        }
    }
    return points;
}

struct ExpectedNote {
    double onsetSeconds;
    double durationSeconds;
    int midiNote;
};

// One input with the notes expected on both tracks. They are listed separately because they can
// differ: a steady 61.3 whose target moves from 60 to 62 is one sung note but two corrected ones.
struct SegmentCase {
    const char* what;
    std::vector<ReadingRun> runs;
    std::vector<ExpectedNote> sung;
    std::vector<ExpectedNote> corrected;
};

// A failed ASSERT returns from this helper only, so after a wrong count on the sung track the
// caller still checks the corrected one. The count has to come first because the loop indexes both
// vectors with the same i.
void expectNotes(const std::vector<Note>& notes, const std::vector<ExpectedNote>& expected) {
    ASSERT_EQ(notes.size(), expected.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE("note " + std::to_string(i));
        EXPECT_EQ(notes[i].midiNote, expected[i].midiNote);
        EXPECT_NEAR(notes[i].onsetSeconds, expected[i].onsetSeconds, 1e-9);
        EXPECT_NEAR(notes[i].durationSeconds, expected[i].durationSeconds, 1e-9);
    }
}

// Readings start at 2.5 ms (the first reading's time), one every 2.5 ms.
TEST(NoteSegmentsTest, SemitonesHeldForTheHoldMakeNotes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Together the cases pin two limits. The hold is 50 ms: 62.0 for 0.05 s becomes a note, for
    // 0.0475 s it does not, and two 30 ms excursions to 61 and 59 do not count as 60 ms. A held
    // note also reaches further than rounding would let it: 59.3 is 70 cents below 60 and stays in
    // the note, while 59.2, at 80 cents, leaves it once held. When adding a case, remember that a
    // duration counts readings times 2.5 ms.
    const std::vector<SegmentCase> cases = {
        {"one note between silences",
         {{0.1, -1, -1}, {0.3, 60.2f, 60}, {0.1, -1, 60}},
         {{0.1025, 0.3, 60}},
         {{0.1025, 0.3, 60}}},
        {"an excursion shorter than the hold stays in the note",
         {{0.2, 60.4f, 60}, {0.04, 60.6f, 60}, {0.2, 60.4f, 60}},
         {{0.0025, 0.44, 60}},
         {{0.0025, 0.44, 60}}},
        {"a semitone held for the hold starts a note where it began",
         {{0.2, 60.0f, 60}, {0.05, 62.0f, 62}, {0.1, -1, 62}},
         {{0.0025, 0.2, 60}, {0.2025, 0.05, 62}},
         {{0.0025, 0.2, 60}, {0.2025, 0.05, 62}}},
        {"a voiced blip shorter than the hold makes no note",
         {{0.1, -1, -1}, {0.045, 64.0f, 64}, {0.1, -1, 64}},
         {},
         {}},
        {"after silence the note starts with the voice, at the semitone that holds",
         {{0.1, -1, -1}, {0.03, 58.8f, 59}, {0.3, 60.1f, 60}},
         {{0.1025, 0.33, 60}},
         {{0.1025, 0.33, 60}}},
        {"a corrected note follows the target, not the sung semitone",
         {{0.2, 61.3f, 60}, {0.2, 61.3f, 62}},
         {{0.0025, 0.4, 61}},
         {{0.0025, 0.2, 60}, {0.2025, 0.2, 62}}},
        {"two excursions to different semitones do not add up",
         {{0.2, 60.0f, 60}, {0.03, 61.0f, 60}, {0.03, 59.0f, 60}, {0.2, 60.0f, 60}},
         {{0.0025, 0.46, 60}},
         {{0.0025, 0.46, 60}}},
        {"a glide between two notes belongs to the second",
         {{0.2, 60.0f, 60}, {0.02, 61.0f, 61}, {0.2, 62.0f, 62}},
         {{0.0025, 0.2, 60}, {0.2025, 0.22, 62}},
         {{0.0025, 0.2, 60}, {0.2025, 0.22, 62}}},
        {"a semitone one reading short of the hold stays in the note",
         {{0.2, 60.0f, 60}, {0.0475, 62.0f, 62}, {0.2, 60.0f, 60}},
         {{0.0025, 0.4475, 60}},
         {{0.0025, 0.4475, 60}}},
        {"a flat note's vibrato within 75 cents stays one note",
         {{0.1, 59.7f, 60}, {0.06, 59.3f, 60}, {0.1, 59.7f, 60}},
         {{0.0025, 0.26, 60}},
         {{0.0025, 0.26, 60}}},
        {"80 cents below the note for the hold is the semitone below",
         {{0.1, 59.7f, 60}, {0.06, 59.2f, 60}, {0.1, 60.0f, 60}},
         {{0.0025, 0.1, 60}, {0.1025, 0.06, 59}, {0.1625, 0.1, 60}},
         {{0.0025, 0.26, 60}}},
        {"an unreadable reading ends the note",
         {{0.2, 67.0f, 67}, {0.0025, nan, nan}, {0.2, 67.0f, 67}},
         {{0.0025, 0.2, 67}, {0.205, 0.2, 67}},
         {{0.0025, 0.2, 67}, {0.205, 0.2, 67}}},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        const verinel::notes::NoteTracks tracks = verinel::notes::segmentNotes(readings(c.runs));
        {
            SCOPED_TRACE("sung");
            expectNotes(tracks.sung, c.sung);
        }
        {
            SCOPED_TRACE("corrected");
            expectNotes(tracks.corrected, c.corrected);
        }
    }
}

TEST(NoteSegmentsTest, CentsAreTheMeanDeviationFromTheNote) {
    // 60.30 then 60.10 sung, corrected to 60.02: before +20 cents, after +2 cents; the slip to 61.2 in
    // between is not on the note and does not count.
    std::vector<ReadingRun> runs = {{0.1, 60.3f, 60}, {0.02, 61.2f, 60}, {0.1, 60.1f, 60}};
    // The slip lasts 8 readings, less than the hold, so a single note is expected. Counting it
    // would give (40 * 30 + 8 * 120 + 40 * 10) / 88, about 29 cents, instead of the 20 checked
    // below.
    std::vector<NotePoint> points = readings(runs);
    // readings() has set the corrected pitch to the target, exactly 60, which would make the cents
    // after correction 0. Moving it to 60.02 gives a value that can be told from an unset one.
    for (NotePoint& point : points) point.correctedNote = 60.02f;
    const verinel::notes::NoteTracks tracks = verinel::notes::segmentNotes(points);
    ASSERT_EQ(tracks.sung.size(), 1u);
    // The tolerance leaves room for float pitches: near 60 a float is good to about 0.0002 cents,
    // so 60.3f is not exactly 30 cents above the note.
    EXPECT_NEAR(tracks.sung[0].centsBefore, 20.0, 1e-3);
    EXPECT_NEAR(tracks.sung[0].centsAfter, 2.0, 1e-3);
}

// The rendered melody, read as the CLI reads it (aligned, meters every 2.5 ms).
std::vector<NotePoint> renderedPoints(const std::vector<MelodyNote>& melody, double sampleRate,
                                      const std::vector<verinel::host::ParameterSetting>& settings) {
    // Declared before the recorder that is built on it, so it is destroyed after it.
    const korvex::host::ModuleLibrary library(VERINEL_MODULE_PATH);
    const std::vector<float> voice = verinel::signals::voiceMelody(melody, sampleRate);
    verinel::notes::MeterRecorder recorder(library, sampleRate, settings);
    recorder.push(voice.data(), voice.size());
    return recorder.finish();
}

struct MelodyCase {
    const char* what;
    double sampleRate;
    float inputRange;
    std::vector<MelodyNote> melody;
    // Steady notes: the cents and the corrected notes are checked too. (With vibrato the mean cents
    // depend on where the cycles fall, and the module's target may follow a wide vibrato across a
    // semitone boundary.)
    bool steady = true;
};

// midiNote, seconds, detuneCents, vibratoCents, vibratoHz, glideInSeconds, gapSeconds: steady notes,
// legato and after gaps, detuned up to 40 cents either way.
TEST(NoteSegmentsTest, RenderedMelodiesComeBackNoteForNote) {
    // The steady melodies cover input ranges 0, 1 and 2 and three sample rates. Their detunes stay
    // below 50 cents, so each pitch still rounds to the note meant: 71 at -40 cents is 70.6.
    const std::vector<MelodyCase> cases = {
        {"alto line at 48 kHz",
         48000.0,
         1.0f,
         {{57, 0.50, +30, 0, 5.5, 0, 0.10},
          {60, 0.40, -25, 0, 5.5, 0, 0.00},
          {64, 0.45, +38, 0, 5.5, 0, 0.00},
          {62, 0.35, -35, 0, 5.5, 0, 0.15},
          {69, 0.60, -12, 0, 5.5, 0, 0.00},
          {67, 0.30, +5, 0, 5.5, 0, 0.00},
          {71, 0.50, -40, 0, 5.5, 0, 0.20}}},
        {"bass line at 44.1 kHz, low input range",
         44100.0,
         2.0f,
         {{40, 0.50, +20, 0, 5.5, 0, 0.10},
          {43, 0.40, -30, 0, 5.5, 0, 0.00},
          {38, 0.50, +35, 0, 5.5, 0, 0.12},
          {45, 0.45, -15, 0, 5.5, 0, 0.00}}},
        {"soprano line at 96 kHz, high input range",
         96000.0,
         0.0f,
         {{72, 0.40, -20, 0, 5.5, 0, 0.00},
          {76, 0.40, +33, 0, 5.5, 0, 0.10},
          {79, 0.50, -38, 0, 5.5, 0, 0.00},
          {74, 0.40, +10, 0, 5.5, 0, 0.00}}},
        {"the demo melody: vibrato and glides", 48000.0, 1.0f, verinel::signals::demoMelody(), false},
    };
    for (const MelodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Chromatic, instant correction: every note is corrected to its own semitone.
        const std::vector<NotePoint> points =
            renderedPoints(c.melody, c.sampleRate, {{"input", c.inputRange}, {"speed", 0.0f}});
        const verinel::notes::NoteTracks tracks = verinel::notes::segmentNotes(points);
        const std::vector<double> onsets = verinel::test::melodyHeardOnsetsSeconds(c.melody);
        // These are onsets too; a note's end is formed further down by adding its length to its
        // entry here.
        const std::vector<double> ends = verinel::test::melodyOnsetsSeconds(c.melody);
        // Guards the indexing by i below. An ASSERT in the test body ends the whole test, so the
        // melodies after a failing one are not run.
        ASSERT_EQ(tracks.sung.size(), c.melody.size());
        for (std::size_t i = 0; i < c.melody.size(); ++i) {
            SCOPED_TRACE("note " + std::to_string(i));
            const Note& sung = tracks.sung[i];
            EXPECT_EQ(sung.midiNote, c.melody[i].midiNote);
            EXPECT_NEAR(sung.onsetSeconds, onsets[i], 0.020);
            // A note with no gap after it lasts until the next one is heard, since segments meet
            // without a hole. A note before a gap, or the last one, ends after its own length. In
            // the alto line, 57 has a 0.10 s gap and ends 0.50 s after its start, while 60 has
            // none and ends at the onset of 64.
            const double end = i + 1 < c.melody.size() && c.melody[i].gapSeconds == 0.0
                                   ? onsets[i + 1]
                                   : ends[i] + c.melody[i].seconds;
            // The end adds the errors of onset and duration, hence a wider tolerance than for the
            // onset alone.
            EXPECT_NEAR(sung.onsetSeconds + sung.durationSeconds, end, 0.030);
            if (!c.steady) continue;
            EXPECT_NEAR(sung.centsBefore, c.melody[i].detuneCents, 3.0);
            // Checked only after the skip above, because a melody with vibrato may have a
            // different number of corrected notes than sung ones.
            ASSERT_EQ(tracks.corrected.size(), c.melody.size());
            const Note& corrected = tracks.corrected[i];
            EXPECT_EQ(corrected.midiNote, c.melody[i].midiNote);
            EXPECT_NEAR(corrected.onsetSeconds, onsets[i], 0.020);
            EXPECT_NEAR(corrected.centsBefore, c.melody[i].detuneCents, 3.0);
            // With "speed" at 0 and every semitone allowed, the detune checked on the line above
            // should be gone from the output.
            EXPECT_NEAR(corrected.centsAfter, 0.0, 3.0);
        }
    }
}

}  // namespace
