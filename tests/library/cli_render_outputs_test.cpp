// What a render tells about its input and writes beside its audio: --meters while unvoiced, the
// warnings for low sample rates and for files that end early, and OUTPUT '-' on standard output.
#include <audio_file.h>
#include <cli_fixture.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <process.h>
#include <signals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using verinel::test::AudioFile;
using verinel::test::expectOneErrorLine;
using verinel::test::fileBytes;
using verinel::test::lineCount;
using verinel::test::makeAudioFile;
using verinel::test::monoTone;
using verinel::test::ProcessResult;
using verinel::test::readAudioFile;
using verinel::test::runCli;
using verinel::test::runProcess;
using verinel::test::writeAudioFile;

// A sung note between silences: unvoiced rows come both before and after the voiced ones.
AudioFile noteBetweenSilences(int sampleRate) {
    std::vector<float> samples(static_cast<std::size_t>(sampleRate / 2), 0.0f);
    const std::vector<float> note = verinel::signals::harmonicTone(452.0, 0.8, sampleRate, 0.5f);
    samples.insert(samples.end(), note.begin(), note.end());
    samples.resize(samples.size() + static_cast<std::size_t>(sampleRate / 2), 0.0f);
    return makeAudioFile({samples}, sampleRate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

std::vector<std::vector<std::string>> csvRows(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(file, line);) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}

// A stderr line's count of "warning: " lines holding `text`.
int warningsHolding(const std::string& standardError, const std::string& text) {
    int count = 0;
    std::stringstream lines(standardError);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("warning: ") != std::string::npos && line.find(text) != std::string::npos) ++count;
    }
    return count;
}

// The shell runs the CLI in a pipeline, so that its standard output is a pipe.
ProcessResult runShell(const std::string& script) { return runProcess("/bin/bash", {"-c", script}); }

// A path as a shell word (the test paths hold no quote).
std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

class CliRenderOutputsTest : public verinel::test::CliScratchTest {};

// The correction is empty while unvoiced, so that no value is left over from the last note; the
// report's statistics count voiced blocks only, and the file is the same with or without it.
TEST_F(CliRenderOutputsTest, MetersLeaveTheCorrectionEmptyWhileUnvoiced) {
    writeAudioFile(input, noteBetweenSilences(48000));
    const std::string meters = directory.file("meters.csv");
    const std::string metersWithReport = directory.file("meters-report.csv");
    const ProcessResult plain = runCli({"--key", "A", "--meters", meters, input});
    ASSERT_EQ(plain.exitStatus, 0) << plain.standardError;
    const ProcessResult reported = runCli({"--key", "A", "--meters", metersWithReport, "--report", input});
    ASSERT_EQ(reported.exitStatus, 0) << reported.standardError;
    EXPECT_EQ(fileBytes(meters), fileBytes(metersWithReport));

    const std::vector<std::vector<std::string>> rows = csvRows(meters);
    ASSERT_GT(rows.size(), 100u);
    EXPECT_EQ(rows[0].back(), "correction_cents");
    std::vector<double> voicedCents;
    int unvoicedAfterNote = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 5u) << i;
        const bool voiced = std::stod(rows[i][1]) >= 0.0;
        if (voiced) {
            ASSERT_FALSE(rows[i][4].empty()) << i;
            voicedCents.push_back(std::fabs(std::stod(rows[i][4])));
        } else {
            EXPECT_EQ(rows[i][4], "") << i;
            EXPECT_EQ(rows[i][3], "-1") << i;
            if (!voicedCents.empty()) ++unvoicedAfterNote;
        }
    }
    ASSERT_GT(voicedCents.size(), 50u);
    EXPECT_GT(unvoicedAfterNote, 20) << "the silence after the note is unvoiced";
    // 452 Hz to A4: about 47 cents on every voiced block; the report's median is theirs.
    std::sort(voicedCents.begin(), voicedCents.end());
    const double median = voicedCents[voicedCents.size() / 2];
    EXPECT_NEAR(median, 1200.0 * std::log2(452.0 / 440.0), 3.0);
    char line[96];
    std::snprintf(line, sizeof line, "correction: median %.1f cents", median);
    EXPECT_NE(reported.standardOutput.find(line), std::string::npos) << reported.standardOutput;
}

