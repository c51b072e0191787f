// The command-line renderer, run as a separate process on files in a scratch directory.
#include <audio_file.h>
#include <gtest/gtest.h>
#include <process.h>
#include <signals.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using verinel::test::AudioFile;
using verinel::test::lineCount;
using verinel::test::makeAudioFile;
using verinel::test::ProcessResult;
using verinel::test::readAudioFile;
using verinel::test::runProcess;
using verinel::test::TemporaryDirectory;
using verinel::test::writeAudioFile;

ProcessResult runCli(const std::vector<std::string>& arguments) {
    return runProcess(VERINEL_CLI_PATH, arguments);
}

// A stereo file whose channels differ: a harmonic tone left, noise right.
AudioFile stereoTestFile(int sampleRate, std::int64_t frames) {
    const double seconds = static_cast<double>(frames) / sampleRate;
    std::vector<float> left = verinel::signals::harmonicTone(220.0, seconds, sampleRate, 0.5f);
    std::vector<float> right = verinel::signals::whiteNoise(seconds, sampleRate, 0.1f, 7);
    left.resize(static_cast<std::size_t>(frames));
    right.resize(static_cast<std::size_t>(frames));
    return makeAudioFile({left, right}, sampleRate);
}

AudioFile monoTone(double frequencyHz, double seconds, int sampleRate,
                   int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    return makeAudioFile({verinel::signals::harmonicTone(frequencyHz, seconds, sampleRate, 0.5f)}, sampleRate,
                         format);
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<std::string> csvLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

double firstField(const std::string& line) { return std::stod(line.substr(0, line.find(','))); }

class CliTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    std::string input = directory.file("in.wav");
    std::string output = directory.file("out.wav");
};

TEST_F(CliTest, BadInvocationsFailWithOneLineAndLeaveNoFile) {
    writeAudioFile(input, monoTone(220.0, 0.2, 48000));
    const std::string textFile = directory.file("text.txt");
    std::ofstream(textFile) << "not audio\n";
    const std::string lowRate = directory.file("low-rate.wav");
    writeAudioFile(lowRate, monoTone(50.0, 0.2, 500));
    const std::string missingDirectory = directory.file("missing");
    const std::vector<std::string> filesBefore = directory.entries();

    struct Case {
        std::vector<std::string> arguments;
        std::string expected;  // part of the stderr line
    };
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
        {{"--ref", "1e40", input, output}, "invalid value '1e40' for ref"},
        {{"--transpose", "", input, output}, "invalid value '' for transpose"},
        {{"--key", "H", input, output}, "invalid value 'H' for key"},
        {{"--key", "C##", input, output}, "invalid value 'C##' for key"},
        {{"--scale", "dorian", input, output}, "invalid value 'dorian' for scale"},
        {{"--input", "tenor", input, output}, "invalid value 'tenor' for input"},
        {{"--block", "0", input, output}, "invalid block size '0'"},
        {{"--block", "-4", input, output}, "invalid block size '-4'"},
        {{"--block", "big", input, output}, "invalid block size 'big'"},
        {{"--block", "12x", input, output}, "invalid block size '12x'"},
        {{"--module", directory.file("absent.so"), input, output}, "file does not exist"},
        {{"--module", textFile, input, output}, "cannot load module library '" + textFile + "'"},
        {{"--format", "mp5", input, output}, "unknown format 'mp5'"},
        {{"--subtype", "pcm12", input, output}, "unknown subtype 'pcm12'"},
        {{"--format", "flac", "--subtype", "float", input, output}, "not available"},
        {{}, "expected INPUT and OUTPUT"},
        {{input}, "expected INPUT and OUTPUT"},
        {{input, output, directory.file("third.wav")}, "third file argument"},
        {{lowRate, output}, "cannot run at 500 Hz"},
        {{input, missingDirectory + "/out.wav"}, "cannot create '" + missingDirectory + "/out.wav'"},
        {{input, directory.path()}, "directory"},
        {{"--pitch-out", output, input, output}, "same file"},
        // These fail after the earlier outputs' temporary files exist.
        {{"--pitch-out", missingDirectory + "/pitch.wav", input, output}, "cannot create"},
        {{"--pitch-out", directory.file("pitch.wav"), "--meters", missingDirectory + "/m.csv", input, output},
         "cannot create"},
    };
    for (const Case& c : cases) {
        std::string invocation;
        for (const std::string& argument : c.arguments) invocation += " '" + argument + "'";
        SCOPED_TRACE("verinel" + invocation);
        const ProcessResult result = runCli(c.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        EXPECT_EQ(result.standardError.rfind("verinel: ", 0), 0u) << result.standardError;
        EXPECT_NE(result.standardError.find(c.expected), std::string::npos) << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(directory.entries(), filesBefore);
    }
}

