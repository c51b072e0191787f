// Guide melodies read from notes CSVs (the notes writer's table, edited, or bare rows) and from Standard
// MIDI Files (written here with libsmf): onsets through the tempo map, the track holding notes,
// overlaps resolved as the latest started note wins, and bad input named by line or track.
#include <gtest/gtest.h>
#include <guide_notes.h>
#include <note_files.h>
#include <process.h>
#include <smf.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace verinel::test {
namespace {

using guide::GuideError;
using guide::GuideNote;

// Compares onset, duration and note with a tolerance; cents is left out, so tests that care about
// it check it themselves. The size check comes first because the loop indexes both vectors by
// expected.size(). ASSERT_EQ returns from this helper alone: the calling test is marked failed but
// runs on.
void expectNotes(const std::vector<GuideNote>& actual, const std::vector<GuideNote>& expected,
                 double toleranceSeconds = 1e-9) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(actual[i].onsetSeconds, expected[i].onsetSeconds, toleranceSeconds);
        EXPECT_NEAR(actual[i].durationSeconds, expected[i].durationSeconds, toleranceSeconds);
        EXPECT_EQ(actual[i].midiNote, expected[i].midiNote);
    }
}

// The message of the GuideError fn throws, or "" when it throws none.
template <class Fn>
std::string guideErrorOf(Fn fn) {
    // Just GuideError is turned into text. An exception of another type passes through and fails
    // the test in GoogleTest, so a wrong error type can't pass as a matching message.
    try {
        fn();
    } catch (const GuideError& error) {
        return error.what();
    }
    // Callers compare the result with a non-empty message, so input that is wrongly accepted shows
    // up as a mismatch against "".
    return "";
}

