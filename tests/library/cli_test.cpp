// The command-line renderer, run as a separate process on files in a scratch directory.
#include <audio_file.h>
#include <cli_fixture.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <process.h>
#include <signals.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using verinel::test::AudioFile;
using verinel::test::fileBytes;
using verinel::test::lineCount;
using verinel::test::makeAudioFile;
using verinel::test::monoTone;
using verinel::test::ProcessResult;
using verinel::test::readAudioFile;
using verinel::test::runCli;
using verinel::test::sameBits;
using verinel::test::TemporaryDirectory;
using verinel::test::writeAudioFile;

// A stereo file whose channels differ: a harmonic tone left, noise right.
AudioFile stereoTestFile(int sampleRate, std::int64_t frames) {
    // The length goes through seconds because the generators take a duration; the two resizes
    // below then set both channels to exactly `frames` samples, whatever rounding the conversion
    // brings.
    const double seconds = static_cast<double>(frames) / sampleRate;
    std::vector<float> left = verinel::signals::harmonicTone(220.0, seconds, sampleRate, 0.5f);
    std::vector<float> right = verinel::signals::whiteNoise(seconds, sampleRate, 0.1f, 7);
    left.resize(static_cast<std::size_t>(frames));
    right.resize(static_cast<std::size_t>(frames));
    return makeAudioFile({left, right}, sampleRate);
}

// Returns the header as element 0, so callers start their loops at 1. A file that cannot be opened
// gives an empty vector, and a final newline adds no extra line.
std::vector<std::string> csvLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// A line without a comma is parsed whole, since substr takes npos as "to the end". std::stod
// throws if the field does not begin with a number, which gtest reports as a failure of the test.
double firstField(const std::string& line) { return std::stod(line.substr(0, line.find(','))); }

