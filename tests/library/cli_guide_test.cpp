// The command line's guide melody: --guide with a notes CSV (the take's own, edited) or a MIDI file,
// --guide-track, the guide in --meters, --report and --plot, out-of-reach warnings and bad guides.
#include <audio_file.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <pitch_estimator.h>
#include <process.h>
#include <signals.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using verinel::test::expectOneErrorLine;
using verinel::test::fileBytes;
using verinel::test::makeAudioFile;
using verinel::test::ProcessResult;
using verinel::test::readAudioFile;
using verinel::test::runCli;
using verinel::test::TemporaryDirectory;
using verinel::test::writeAudioFile;

// The take is written at this rate, and centsInNote turns seconds into sample indexes with it, so
// its results hold only for renders that keep the rate.
constexpr int kRate = 48000;
// With the gap below, the onsets fall at 0, 0.5, 1.0 and 1.5 s. MetersReportAndPlotShowTheGuide
// expects the literal "1.60 s held", which is 4 x 0.4, so a new length or note count must be
// carried over there.
constexpr double kNoteSeconds = 0.4;
constexpr double kGapSeconds = 0.1;

// Four notes sung 70 cents towards the wrong neighbour, apart: (guide note, sung detune in cents).
struct SungNote {
    int guideNote;
    // The sign picks the side of the wrong neighbour. The size must stay above 50, or the nearest
    // semitone would be the guide note itself and a render without a guide would land there too.
    double detuneCents;
};
// The sung pitches are 60.7, 61.3, 65.7 and 66.3, so the nearest semitones are 61, 61, 66 and 66.
// The tests rely on this order: the edited CSV test changes the third note from 66 to 65 and
// expects the second to stay at 61.
const std::vector<SungNote> kSung = {{60, 70}, {62, -70}, {65, 70}, {67, -70}};

// Holds only while each note is followed by the same gap, as SetUp builds the melody. The guide,
// the pitch measurement and the meters check all take their times from here, so they stay aligned.
double onsetOf(std::size_t index) { return static_cast<double>(index) * (kNoteSeconds + kGapSeconds); }

// Rows are onset, duration and note without a header line, such as "0.500000,0.400000,62" for the
// second note. Other guides in these tests do carry a header, so both forms are exercised.
std::string guideCsv() {
    std::string text;
    for (std::size_t i = 0; i < kSung.size(); ++i) {
        text += std::to_string(onsetOf(i)) + "," + std::to_string(kNoteSeconds) + "," +
                std::to_string(kSung[i].guideNote) + "\n";
    }
    return text;
}

// Binary mode keeps newlines and the NUL bytes of MIDI data as given. The temporary stream is
// closed at the end of the statement, so the content is on file before a following runCli reads
// it. An existing file is replaced.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Cents from the note to the pitch of audio over a note's middle.
double centsInNote(const std::vector<float>& audio, std::size_t index, int note) {
    // Leaves out 50 ms at either end, where the pitch may still be moving. The second note is
    // measured from about 0.55 to 0.85 s.
    const auto from = static_cast<std::size_t>((onsetOf(index) + 0.05) * kRate);
    const auto to = static_cast<std::size_t>((onsetOf(index) + kNoteSeconds - 0.05) * kRate);
    // The search range of 200 to 1200 Hz has to contain the notes measured here, from C4 at about
    // 262 Hz to G4 at about 392 Hz.
    const double hz =
        verinel::test::estimateFrequencyHz(audio.data() + from, to - from, kRate, 200.0, 1200.0);
    // When no pitch is found the result is NAN, which fails any EXPECT_NEAR because no comparison
    // with it holds. Silence therefore cannot pass for a note in tune.
    return hz > 0.0 ? verinel::test::centsBetween(440.0 * std::exp2((note - 69) / 12.0), hz) : NAN;
}

// GoogleTest builds a new fixture for each test, so every test gets its own directory, take and
// guide and may overwrite them without affecting the others.
class CliGuideTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<verinel::signals::MelodyNote> melody;
        melody.reserve(kSung.size());
        for (const SungNote& note : kSung)
            melody.push_back({static_cast<double>(note.guideNote), kNoteSeconds, note.detuneCents, 0, 5.5, 0,
                              kGapSeconds});
        writeAudioFile(input, makeAudioFile({verinel::signals::voiceMelody(melody, kRate)}, kRate));
        writeText(guide, guideCsv());
    }
    // Must stay declared before input and guide: members are initialised in declaration order, and
    // both call directory.file.
    TemporaryDirectory directory;
    const std::string input = directory.file("take.wav");
    const std::string guide = directory.file("guide.csv");
};