TEST(GuideFilesTest, LatestStartedNoteWins) {
    struct Case {
        const char* what;
        std::vector<GuideNote> notes;
        std::vector<GuideNote> line;
    };
    // In the second case 60 sounds over 0 to 2 and 64 over 0.5 to 1, so 60 comes back at 1 for the
    // remaining 1 s, as a third note. With equal onsets and lengths the earlier listed note has no
    // time left and vanishes, as does a note of zero duration. Touching notes of the same pitch
    // are not merged, since each is a separate start.
    const std::vector<Case> cases = {
        {"apart", {{0, 1, 60}, {1.5, 1, 62}}, {{0, 1, 60}, {1.5, 1, 62}}},
        {"a later note interrupts; the first sounds again after it",
         {{0, 2, 60}, {0.5, 0.5, 64}},
         {{0, 0.5, 60}, {0.5, 0.5, 64}, {1, 1, 60}}},
        {"a later note outlasts the first", {{0, 1, 60}, {0.5, 1, 64}}, {{0, 0.5, 60}, {0.5, 1, 64}}},
        {"equal onsets: the later listed", {{0, 1, 60}, {0, 1, 67}}, {{0, 1, 67}}},
        {"joined notes stay two", {{0, 1, 60}, {1, 1, 60}}, {{0, 1, 60}, {1, 1, 60}}},
        {"no duration", {{0, 0, 60}, {1, 1, 62}}, {{1, 1, 62}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectNotes(guide::latestStartedWins(c.notes), c.line);
    }
}

TEST(GuideFilesTest, NotesTableGivesItsCorrectedNotes) {
    notes::NoteTracks tracks;
    // The two tracks share their times and differ in the first note, 61 sung against 62 corrected,
    // so the notes read back tell which track was used.
    tracks.sung = {{0.1, 0.5, 61, 40.0, 2.0}, {0.7, 0.25, 64, -30.0, 1.0}};
    tracks.corrected = {{0.1, 0.5, 62, -60.0, 0.5}, {0.7, 0.25, 64, -30.0, 1.0}};
    const std::string table = notes::notesCsv(tracks);
    // The table holds rows of both tracks, yet two notes are expected: while corrected rows exist,
    // the sung ones are left out and not mixed in.
    expectNotes(guide::guideFromCsv(table, "notes.csv"), {{0.1, 0.5, 62}, {0.7, 0.25, 64}});

    // Edited: corrected rows removed, so the sung ones guide; Windows line ends and a blank line.
    std::string sungOnly;
    // Walks the table line by line and relies on each line, the last included, ending in a
    // newline: find would otherwise give npos, and npos + 1 wraps to 0, which starts the scan
    // again.
    for (std::size_t start = 0; start < table.size();) {
        const std::size_t end = table.find('\n', start);
        const std::string line = table.substr(start, end - start);
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The header and the sung rows pass and get a Windows line end.
        if (line.rfind("corrected", 0) != 0) sungOnly += line + "\r\n";
        // Puts one blank line after the table's first line, where the reader must skip it and
        // still make sense of what follows.
        if (start == 0) sungOnly += "\r\n";
        start = end + 1;
    }
    // Now 61 is expected where the full table gave 62.
    expectNotes(guide::guideFromCsv(sungOnly, "notes.csv"), {{0.1, 0.5, 61}, {0.7, 0.25, 64}});
}

TEST(GuideFilesTest, OtherCsvLayouts) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<GuideNote> notes;
    };
    // In the second case the note at 0.5 would last until 1.5, but the one at 1 cuts it to 0.5 s,
    // so rows are put in time order and overlaps resolved on reading. Bb4 and A#4 both name note
    // 70; as the two rows have the same onset and length, one note remains.
    const std::vector<Case> cases = {
        {"rows of onset, duration, note", "0.5,0.25,60\n1,0.5,62\n", {{0.5, 0.25, 60}, {1, 0.5, 62}}},
        {"rows out of order, overlapping", "1,0.5,62\n0.5,1,60\n", {{0.5, 0.5, 60}, {1, 0.5, 62}}},
        {"columns by name, any order, quoted",
         "\"midi_note\",\"onset_seconds\",\"duration_seconds\"\n"
         "\"67\",\"0\",\"1.5\"\n",
         {{0, 1.5, 67}}},
        {"a note name that agrees, with a flat",
         "onset_seconds,duration_seconds,midi_note,note_name\n"
         "0,1,70,Bb4\n0,1,70,A#4\n",
         {{0, 1, 70}}},
        {"a whole note written with a fraction", "0,1,60.0\n", {{0, 1, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectNotes(guide::guideFromCsv(c.text, "g.csv"), c.notes);
    }
}

// A bare table with short column names, a byte order mark (as spreadsheets save UTF-8), comments.
TEST(GuideFilesTest, ShortNamesByteOrderMarkAndComments) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<GuideNote> notes;
    };
    // The byte order mark before "0.5" is a literal of its own because a hex escape takes in every
    // hex digit that follows: "\xBF0" would be read as one escape. Before "onset" no split is
    // needed, as 'o' is not a hex digit.
    const std::vector<Case> cases = {
        {"the header onset,duration,note",
         "onset,duration,note\n0.5,0.25,60\n1,0.5,62\n",
         {{0.5, 0.25, 60}, {1, 0.5, 62}}},
        {"short names in another order", "note,onset,duration\n60,0.5,0.25\n", {{0.5, 0.25, 60}}},
        {"a byte order mark before a bare row",
         "\xEF\xBB\xBF"
         "0.5,0.25,60\n",
         {{0.5, 0.25, 60}}},
        {"a byte order mark before the header",
         "\xEF\xBB\xBFonset,duration,note\r\n0.5,0.25,60\r\n",
         {{0.5, 0.25, 60}}},
        {"comment lines",
         "# made by hand\n0.5,0.25,60\n  # a rest here\n1,0.5,62\n",
         {{0.5, 0.25, 60}, {1, 0.5, 62}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectNotes(guide::guideFromCsv(c.text, "g.csv"), c.notes);
    }
}

// The notes writer's first line "# key A, scale minor" gives the tuning the table was made with.
TEST(GuideFilesTest, TheTuningCommentIsRead) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<guide::GuideTuningNames> tuning;
    };
    const std::string rows = "track,onset_seconds,duration_seconds,midi_note\ncorrected,0,1,60\n";
    // The third tuning field is the line the comment stands on, counting blank lines: a blank
    // first line makes it 2. A name the comment doesn't give stays empty. With two tuning comments
    // the first counts and the second is no error; one that follows a row of notes is ignored.
    const std::vector<Case> cases = {
        {"the writer's line", "# key A, scale minor\n" + rows, guide::GuideTuningNames{"A", "minor", 1}},
        {"after a byte order mark and a blank line, any case",
         "\xEF\xBB\xBF\n#KEY F#,Scale major-pentatonic\r\n" + rows,
         guide::GuideTuningNames{"F#", "major-pentatonic", 2}},
        {"a scale alone", "# scale blues\n0,1,60\n", guide::GuideTuningNames{"", "blues", 1}},
        {"the first of two", "# key D\n# key E\n0,1,60\n", guide::GuideTuningNames{"D", "", 1}},
        {"another comment", "# made by hand\n0,1,60\n", std::nullopt},
        {"after the first row", "0,1,60\n# key A, scale minor\n", std::nullopt},
        {"none", rows, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const guide::Guide read = guide::guideOfCsv(c.text, "g.csv");
        // Each case holds the same single note, so this also shows that the comment leaves the
        // notes as they are.
        expectNotes(read.notes, {{0, 1, 60}});
        // This has to be an ASSERT: if one side had a tuning and the other none, the lines below
        // would dereference an empty optional.
        ASSERT_EQ(read.tuning.has_value(), c.tuning.has_value());
        if (!c.tuning) continue;
        EXPECT_EQ(read.tuning->key, c.tuning->key);
        EXPECT_EQ(read.tuning->scale, c.tuning->scale);
        EXPECT_EQ(read.tuning->line, c.tuning->line);
    }
    // These comments start like a tuning but break its form: a key without a name, an unknown
    // word, a key given twice. They are errors, whereas a comment such as "# made by hand" is
    // passed over.
    for (const char* text :
         {"# key\n0,1,60\n", "# key A, mode minor\n0,1,60\n", "# key A, key B\n0,1,60\n"}) {
        SCOPED_TRACE(text);
        // The message quotes the comment without its line end, so the expected text is cut at the
        // first newline.
        const std::string comment = std::string(text).substr(0, std::string(text).find('\n'));
        EXPECT_EQ(guideErrorOf([&] { guide::guideOfCsv(text, "g.csv"); }),
                  "g.csv line 1: the comment '" + comment + "' is not '# key NAME, scale NAME'");
    }
}

TEST(GuideFilesTest, BadCsvIsNamedByLine) {
    const std::string header =
        "track,onset_seconds,duration_seconds,midi_note,note_name,cents_before,cents_after\n";
    struct Case {
        std::string text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {header + "corrected,0.1,0.5,130,A#9,0,0\n", "g.csv line 2: note 130 is outside MIDI 0 to 127"},
        {"0,1,60\n1,1,-1\n", "g.csv line 2: note -1 is outside MIDI 0 to 127"},
        {"0,1,60.5\n", "g.csv line 1: note 60.5 is not a whole MIDI note"},
        {"-0.5,1,60\n", "g.csv line 1: onset -0.5 is before the input's start"},
        {"0,0,60\n", "g.csv line 1: duration 0 is not above zero"},
        {"0,1,x\n", "g.csv line 1: note 'x' is not a number"},
        {"0,nan,60\n", "g.csv line 1: duration 'nan' is not a number"},
        {"0,1\n", "g.csv line 1: expected 3 fields, found 2"},
        {header + "corrected,0.1,0.5,62,C#4,0,0\n",
         "g.csv line 2: note name C#4 is not midi_note 62 (change both, or clear the name)"},
        {header + "corrected,0.1,0.5,62,H4,0,0\n",
         "g.csv line 2: note name 'H4' is not a note (C4, F#3, Bb2, ...)"},
        {"start,length,pitch\n0,1,60\n",
         "g.csv line 1: the header needs onset_seconds, duration_seconds and "
         "midi_note columns (or no header and rows of onset, duration, note)"},
        {header, "g.csv holds no notes"},
        {"", "g.csv holds no notes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(guideErrorOf([&] { guide::guideFromCsv(c.text, "g.csv"); }), c.message);
    }
}

// The editor's notes CSV: a cents column gives each note its fine offset (an empty field 0); tables
// without one give 0, and a note split by an interruption keeps its cents on both parts.
TEST(GuideFilesTest, ACentsColumnGivesEachNoteItsOffset) {
    const std::string text =
        "# key A, scale minor\n"
        "onset_seconds,duration_seconds,midi_note,note_name,cents\n"
        "0.500000000,0.400000000,69,A4,20.00\n"
        "1.000000000,0.400000000,71,B4,-30.00\n"
        "1.500000000,0.400000000,72,C5,\n"
        "2.000000000,0.400000000,74,D5,50\n"
        "2.500000000,0.400000000,76,E5,-50.00\n"
        "3.000000000,0.400000000,77,F5,12.345000000000001\n";
    const std::vector<GuideNote> read = guide::guideFromCsv(text, "take-tuned.notes.csv");
    // The last value has more digits than a float can hold, and the comparison below is exact, so
    // cents must be read at full double precision. 50 and -50 are both accepted: the limits belong
    // to the range.
    const std::vector<double> cents = {20.0, -30.0, 0.0, 50.0, -50.0, 12.345000000000001};
    ASSERT_EQ(read.size(), cents.size());
    for (std::size_t i = 0; i < cents.size(); ++i) EXPECT_EQ(read[i].cents, cents[i]) << i;
    expectNotes(
        read,
        {{0.5, 0.4, 69}, {1.0, 0.4, 71}, {1.5, 0.4, 72}, {2.0, 0.4, 74}, {2.5, 0.4, 76}, {3.0, 0.4, 77}});

    // cents_before and cents_after describe the singing, not an offset for the guide, so neither
    // may be taken for the cents column.
    const std::string table =
        "track,onset_seconds,duration_seconds,midi_note,note_name,cents_before,cents_after\n"
        "corrected,0.1,0.5,62,D4,-40,3\n";
    EXPECT_EQ(guide::guideFromCsv(table, "notes.csv").at(0).cents, 0.0);
    // A bare row's fourth field is accepted but not read as cents; the column counts only when a
    // header names it.
    EXPECT_EQ(guide::guideFromCsv("0,1,60,25\n", "g.csv").at(0).cents, 0.0);

    // Note 60 is split by 64 into a part before and a part after, at indices 0 and 2, and both
    // must carry its 20 cents.
    const std::vector<GuideNote> line = guide::latestStartedWins({{0, 2, 60, 20.0}, {0.5, 0.5, 64, -30.0}});
    ASSERT_EQ(line.size(), 3u);
    EXPECT_EQ(line[0].cents, 20.0);
    EXPECT_EQ(line[1].cents, -30.0);
    EXPECT_EQ(line[2].cents, 20.0);
}

TEST(GuideFilesTest, BadCentsAreNamedByLine) {
    const std::string header = "onset_seconds,duration_seconds,midi_note,note_name,cents\n0,1,60,C4,0\n";
    struct Case {
        const char* cents;
        const char* message;
    };
    // strtod would accept nan, inf and 0x10, so these cases hold the reader to plain decimal
    // numbers. 1e400 doesn't fit a double and has its own message; 1e3 does fit but lies outside
    // -50 to 50. Messages repeat the field as written, 1e3 and not 1000.
    const std::vector<Case> cases = {
        {"x", "g.csv line 3: cents 'x' is not a number"},
        {"20c", "g.csv line 3: cents '20c' is not a number"},
        {"nan", "g.csv line 3: cents 'nan' is not a number"},
        {"inf", "g.csv line 3: cents 'inf' is not a number"},
        {"0x10", "g.csv line 3: cents '0x10' is not a number"},
        {"+-3", "g.csv line 3: cents '+-3' is not a number"},
        {"1e400", "g.csv line 3: cents '1e400' is out of range"},
        {"50.01", "g.csv line 3: cents 50.01 is outside -50 to 50"},
        {"-51", "g.csv line 3: cents -51 is outside -50 to 50"},
        {"1e3", "g.csv line 3: cents 1e3 is outside -50 to 50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cents);
        const std::string text = header + "1,1,62,D4," + c.cents + "\n";
        EXPECT_EQ(guideErrorOf([&] { guide::guideFromCsv(text, "g.csv"); }), c.message);
    }
    // Notes passed in directly have no file or line, so the error gives the caller's label and the
    // row, counted from 1.
    EXPECT_EQ(guideErrorOf([] {
                  guide::guideFromRows({{0, 1, 60, 60.0}}, "guide");
              }),
              "guide row 1: cents 60 is outside -50 to 50");
    // Every ordered comparison with NaN is false, so a check for "below -50 or above 50" would let
    // it through. This case makes sure it is refused.
    EXPECT_EQ(guideErrorOf([] {
                  guide::guideFromRows({{0, 1, 60, std::nan("")}}, "guide");
              }),
              "guide row 1: cents nan is outside -50 to 50");
}

// smf_delete also frees the tracks and events attached to the file, so writeMidi needs no cleanup
// of its own for those it has added.
struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

// A MIDI file at 480 ticks a quarter note, built with libsmf and saved to path; tracks[i] holds the
// events of track i + 1 as (tick, bytes).
using TrackEvents = std::vector<std::pair<int, std::vector<unsigned char>>>;
void writeMidi(const std::string& path, const std::vector<TrackEvents>& tracks) {
    const std::unique_ptr<smf_t, SmfDeleter> smf(smf_new());
    ASSERT_TRUE(smf);
    ASSERT_EQ(smf_set_ppqn(smf.get(), 480), 0);
    for (const TrackEvents& events : tracks) {
        smf_track_t* track = smf_track_new();
        ASSERT_NE(track, nullptr);
        // The track must join the file before it gets events: libsmf works out event times from
        // the file's tempo map and needs the track attached for that.
        smf_add_track(smf.get(), track);
        int lastTick = 0;
        for (const auto& [tick, bytes] : events) {
            // libsmf takes a non-const pointer, while the events are const here, so it gets a
            // copy. It stores its own bytes in the event, which lets this vector end with the loop
            // pass.
            std::vector<unsigned char> copy = bytes;
            smf_event_t* event = smf_event_new_from_pointer(copy.data(), static_cast<int>(copy.size()));
            ASSERT_NE(event, nullptr);
            smf_track_add_event_pulses(track, event, tick);
            // The end of track goes at the latest tick used, since libsmf refuses one placed
            // before the last event. A final event without a note can therefore set how long the
            // track lasts.
            lastTick = std::max(lastTick, tick);
        }
        ASSERT_EQ(smf_track_add_eot_pulses(track, lastTick), 0);
    }
    ASSERT_EQ(smf_save(smf.get(), path.c_str()), 0);
}

// Builds a tempo meta event, its value in three bytes with the highest first: 500000 is 0x07A120
// and gives 07 A1 20, which is 120 bpm. The value must fit in 24 bits. The shift binds tighter
// than &, so the middle byte is shifted first and then masked.
std::vector<unsigned char> tempo(int microsecondsPerQuarter) {
    return {0xFF,
            0x51,
            0x03,
            static_cast<unsigned char>(microsecondsPerQuarter >> 16),
            static_cast<unsigned char>(microsecondsPerQuarter >> 8 & 0xFF),
            static_cast<unsigned char>(microsecondsPerQuarter & 0xFF)};
}

// Builds a track name meta event: "tempo" gives FF 03 05 and its five letters. MIDI lengths use
// seven bits a byte, so this single length byte holds for names of up to 127 characters.
std::vector<unsigned char> trackNameEvent(const std::string& name) {
    std::vector<unsigned char> bytes(3 + name.size());
    bytes[0] = 0xFF;
    bytes[1] = 0x03;
    bytes[2] = static_cast<unsigned char>(name.size());
    std::copy(name.begin(), name.end(), bytes.begin() + 3);
    return bytes;
}

class GuideMidiTest : public ::testing::Test {
protected:
    // Must stay above path: members are initialised in the order they are declared, and path's
    // initialiser calls directory.file().
    TemporaryDirectory directory;
    // Track 1: name and tempo (120 bpm, then 60 bpm from tick 960 = 1 s). Track 2, "melody", on two
    // channels: C4 over ticks 0-480, E4 from 240 held to 1440 interrupted by G4 at 960-1200 (a velocity
    // 0 note-on ends it), and A4 from 1920 never ended (the track ends at 2400).
    const std::string path = directory.file("guide.mid");
    // A status byte's low half is the channel, so 0x90 and 0x91 put C4 and E4 on different
    // channels, yet they still cut each other off. The control change at 2400 sounds nothing; it
    // places the end of track, which gives A4 its length. With the tempo change at 960, tick 1920
    // is 1 + 960 / 480 = 3 s and tick 2400 is 4 s.
    const std::vector<TrackEvents> tracks = {
        {{0, trackNameEvent("tempo")}, {0, tempo(500000)}, {960, tempo(1000000)}},
        {{0, trackNameEvent("melody")},
         {0, {0x90, 60, 100}},
         {240, {0x91, 64, 90}},
         {480, {0x80, 60, 0}},
         {960, {0x90, 67, 80}},
         {1200, {0x90, 67, 0}},
         {1440, {0x81, 64, 0}},
         {1920, {0x90, 69, 70}},
         {2400, {0xB0, 7, 100}}},
    };
    // Seconds: 0.5 s a 480-tick beat before tick 960, 1 s after; C4 cut by E4, E4 by G4.
    const std::vector<GuideNote> melody = {
        {0, 0.25, 60}, {0.25, 0.75, 64}, {1.0, 0.5, 67}, {1.5, 0.5, 64}, {3.0, 1.0, 69},
    };
};

TEST_F(GuideMidiTest, TheTrackHoldingNotesThroughTheTempoMap) {
    writeMidi(path, tracks);
    // No track is named: track 1 has only a name and tempos, which leaves track 2 as the single
    // one with notes. Its times still follow track 1's tempos.
    expectNotes(guide::readGuideFile(path), melody, 1e-6);
    // Tracks are counted from 1, so 2 is the melody and must give the same notes as the automatic
    // choice.
    expectNotes(guide::readGuideFile(path, 2), melody, 1e-6);
}

TEST_F(GuideMidiTest, SeveralNoteTracksNeedAChoice) {
    std::vector<TrackEvents> withBass = tracks;
    // A second track with notes, which takes away the automatic choice. Its 480 ticks lie before
    // the tempo change and last 0.5 s.
    withBass.push_back({{0, trackNameEvent("bass")}, {0, {0x92, 36, 100}}, {480, {0x82, 36, 0}}});
    writeMidi(path, withBass);
    EXPECT_EQ(guideErrorOf([&] { guide::readGuideFile(path); }),
              path + " holds notes on tracks 2 (melody) and 3 (bass): choose one track");
    expectNotes(guide::readGuideFile(path, 2), melody, 1e-6);
    expectNotes(guide::readGuideFile(path, 3), {{0, 0.5, 36}}, 1e-6);
    // A track that exists but has no notes and a track number past the end are told apart, and the
    // second message says how many tracks there are.
    EXPECT_EQ(guideErrorOf([&] { guide::readGuideFile(path, 1); }), path + " track 1 (tempo) holds no notes");
    EXPECT_EQ(guideErrorOf([&] { guide::readGuideFile(path, 4); }),
              path + " has no track 4 (it has 3 tracks)");
}

// The notes writer's own MIDI file: its "corrected" track, to the millisecond tick.
TEST_F(GuideMidiTest, TheNotesWritersFileReadsBack) {
    notes::NoteTracks noteTracks;
    // The first onset is no whole millisecond and must come back as 0.123. The second note is 65
    // sung and 64 corrected, so both notes show which track was read.
    noteTracks.sung = {{0.1234, 0.5, 61, 40.0, 2.0}, {0.7, 0.25, 65, -30.0, 1.0}};
    noteTracks.corrected = {{0.1234, 0.5, 62, -60.0, 0.5}, {0.7, 0.25, 64, 70.0, 1.0}};
    {
        // Binary mode keeps bytes equal to a newline from being translated on some platforms. The
        // braces close the stream, and so flush the file, before it is read.
        std::ofstream file(path, std::ios::binary);
        file << notes::notesMidiFile(noteTracks);
    }
    expectNotes(guide::readGuideFile(path, 2), {{0.123, 0.5, 62}, {0.7, 0.25, 64}}, 1e-9);
    // This file has no separate tempo track: sung and corrected are tracks 1 and 2 and both hold
    // notes, so reading it without a number is refused.
    EXPECT_EQ(guideErrorOf([&] { guide::readGuideFile(path); }),
              path + " holds notes on tracks 1 (sung) and 2 (corrected): choose one track");
}

TEST_F(GuideMidiTest, FilesThatAreNoGuide) {
    // This file is never written, yet the error expected is about its name and not about a missing
    // file: the extension is checked first.
    const std::string text = directory.file("notes.json");
    const std::string csv = directory.file("g.csv");
    const std::string broken = directory.file("broken.mid");
    { std::ofstream(csv) << "0,1,60\n"; }
    { std::ofstream(broken) << "MThd not really"; }  // " r": format 8306
    struct Case {
        std::string path;
        std::optional<int> track;
        std::string message;
    };
    const std::vector<Case> cases = {
        {text, std::nullopt, "guide '" + text + "': name a .mid, .midi, .csv, .txt or .svl file"},
        {directory.file("missing.mid"), std::nullopt,
         "cannot read guide '" + directory.file("missing.mid") + "': No such file or directory"},
        {directory.file("sub.csv"), std::nullopt,
         "guide '" + directory.file("sub.csv") + "' is not a regular file"},
        {csv, 2, "guide '" + csv + "' is a CSV file; a track number is for MIDI guides"},
    };
    // The cases above hold only paths, so the directory can be made here, but it must exist before
    // the loop. Its name ends in .csv, which gets it past the extension check to the one for a
    // regular file.
    std::filesystem::create_directory(directory.file("sub.csv"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(guideErrorOf([&] { guide::readGuideFile(c.path, c.track); }), c.message);
    }
    // The four bytes after "MThd" stand where the header length belongs, and the next two, a space
    // and 'r', are 0x2072 = 8306. The format is what gets reported, not the odd length.
    EXPECT_EQ(guideErrorOf([&] { guide::readGuideFile(broken); }),
              broken + " is a MIDI file of format 8306, not 0, 1 or 2");
    // A header and a track chunk cut short: refused as damaged before libsmf sees it, in one line.
    const std::string truncated = directory.file("truncated.mid");
    {
        std::ofstream file(truncated, std::ios::binary);
        // The size is given because the data holds zero bytes, at which << would stop. The literal
        // spells out 23 bytes and its closing zero is the 24th: 14 of file header, 8 of track
        // header, then 0x90 and 0.
        file.write("MThd\0\0\0\6\0\1\0\1\1\xe0MTrk\0\0\0\xff\x90", 24);
    }
    // The track's length field starts at byte 18 and says 0xFF = 255, while the file's 24 bytes
    // leave 2 after the track header ends at 22.
    EXPECT_EQ(
        guideErrorOf([&] { guide::readGuideFile(truncated); }),
        truncated +
            " is not a valid MIDI file: track 1's chunk claims 255 bytes, but the file ends 2 bytes after "
            "its header (byte 18)");
    // The same CSV reads well without a track number, so its refusal in the cases above came from
    // the number alone.
    expectNotes(guide::readGuideFile(csv), {{0, 1, 60}});
}

}  // namespace
}  // namespace verinel::test