// One warning below 22.05 kHz naming the file and the reason, for one file and for each file of a batch.
TEST_F(CliRenderOutputsTest, LowSampleRatesWarnOnceWithTheReason) {
    struct Case {
        int sampleRate;
        bool warns;
    };
    for (const Case& c : {Case{8000, true}, Case{16000, true}, Case{22050, false}, Case{48000, false}}) {
        SCOPED_TRACE(c.sampleRate);
        writeAudioFile(input, monoTone(220.0, 0.3, c.sampleRate));
        const ProcessResult result = runCli({"-y", input, output});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const int expected = c.warns ? 1 : 0;
        EXPECT_EQ(lineCount(result.standardError), expected) << result.standardError;
        EXPECT_EQ(warningsHolding(result.standardError, "'" + input + "': a sample rate of " +
                                                            std::to_string(c.sampleRate) +
                                                            " Hz is below 22050 Hz: the pitch detector"),
                  expected)
            << result.standardError;
    }
    const std::string outDir = directory.file("batch");
    fs::create_directory(outDir);
    writeAudioFile(directory.file("a.wav"), monoTone(220.0, 0.3, 8000));
    writeAudioFile(directory.file("b.wav"), monoTone(220.0, 0.3, 11025));
    const ProcessResult batch =
        runCli({"-j", "2", "--out-dir", outDir, directory.file("a.wav"), directory.file("b.wav")});
    ASSERT_EQ(batch.exitStatus, 0) << batch.standardError;
    EXPECT_EQ(lineCount(batch.standardError), 2) << batch.standardError;
    EXPECT_EQ(warningsHolding(batch.standardError, "a.wav': a sample rate of 8000 Hz is below"), 1);
    EXPECT_EQ(warningsHolding(batch.standardError, "b.wav': a sample rate of 11025 Hz is below"), 1);
}

// Cut to the first `keptBytes` bytes.
void truncateFile(const std::string& path, std::uintmax_t keptBytes) { fs::resize_file(path, keptBytes); }