TEST_F(CliGuideTest, NotesLandOnTheGuideWhereTheKeyTakesThemToTheWrongNeighbour) {
    const std::string plain = directory.file("plain.wav");
    const std::string guided = directory.file("guided.wav");
    // The render without a guide is the control. Its other settings are the same, so a difference
    // in the notes reached comes from the guide alone.
    ASSERT_EQ(runCli({"--speed", "0", input, plain}).exitStatus, 0);
    const ProcessResult result = runCli({"--speed", "0", "--guide", guide, input, guided});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Each guide note lies 0.7 semitones from the sung pitch, well within reach, so no warning is
    // due.
    EXPECT_EQ(result.standardError, "");
    const std::vector<float> plainAudio = readAudioFile(plain).samples;
    const std::vector<float> guidedAudio = readAudioFile(guided).samples;
    for (std::size_t i = 0; i < kSung.size(); ++i) {
        SCOPED_TRACE(i);
        // A sharp note has its wrong neighbour above and a flat one below: 60 sung at +70 gives
        // 61, and 62 sung at -70 gives 61 as well.
        const int wrong = kSung[i].guideNote + (kSung[i].detuneCents > 0 ? 1 : -1);
        // Neighbours are 100 cents apart, so a tolerance of 3 cents cannot confuse the wrong note
        // with the guide's.
        EXPECT_NEAR(centsInNote(plainAudio, i, wrong), 0.0, 3.0);
        EXPECT_NEAR(centsInNote(guidedAudio, i, kSung[i].guideNote), 0.0, 3.0);
    }
    // The sub-blocks of the guide lie on the input's time axis: --block changes no sample.
    const std::string otherBlock = directory.file("block.wav");
    ASSERT_EQ(runCli({"--speed", "0", "--guide", guide, "--block", "77", input, otherBlock}).exitStatus, 0);
    EXPECT_EQ(fileBytes(otherBlock), fileBytes(guided));
}