TEST_F(CliTest, HelpGoesToStdout) {
    const ProcessResult result = runCli({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput.rfind("Usage: verinel [options] INPUT OUTPUT", 0), 0u);
    EXPECT_EQ(result.standardError, "");
}

TEST_F(CliTest, RenderKeepsLengthRateChannelsAndFormatQuietly) {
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
    EXPECT_EQ(directory.entries(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

TEST_F(CliTest, FormatAndSubtypeOptionsChangeTheOutputFormat) {
    writeAudioFile(input, monoTone(330.0, 0.3, 48000));
    const ProcessResult result = runCli({"--format", "flac", "--subtype", "pcm16", input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readAudioFile(output).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
}

struct AlignmentCase {
    int sampleRate;
    const char* inputRange;
};

void PrintTo(const AlignmentCase& c, std::ostream* out) {
    *out << c.sampleRate << " Hz, input " << c.inputRange;
}

class CliAlignmentTest : public CliTest, public ::testing::WithParamInterface<AlignmentCase> {};

// Removing the latency and flushing the tail must line the output up exactly, whatever the block size.
TEST_P(CliAlignmentTest, DryOutputEqualsInputBitForBit) {
    const AudioFile source = stereoTestFile(GetParam().sampleRate, GetParam().sampleRate / 2 + 7);
    writeAudioFile(input, source);
    const ProcessResult result =
        runCli({"--mix", "0", "--block", "300", "--input", GetParam().inputRange, input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const AudioFile rendered = readAudioFile(output);
    EXPECT_EQ(rendered.channels, 2);
    EXPECT_EQ(rendered.sampleRate, source.sampleRate);
    EXPECT_TRUE(sameBits(rendered.samples, source.samples));
}

INSTANTIATE_TEST_SUITE_P(RatesAndRanges, CliAlignmentTest,
                         ::testing::Values(AlignmentCase{44100, "high"}, AlignmentCase{44100, "low"},
                                           AlignmentCase{48000, "high"}, AlignmentCase{48000, "low"}),
                         [](const ::testing::TestParamInfo<AlignmentCase>& info) {
                             return std::to_string(info.param.sampleRate) + "Hz_" + info.param.inputRange;
                         });

TEST_F(CliTest, RawOutputIsTheInputDelayedByTheLatency) {
    const AudioFile source = monoTone(220.0, 0.25, 48000);
    writeAudioFile(input, source);
    const ProcessResult result = runCli({"--raw", "--mix", "0", "--block", "1000", input, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const AudioFile rendered = readAudioFile(output);
    ASSERT_EQ(rendered.frames(), source.frames());
    constexpr std::size_t kLatency = 1132;  // normal input range at 48000 Hz
    for (std::size_t i = 0; i < rendered.samples.size(); ++i) {
        ASSERT_EQ(rendered.samples[i], i < kLatency ? 0.0f : source.samples[i - kLatency]) << "sample " << i;
    }
}

struct AnalysisCase {
    const char* mode;  // "--raw" or "" (aligned)
    std::int64_t latency;
};

void PrintTo(const AnalysisCase& c, std::ostream* out) { *out << (*c.mode == '\0' ? "aligned" : "raw"); }

class CliAnalysisFilesTest : public CliTest, public ::testing::WithParamInterface<AnalysisCase> {};

// --pitch-out is as long as the output; --meters has one row per block that reaches the output.
TEST_P(CliAnalysisFilesTest, PitchOutAndMetersCoverTheOutput) {
    constexpr int kRate = 48000;
    constexpr std::int64_t kBlock = 256;
    const AudioFile source = monoTone(440.0, 0.5, kRate);
    const std::int64_t frames = source.frames();
    writeAudioFile(input, source);
    const std::string pitchPath = directory.file("pitch.wav");
    const std::string metersPath = directory.file("meters.csv");
    std::vector<std::string> arguments = {"--block", "256", "--pitch-out", pitchPath, "--meters", metersPath};
    if (*GetParam().mode != '\0') arguments.push_back(GetParam().mode);
    arguments.insert(arguments.end(), {input, output});
    const ProcessResult result = runCli(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    const AudioFile pitch = readAudioFile(pitchPath);
    EXPECT_EQ(pitch.frames(), frames);
    EXPECT_EQ(pitch.channels, 1);
    EXPECT_EQ(pitch.sampleRate, kRate);
    EXPECT_EQ(pitch.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    const std::vector<std::string> lines = csvLines(metersPath);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "time_seconds,detected_note,target_note,corrected_note,correction_cents");
    // Blocks over input plus flush, less those that end inside the dropped latency.
    const std::int64_t latency = GetParam().latency;
    const std::int64_t expectedRows = (frames + latency + kBlock - 1) / kBlock - latency / kBlock;
    ASSERT_EQ(static_cast<std::int64_t>(lines.size()) - 1, expectedRows);
    double previousTime = 0.0;
    for (std::size_t row = 1; row < lines.size(); ++row) {
        EXPECT_EQ(std::count(lines[row].begin(), lines[row].end(), ','), 4) << lines[row];
        const double time = firstField(lines[row]);
        EXPECT_GT(time, previousTime) << lines[row];
        previousTime = time;
    }
    EXPECT_NEAR(previousTime, static_cast<double>(frames) / kRate, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(AlignedAndRaw, CliAnalysisFilesTest,
                         ::testing::Values(AnalysisCase{"", 1132}, AnalysisCase{"--raw", 0}),
                         [](const ::testing::TestParamInfo<AnalysisCase>& info) {
                             return std::string(*info.param.mode == '\0' ? "aligned" : "raw");
                         });

// The report's settings line shows what the module holds, so names and clamping are visible.
TEST_F(CliTest, ParameterNamesReachTheModule) {
    writeAudioFile(input, monoTone(220.0, 0.1, 48000));
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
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
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"--report", input, output});
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_NE(result.standardOutput.find(c.expected), std::string::npos)
            << c.options[0] << " " << (c.options.size() > 1 ? c.options[1] : "") << "\n"
            << result.standardOutput;
    }
}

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
    EXPECT_GT(std::stod(report.substr(voiced + 8)), 80.0) << report;
}

}  // namespace