// A file that ends before its header's frames renders as far as it goes, with one warning giving both
// counts; whole files, and a header whose sizes a streaming writer left open, give none.
TEST_F(CliRenderOutputsTest, FilesEndingEarlyAreReportedWithBothFrameCounts) {
    constexpr int kRate = 48000;
    constexpr std::int64_t kFrames = kRate;
    struct Case {
        const char* name;
        int format;
        bool cut;
    };
    const Case cases[] = {
        {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
        {"cut-float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"cut.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, true},
        {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
        {"whole.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
        {"whole.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file(c.name);
        AudioFile source = monoTone(220.0, 1.0, kRate, c.format);
        source.samples.resize(kFrames);
        writeAudioFile(path, source);
        if (c.cut) truncateFile(path, fs::file_size(path) / 2);
        const std::int64_t framesLeft = readAudioFile(path).frames();
        const ProcessResult result = runCli({"-y", path, output});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(readAudioFile(output).frames(), framesLeft);
        if (!c.cut) {
            EXPECT_EQ(result.standardError, "");
            continue;
        }
        ASSERT_LT(framesLeft, kFrames);
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        EXPECT_EQ(warningsHolding(result.standardError,
                                  "'" + path + "' ended after " + std::to_string(framesLeft) + " of the " +
                                      std::to_string(kFrames) + " frames its header promises"),
                  1)
            << result.standardError;
    }

    // RIFF and data sizes of 0xFFFFFFFF, as a writer to a pipe leaves them, promise nothing.
    const std::string streamed = directory.file("streamed.wav");
    writeAudioFile(streamed, monoTone(220.0, 0.5, kRate, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    std::string bytes = fileBytes(streamed);
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    bytes.replace(4, 4, "\xff\xff\xff\xff");
    bytes.replace(data + 4, 4, "\xff\xff\xff\xff");
    std::ofstream(streamed, std::ios::binary) << bytes;
    const ProcessResult result = runCli({"-y", streamed, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(readAudioFile(output).frames(), kRate / 2);
}

// OUTPUT '-' with --format sends the very bytes of a file of that format through a pipe, and
// nothing else: --report goes to stderr.
TEST_F(CliRenderOutputsTest, DashWritesTheOutputFileToStandardOutput) {
    writeAudioFile(input, noteBetweenSilences(44100));
    for (const char* format : {"wav", "flac", "aiff", "caf"}) {
        SCOPED_TRACE(format);
        const std::string file = directory.file(std::string("file.") + format);
        const std::string piped = directory.file(std::string("piped.") + format);
        ASSERT_EQ(runCli({"--key", "A", input, file}).exitStatus, 0);
        const ProcessResult result =
            runShell(shellQuoted(VERINEL_CLI_PATH) + " --key A --report --format " + format + " " +
                     shellQuoted(input) + " - | cat > " + shellQuoted(piped));
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(fileBytes(piped), fileBytes(file));
        EXPECT_NE(result.standardError.find("\ncorrection: median "), std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardError.find("verinel: "), std::string::npos) << result.standardError;
    }
    // Standard input to standard output.
    const ProcessResult filter =
        runShell("cat " + shellQuoted(input) + " | " + shellQuoted(VERINEL_CLI_PATH) +
                 " --key A --format wav - - > " + shellQuoted(directory.file("filtered.wav")));
    ASSERT_EQ(filter.exitStatus, 0) << filter.standardError;
    EXPECT_EQ(fileBytes(directory.file("filtered.wav")), fileBytes(directory.file("file.wav")));
    EXPECT_FALSE(fs::exists(directory.file("-")));
}

// --meters, --plot-data and --pitch-out '-' send the file's bytes to standard output (the report
// then to stderr); one output at most goes there, and the outputs whose format goes by the
// extension are refused.
TEST_F(CliRenderOutputsTest, DashSendsAnAnalysisOutputToStandardOutput) {
    writeAudioFile(input, noteBetweenSilences(44100));
    for (const char* option : {"--meters", "--plot-data", "--pitch-out"}) {
        SCOPED_TRACE(option);
        const std::string file = directory.file("file.out");
        ASSERT_EQ(runCli({"-y", "--key", "A", option, file, input, output}).exitStatus, 0);
        const std::string piped = directory.file("piped.out");
        const ProcessResult result =
            runShell(shellQuoted(VERINEL_CLI_PATH) + " -y --key A --report " + option + " - " +
                     shellQuoted(input) + " " + shellQuoted(output) + " > " + shellQuoted(piped));
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(fileBytes(piped), fileBytes(file));
        EXPECT_NE(result.standardError.find("\ncorrection: median "), std::string::npos)
            << result.standardError;
    }
    fs::remove(output);
    const std::vector<std::string> filesBefore = directory.entries();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--meters", "-", "--format", "wav", input, "-"},
         "--meters and OUTPUT both name standard output ('-'); only one output may go there"},
        {{"--meters", "-", "--plot-data", "-", input}, "--plot-data and --meters both name standard output"},
        {{"--notes-out", "-", input}, "--notes-out '-': its format goes by the file name's extension"},
        {{"--f0-out", "-", input}, "--f0-out '-': its format goes by the file name's extension"},
        {{"--plot", "-", input}, "--plot '-': its format goes by the file name's extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult result = runCli(c.arguments);
        expectOneErrorLine(result, c.message);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(directory.entries(), filesBefore);
    }
}

// Refusals and failures leave standard output empty, no file named '-' and no other output behind.
TEST_F(CliRenderOutputsTest, DashRefusalsAndFailuresWriteNothing) {
    writeAudioFile(input, monoTone(220.0, 0.5, 48000));
    const std::string meters = directory.file("m.csv");
    const ProcessResult noFormat = runCli({input, "-"});
    expectOneErrorLine(noFormat,
                       "OUTPUT '-' writes the audio to standard output; name its format with --format");
    EXPECT_EQ(noFormat.standardOutput, "");

    std::ofstream(meters) << "kept\n";
    const ProcessResult refused = runCli({"--format", "wav", "--meters", meters, input, "-"});
    expectOneErrorLine(refused, "exists; use --overwrite");
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_EQ(fileBytes(meters), "kept\n");
    fs::remove(meters);

    // A reader that stops early fails the run (more than a pipe's buffer of audio) and keeps --meters out.
    const AudioFile stereo =
        makeAudioFile({std::vector<float>(96000, 0.1f), std::vector<float>(96000, -0.1f)}, 48000,
                      SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeAudioFile(input, stereo);
    const ProcessResult stopped =
        runShell("set -o pipefail; " + shellQuoted(VERINEL_CLI_PATH) + " --format wav --meters " +
                 shellQuoted(meters) + " " + shellQuoted(input) + " - | head -c 10 > /dev/null");
    expectOneErrorLine(stopped, "cannot write to standard output: Broken pipe");
    EXPECT_FALSE(fs::exists(meters));
    EXPECT_EQ(directory.entries(), (std::vector<std::string>{"in.wav"}));
}

}  // namespace