// The README's way: write the take's notes, change one, render again with the notes as the guide.
TEST_F(CliGuideTest, AnEditedNotesCsvGuidesTheNextRender) {
    const std::string notes = directory.file("notes.csv");
    ASSERT_EQ(runCli({"--speed", "0", "--notes-out", notes, input}).exitStatus, 0);
    // The corrected notes are the wrong neighbours; the third (F#4) becomes F4.
    std::istringstream table(fileBytes(notes));
    std::string edited;
    int corrected = 0;
    for (std::string line; std::getline(table, line);) {
        // The counter moves only on rows that start with "corrected,", since && stops before it on
        // the others. It picks out the third such row here and holds their total after the loop.
        if (line.rfind("corrected,", 0) == 0 && ++corrected == 3) {
            // Checked before the replacement, because find returning npos would make replace
            // throw. The 8 below is the length of ",66,F#4,".
            ASSERT_NE(line.find(",66,F#4,"), std::string::npos) << line;
            line.replace(line.find(",66,F#4,"), 8, ",65,F4,");
        }
        edited += line + "\n";
    }
    // One corrected row per sung note. The first two are both 61, so this also shows that equal
    // notes split by a gap stay separate.
    ASSERT_EQ(corrected, 4);
    // Everything but the edited row goes back as it was written, the sung rows and the first line
    // included, so the guide reader has to cope with a complete notes file.
    writeText(notes, edited);
    const std::string output = directory.file("out.wav");
    const ProcessResult result = runCli({"--speed", "0", "--guide", notes, input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<float> audio = readAudioFile(output).samples;
    EXPECT_NEAR(centsInNote(audio, 2, 65), 0.0, 3.0);
    EXPECT_NEAR(centsInNote(audio, 1, 61), 0.0, 3.0) << "an unedited note stays as corrected";
}

TEST_F(CliGuideTest, AMidiGuideRendersAsItsCsv) {
    // Written by the CLI itself: the notes of a render guided by the CSV, whose "corrected" track (2)
    // holds the guide's notes to the millisecond.
    const std::string midi = directory.file("guide.mid");
    const std::string fromCsv = directory.file("csv.wav");
    const std::string fromMidi = directory.file("midi.wav");
    ASSERT_EQ(runCli({"--speed", "0", "--guide", guide, "--notes-out", midi, input, fromCsv}).exitStatus, 0);
    const ProcessResult result =
        runCli({"--speed", "0", "--guide", midi, "--guide-track", "2", input, fromMidi});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<float> audio = readAudioFile(fromMidi).samples;
    for (std::size_t i = 0; i < kSung.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(centsInNote(audio, i, kSung[i].guideNote), 0.0, 3.0);
    }
    // The same file without --guide-track is ambiguous, since both of its tracks hold notes, and
    // is refused instead of one being picked.
    expectOneErrorLine(
        runCli({"--guide", midi, input, directory.file("x.wav")}),
        "holds notes on tracks 1 (sung) and 2 (corrected): choose one track with --guide-track N");
}

TEST_F(CliGuideTest, MetersReportAndPlotShowTheGuide) {
    const std::string meters = directory.file("meters.csv");
    const std::string plot = directory.file("plot.svg");
    const ProcessResult result =
        runCli({"--speed", "0", "--guide", guide, "--meters", meters, "--plot", plot, "--report", input});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Time held counts the notes and not the gaps: 4 x 0.4 s.
    EXPECT_NE(result.standardOutput.find("guide: 4 notes, 1.60 s held; 0 beyond the +-12 semitones"),
              std::string::npos)
        << result.standardOutput;
    // The notes heard are the guide's.
    EXPECT_NE(result.standardOutput.find("notes hit: C4 "), std::string::npos) << result.standardOutput;
    EXPECT_NE(result.standardOutput.find(", D4 "), std::string::npos) << result.standardOutput;
    std::istringstream rows(fileBytes(meters));
    std::string line;
    // Takes the header off the stream, so the loop below sees data rows only.
    std::getline(rows, line);
    EXPECT_EQ(line, "time_seconds,detected_note,target_note,corrected_note,correction_cents,guide_note");
    int rowsOnGuide = 0;
    int rowsInRests = 0;
    while (std::getline(rows, line)) {
        // stod stops at the first comma and so reads just the time column. The guide note is the
        // last column, hence the rfind below.
        const double seconds = std::stod(line);
        const int guideNote = std::stoi(line.substr(line.rfind(',') + 1));
        // The slot of note plus gap that the row falls in: 0.73 s gives index 1, 0.23 s into that
        // note. Rows after the last slot give an index of 4 or more, which the size checks below
        // keep away from kSung.
        const std::size_t index = static_cast<std::size_t>(seconds / (kNoteSeconds + kGapSeconds));
        // Rows within 11 ms of a note's start or end are left unchecked, as the guide changes
        // there. For the second note, rows between 0.511 and 0.889 s must show it, and rows from
        // 0.911 s to the next onset must show -1.
        const bool inNote = index < kSung.size() && seconds - onsetOf(index) < kNoteSeconds - 0.011 &&
                            seconds - onsetOf(index) > 0.011;
        const bool inRest = index < kSung.size() && seconds - onsetOf(index) > kNoteSeconds + 0.011;
        if (inNote) {
            EXPECT_EQ(guideNote, kSung[index].guideNote) << line;
            ++rowsOnGuide;
        }
        if (inRest) {
            EXPECT_EQ(guideNote, -1) << line;
            ++rowsInRests;
        }
    }
    // These minimum counts keep the test from passing when the table is empty or its times miss
    // the windows.
    EXPECT_GT(rowsOnGuide, 100);
    EXPECT_GT(rowsInRests, 20);
    // The guide's dashed line (cairo's SVG draws the text as glyphs).
    EXPECT_NE(fileBytes(plot).find("stroke-dasharray:7,4"), std::string::npos);
    // The plot file remains from the run above, hence -y. Its dashes must be gone without a guide,
    // which shows that the search above found the guide's line and no other dashed one.
    ASSERT_EQ(runCli({"-y", "--plot", plot, input}).exitStatus, 0);
    EXPECT_EQ(fileBytes(plot).find("stroke-dasharray:7,4"), std::string::npos);
    // Without --guide, the meters keep their five columns.
    ASSERT_EQ(runCli({"-y", "--meters", meters, input}).exitStatus, 0);
    EXPECT_EQ(fileBytes(meters).substr(0, fileBytes(meters).find('\n')),
              "time_seconds,detected_note,target_note,corrected_note,correction_cents");
}

TEST_F(CliGuideTest, AGuideOutOfReachIsReported) {
    // The sung pitch is 60.7 and the guide note 84, about 23.3 semitones apart, which is the "+23
    // semitones" expected below.
    writeText(guide, "0,0.4,84\n");  // C6, two octaves above the sung C4 + 70 cents
    const ProcessResult result = runCli({"--speed", "0", "--guide", guide, "--report", input});
    // An unreachable note is a warning only: the run still succeeds, and the nearest reachable
    // note is used.
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // The expected text stops at "0.0" because the later digits of the time depend on where the
    // note is detected. The rest of the warning is matched separately.
    EXPECT_NE(
        result.standardError.find("verinel: warning: --guide: 1 note beyond the +-12 semitones the module "
                                  "shifts the sung pitch by (the first C6 at 0.0"),
        std::string::npos)
        << result.standardError;
    EXPECT_NE(result.standardError.find(", +23 semitones); corrected to the nearest reachable note"),
              std::string::npos)
        << result.standardError;
    EXPECT_NE(result.standardOutput.find("guide: C6 at 0.0"), std::string::npos) << result.standardOutput;
}

TEST_F(CliGuideTest, BadGuidesAreRefusedBeforeAnyOutput) {
    writeText(directory.file("high.csv"), "0,1,128\n");
    writeText(directory.file("empty.csv"), "");
    writeText(directory.file("hex.csv"), "onset,duration,note\n0x1,1,60\n");
    // 1e400 is a well-formed number beyond the largest double, about 1.8e308, so it gets the out
    // of range message and not "is not a number".
    writeText(directory.file("huge.csv"), "onset,duration,note\n0,1e400,60\n");
    writeText(directory.file("infinite.csv"), "onset,duration,note\n0,inf,60\n");
    writeText(directory.file("cents.csv"), "onset,duration,note,cents\n0,1,60,20\n1,1,62,-60\n");
    writeText(directory.file("cents-word.csv"), "onset,duration,note,cents\n0,1,60,sharp\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Neither missing.mid nor guide.json is created. The first fails on opening, while the second
    // is refused for its extension, not for being absent. For the track number, 0 and 65536 sit
    // just outside the range, and " 2" and "+2" are spellings that strtol would accept.
    const std::vector<Case> cases = {
        {{"--guide", directory.file("high.csv")}, "high.csv line 1: note 128 is outside MIDI 0 to 127"},
        {{"--guide", directory.file("empty.csv")}, "empty.csv holds no notes"},
        {{"--guide", directory.file("hex.csv")}, "hex.csv line 2: onset '0x1' is not a number"},
        {{"--guide", directory.file("huge.csv")}, "huge.csv line 2: duration '1e400' is out of range"},
        {{"--guide", directory.file("infinite.csv")}, "infinite.csv line 2: duration 'inf' is not a number"},
        {{"--guide", directory.file("cents.csv")}, "cents.csv line 3: cents -60 is outside -50 to 50"},
        {{"--guide", directory.file("cents-word.csv")},
         "cents-word.csv line 2: cents 'sharp' is not a number"},
        {{"--guide", directory.file("missing.mid")}, "missing.mid': No such file or directory"},
        {{"--guide", directory.file("guide.json")},
         "guide.json': name a .mid, .midi, .csv, .txt or .svl file"},
        {{"--guide", guide, "--guide-track", "1"}, "is a CSV file; a track number is for MIDI guides"},
        {{"--guide-track", "2"}, "--guide-track needs --guide FILE.mid"},
        {{"--guide", guide, "--guide-track", "0"},
         "invalid --guide-track '0': expected a whole number from 1 to 65535"},
        {{"--guide", guide, "--guide-track", " 2"},
         "invalid --guide-track ' 2': expected a whole number from 1 to 65535"},
        {{"--guide", guide, "--guide-track", "+2"},
         "invalid --guide-track '+2': expected a whole number from 1 to 65535"},
        {{"--guide", guide, "--guide-track", "65536"},
         "invalid --guide-track '65536': expected a whole number from 1 to 65535"},
        {{"--guide", ""}, "option '--guide' needs a file name"},
    };
    const std::string output = directory.file("out.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> arguments = c.arguments;
        // The valid take and an output path follow the options, so the guide or its track number
        // is the only thing left to refuse.
        arguments.push_back(input);
        arguments.push_back(output);
        expectOneErrorLine(runCli(arguments), c.message);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// A damaged MIDI guide (no End of Track; the CLI's own notes file cut short) is refused before any
// output, in one line naming the fault and its byte.
TEST_F(CliGuideTest, DamagedMidiGuidesAreRefusedInOneLine) {
    const std::string noEnd = directory.file("noeot.mid");
    writeText(noEnd,
              std::string("MThd\0\0\0\6\0\1\0\1\1\364MTrk\0\0\0\11\0\220\071\140\206\040\200\071\0", 31));
    const std::string own = directory.file("own.mid");
    ASSERT_EQ(runCli({"--speed", "0", "--notes-out", own, input}).exitStatus, 0);
    const std::string whole = fileBytes(own);
    // Above 100 bytes, half the size is at least 50 and the size less one at least 100. The four
    // cuts below then differ from each other, in file name too, and each really shortens the file.
    ASSERT_GT(whole.size(), 100u);
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {{noEnd,
                                "noeot.mid is not a valid MIDI file: track 1 ends without an End of Track "
                                "event (byte 31)"}};
    // The last length drops a single byte, the smallest possible cut.
    for (const std::size_t length : {std::size_t{20}, std::size_t{40}, whole.size() / 2, whole.size() - 1}) {
        const std::string cut = directory.file("cut" + std::to_string(length) + ".mid");
        writeText(cut, whole.substr(0, length));
        // Only the start of the message is fixed here, since the fault and its byte depend on
        // where the cut falls.
        cases.push_back({cut, "cut" + std::to_string(length) + ".mid is not a valid MIDI file: "});
    }
    const std::string output = directory.file("out.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The CLI's own notes file holds two tracks with notes, so naming one rules out the
        // refusal for an unchosen track and leaves the damage as the reason.
        expectOneErrorLine(runCli({"-y", "--guide", c.path, "--guide-track", "2", input, output}), c.message);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// The notes CSV names the key and scale of its render in its first line; a render guided by it takes
// those the command line leaves unset, and --report says so.
TEST_F(CliGuideTest, ANotesCsvGuideBringsItsKeyAndScale) {
    const std::string notes = directory.file("notes.csv");
    // "Am" sets the key and the scale at once, so the first line written names both.
    ASSERT_EQ(runCli({"--key", "Am", "--speed", "0", "--notes-out", notes, input}).exitStatus, 0);
    const std::string table = fileBytes(notes);
    EXPECT_EQ(table.substr(0, table.find('\n')), "# key A, scale minor");
    struct Case {
        std::vector<std::string> options;
        std::string settings;   // the report's settings, from "key"
        std::string guideLine;  // the report's line, "" for none
    };
    // Key and scale are filled in separately: --key D keeps D and still takes minor from the
    // guide, and --scale blues keeps blues and takes A. With both given nothing is taken, so no
    // such line may appear.
    const std::vector<Case> cases = {
        {{}, "key 9 (A), scale 2 (minor)", "guide: key A, scale minor from " + notes},
        {{"--key", "D"}, "key 2 (D), scale 2 (minor)", "guide: scale minor from " + notes},
        {{"--scale", "blues"}, "key 9 (A), scale 5 (blues)", "guide: key A from " + notes},
        {{"--key", "C", "--scale", "major"}, "key 0 (C), scale 1 (major)", ""},
        {{"--key", "Eb"}, "key 3 (D#/Eb), scale 2 (minor)", "guide: scale minor from " + notes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        std::vector<std::string> arguments = c.options;
        // --guide has to come last here, because the notes path appended next is its value.
        for (const char* argument : {"--speed", "0", "--report", "--guide"}) arguments.emplace_back(argument);
        arguments.push_back(notes);
        arguments.push_back(input);
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_NE(result.standardOutput.find("settings: " + c.settings + ","), std::string::npos)
            << result.standardOutput;
        // The line starts with "key" or "scale" depending on what was taken. Searching for "guide:
        // " alone would not do, as the report has other lines with that start, such as the note
        // count.
        const std::size_t line = result.standardOutput.find("guide: key ");
        const std::size_t scaleLine = result.standardOutput.find("guide: scale ");
        if (c.guideLine.empty()) {
            EXPECT_EQ(line, std::string::npos) << result.standardOutput;
            EXPECT_EQ(scaleLine, std::string::npos) << result.standardOutput;
        } else {
            EXPECT_NE(result.standardOutput.find(c.guideLine + "\n"), std::string::npos)
                << result.standardOutput;
        }
    }
    // A name the command line would not take is refused as it would be there.
    writeText(notes, "# key H, scale minor\n0,0.4,60\n");
    expectOneErrorLine(runCli({"--guide", notes, input, directory.file("x.wav")}),
                       "notes.csv line 1: unknown key 'H'; did you mean 'B'?");
}

// Needs no take or guide, so it runs without the fixture.
TEST(CliGuideHelp, NamesTheGuideOptions) {
    const ProcessResult result = runCli({"--help"});
    EXPECT_NE(result.standardOutput.find("--guide FILE"), std::string::npos);
    EXPECT_NE(result.standardOutput.find("--guide-track N"), std::string::npos);
}

}  // namespace
