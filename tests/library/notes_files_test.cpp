// The notes as files: the CSV table, and the MIDI file read back by a second, independent reader
// (python3-mido).

#include <gtest/gtest.h>
#include <melody_timing.h>
#include <meter_recorder.h>
#include <mido_reader.h>
#include <note_files.h>
#include <note_segments.h>
#include <process.h>
#include <signals.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using verinel::notes::Note;
using verinel::notes::NotesFormat;
using verinel::notes::NoteTracks;
using verinel::notes::SungBend;
using verinel::test::linesStartingWith;
using verinel::test::midoAvailable;
using verinel::test::readWithMido;

// The cents default to zero, so a case spells them out only where bends or CSV columns depend on
// them.
Note note(double onsetSeconds, double durationSeconds, int midiNote, double centsBefore = 0.0,
          double centsAfter = 0.0) {
    return {onsetSeconds, durationSeconds, midiNote, centsBefore, centsAfter};
}

// One set of tracks to write as a MIDI file, with the exact lines expected from reading it back.
struct MidiCase {
    const char* what;
    // The sung notes come first and the corrected ones second; they become tracks 0 and 1 of the
    // file.
    NoteTracks tracks;
    // None leaves out both the bends and the bend range; NoteMean writes the range even when there
    // are no notes to bend.
    SungBend bend;
    // The fields after "note" begin with track, channel, on tick, off tick and MIDI note. Channels
    // count from 0 here, so channel 1 in a case's title is 0 in its lines.
    std::vector<std::string> notes;  // the "note" lines, in the reader's order
    std::vector<std::string> bends;  // the "bend" lines
    bool bendRange;                  // the "sung" track sets the bend range
};

TEST(NotesFilesTest, MidiFileReadsBackWithMido) {
    if (!midoAvailable()) GTEST_SKIP() << "python3-mido is not installed (scripts/setup --test installs it)";
    // Times round to the nearest millisecond tick: an onset at 1.0005 s gives 1001, and an end at
    // 1.0 + 0.2504 s gives 1250. Where two notes meet at tick 100 the off has to precede the on,
    // or with the same key twice the off would end the note just begun. A bend is cents / 200 *
    // 8192, so +50 gives 2048 and -25 gives -1024.
    const std::vector<MidiCase> cases = {
        {"one tick a millisecond, sung on channel 1 and corrected on channel 2",
         {{note(0.25, 0.5, 60), note(1.0005, 0.25, 62)}, {note(0.25, 0.5, 60), note(1.0, 0.2504, 61)}},
         SungBend::None,
         {"note 0 0 250 750 60 96", "note 0 0 1001 1251 62 96", "note 1 1 250 750 60 96",
          "note 1 1 1000 1250 61 96"},
         {},
         false},
        {"legato notes: the note-off comes first at the shared tick",
         {{note(0.0, 0.1, 64), note(0.1, 0.1, 65)}, {}},
         SungBend::None,
         {"note 0 0 0 100 64 96", "note 0 0 100 200 65 96"},
         {},
         false},
        {"the same note twice in a row",
         {{note(0.0, 0.1, 64), note(0.1, 0.1, 64)}, {}},
         SungBend::None,
         {"note 0 0 0 100 64 96", "note 0 0 100 200 64 96"},
         {},
         false},
        {"bends of the mean cents before each sung note, over +-2 semitones, centred at the end",
         {{note(0.5, 0.5, 57, +50.0), note(1.0, 0.5, 59, -25.0)}, {note(0.5, 1.0, 57)}},
         SungBend::NoteMean,
         {"note 0 0 500 1000 57 96", "note 0 0 1000 1500 59 96", "note 1 1 500 1500 57 96"},
         {"bend 0 0 500 2048", "bend 0 0 1000 -1024", "bend 0 0 1500 0"},
         true},
        {"no notes: two named, empty tracks", {}, SungBend::NoteMean, {}, {}, true},
    };
    for (const MidiCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::vector<std::string>> lines =
            readWithMido(verinel::notes::notesMidiFile(c.tracks, c.bend));
        if (!lines) continue;
        // 500 ticks a quarter note, together with the tempo of 500000 microseconds a quarter note
        // checked below, make a tick exactly 1 ms.
        EXPECT_EQ(linesStartingWith(*lines, "file "), std::vector<std::string>{"file 1 500 2"});
        EXPECT_EQ(linesStartingWith(*lines, "track "),
                  (std::vector<std::string>{"track 0 sung", "track 1 corrected"}));
        EXPECT_EQ(linesStartingWith(*lines, "tempo "), std::vector<std::string>{"tempo 0 0 500000"});
        // Whole lists are compared, so an extra, missing or reordered note fails too.
        EXPECT_EQ(linesStartingWith(*lines, "note "), c.notes);
        EXPECT_EQ(linesStartingWith(*lines, "bend "), c.bends);
        EXPECT_TRUE(linesStartingWith(*lines, "unended ").empty());
        // The standard MIDI sequence for the bend range: controllers 101 and 100 at 0 select the
        // parameter, 6 and 38 set 2 semitones and 0 cents, and 127 in both deselects it, so that
        // later data entry can't change the range.
        const std::vector<std::string> range = {"control 0 0 0 101 0",   "control 0 0 0 100 0",
                                                "control 0 0 0 6 2",     "control 0 0 0 38 0",
                                                "control 0 0 0 101 127", "control 0 0 0 100 127"};
        // The prefix takes in controllers of both tracks, so this also proves that the corrected
        // track sets none.
        EXPECT_EQ(linesStartingWith(*lines, "control "), c.bendRange ? range : std::vector<std::string>{});
    }
}

