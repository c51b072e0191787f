// The command line's notes and found settings: --notes-out (CSV and MIDI, one file and --out-dir),
// --key/--scale/--input auto, the below-range hint, and the notes drawn on the plot.
#include <audio_file.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <melody_timing.h>
#include <meter_recorder.h>
#include <mido_reader.h>
#include <note_files.h>
#include <note_segments.h>
#include <process.h>
#include <signals.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using verinel::signals::MelodyNote;
using verinel::test::expectOneErrorLine;
using verinel::test::fileBytes;
using verinel::test::makeAudioFile;
using verinel::test::ProcessResult;
using verinel::test::readAudioFile;
using verinel::test::runCli;
using verinel::test::sameBits;
using verinel::test::TemporaryDirectory;
using verinel::test::writeAudioFile;

// The one rate for synthesising the melodies, writing the WAV files and running the meter
// recorder. The recorder is handed the file's samples directly, so its rate has to be the file's
// for onsets in seconds to agree.
constexpr int kRate = 48000;

// A major scale up and down from tonicMidi, every note sung, the tonic long; detuned up to 30 cents.
std::vector<MelodyNote> majorLine(int tonicMidi) {
    // Semitones above the tonic: up to the octave and back. The 15 entries must match the loop's
    // count of 15.
    const int degrees[] = {0, 2, 4, 5, 7, 9, 11, 12, 11, 9, 7, 5, 4, 2, 0};
    // Eight values for fifteen notes, taken round by i % 8, so note 8 starts again at +20. All
    // stay well under 50 cents, so the nearest semitone to each sung note is still the one
    // written.
    const double detunes[] = {+20, -15, +30, -25, +10, -30, +15, -5};
    std::vector<MelodyNote> line;
    line.reserve(15);
    for (int i = 0; i < 15; ++i) {
        // The octave counts as a tonic too, since 12 % 12 is 0: notes 0, 7 and 14 get 0.6 and the
        // others 0.3. The last field is 0.1 at notes 4, 9 and 14.
        line.push_back({static_cast<double>(tonicMidi + degrees[i]), degrees[i] % 12 == 0 ? 0.6 : 0.3,
                        detunes[i % 8], 0, 5.5, 0, i % 5 == 4 ? 0.1 : 0.0});
    }
    return line;
}

// MIDI 62 to 74. The tests build both dmajor.wav and their expected notes from this line, so a
// change here moves the two together.
std::vector<MelodyNote> dMajorLine() { return majorLine(62); }

// A low male voice, A1 to A2 (55 to 110 Hz), below the normal range's 90 Hz for most of its time.
std::vector<MelodyNote> lowVoice() {
    // Of these notes only 45, at 110 Hz, is nominally above 90 Hz; 41 is about 87.3 Hz. The second
    // fields add up to 4.5 and note 45 takes 0.5 of that, so about 4.0 / 4.5 = 89 % of the singing
    // lies below 90 Hz.
    return {{33, 0.6, +20, 15, 5.0, 0, 0.1}, {36, 0.5, -25, 15, 5.3, 0, 0.0}, {40, 0.6, +30, 15, 5.5, 0, 0.1},
            {38, 0.5, -20, 15, 5.4, 0, 0.0}, {35, 0.6, +25, 15, 5.1, 0, 0.1}, {45, 0.5, -30, 15, 5.7, 0, 0.0},
            {41, 0.5, +15, 15, 5.5, 0, 0.1}, {33, 0.7, -20, 15, 5.2, 0, 0.0}};
}

// The melodies as WAV files, written once for the suite.
class CliNotesTest : public ::testing::Test {
protected:
    // GoogleTest runs this once before the suite's first test. The directory is then shared, so
    // what one test writes is still there for the next: tests either pass -y or pick a name no
    // other test writes, as with cli.csv.
    static void SetUpTestSuite() {
        files = std::make_unique<TemporaryDirectory>();
        writeAudioFile(path("dmajor.wav"),
                       makeAudioFile({verinel::signals::voiceMelody(dMajorLine(), kRate)}, kRate));
        writeAudioFile(path("ebmajor.wav"),
                       makeAudioFile({verinel::signals::voiceMelody(majorLine(63), kRate)}, kRate));
        writeAudioFile(path("low.wav"),
                       makeAudioFile({verinel::signals::voiceMelody(lowVoice(), kRate)}, kRate));
    }
    // Destroys the directory object when the suite ends instead of at program exit. path()
    // dereferences the pointer, so it must not be called before the set-up or after this.
    static void TearDownTestSuite() { files.reset(); }
    static std::string path(const std::string& name) { return files->file(name); }