// The comma-separated fields of a line; an empty field stays empty.
std::vector<std::string> csvFields(const std::string& line) {
    // N commas always give N + 1 fields: "a,,b," becomes "a", "", "b" and "". The plot data leaves
    // fields empty where nothing is drawn, so dropping them would shift the later columns.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        // At the last field `comma` is npos and the count is far too large, but substr stops at
        // the end of the line. After a trailing comma `start` equals the line's length, which
        // substr accepts and answers with an empty string.
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

// Adds nothing to the scratch fixture, whose input, output and directory the tests use; it gives
// this suite its own name and a base for the parameterized suites below.
class CliTest : public verinel::test::CliScratchTest {};

// Runs a table of wrong command lines against one scratch directory. Every case must exit with 2,
// print a single prefixed line on stderr that holds the expected text, print nothing on stdout and
// leave the directory listing as it was.
TEST_F(CliTest, BadInvocationsFailWithOneLineAndLeaveNoFile) {
    // The input is a good file, so that a case fails because of the argument it is about and not
    // because of the audio.
    writeAudioFile(input, monoTone(220.0, 0.2, 48000));
    const std::string textFile = directory.file("text.txt");
    std::ofstream(textFile) << "not audio\n";
    const std::string lowRate = directory.file("low-rate.wav");
    // A readable WAV file whose rate is the problem: it gets past opening and has to be refused
    // with the "cannot run at 500 Hz" message.
    writeAudioFile(lowRate, monoTone(50.0, 0.2, 500));
    const std::string missingDirectory = directory.file("missing");
    // Taken once, after all the prepared files exist. Any file that must be present for a case has
    // to be written above this line, or the comparison in the loop fails for every case.
    const std::vector<std::string> filesBefore = directory.entries();

    struct Case {
        std::vector<std::string> arguments;
        std::string expected;  // part of the stderr line
    };
    // The expected text usually includes the offending value, so that a refusal for another reason
    // does not pass. Numbers come in two kinds: well-formed decimals beyond the range of a float,
    // such as 1e40, must say "out of range", while text that is not a plain decimal, such as
    // 0x1p-3 or "0.5.1", must say "expected a number".
    const std::vector<Case> cases = {
        {{directory.file("absent.wav"), output}, "cannot open input '" + directory.file("absent.wav") + "'"},
        {{textFile, output}, "cannot open input"},
        {{"--loudness", "3", input, output}, "unknown option '--loudness'"},
        {{input, output, "--key"}, "option '--key' needs a value"},
        {{"--raw=yes", input, output}, "'--raw' takes no value"},
        {{"--set", "pitch=3", input, output}, "unknown parameter 'pitch'"},
        {{"--set", "Key=3", input, output}, "unknown parameter 'Key'"},
        {{"--set", "key", input, output}, "NAME=VALUE"},
        {{"--mix", "loud", input, output}, "invalid value 'loud' for mix"},
        {{"--speed", "0.1s", input, output}, "invalid value '0.1s' for speed"},
        {{"--amount", "nan", input, output}, "invalid value 'nan' for amount"},
        {{"--ref", "1e40", input, output}, "invalid value '1e40' for ref: out of range"},
        {{"--key", "-1e39", input, output}, "invalid value '-1e39' for key: out of range"},
        {{"--speed", "1e999999", input, output}, "invalid value '1e999999' for speed: out of range"},
        {{"--key", "0x10", input, output}, "unknown key '0x10'"},
        {{"--speed", "0x1p-3", input, output}, "invalid value '0x1p-3' for speed: expected a number"},
        {{"--mix", "inf", input, output}, "invalid value 'inf' for mix: expected a number"},
        {{"--mix", " 1", input, output}, "invalid value ' 1' for mix: expected a number"},
        {{"--mix", "1e", input, output}, "invalid value '1e' for mix: expected a number"},
        {{"--mix", ".", input, output}, "invalid value '.' for mix: expected a number"},
        {{"--mix", "0.5.1", input, output}, "invalid value '0.5.1' for mix: expected a number"},
        {{"--transpose", "", input, output}, "invalid value '' for transpose"},
        {{"--key", "H", input, output}, "unknown key 'H'; did you mean 'B'?"},
        {{"--key", "C##", input, output}, "unknown key 'C##'; did you mean 'C#'?"},
        {{"--key", "Fm#", input, output}, "unknown key 'Fm#'"},
        {{"--key", "Am", "--scale", "major", input, output},
         "--key Am names the scale minor, but --scale major"},
        {{"--scale", "minro", input, output}, "unknown scale 'minro'; did you mean 'minor'?"},
        {{"--scale", "dorian", input, output}, "unknown scale 'dorian'; expected chromatic, major"},
        {{"--input", "tenor", input, output}, "unknown input range 'tenor'; expected high"},
        {{"--input", "lo", input, output}, "unknown input range 'lo'; did you mean 'low'?"},
        {{"--block", "0", input, output}, "invalid block size '0'"},
        {{"--block", "-4", input, output}, "invalid block size '-4'"},
        {{"--block", "big", input, output}, "invalid block size 'big'"},
        {{"--block", "12x", input, output}, "invalid block size '12x'"},
        {{"--module", directory.file("absent.so"), input, output}, "file does not exist"},
        {{"--module", textFile, input, output}, "cannot load module library '" + textFile + "'"},
        {{"--format", "mp5", input, output}, "unknown format 'mp5'"},
        {{"--subtype", "pcm12", input, output}, "unknown subtype 'pcm12'"},
        {{"--format", "flac", "--subtype", "float", input, directory.file("out.flac")},
         "the format flac cannot hold --subtype float samples"},
        {{"--subtype", "vorbis", input, output}, "the format wav cannot hold --subtype vorbis samples"},
        {{"--format", "flac", input, output},
         "--format flac contradicts the name '" + output + "', a wav file"},
        {{input, directory.file("out.xyz")}, "cannot tell the format of OUTPUT"},
        {{input, directory.file("out")}, "name it with one of .wav, .w64, .rf64, .aiff, .aif, .caf"},
        {{}, "expected INPUT and OUTPUT"},
        {{input}, "OUTPUT may be left out only with --report, --plot"},
        {{directory.path(), output}, "cannot open input '" + directory.path() + "': it is a directory"},
        {{input, output, directory.file("third.wav")}, "third file argument"},
        {{lowRate, output}, "cannot run at 500 Hz"},
        {{input, missingDirectory + "/out.wav"}, "cannot create '" + missingDirectory + "/out.wav'"},
        {{input, directory.path()}, "cannot write '" + directory.path() + "': it is a directory"},
        {{"--pitch-out", output, input, output}, "same file"},
        {{"--plot-data", input, input, output}, "--plot-data names the same file as INPUT"},
        {{input, input}, "OUTPUT names the same file as INPUT"},
        {{"--plot", directory.file("graph.jpg"), input, output}, "must end in .png or .svg"},
        {{"--plot", directory.file("graph"), input, output}, "must end in .png or .svg"},
        {{"-j", "0", "--out-dir", directory.path(), input}, "invalid job count '0'"},
        {{"--jobs", "many", "--out-dir", directory.path(), input}, "invalid job count 'many'"},
        {{"--out-dir", directory.path(), input, "-j"}, "option '-j' needs a value"},
        {{"--out-dir", missingDirectory, input},
         "--out-dir '" + missingDirectory + "' does not exist; it must name an existing directory"},
        {{"--out-dir", textFile, input}, "--out-dir '" + textFile + "' is not a directory"},
        {{"--out-dir", directory.path()}, "at least one INPUT"},
        {{"--out-dir", directory.path(), "--plot", directory.file("graph.png"), input},
         "--plot '" + directory.file("graph.png") +
             "' does not exist; with --out-dir it must name an existing "
             "directory"},
        {{"--out-dir", directory.path(), "--meters", textFile, input},
         "--meters '" + textFile + "' is not a directory"},
        {{input, output, directory.file("third.wav")}, "--out-dir"},
        // These fail after the earlier outputs' temporary files exist.
        {{"--pitch-out", missingDirectory + "/pitch.wav", input, output}, "cannot create"},
        {{"--pitch-out", directory.file("pitch.wav"), "--meters", missingDirectory + "/m.csv", input, output},
         "cannot create"},
    };
    for (const Case& c : cases) {
        // Each argument is quoted in the trace so that empty ones and ones with a leading space,
        // both of which occur in the table, stay visible in a failure message.
        std::string invocation;
        for (const std::string& argument : c.arguments) invocation += " '" + argument + "'";
        SCOPED_TRACE("verinel" + invocation);
        const ProcessResult result = runCli(c.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        // rfind with position 0 can match at the start and nowhere else, so this is a "starts
        // with" check.
        EXPECT_EQ(result.standardError.rfind("verinel: ", 0), 0u) << result.standardError;
        EXPECT_NE(result.standardError.find(c.expected), std::string::npos) << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
        // The directory is not cleaned between cases, so one leftover file also fails the cases
        // after it; the first failing trace names the culprit.
        EXPECT_EQ(directory.entries(), filesBefore);
    }
}

// Help is a success: the usage text goes to stdout, stderr stays empty and no file arguments are
// needed.
TEST_F(CliTest, HelpGoesToStdout) {
    const ProcessResult result = runCli({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput.rfind("Usage: verinel [options] INPUT OUTPUT", 0), 0u);
    EXPECT_EQ(result.standardError, "");
}

TEST_F(CliTest, RenderKeepsLengthRateChannelsAndFormatQuietly) {
    // The rate and the 16-bit subtype are given explicitly, so that the checks below show them
    // being taken from the input, since the command line names neither.
    const AudioFile source = monoTone(330.0, 0.75, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudioFile(input, source);
    const ProcessResult result = runCli({"--key", "A", "--scale", "minor", input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.standardOutput, "");
    const AudioFile rendered = readAudioFile(output);
    EXPECT_EQ(rendered.frames(), source.frames());
    EXPECT_EQ(rendered.sampleRate, 44100);
    EXPECT_EQ(rendered.channels, 1);
    EXPECT_EQ(rendered.format, source.format);
    // The listing is compared as a whole, so a temporary file left beside the output would fail
    // here too.
    EXPECT_EQ(directory.entries(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

TEST_F(CliTest, FormatAndSubtypeOptionsChangeTheOutputFormat) {
    writeAudioFile(input, monoTone(330.0, 0.3, 48000));
    const std::string flac = directory.file("out.flac");
    // The extension has to agree with --format: the table of bad invocations shows that flac with
    // a .wav name is refused.
    const ProcessResult result = runCli({"--format", "flac", "--subtype", "pcm16", input, flac});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readAudioFile(flac).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
}

// One parameter set of the alignment test: the file's sample rate and the value passed to --input.
struct AlignmentCase {
    int sampleRate;
    const char* inputRange;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// AlignmentCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const AlignmentCase& c, std::ostream* out) {
    *out << c.sampleRate << " Hz, input " << c.inputRange;
}

// Joins the scratch directory of CliTest with gtest's parameter access, which supplies GetParam().
class CliAlignmentTest : public CliTest, public ::testing::WithParamInterface<AlignmentCase> {};

// Removing the latency and flushing the tail must line the output up exactly, whatever the block size.
TEST_P(CliAlignmentTest, DryOutputEqualsInputBitForBit) {
    // The odd length leaves a partial last block. With blocks of 300, 22057 frames at 44100 Hz are
    // 73 blocks and 157 frames, and 24007 frames at 48000 Hz are 80 blocks and 7 frames, so both
    // cases exercise the end of the render. The channels differ, so swapped channels would be
    // noticed.
    const AudioFile source = stereoTestFile(GetParam().sampleRate, GetParam().sampleRate / 2 + 7);
    writeAudioFile(input, source);
    const ProcessResult result =
        runCli({"--mix", "0", "--block", "300", "--input", GetParam().inputRange, input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const AudioFile rendered = readAudioFile(output);
    EXPECT_EQ(rendered.channels, 2);
    EXPECT_EQ(rendered.sampleRate, source.sampleRate);
    // No tolerance is allowed: a shift by one sample, a missing tail or any arithmetic that alters
    // a dry sample fails the test.
    EXPECT_TRUE(sameBits(rendered.samples, source.samples));
}

// Covers each rate with both ends of the input range, so that the alignment is not checked for one
// setting alone.
INSTANTIATE_TEST_SUITE_P(RatesAndRanges, CliAlignmentTest,
                         ::testing::Values(AlignmentCase{44100, "high"}, AlignmentCase{44100, "low"},
                                           AlignmentCase{48000, "high"}, AlignmentCase{48000, "low"}),
                         [](const ::testing::TestParamInfo<AlignmentCase>& paramInfo) {
                             // Gives names such as 44100Hz_high. gtest requires these names to be
                             // unique and made of letters, digits and underscores, which a new
                             // input range must respect.
                             return std::to_string(paramInfo.param.sampleRate) + "Hz_" +
                                    paramInfo.param.inputRange;
                         });

// With --raw the output keeps the input's length but starts with the latency, so the last 1132
// input samples fall off the end. A block size of 1000 is smaller than that latency, so the delay
// spans more than one block.
TEST_F(CliTest, RawOutputIsTheInputDelayedByTheLatency) {
    const AudioFile source = monoTone(220.0, 0.25, 48000);
    writeAudioFile(input, source);
    const ProcessResult result = runCli({"--raw", "--mix", "0", "--block", "1000", input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const AudioFile rendered = readAudioFile(output);
    // This has to be a fatal check, because the loop below uses the output's index to reach into
    // the source samples.
    ASSERT_EQ(rendered.frames(), source.frames());
    constexpr std::size_t kLatency = 1132;  // normal input range at 48000 Hz
    for (std::size_t i = 0; i < rendered.samples.size(); ++i) {
        // Output sample 1132 must be input sample 0, sample 1133 input sample 1, and so on;
        // everything before is exact silence. The fatal assertion stops at the first mismatch,
        // which avoids thousands of messages when the delay is wrong.
        ASSERT_EQ(rendered.samples[i], i < kLatency ? 0.0f : source.samples[i - kLatency]) << "sample " << i;
    }
}

// One way of rendering together with what it means for the meters: `latency` is the number of
// frames dropped from the front of the output, which is zero for --raw because the delay stays in.
struct AnalysisCase {
    const char* mode;  // "--raw" or "" (aligned)
    std::int64_t latency;
};

// The mode is an empty string when aligned, so the word is printed in its place.
void PrintTo(const AnalysisCase& c, std::ostream* out) { *out << (*c.mode == '\0' ? "aligned" : "raw"); }

class CliAnalysisFilesTest : public CliTest, public ::testing::WithParamInterface<AnalysisCase> {};

// --pitch-out is as long as the output; --meters has one row per block that reaches the output.
TEST_P(CliAnalysisFilesTest, PitchOutAndMetersCoverTheOutput) {
    constexpr int kRate = 48000;
    // Must match the "256" passed to --block below, as the row count is computed from this
    // constant.
    constexpr std::int64_t kBlock = 256;
    const AudioFile source = monoTone(440.0, 0.5, kRate);
    const std::int64_t frames = source.frames();
    writeAudioFile(input, source);
    const std::string pitchPath = directory.file("pitch.wav");
    const std::string metersPath = directory.file("meters.csv");
    std::vector<std::string> arguments = {"--block", "256", "--pitch-out", pitchPath, "--meters", metersPath};
    // An empty mode must not be pushed, because the program would receive it as an empty argument
    // of its own and not as the absence of an option.
    if (*GetParam().mode != '\0') arguments.push_back(GetParam().mode);
    arguments.insert(arguments.end(), {input, output});
    const ProcessResult result = runCli(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    const AudioFile pitch = readAudioFile(pitchPath);
    EXPECT_EQ(pitch.frames(), frames);
    EXPECT_EQ(pitch.channels, 1);
    EXPECT_EQ(pitch.sampleRate, kRate);
    // The pitch file is checked against fixed values, one channel of float samples, and not
    // against the format of the audio output.
    EXPECT_EQ(pitch.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    const std::vector<std::string> lines = csvLines(metersPath);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "time_seconds,detected_note,target_note,corrected_note,correction_cents");
    // Blocks over input plus flush, less those that end inside the dropped latency.
    const std::int64_t latency = GetParam().latency;
    // The first term rounds up the blocks needed for input and flush; the second rounds down the
    // blocks lying wholly inside the dropped part. For 24000 frames, aligned: (24000 + 1132 + 255)
    // / 256 = 99, less 1132 / 256 = 4, gives 95 rows. Raw: 24255 / 256 = 94, less 0, gives 94
    // rows.
    const std::int64_t expectedRows = (frames + latency + kBlock - 1) / kBlock - latency / kBlock;
    // The header line is not a row, hence the subtraction. The cast keeps the comparison between
    // signed values.
    ASSERT_EQ(static_cast<std::int64_t>(lines.size()) - 1, expectedRows);
    // Starting from zero also demands that the first row's time is positive: a row is stamped
    // after some output exists, not at its very beginning.
    double previousTime = 0.0;
    for (std::size_t row = 1; row < lines.size(); ++row) {
        // Four commas mean five fields, whether or not the last one is empty, so this holds for
        // unvoiced rows as well.
        EXPECT_EQ(std::count(lines[row].begin(), lines[row].end(), ','), 4) << lines[row];
        const double time = firstField(lines[row]);
        EXPECT_GT(time, previousTime) << lines[row];
        previousTime = time;
    }
    // The last row has to land on the end of the output even though the last block is partial; the
    // small tolerance leaves room for the decimal notation in the file.
    EXPECT_NEAR(previousTime, static_cast<double>(frames) / kRate, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(AlignedAndRaw, CliAnalysisFilesTest,
                         ::testing::Values(AnalysisCase{"", 1132}, AnalysisCase{"--raw", 0}),
                         [](const ::testing::TestParamInfo<AnalysisCase>& paramInfo) {
                             // gtest does not accept an empty test name, so the empty mode is
                             // spelled out here.
                             return std::string(*paramInfo.param.mode == '\0' ? "aligned" : "raw");
                         });

// The report's settings line shows what the module holds, so names and clamping are visible.
TEST_F(CliTest, ParameterNamesReachTheModule) {
    writeAudioFile(input, monoTone(220.0, 0.1, 48000));
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    // Covers spelling, precedence and limits. A repeated option takes the last value, so G then E
    // reports key 4. Numbers that a float can hold are clamped to the parameter's range, 14 to key
    // 11 and -20 to transpose -12, whereas the bad invocations above show 1e40 refused outright. A
    // key that names its scale sets both parameters.
    const std::vector<Case> cases = {
        {{"--key", "Db"}, "key 1 (C#/Db)"},
        {{"--key", "bb"}, "key 10 (A#/Bb)"},
        {{"--set", "key=F#"}, "key 6 (F#/Gb)"},
        {{"--key", "G", "--key", "E"}, "key 4 (E)"},
        {{"--key", "14"}, "key 11 (B)"},
        {{"--key=A"}, "key 9 (A)"},
        {{"--scale", "Major"}, "scale 1 (major)"},
        {{"--scale", "minor-pentatonic"}, "scale 4 (minor-pentatonic)"},
        {{"--set", "scale=blues"}, "scale 5 (blues)"},
        {{"--scale", "2"}, "scale 2 (minor)"},
        {{"--input", "high"}, "input 0 (high)"},
        {{"--input", "mid"}, "input 1 (normal)"},
        {{"--input", "low"}, "input 2 (low)"},
        {{"--transpose", "-20"}, "transpose -12"},
        {{"--set", "ref=432.5"}, "ref 432.5 Hz"},
        {{"--speed", "0"}, "speed 0 s"},
        // Decimal notation; a number too small for a float is zero.
        {{"--speed", "1e-320"}, "speed 0 s"},
        {{"--key", "+1E1"}, "key 10 (A#/Bb)"},
        {{"--ref", ".44e3"}, "ref 440 Hz"},
        {{"--transpose", "-7."}, "transpose -7"},
        // Musicians' names: any case, a key with its scale.
        {{"--key", "a"}, "key 9 (A), scale 0 (chromatic)"},
        {{"--key", "f#"}, "key 6 (F#/Gb)"},
        {{"--key", "Am"}, "key 9 (A), scale 2 (minor)"},
        {{"--key", "A minor"}, "key 9 (A), scale 2 (minor)"},
        {{"--key", "F#m"}, "key 6 (F#/Gb), scale 2 (minor)"},
        {{"--key", "Eb major"}, "key 3 (D#/Eb), scale 1 (major)"},
        {{"--key", "bbm"}, "key 10 (A#/Bb), scale 2 (minor)"},
        {{"--key", "d-blues"}, "key 2 (D), scale 5 (blues)"},
        {{"--key", "C maj"}, "key 0 (C), scale 1 (major)"},
        {{"--scale", "minor", "--key", "Am"}, "key 9 (A), scale 2 (minor)"},
        {{"--set", "key=G minor"}, "key 7 (G), scale 2 (minor)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        // All cases write the same output path, so from the second case on the run would be
        // refused without --overwrite.
        arguments.insert(arguments.end(), {"--overwrite", "--report", input, output});
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        // Most expected texts carry both the number and the name in parentheses, so the check also
        // ties the index to its label. The options are streamed out because the loop sets no trace
        // of its own.
        EXPECT_NE(result.standardOutput.find(c.expected), std::string::npos)
            << c.options[0] << " " << (c.options.size() > 1 ? c.options[1] : "") << "\n"
            << result.standardOutput;
    }
}

// 440 Hz is A4, which belongs to C major, so the note that is hit equals the note that is sung.
// The report is read from stdout, where it goes as long as no output claims that stream.
TEST_F(CliTest, ReportSummarisesASungNote) {
    writeAudioFile(input, monoTone(440.0, 1.5, 48000));
    const ProcessResult result = runCli({"--key", "C", "--scale", "major", "--report", input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::string& report = result.standardOutput;
    EXPECT_NE(report.find("latency: 1132 samples"), std::string::npos) << report;
    EXPECT_NE(report.find("correction: median"), std::string::npos) << report;
    EXPECT_NE(report.find("notes hit: A4"), std::string::npos) << report;
    // The steady tone is voiced from its first analyses to its end.
    const std::size_t voiced = report.find("voiced: ");
    ASSERT_NE(voiced, std::string::npos) << report;
    // Skips the eight characters of "voiced: "; std::stod then reads the number and ignores the
    // text after it. The bound is loose because the analysis needs some time before it first finds
    // a pitch.
    EXPECT_GT(std::stod(report.substr(voiced + 8)), 80.0) << report;
}

// ---- Pitch graphs -------------------------------------------------------------------------------

constexpr int kPlotWidthPx = 1600;
constexpr int kPlotHeightPx = 900;
// The spacing of plot points in time: 0.0025 s is 120 frames at 48000 Hz. It does not follow the
// --block option.
constexpr double kPlotHopSeconds = 0.0025;
// Stroke colours of the curves as cairo writes them into an SVG.
constexpr const char* kDetectedStroke = "stroke:rgb(83.5%,36.9%,0%)";
constexpr const char* kCorrectedStroke = "stroke:rgb(0%,62%,45.1%)";

// A point of --plot-data: the meters as in --meters, where the point was drawn; y < 0 in a gap.
struct PlotDataRow {
    std::string notes;  // "time,detected,target,corrected", spelled as in --meters
    double x = 0.0;
    // Negative stands for "not drawn" and remains in place when the CSV field is empty. drawnRuns
    // and the axis test rely on it, which works because real pixel positions are not negative.
    double detectedY = -1.0;
    double correctedY = -1.0;
    double detectedNote = -1.0;
    double correctedNote = -1.0;
};

// Also checks the file's shape while reading. It uses EXPECT and not ASSERT because gtest's fatal
// assertions need a function returning void; at(0) throws if the file is missing or empty.
std::vector<PlotDataRow> readPlotData(const std::string& path) {
    const std::vector<std::string> lines = csvLines(path);
    EXPECT_EQ(lines.at(0),
              "time_seconds,detected_note,target_note,corrected_note,x_px,detected_y_px,target_y_px,"
              "corrected_y_px");
    std::vector<PlotDataRow> rows;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = csvFields(lines[i]);
        EXPECT_EQ(fields.size(), 8u) << lines[i];
        PlotDataRow row;
        // The fields are joined again as text, without going through numbers, so that they can be
        // compared with a --meters row character by character.
        row.notes = fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3];
        row.detectedNote = std::stod(fields[1]);
        row.correctedNote = std::stod(fields[3]);
        row.x = std::stod(fields[4]);
        // Parsing an empty field would throw, so gaps are skipped and keep their default of -1.
        // Column 5 is the detected curve and column 7 the corrected one; column 6, the target, is
        // not read.
        if (!fields[5].empty()) row.detectedY = std::stod(fields[5]);
        if (!fields[7].empty()) row.correctedY = std::stod(fields[7]);
        rows.push_back(row);
    }
    return rows;
}

// The first four fields of every --meters row.
std::vector<std::string> meterNotes(const std::string& path) {
    // Drops the header and cuts each row at its last comma, which removes correction_cents. What
    // remains is spelled like PlotDataRow::notes, so the two can be matched as strings.
    std::vector<std::string> rows;
    const std::vector<std::string> lines = csvLines(path);
    for (std::size_t i = 1; i < lines.size(); ++i) rows.push_back(lines[i].substr(0, lines[i].rfind(',')));
    return rows;
}

using Polyline = std::vector<std::pair<double, double>>;

// The subpaths ("M x y L x y ...") of the stroked SVG path in the given colour that has the most
// vertices (the curve; the legend's sample has two).
std::vector<Polyline> svgCurve(const std::string& svg, const std::string& stroke) {
    // Keeps the candidate with the most vertices seen so far. An empty result means either that
    // the colour was not found or that a path in it was not made of straight lines.
    std::vector<Polyline> best;
    std::size_t bestVertices = 0;
    for (std::size_t at = svg.find(stroke); at != std::string::npos; at = svg.find(stroke, at + 1)) {
        // Takes the first d attribute after the colour, so this depends on the style standing
        // before the path data within an element. The 4 in the next lines is the length of the
        // searched text, which moves past the opening quote.
        const std::size_t d = svg.find(" d=\"", at);
        const std::size_t end = svg.find('"', d + 4);
        std::istringstream path(svg.substr(d + 4, end - d - 4));
        std::vector<Polyline> subpaths;
        std::size_t vertices = 0;
        // Tokens are separated by spaces, a command letter followed by two numbers. "M 10 20 L 30
        // 40 M 50 60 L 70 80" gives two subpaths of two vertices each and a count of 4.
        for (std::string command; path >> command;) {
            double x = 0.0;
            double y = 0.0;
            path >> x >> y;
            if (command == "M") subpaths.emplace_back();
            // A curve or close command ends the whole search with an empty result, which makes the
            // caller's count comparison fail. The test for no subpaths protects back() below from
            // a path that starts with L.
            if ((command != "M" && command != "L") || subpaths.empty()) return {};  // not a polyline
            subpaths.back().emplace_back(x, y);
            ++vertices;
        }
        if (vertices > bestVertices) {
            bestVertices = vertices;
            best = subpaths;
        }
    }
    return best;
}

// Runs of at least two consecutive drawn points, as (x, y) lists.
std::vector<Polyline> drawnRuns(const std::vector<PlotDataRow>& rows, double PlotDataRow::*y) {
    // `y` is a pointer to member, so one function serves the detected and the corrected curve. For
    // y values 5, 6, gap, 7, gap, 8, 9 it returns the runs 5-6 and 8-9; the lone 7 is left out, as
    // a single point makes no line.
    std::vector<Polyline> runs;
    Polyline run;
    for (const PlotDataRow& row : rows) {
        if (row.*y >= 0.0) {
            run.emplace_back(row.x, row.*y);
            continue;
        }
        if (run.size() > 1) runs.push_back(run);
        // Cleared even when the run was too short to keep; otherwise its point would join the next
        // run across the gap.
        run.clear();
    }
    // A run that reaches the last row has no gap after it to store it, so it is stored here.
    if (run.size() > 1) runs.push_back(run);
    return runs;
}

// PNG stores its integers with the highest byte first. The cast to unsigned char prevents bytes
// from 0x80 up from being sign-extended into the result. The bytes 00 00 06 40 give 0x640, which
// is 1600.
std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The demo melody rendered once with a PNG plot (blocks of 480, a multiple of the 120-frame hop, so
// that every --meters row is also a plot point), once with an SVG plot (blocks of 300) and once
// with no plot (blocks of 300).
class CliPlotTest : public ::testing::Test {
protected:
    // The renders are made once for the whole suite and the tests read the files, so no test may
    // change them. The SVG run and the plain run share their block size, which leaves plotting as
    // their one difference; the PNG and SVG runs differ in block size, which shows whether the
    // points depend on it.
    static void SetUpTestSuite() {
        files = std::make_unique<TemporaryDirectory>();
        writeAudioFile(
            path("demo.wav"),
            makeAudioFile({verinel::signals::voiceMelody(verinel::signals::demoMelody(), kRate)}, kRate));
        const std::vector<std::string> settings = {"--key", "C", "--scale", "major"};
        const std::vector<std::vector<std::string>> runs = {
            {"--block", "480", "--plot", path("demo.png"), "--plot-data", path("png.plot.csv"), "--meters",
             path("png.meters.csv"), path("demo.wav"), path("png.wav")},
            {"--block", "300", "--plot", path("demo.svg"), "--plot-data", path("svg.plot.csv"), "--meters",
             path("svg.meters.csv"), path("demo.wav"), path("svg.wav")},
            {"--block", "300", "--meters", path("plain.meters.csv"), path("demo.wav"), path("plain.wav")},
        };
        for (const std::vector<std::string>& run : runs) {
            std::vector<std::string> arguments = settings;
            arguments.insert(arguments.end(), run.begin(), run.end());
            const ProcessResult result = runCli(arguments);
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
            // Plotting must succeed silently; a warning here would also mean that the tests below
            // compare files from a run that was not normal.
            ASSERT_EQ(result.standardError, "");
        }
    }
    // Lets go of the directory when the suite ends, so that its lifetime does not extend to the
    // destruction of static objects at exit.
    static void TearDownTestSuite() { files.reset(); }
    static std::string path(const std::string& name) { return files->file(name); }

    static constexpr int kRate = 48000;
    // Shared through a pointer so that the directory is created in SetUpTestSuite and not while
    // the program loads; path() may be called only between set-up and tear-down.
    static std::unique_ptr<TemporaryDirectory> files;
};

std::unique_ptr<TemporaryDirectory> CliPlotTest::files;

TEST_F(CliPlotTest, PngAndSvgHaveThePlotSize) {
    const std::string png = fileBytes(path("demo.png"));
    // The checks read up to byte 24: an 8-byte signature, the first chunk's 4-byte length and
    // 4-byte type, then the width at 16 and the height at 20.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian32(png, 16), static_cast<std::uint32_t>(kPlotWidthPx));
    EXPECT_EQ(bigEndian32(png, 20), static_cast<std::uint32_t>(kPlotHeightPx));

    const std::string svg = fileBytes(path("demo.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    const std::size_t root = svg.find("<svg ");
    ASSERT_NE(root, std::string::npos);
    // The attributes are looked up within the root tag alone, so that a size or view box further
    // down the document cannot satisfy the checks.
    const std::string rootTag = svg.substr(root, svg.find('>', root) - root);
    EXPECT_NE(rootTag.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos) << rootTag;
    EXPECT_NE(rootTag.find("width=\"1600px\" height=\"900px\""), std::string::npos) << rootTag;
    EXPECT_NE(rootTag.find("viewBox=\"0 0 1600 900\""), std::string::npos) << rootTag;
    // Trailing newlines are allowed. The last other character is the closing bracket, and going
    // back five from it reaches the start of the six-character end tag.
    EXPECT_EQ(svg.substr(svg.find_last_not_of('\n') - 5, 6), "</svg>");
}

// The curves are the render's own meters: each --meters row of the same run is a plot point, and
// the points do not depend on the block size.
TEST_F(CliPlotTest, PlottedPointsAreTheMetersOfTheSameRender) {
    const std::vector<PlotDataRow> points = readPlotData(path("png.plot.csv"));
    const std::vector<std::string> meters = meterNotes(path("png.meters.csv"));
    ASSERT_GT(meters.size(), 100u);
    std::vector<std::string> pointNotes;
    pointNotes.reserve(points.size());
    for (const PlotDataRow& point : points) pointNotes.push_back(point.notes);
    // Moves past each match, so the rows must appear among the points in the same order and no
    // point can stand for two rows. With blocks of 480 frames and a hop of 120, a row is expected
    // at every fourth point or so.
    std::size_t searchFrom = 0;
    for (const std::string& row : meters) {
        const auto found =
            std::find(pointNotes.begin() + static_cast<std::ptrdiff_t>(searchFrom), pointNotes.end(), row);
        ASSERT_NE(found, pointNotes.end()) << "meters row " << row << " is not a plot point";
        searchFrom = static_cast<std::size_t>(found - pointNotes.begin()) + 1;
    }
    // One point per hop to the end of the output.
    const double seconds = static_cast<double>(readAudioFile(path("demo.wav")).frames()) / kRate;
    EXPECT_NEAR(firstField(points.back().notes), seconds, 1e-6);
    // A point or two of slack covers the rounding at the ends; the previous check already fixes
    // where the last point lies.
    EXPECT_NEAR(static_cast<double>(points.size()), seconds / kPlotHopSeconds, 2.0);
    // The two runs used blocks of 480 and 300 frames, so equal bytes mean that neither the points
    // nor their pixel positions depend on the block size or on the picture's format.
    EXPECT_EQ(fileBytes(path("png.plot.csv")), fileBytes(path("svg.plot.csv")));
}

// The picture is drawn from those points: each voiced run is one polyline through its points,
// and nothing is drawn across an unvoiced gap.
TEST_F(CliPlotTest, SvgCurvesRunThroughThePlottedPointsWithGapsWhereUnvoiced) {
    const std::vector<PlotDataRow> points = readPlotData(path("svg.plot.csv"));
    const std::string svg = fileBytes(path("demo.svg"));
    constexpr double kTolerancePx = 0.01;  // cairo keeps coordinates in 1/256 px
    const auto near = [&](const std::pair<double, double>& a, const std::pair<double, double>& b) {
        return std::fabs(a.first - b.first) < kTolerancePx && std::fabs(a.second - b.second) < kTolerancePx;
    };
    struct Curve {
        const char* name;
        const char* stroke;
        // Selects the column that drawnRuns follows, so that both curves go through the same
        // checks.
        double PlotDataRow::*y;
    };
    for (const Curve& curve : {Curve{"detected", kDetectedStroke, &PlotDataRow::detectedY},
                               Curve{"corrected", kCorrectedStroke, &PlotDataRow::correctedY}}) {
        SCOPED_TRACE(curve.name);
        const std::vector<Polyline> runs = drawnRuns(points, curve.y);
        const std::vector<Polyline> drawn = svgCurve(svg, curve.stroke);
        ASSERT_GE(runs.size(), 7u) << "the melody has six gaps";
        // Must be fatal, since the loop indexes both lists with the same `r`. A line drawn across
        // a gap would merge two runs and show up here as a smaller count.
        ASSERT_EQ(drawn.size(), runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) {
            // cairo merges collinear segments, so the drawn vertices are a subsequence of the run
            // with the same ends.
            ASSERT_GE(drawn[r].size(), 2u);
            EXPECT_TRUE(near(drawn[r].front(), runs[r].front())) << "run " << r;
            EXPECT_TRUE(near(drawn[r].back(), runs[r].back())) << "run " << r;
            // Moves forward only, so the vertices have to follow the order of the run and cannot
            // jump back. It stays on the matched point, and skipped points are those lost to
            // merging.
            std::size_t next = 0;
            for (const auto& vertex : drawn[r]) {
                while (next < runs[r].size() && !near(vertex, runs[r][next])) ++next;
                // Reaching the end of the run means that the vertex matches no remaining point;
                // the assertion is fatal, as every later vertex would fail for the same reason.
                ASSERT_LT(next, runs[r].size()) << "run " << r << ": vertex " << vertex.first << " "
                                                << vertex.second << " is not a plot point";
            }
        }
    }
}

// The notes axis spans the voice (A3 to E5, padded), not all 128 notes.
TEST_F(CliPlotTest, NotesAxisSpansTheVoice) {
    const std::vector<PlotDataRow> points = readPlotData(path("png.plot.csv"));
    // Both pointers refer to elements of `points`, which must not be changed while they are in
    // use.
    const PlotDataRow* lowest = nullptr;
    const PlotDataRow* highest = nullptr;
    for (const PlotDataRow& point : points) {
        // Points without a corrected position are unvoiced, and their note value would otherwise
        // win the search for the lowest note.
        if (point.correctedY < 0.0) continue;
        if (lowest == nullptr || point.correctedNote < lowest->correctedNote) lowest = &point;
        if (highest == nullptr || point.correctedNote > highest->correctedNote) highest = &point;
    }
    // One check is enough: the first drawn point sets both pointers, so they are null together or
    // not at all.
    ASSERT_NE(lowest, nullptr);
    // A3 is note 57 and E5 is note 76, so these bounds confirm that the melody's extremes were
    // really found before the scale is measured between them.
    EXPECT_LT(lowest->correctedNote, 58.0);
    EXPECT_GT(highest->correctedNote, 75.0);
    // Pixel rows grow downwards, so the lower note has the larger y; taking the two differences in
    // opposite order keeps the result positive.
    const double pixelsPerSemitone =
        (lowest->correctedY - highest->correctedY) / (highest->correctedNote - lowest->correctedNote);
    // All 128 notes across a height of 900 px would leave about 7 px per semitone, so 15 cannot be
    // reached by an axis that shows the full range.
    EXPECT_GT(pixelsPerSemitone, 15.0);
    EXPECT_GT(highest->correctedY, 0.0);
    EXPECT_LT(lowest->correctedY, kPlotHeightPx);
}

// Feeding the module in pieces for the plot changes neither the audio nor the meters.
TEST_F(CliPlotTest, PlottingLeavesTheRenderUnchanged) {
    // Both files come from runs with the same input, settings and block size, so any difference in
    // bytes would be caused by the plotting options.
    EXPECT_EQ(fileBytes(path("svg.wav")), fileBytes(path("plain.wav")));
    EXPECT_EQ(fileBytes(path("svg.meters.csv")), fileBytes(path("plain.meters.csv")));
}

// ---- Several files ----------------------------------------------------------------------------

// Good inputs of different rates, channel counts and formats, each rendered alone once; a batch
// must give the same bytes.
class CliBatchTest : public ::testing::Test {
protected:
    // Renders the reference files one at a time. The inputs and the references lie in separate
    // subdirectories because they share names such as a.wav.
    static void SetUpTestSuite() {
        files = std::make_unique<TemporaryDirectory>();
        std::filesystem::create_directory(path("in"));
        std::filesystem::create_directory(path("single"));
        writeAudioFile(path("in/a.wav"), monoTone(220.0, 0.6, 48000));
        writeAudioFile(path("in/b.wav"), stereoTestFile(44100, 30000));
        writeAudioFile(path("in/c.flac"), monoTone(330.0, 0.5, 32000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
        writeAudioFile(
            path("in/d.wav"),
            makeAudioFile({verinel::signals::voiceMelody({{64, 0.4, 30, 20}, {67, 0.4, -25}}, 48000)},
                          48000));
        // Has the right extension but no audio in it, so it fails when it is opened, inside a
        // batch whose other files are good.
        std::ofstream(path("in/bad.wav")) << "not audio\n";
        for (const std::string& name : kGoodNames) {
            // The part before the first dot names the analysis files, so c.flac leads to
            // c.meters.csv and c.png, the names a batch gives them.
            const std::string stem = name.substr(0, name.find('.'));
            std::vector<std::string> arguments = kSettings;
            arguments.insert(arguments.end(),
                             {"--meters", path("single/" + stem + ".meters.csv"), "--plot",
                              path("single/" + stem + ".png"), path("in/" + name), path("single/" + name)});
            const ProcessResult result = runCli(arguments);
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        }
    }
    static void TearDownTestSuite() { files.reset(); }
    static std::string path(const std::string& name) { return files->file(name); }

    // Every output of a batch into outDir equals the single render's.
    static void expectSameAsSingleRenders(const std::string& outDir) {
        // Compares three files per input: audio, meters and plot. Equality of bytes also demands
        // that the PNG does not depend on which job drew it or on the name of the output
        // directory.
        for (const std::string& name : kGoodNames) {
            const std::string stem = name.substr(0, name.find('.'));
            for (const std::string& file : {name, stem + ".meters.csv", stem + ".png"}) {
                EXPECT_EQ(fileBytes(outDir + "/" + file), fileBytes(path("single/" + file))) << file;
            }
        }
    }

    // Uses the same settings as the reference renders, without which the bytes could not agree.
    // With --out-dir, the values of --meters and --plot are directories, here the same one as for
    // the audio.
    static std::vector<std::string> batchArguments(const std::vector<std::string>& inputs,
                                                   const std::string& outDir,
                                                   const std::vector<std::string>& more) {
        std::vector<std::string> arguments = kSettings;
        arguments.insert(arguments.end(), {"--out-dir", outDir, "--meters", outDir, "--plot", outDir});
        arguments.insert(arguments.end(), more.begin(), more.end());
        for (const std::string& input : inputs) arguments.push_back(path("in/" + input));
        return arguments;
    }

    static inline const std::vector<std::string> kSettings = {"--key", "D",       "--scale",
                                                              "minor", "--speed", "0.02"};
    // Used both as the inputs of the batch and as the expected order of the report's summaries, so
    // a new name also needs its file in SetUpTestSuite and its entries in the expected listing.
    static inline const std::vector<std::string> kGoodNames = {"a.wav", "b.wav", "c.flac", "d.wav"};
    static std::unique_ptr<TemporaryDirectory> files;
    // Not static, unlike `files`: every test gets an output directory of its own, so that outputs
    // of one batch cannot clash with those of another.
    TemporaryDirectory out;
};

std::unique_ptr<TemporaryDirectory> CliBatchTest::files;

// Four jobs for four files let the renders overlap, while the audio, the analysis files and the
// report's order must come out as if they had run one after another.
TEST_F(CliBatchTest, ParallelRendersEqualOneByOneRenders) {
    const ProcessResult result = runCli(batchArguments(kGoodNames, out.path(), {"-j", "4", "--report"}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"a.meters.csv", "a.png", "a.wav", "b.meters.csv",
                                                       "b.png", "b.wav", "c.flac", "c.meters.csv", "c.png",
                                                       "d.meters.csv", "d.png", "d.wav"}));
    expectSameAsSingleRenders(out.path());
    // One summary per file, in the order of the inputs.
    std::size_t previous = 0;
    for (const std::string& name : kGoodNames) {
        // The settings line is part of the search, so the summary must follow its header directly.
        // Key 2 is the D given in kSettings.
        const std::size_t header =
            result.standardOutput.find("== " + path("in/" + name) + " ==\nsettings: key 2");
        ASSERT_NE(header, std::string::npos) << name << "\n" << result.standardOutput;
        // The first header may stand at position 0, the starting value of `previous`, hence "at
        // least" and not "greater than".
        EXPECT_GE(header, previous);
        previous = header;
    }
}

TEST_F(CliBatchTest, FailingFilesAreReportedAndTheOthersAreComplete) {
    // The bad files stand between good ones, so that a batch that stopped at its first failure
    // would miss some of the outputs checked below.
    const std::vector<std::string> inputs = {"a.wav", "bad.wav", "b.wav", "missing.wav", "c.flac", "d.wav"};
    const ProcessResult result = runCli(batchArguments(inputs, out.path(), {"-j", "3"}));
    // One failed file is enough for status 2, although the other four files are rendered
    // completely.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(lineCount(result.standardError), 2) << result.standardError;
    for (const char* bad : {"bad.wav", "missing.wav"}) {
        EXPECT_NE(result.standardError.find("verinel: " + path(std::string("in/") + bad) + ": "),
                  std::string::npos)
            << result.standardError;
    }
    expectSameAsSingleRenders(out.path());
    EXPECT_EQ(out.entries().size(), 3 * kGoodNames.size());  // nothing of the bad files, no temporary files
}

// Outputs that would replace an input or an earlier input's output are refused file by file.
TEST_F(CliBatchTest, ClashingOutputsAreRefusedFileByFile) {
    // Prepares two different clashes: other/a.wav has the base name of an earlier input and so the
    // same output, and inside.wav already lies in the output directory, where its output would be
    // itself.
    std::filesystem::create_directory(out.file("other"));
    std::filesystem::copy_file(path("in/a.wav"), out.file("other/a.wav"));
    std::filesystem::copy_file(path("in/b.wav"), out.file("inside.wav"));
    const ProcessResult result = runCli({"--out-dir", out.path(), "-j", "2", path("in/a.wav"),
                                         out.file("other/a.wav"), out.file("inside.wav"), path("in/a.wav")});
    EXPECT_EQ(result.exitStatus, 2);
    // Four inputs are given and three are refused, the last one because the first a.wav is
    // repeated; each refusal takes one line.
    EXPECT_EQ(lineCount(result.standardError), 3) << result.standardError;
    for (const std::string& expected : {out.file("other/a.wav") + ": its output '" + out.file("a.wav") +
                                            "' is also the output of '" + path("in/a.wav") + "'",
                                        out.file("inside.wav") + ": its output '" + out.file("inside.wav") +
                                            "' would replace the input itself",
                                        path("in/a.wav") + ": given twice"}) {
        EXPECT_NE(result.standardError.find("verinel: " + expected), std::string::npos)
            << result.standardError;
    }
    // The first a.wav is rendered; the inputs are untouched.
    EXPECT_EQ(readAudioFile(out.file("a.wav")).frames(), readAudioFile(path("in/a.wav")).frames());
    // A clash that was noticed too late would have overwritten these copies, so their bytes are
    // compared with the originals they were made from.
    EXPECT_EQ(fileBytes(out.file("other/a.wav")), fileBytes(path("in/a.wav")));
    EXPECT_EQ(fileBytes(out.file("inside.wav")), fileBytes(path("in/b.wav")));
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"a.wav", "inside.wav", "other"}));
}

// An input that is already FLAC keeps its name, while a.wav changes its extension; the directory
// listing would show a stray a.wav. The subtype is read back from the converted file to show that
// it applies in a batch as well.
TEST_F(CliBatchTest, FormatOptionGivesTheOutputsItsExtension) {
    const ProcessResult result = runCli({"--format", "flac", "--subtype", "pcm24", "--out-dir", out.path(),
                                         path("in/a.wav"), path("in/c.flac")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"a.flac", "c.flac"}));
    EXPECT_EQ(readAudioFile(out.file("a.flac")).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
}

}  // namespace