// A generated melody rendered through the module, segmented and written: mido finds its notes where
// they were sung.
TEST(NotesFilesTest, RenderedMelodyReadsBackNoteForNote) {
    if (!midoAvailable()) GTEST_SKIP() << "python3-mido is not installed (scripts/setup --test installs it)";
    // The detunes stay within 30 cents, under half a semitone, so the nearest note is still the
    // melody's own and both tracks are expected to hold the same note numbers. There is no
    // vibrato, so a note's mean cents should equal its detune.
    const std::vector<verinel::signals::MelodyNote> melody = {{62, 0.40, +20, 0, 5.5, 0, 0.10},
                                                              {66, 0.30, -30, 0, 5.5, 0, 0.00},
                                                              {69, 0.50, +10, 0, 5.5, 0, 0.10},
                                                              {74, 0.40, -15, 0, 5.5, 0, 0.00}};
    const double sampleRate = 48000.0;
    const korvex::host::ModuleLibrary library(VERINEL_MODULE_PATH);
    verinel::notes::MeterRecorder recorder(library, sampleRate, {{"key", 2.0f}, {"scale", 1.0f}});
    const std::vector<float> voice = verinel::signals::voiceMelody(melody, sampleRate);
    recorder.push(voice.data(), voice.size());
    const NoteTracks tracks = verinel::notes::segmentNotes(recorder.finish());
    const std::optional<std::vector<std::string>> lines =
        readWithMido(verinel::notes::notesMidiFile(tracks, SungBend::NoteMean));
    // The file is read once for both tracks; a failed read ends the test here, before the optional
    // is dereferenced.
    ASSERT_TRUE(lines);
    const std::vector<double> onsets = verinel::test::melodyHeardOnsetsSeconds(melody);
    for (int track = 0; track < 2; ++track) {
        SCOPED_TRACE(track == 0 ? "sung" : "corrected");
        const std::vector<std::string> notes =
            linesStartingWith(*lines, "note " + std::to_string(track) + " ");
        // Must stop the test on a mismatch, because the loop indexes notes by the melody's
        // positions.
        ASSERT_EQ(notes.size(), melody.size());
        for (std::size_t i = 0; i < melody.size(); ++i) {
            std::istringstream fields(notes[i]);
            std::string word;
            int trackIndex = 0;
            int channel = 0;
            int onTick = 0;
            int offTick = 0;
            int midiNote = 0;
            fields >> word >> trackIndex >> channel >> onTick >> offTick >> midiNote;
            EXPECT_EQ(channel, track);
            EXPECT_EQ(midiNote, static_cast<int>(melody[i].midiNote));
            // Ticks are milliseconds; the onset may be off by 20 ms, as it is found in rendered
            // audio.
            EXPECT_NEAR(onTick / 1000.0, onsets[i], 0.020) << notes[i];
        }
    }
    // The bends carry each sung note's detune: 8192 steps for 2 semitones.
    const std::vector<std::string> bends = linesStartingWith(*lines, "bend 0 0 ");
    // One bend at each note and a last one back to the centre; the pauses between notes add none.
    ASSERT_EQ(bends.size(), melody.size() + 1);
    for (std::size_t i = 0; i < melody.size(); ++i) {
        std::istringstream fields(bends[i]);
        std::string word;
        int trackIndex = 0;
        int channel = 0;
        int tick = 0;
        int value = 0;
        fields >> word >> trackIndex >> channel >> tick >> value;
        // Turns the bend back into cents: 819 / 8192 * 200 is about 20, the first note's detune.
        EXPECT_NEAR(value / 8192.0 * 200.0, melody[i].detuneCents, 3.0) << bends[i];
    }
}

TEST(NotesFilesTest, CsvHasOneRowANoteSungThenCorrected) {
    const NoteTracks tracks = {{note(0.1234567, 0.5, 61, 23.46, 1.04), note(0.7, 0.25, 64, -40.0, -38.0)},
                               {note(0.1234567, 0.5, 60, 123.46, 2.0)}};
    EXPECT_EQ(verinel::notes::notesCsv(tracks),
              "track,onset_seconds,duration_seconds,midi_note,note_name,cents_before,cents_after\n"
              "sung,0.1235,0.5000,61,C#4,23.5,1.0\n"
              "sung,0.7000,0.2500,64,E4,-40.0,-38.0\n"
              "corrected,0.1235,0.5000,60,C4,123.5,2.0\n");
    // Without notes the header is still written.
    EXPECT_EQ(verinel::notes::notesCsv({}),
              "track,onset_seconds,duration_seconds,midi_note,note_name,cents_before,cents_after\n");
}

// Only the last extension counts, in either case, and it must match whole: "notes.csv.gz",
// "notes.text" and a bare "mid" give no format.
TEST(NotesFilesTest, FormatFollowsTheExtension) {
    const std::vector<std::pair<const char*, std::optional<NotesFormat>>> cases = {
        {"take.mid", NotesFormat::Midi},
        {"TAKE.MID", NotesFormat::Midi},
        {"a/b.midi", NotesFormat::Midi},
        {"notes.csv", NotesFormat::Csv},
        {"notes.Csv", NotesFormat::Csv},
        {"notes.txt", NotesFormat::Labels},
        {"take.SVL", NotesFormat::Svl},
        {"notes.text", std::nullopt},
        {"mid", std::nullopt},
        {"notes.csv.gz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, format] : cases)
        EXPECT_EQ(verinel::notes::notesFormatForPath(path), format) << path;
}

}  // namespace