    // Static because the suite's set-up and tear-down are static and have no test object. A
    // pointer lets the directory be created in the set-up, not during static initialisation.
    static std::unique_ptr<TemporaryDirectory> files;
};

std::unique_ptr<TemporaryDirectory> CliNotesTest::files;

// A line end at the very end of the text adds no empty entry, and empty text gives no lines, so
// size() is the number of messages when this is used on stderr. Empty lines in the middle are
// kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) found.push_back(line);
    return found;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The notes the CLI writes are those of the meters read through the aligned stream as a host library
// reads them, with the same settings: the same CSV, byte for byte.
TEST_F(CliNotesTest, NotesCsvIsTheSegmentationOfTheRendersMeters) {
    const ProcessResult result =
        runCli({"--key", "D", "--scale", "major", "--notes-out", path("cli.csv"), path("dmajor.wav")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // With the key given by hand and a voice well above 90 Hz, there is neither a found line nor a
    // hint to print.
    EXPECT_EQ(result.standardError, "");

    const korvex::host::ModuleLibrary library(VERINEL_MODULE_PATH);
    // Key 2 and scale 1 are the numbers the report prints for D and major. They must say the same
    // as the command line above and as the NotesTuning below, or the two CSVs differ.
    verinel::notes::MeterRecorder recorder(library, kRate, {{"key", 2.0f}, {"scale", 1.0f}});
    const std::vector<float> voice = readAudioFile(path("dmajor.wav")).samples;
    recorder.push(voice.data(), voice.size());
    const verinel::notes::NoteTracks tracks = verinel::notes::segmentNotes(recorder.finish());
    // Its first line names the key and scale: "# key D, scale major".
    EXPECT_EQ(fileBytes(path("cli.csv")),
              verinel::notes::notesCsv(tracks, verinel::notes::Accidentals::Sharps,
                                       verinel::notes::NotesTuning{2, 1}));

    // And they are the melody's, note for note.
    const std::vector<MelodyNote> melody = dMajorLine();
    // The expected onsets come from a helper that works out when each note is heard, so the
    // comparison below is with those times and not with a plain sum of the note lengths.
    const std::vector<double> onsets = verinel::test::melodyHeardOnsetsSeconds(melody);
    // Fatal on a mismatch, because the loop indexes the found notes by the melody's positions.
    ASSERT_EQ(tracks.sung.size(), melody.size());
    for (std::size_t i = 0; i < melody.size(); ++i) {
        // The written semitone and the detuning are checked apart: the third note is 62 + 4 = 66
        // sung at +30 cents, so it must come back as note 66 with centsBefore between 27 and 33.
        EXPECT_EQ(tracks.sung[i].midiNote, melody[i].midiNote) << i;
        EXPECT_NEAR(tracks.sung[i].onsetSeconds, onsets[i], 0.020) << i;
        EXPECT_NEAR(tracks.sung[i].centsBefore, melody[i].detuneCents, 3.0) << i;
    }
}

// The format follows from the file name's ending, so two runs with otherwise equal settings give a
// MIDI file and a CSV. The CSV is read back into NoteTracks, turned into MIDI by the library and
// compared with the first file byte for byte.
TEST_F(CliNotesTest, MidiAndCsvHoldTheSameNotes) {
    const ProcessResult result = runCli({"-y", "--notes-out", path("same.mid"), path("dmajor.wav")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    ASSERT_EQ(runCli({"-y", "--notes-out", path("same.csv"), path("dmajor.wav")}).exitStatus, 0);
    const std::string midi = fileBytes(path("same.mid"));
    // A MIDI file's header chunk alone takes 14 bytes: the MThd tag, a four-byte length and six
    // bytes of data. A longer file holds something after it.
    ASSERT_GT(midi.size(), 14u);
    EXPECT_EQ(midi.substr(0, 4), "MThd");
    // The CSV's notes, written as MIDI by the library, are the CLI's MIDI file.
    verinel::notes::NoteTracks tracks;
    for (const std::string& row : lines(fileBytes(path("same.csv")))) {
        std::istringstream fields(row);
        std::string track;
        std::string onset;
        std::string duration;
        std::string note;
        std::getline(fields, track, ',');
        std::getline(fields, onset, ',');
        std::getline(fields, duration, ',');
        std::getline(fields, note, ',');
        // Skips rows that are not notes, such as the leading line with the key and scale. This has
        // to come before std::stod and std::stoi, which throw on text that is not a number.
        if (track != "sung" && track != "corrected") continue;
        (track == "sung" ? tracks.sung : tracks.corrected)
            .push_back({std::stod(onset), std::stod(duration), std::stoi(note), 0.0, 0.0});
    }
    // Makes sure the CSV really gave all 15 sung notes, so that the comparison below cannot pass
    // on two files without notes. The cents were filled in as zero, so the match also requires
    // that they leave no trace in a MIDI file written without --notes-bend.
    ASSERT_EQ(tracks.sung.size(), dMajorLine().size());
    EXPECT_EQ(midi, verinel::notes::notesMidiFile(tracks));
}

// --notes-bend: a pitch bend on the "sung" track before each note and one back to the centre at the end.
TEST_F(CliNotesTest, NotesBendPutsPitchBendsOnTheSungTrack) {
    if (!verinel::test::midoAvailable())
        GTEST_SKIP() << "python3-mido is not installed (scripts/setup --test installs it)";
    // Both rounds overwrite the same file, hence -y. The round without the option shows that bends
    // appear only on request.
    for (const bool bend : {false, true}) {
        SCOPED_TRACE(bend ? "--notes-bend" : "no bend");
        std::vector<std::string> arguments = {"-y", "--notes-out", path("bend.mid"), path("dmajor.wav")};
        if (bend) arguments.insert(arguments.begin(), "--notes-bend");
        ASSERT_EQ(runCli(arguments).exitStatus, 0);
        const auto lines = verinel::test::readWithMido(fileBytes(path("bend.mid")));
        ASSERT_TRUE(lines);
        const auto bends = verinel::test::linesStartingWith(*lines, "bend ");
        // One bend before each of the 15 notes and one at the end make 16.
        EXPECT_EQ(bends.size(), bend ? dMajorLine().size() + 1 : 0u);
        for (const std::string& line : bends) EXPECT_EQ(line.rfind("bend 0 0 ", 0), 0u) << line;
    }
}

// --key auto renders exactly as the key and scale it found, given by hand; the finding is on stderr, in
// the report and in the --meters header.
TEST_F(CliNotesTest, FoundKeyRendersLikeTheKeyGivenByHand) {
    // No --scale is given, so auto has to find both key and scale. The report and meters are asked
    // for in this run and not in the one by hand, so the equal samples at the end also show that
    // neither changes the sound.
    const ProcessResult found = runCli({"-y", "--key", "auto", "--report", "--meters",
                                        path("auto.meters.csv"), path("dmajor.wav"), path("auto.wav")});
    ASSERT_EQ(found.exitStatus, 0) << found.standardError;
    EXPECT_TRUE(contains(found.standardError, "verinel: found key D major (")) << found.standardError;
    EXPECT_TRUE(contains(found.standardError, "; runner-up ")) << found.standardError;
    EXPECT_TRUE(contains(found.standardOutput, "\nfound: key D major (")) << found.standardOutput;
    EXPECT_TRUE(contains(found.standardOutput, "settings: key 2 (D), scale 1 (major)"))
        << found.standardOutput;
    const std::vector<std::string> meters = lines(fileBytes(path("auto.meters.csv")));
    // Fatal, since the next checks index the first two lines: the finding comes first and the
    // column titles follow it.
    ASSERT_GE(meters.size(), 2u);
    EXPECT_EQ(meters[0].rfind("# found: key D major (", 0), 0u) << meters[0];
    EXPECT_EQ(meters[1].rfind("time_seconds,", 0), 0u) << meters[1];

    ASSERT_EQ(
        runCli({"-y", "--key", "D", "--scale", "major", path("dmajor.wav"), path("byhand.wav")}).exitStatus,
        0);
    EXPECT_TRUE(sameBits(readAudioFile(path("auto.wav")).samples, readAudioFile(path("byhand.wav")).samples));
}

// One run of the command line. An empty found list means that stderr must be empty, not that it
// goes unchecked.
struct AutoCase {
    const char* what;
    std::vector<std::string> arguments;  // before INPUT
    const char* input;
    std::vector<std::string> found;  // stderr lines, in order
    const char* settings;            // in the report
};

TEST_F(CliNotesTest, AutoSpellingsAndWhatTheyFind) {
    // B minor has the same seven notes as D major, so fixing the key at B on the D major melody
    // should lead the scale search to minor. In the case with two --key options the later E
    // replaces auto, so nothing is searched for and nothing is announced.
    const std::vector<AutoCase> cases = {
        {"--key auto finds the scale too",
         {"--key", "auto"},
         "dmajor.wav",
         {"found key D major ("},
         "key 2 (D), scale 1 (major)"},
        {"any case, and through --set",
         {"--set", "key=AUTO"},
         "dmajor.wav",
         {"found key D major ("},
         "key 2 (D), scale 1 (major)"},
        {"--scale auto for a fixed key",
         {"--key", "B", "--scale", "auto"},
         "dmajor.wav",
         {"found key B minor ("},
         "key 11 (B), scale 2 (minor)"},
        {"--key auto with a fixed scale",
         {"--key", "auto", "--scale", "major-pentatonic"},
         "dmajor.wav",
         {"found key "},
         "scale 3 (major-pentatonic)"},
        {"the last option naming the key wins",
         {"--key", "auto", "--key", "E"},
         "dmajor.wav",
         {},
         "key 4 (E), scale 0"},
        {"--input auto on a low voice",
         {"--input", "auto"},
         "low.wav",
         {"found input low ("},
         "input 2 (low)"},
        {"--input auto on a tenor line",
         {"--input", "auto"},
         "dmajor.wav",
         {"found input high ("},
         "input 0 (high)"},
    };
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--report");
        arguments.push_back(path(c.input));
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const std::vector<std::string> stderrLines = lines(result.standardError);
        // The exact count makes the indexing below valid and lets no extra line through: low.wav
        // with --input auto must give its found line without the below-range hint beside it.
        ASSERT_EQ(stderrLines.size(), c.found.size()) << result.standardError;
        for (std::size_t i = 0; i < c.found.size(); ++i)
            EXPECT_EQ(stderrLines[i].rfind(std::string("verinel: ") + c.found[i], 0), 0u) << stderrLines[i];
        EXPECT_TRUE(contains(result.standardOutput, c.settings)) << result.standardOutput;
    }
}

// The names in the "notes hit" line of a report: "Eb4" of "Eb4 0.73 s (8%)", the count of brief notes
// left out.
std::vector<std::string> notesHitNames(const std::string& report) {
    // The leading line end ties the label to the start of a line, so the same words in the middle
    // of another line do not match.
    const std::string label = "\nnotes hit: ";
    const std::size_t start = report.find(label);
    if (start == std::string::npos) return {};
    // start is the line end before the label, so the search for the closing one begins at start +
    // 1. If the report stops without one, the length computed from npos is still huge and substr
    // cuts it at the end of the text.
    std::istringstream entries(
        report.substr(start + label.size(), report.find('\n', start + 1) - start - label.size()));
    std::vector<std::string> names;
    for (std::string entry; std::getline(entries, entry, ',');) {
        std::istringstream words(entry);
        std::string name;
        words >> name;
        // The first word of each comma-separated entry counts only if it begins with a note
        // letter, which drops an entry that begins with a number.
        if (!name.empty() && name.front() >= 'A' && name.front() <= 'G') names.push_back(name);
    }
    return names;
}

// Note names follow the key: flats in the flat keys and their relative minors, sharps in the others,
// the same in the notes CSV and the report.
TEST_F(CliNotesTest, NoteNamesAreSpelledForTheKey) {
    struct Case {
        // Either empty or at least two entries long, because the trace label below reads key[0]
        // and key[1].
        std::vector<std::string> key;
        bool flats;
    };
    // Every case runs on the same E flat major recording, so only the settings can change the
    // spelling. The auto case expects flats because the key it should find is Eb major.
    const std::vector<Case> cases = {
        {{"--key", "Eb", "--scale", "major"}, true},
        {{"--key", "Cm"}, true},
        {{"--key", "Dm"}, true},
        {{"--key", "Eb", "--scale", "blues"}, true},
        {{"--key", "auto"}, true},
        {{}, false},  // C chromatic
        {{"--key", "A", "--scale", "minor"}, false},
        {{"--key", "F#m"}, false},
        {{"--key", "E", "--scale", "major"}, false},
    };
    for (const Case& c : cases) {
        const std::string what = c.key.empty() ? "C chromatic" : c.key[0] + " " + c.key[1];
        SCOPED_TRACE(what);
        std::vector<std::string> arguments = c.key;
        arguments.insert(arguments.end(),
                         {"-y", "--report", "--notes-out", path("spelled.csv"), path("ebmajor.wav")});
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        // The sign that must not appear. The searches start at index 1, past the note letter, and
        // are case-sensitive, so the name B is not taken for a flat.
        const char* otherSign = c.flats ? "#" : "b";
        const std::vector<std::string> rows = lines(fileBytes(path("spelled.csv")));
        ASSERT_GT(rows.size(), 1u);
        // Row 0 names the key and scale and holds no note.
        for (std::size_t i = 1; i < rows.size(); ++i) {
            std::istringstream fields(rows[i]);
            std::string field;
            std::string midiNote;
            // Each pass overwrites midiNote, so after four it holds the fourth column and the next
            // read takes the fifth: a row with 63 and Eb4 there leaves "63" in midiNote and "Eb4"
            // in field.
            for (int column = 0; column < 4; ++column) std::getline(fields, midiNote, ',');
            std::getline(fields, field, ',');
            EXPECT_EQ(field.find(otherSign, 1), std::string::npos) << rows[i];
            if (midiNote == "63") {
                EXPECT_EQ(field, c.flats ? "Eb4" : "D#4") << rows[i];
            }
        }
        // The check inside the loop passes silently if no row has note 63. This one demands at
        // least one, with the right spelling.
        EXPECT_NE(fileBytes(path("spelled.csv")).find(c.flats ? ",63,Eb4," : ",63,D#4,"), std::string::npos);
        const std::vector<std::string> hit = notesHitNames(result.standardOutput);
        // An empty list also means the report had no such line, and the loop after it would then
        // check nothing.
        ASSERT_FALSE(hit.empty()) << result.standardOutput;
        for (const std::string& name : hit) EXPECT_EQ(name.find(otherSign, 1), std::string::npos) << name;
    }
}

// A clear Eb major line: the key found is spelled as musicians write it, and the runner-up is a key
// near it, not the chromatic scale that allows every note.
TEST_F(CliNotesTest, FoundKeyAndRunnerUpOfAFlatKey) {
    const ProcessResult found = runCli({"-y", "--key", "auto", "--report", path("ebmajor.wav")});
    ASSERT_EQ(found.exitStatus, 0) << found.standardError;
    const std::vector<std::string> stderrLines = lines(found.standardError);
    ASSERT_EQ(stderrLines.size(), 1u) << found.standardError;
    EXPECT_EQ(stderrLines[0].rfind("verinel: found key Eb major (", 0), 0u) << stderrLines[0];
    const std::size_t runnerUp = stderrLines[0].find("; runner-up ");
    // Fatal, because substr throws std::out_of_range when given npos as its start.
    ASSERT_NE(runnerUp, std::string::npos) << stderrLines[0];
    const std::string second = stderrLines[0].substr(runnerUp);
    EXPECT_FALSE(contains(second, "chromatic")) << second;
    EXPECT_FALSE(contains(second, "#")) << second;
    EXPECT_TRUE(contains(found.standardOutput, "\nfound: key Eb major (")) << found.standardOutput;
}

TEST_F(CliNotesTest, AVoiceBelowTheRangeGetsAHint) {
    const ProcessResult below = runCli({"--report", path("low.wav")});
    ASSERT_EQ(below.exitStatus, 0) << below.standardError;
    const std::vector<std::string> hint = lines(below.standardError);
    ASSERT_EQ(hint.size(), 1u) << below.standardError;
    EXPECT_EQ(hint[0].rfind("verinel: hint: ", 0), 0u) << hint[0];
    EXPECT_TRUE(contains(hint[0], " % of the voice lies below input range normal; try --input low"))
        << hint[0];
    // Reads the digits directly after the prefix and stops at the space before the percent sign.
    // The number is then required in the report as well, so both places must show the same rounded
    // share.
    const int share = std::stoi(hint[0].substr(std::string("verinel: hint: ").size()));
    // A1 to A2 sung; all but the notes at and above 90 Hz (F#2, A2) lie below the normal range.
    EXPECT_GE(share, 60);
    // By note lengths the share is about 89 %, close to this limit: lengthening a low note in
    // lowVoice or shortening its 45 can push it over.
    EXPECT_LE(share, 90);
    EXPECT_TRUE(contains(below.standardOutput, "\nhint: " + std::to_string(share) + " % of the voice"))
        << below.standardOutput;

    // The hint must go away both when its advice is followed and when the voice lies above the
    // limit in the first place.
    for (const std::vector<std::string>& followed :
         {std::vector<std::string>{"--input", "low", "--report", path("low.wav")},
          std::vector<std::string>{"--report", path("dmajor.wav")}}) {
        const ProcessResult result = runCli(followed);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "") << followed.front();
        EXPECT_FALSE(contains(result.standardOutput, "hint:")) << result.standardOutput;
    }
}

TEST_F(CliNotesTest, BatchWritesBothNotesFilesForEachInput) {
    // A directory of its own, because the test compares the complete listing and the suite's
    // shared one holds other files. Notes and renders both go here, which shows that their names
    // do not collide.
    const TemporaryDirectory out;
    const ProcessResult result = runCli({"--key", "auto", "--notes-out", out.path(), "--out-dir", out.path(),
                                         "-j", "2", path("dmajor.wav"), path("low.wav")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"dmajor.notes.csv", "dmajor.notes.mid", "dmajor.wav",
                                                       "low.notes.csv", "low.notes.mid", "low.wav"}));
    // With several inputs the finding carries the file's path. It is searched for anywhere in
    // stderr, so the order in which the two jobs report does not matter.
    EXPECT_TRUE(contains(result.standardError, "verinel: " + path("dmajor.wav") + ": found key D major ("))
        << result.standardError;
    // Each file as a single render writes it.
    ASSERT_EQ(
        runCli({"-y", "--key", "auto", "--notes-out", path("single.csv"), path("dmajor.wav")}).exitStatus, 0);
    EXPECT_EQ(fileBytes(out.file("dmajor.notes.csv")), fileBytes(path("single.csv")));
}

TEST_F(CliNotesTest, RefusalsLeaveNoFiles) {
    const TemporaryDirectory scratch;
    // Finding a setting means reading INPUT before the render reads it again, which a FIFO cannot
    // offer. Nothing ever writes to this one, so a plain open for reading would block: the refusal
    // has to come from the file's type.
    const std::string fifo = scratch.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Refusal {
        const char* what;
        std::vector<std::string> arguments;
        const char* expected;
    };
    // The cases share one scratch directory. Where INPUT itself is named for the notes, its .wav
    // ending is what gets it refused.
    const std::vector<Refusal> cases = {
        {"an unknown notes format",
         {"--notes-out", scratch.file("notes.text"), path("dmajor.wav")},
         "the --notes-out file name must end in .mid (or .midi), .csv, .txt or .svl"},
        {"the notes over INPUT", {"--notes-out", path("dmajor.wav"), path("dmajor.wav")}, "end in .mid"},
        {"the notes over OUTPUT",
         {"--notes-out", scratch.file("a.csv"), path("dmajor.wav"), scratch.file("a.csv")},
         "--notes-out names the same file as OUTPUT"},
        {"a key with its scale and --scale auto",
         {"--key", "Am", "--scale", "auto", path("dmajor.wav"), scratch.file("o.wav")},
         "--key Am names the scale minor, but --scale auto asks to find it"},
        {"auto on an INPUT read only once",
         {"--key", "auto", fifo, scratch.file("o.wav")},
         "is not a regular file"},
        {"--notes-out with --out-dir names no directory",
         {"--notes-out", scratch.file("none"), "--out-dir", scratch.path(), path("dmajor.wav")},
         "--notes-out '"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        expectOneErrorLine(runCli(c.arguments), c.expected);
        // Checked after each case: the FIFO must remain the sole entry, so a refusal may leave
        // behind neither an output nor a partly written notes file.
        EXPECT_EQ(scratch.entries(), std::vector<std::string>{"fifo.wav"});
    }
}

// With --notes-out the plot draws the sung notes as outlined bars in the detected curve's colour.
TEST_F(CliNotesTest, PlotDrawsTheNotesWhenTheyAreWritten) {
    // Counts the places where the SVG sets this stroke opacity, which serves as the mark of a note
    // bar. That holds only while nothing else in the plot uses the value, and the zero expected of
    // the plain plot guards it.
    const auto noteBarStrokes = [](const std::string& svg) {
        int count = 0;
        for (std::size_t at = svg.find("stroke-opacity:0.8"); at != std::string::npos;
             at = svg.find("stroke-opacity:0.8", at + 1))
            ++count;
        return count;
    };
    ASSERT_EQ(runCli({"-y", "--plot", path("plain.svg"), path("dmajor.wav")}).exitStatus, 0);
    ASSERT_EQ(runCli({"-y", "--plot", path("notes.svg"), "--notes-out", path("plot.csv"), path("dmajor.wav")})
                  .exitStatus,
              0);
    EXPECT_EQ(noteBarStrokes(fileBytes(path("plain.svg"))), 0);
    EXPECT_GT(noteBarStrokes(fileBytes(path("notes.svg"))), 0);
}

}  // namespace
