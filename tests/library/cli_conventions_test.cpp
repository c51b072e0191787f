// The command line behaves like the audio tools musicians know: formats by extension, warnings for
// clipping and clamped values, and the first notes of a file kept.
#include <audio_file.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <process.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using verinel::test::AudioFile;
using verinel::test::lineCount;
using verinel::test::makeAudioFile;
using verinel::test::monoTone;
using verinel::test::ProcessResult;
using verinel::test::readAudioFile;
using verinel::test::runCli;
using verinel::test::TemporaryDirectory;
using verinel::test::writeAudioFile;

struct FormatCase {
    const char* name;  // OUTPUT's file name
    int format;        // SF_FORMAT_* container | subtype read back
};

// From a 16-bit WAV at 48 kHz (a rate Opus takes). Containers that hold 16-bit samples keep them.
const std::vector<FormatCase> kFormatsByExtension = {
    {"out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},          {"out.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},        {"out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"out.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},          {"out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},        {"out.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"out.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},          {"out.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
    {"out.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},        {"out.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    {"out.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

int containerAndSubtype(int format) { return format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK); }

class CliConventionsTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    std::string input = directory.file("in.wav");
};

TEST_F(CliConventionsTest, TheExtensionPicksTheFormat) {
    const AudioFile source = monoTone(220.0, 0.3, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudioFile(input, source);
    for (const FormatCase& c : kFormatsByExtension) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = runCli({input, directory.file(c.name)});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const AudioFile rendered = readAudioFile(directory.file(c.name));
        EXPECT_EQ(containerAndSubtype(rendered.format), c.format);
        EXPECT_EQ(rendered.sampleRate, 48000);
        // Lossy encoders may pad the end; the others keep the length.
        if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
            EXPECT_EQ(rendered.frames(), source.frames());
        }
    }
    // --format agrees with the extension, or names the format of a file without one.
    const ProcessResult agreeing = runCli({"--format", "flac", input, directory.file("agree.flac")});
    ASSERT_EQ(agreeing.exitStatus, 0) << agreeing.standardError;
    const ProcessResult named = runCli({"--format", "caf", input, directory.file("take.data")});
    ASSERT_EQ(named.exitStatus, 0) << named.standardError;
    EXPECT_EQ(readAudioFile(directory.file("take.data")).format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
}

// Every INPUT format renders to every OUTPUT format. A lossy INPUT (Vorbis, Opus, MP3) has no sample
// format to keep: the others get float, FLAC 24-bit.
TEST_F(CliConventionsTest, EveryInputFormatRendersToEveryOutputFormat) {
    struct InputCase {
        const char* name;
        int format;
        int keptSubtype;  // what the formats holding every sample format get
        int flacSubtype;
    };
    const std::vector<InputCase> inputs = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_PCM_16, SF_FORMAT_PCM_16},
        {"in.w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, SF_FORMAT_DOUBLE, SF_FORMAT_PCM_24},
        {"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, SF_FORMAT_PCM_24, SF_FORMAT_PCM_24},
        {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, SF_FORMAT_PCM_32, SF_FORMAT_PCM_24},
        {"in.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24},
        {"in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, SF_FORMAT_PCM_16, SF_FORMAT_PCM_16},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SF_FORMAT_PCM_24, SF_FORMAT_PCM_24},
        {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24},
        {"in.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24},
        {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24},
    };
    for (const InputCase& in : inputs) {
        writeAudioFile(directory.file(in.name), monoTone(220.0, 0.1, 48000, in.format));
        for (const FormatCase& out : kFormatsByExtension) {
            SCOPED_TRACE(std::string(in.name) + " -> " + out.name);
            const std::string output = directory.file(out.name);
            const ProcessResult result = runCli({"-y", directory.file(in.name), output});
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_EQ(result.standardError, "");
            const int container = out.format & SF_FORMAT_TYPEMASK;
            const int subtype = (out.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16
                                    ? out.format & SF_FORMAT_SUBMASK
                                : container == SF_FORMAT_FLAC ? in.flacSubtype
                                                              : in.keptSubtype;
            EXPECT_EQ(containerAndSubtype(readAudioFile(output).format), container | subtype);
        }
    }
    // Into --out-dir with --format the same.
    fs::create_directory(directory.file("out"));
    const ProcessResult batch =
        runCli({"--format", "wav", "--out-dir", directory.file("out"), directory.file("in.mp3")});
    ASSERT_EQ(batch.exitStatus, 0) << batch.standardError;
    EXPECT_EQ(containerAndSubtype(readAudioFile(directory.file("out/in.wav")).format),
              SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

// Batch outputs are named after their INPUTs, and so get the INPUT's format by its extension, or
// with --format the format's own extension.
TEST_F(CliConventionsTest, BatchOutputsFollowTheSameMapping) {
    fs::create_directory(directory.file("out"));
    writeAudioFile(directory.file("a.flac"), monoTone(220.0, 0.2, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
    writeAudioFile(directory.file("b.aif"), monoTone(220.0, 0.2, 44100, SF_FORMAT_AIFF | SF_FORMAT_PCM_16));
    ProcessResult result =
        runCli({"--out-dir", directory.file("out"), directory.file("a.flac"), directory.file("b.aif")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(containerAndSubtype(readAudioFile(directory.file("out/a.flac")).format),
              SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    EXPECT_EQ(containerAndSubtype(readAudioFile(directory.file("out/b.aif")).format),
              SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    result = runCli({"--format", "ogg", "--out-dir", directory.file("out"), directory.file("a.flac")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(containerAndSubtype(readAudioFile(directory.file("out/a.ogg")).format),
              SF_FORMAT_OGG | SF_FORMAT_VORBIS);
}

// An empty INPUT gives an empty file of OUTPUT's format that reads back, not a 0-byte file.
TEST_F(CliConventionsTest, AnEmptyInputGivesAnEmptyFileOfTheFormat) {
    writeAudioFile(input, makeAudioFile({std::vector<float>{}}, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    for (const FormatCase& c : kFormatsByExtension) {
        SCOPED_TRACE(c.name);
        const std::string output = directory.file(c.name);
        const ProcessResult result = runCli({input, output});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_GT(fs::file_size(output), 0u);
        // libsndfile 1.2.0 writes an Opus stream without audio pages, which it does not read back.
        if ((c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) continue;
        const AudioFile rendered = readAudioFile(output);
        EXPECT_EQ(rendered.frames(), 0);
        EXPECT_EQ(containerAndSubtype(rendered.format), c.format);
    }
}

// Samples beyond full scale get one warning line with their count and peak; the render succeeds.
TEST_F(CliConventionsTest, ClippingIsReported) {
    constexpr int kRate = 48000;
    std::vector<float> loud(kRate / 4);
    for (std::size_t i = 0; i < loud.size(); ++i)
        loud[i] =
            static_cast<float>(1.5f * std::sin(6.283185307179586 * 440.0 * static_cast<double>(i) / kRate));
    std::size_t beyond = 0;
    for (const float sample : loud) beyond += std::fabs(sample) > 1.0f ? 1 : 0;
    const std::string loudInput = directory.file("loud.wav");
    writeAudioFile(loudInput, makeAudioFile({loud}, kRate));
    writeAudioFile(input, monoTone(220.0, 0.25, kRate));
    struct Case {
        std::string input;
        std::string output;
        std::vector<std::string> options;
        std::string expected;  // "" for no warning
    };
    // --mix 0 passes the input through, so the count of samples beyond full scale is the input's.
    const std::string count = std::to_string(beyond) + " samples beyond full scale";
    const std::vector<Case> cases = {
        {loudInput, "float.wav", {}, count + " (peak +3.5 dBFS); they clip when played"},
        {loudInput,
         "pcm16.wav",
         {"--subtype", "pcm16"},
         count + " were clipped (peak +3.5 dBFS); use --subtype float"},
        {loudInput, "loud.flac", {}, "were clipped (peak +3.5 dBFS); use a float format"},
        {input, "quiet.wav", {"--subtype", "pcm16"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"--mix", "0", c.input, directory.file(c.output)});
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        if (c.expected.empty()) {
            EXPECT_EQ(result.standardError, "");
            continue;
        }
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        EXPECT_EQ(result.standardError.rfind("verinel: warning: '" + directory.file(c.output) + "': ", 0), 0u)
            << result.standardError;
        EXPECT_NE(result.standardError.find(c.expected), std::string::npos) << result.standardError;
    }
}

// A value the module clamps or rounds still reaches it, with one warning saying what it uses; the
// report shows the same value, read from the module.
TEST_F(CliConventionsTest, OutOfRangeValuesAreReported) {
    writeAudioFile(input, monoTone(220.0, 0.1, 48000));
    struct Case {
        std::vector<std::string> options;
        std::string warning;  // "" for none
        std::string setting;  // in the report's settings line
    };
    const std::vector<Case> cases = {
        {{"--key", "12"}, "--key 12 is outside 0 to 11; the module uses 11 (B)", "key 11 (B)"},
        {{"--key", "-3"}, "--key -3 is outside 0 to 11; the module uses 0 (C)", "key 0 (C)"},
        {{"--set", "key=2.5"},
         "--set key=2.5 is not a whole number; the module uses 3 (D#/Eb)",
         "key 3 (D#/Eb)"},
        {{"--scale", "9"}, "--scale 9 is outside 0 to 5; the module uses 5 (blues)", "scale 5 (blues)"},
        {{"--transpose", "20"}, "--transpose 20 is outside -12 to 12; the module uses 12", "transpose 12"},
        {{"--input", "1.4"},
         "--input 1.4 is not a whole number; the module uses 1 (normal)",
         "input 1 (normal)"},
        {{"--speed", "1"}, "--speed 1 is outside 0 to 0.4; the module uses 0.4", "speed 0.4 s"},
        {{"--ref", "400"}, "--ref 400 is outside 415 to 466; the module uses 415", "ref 415 Hz"},
        {{"--mix", "2"}, "--mix 2 is outside 0 to 1; the module uses 1", "mix 1"},
        {{"--key", "11", "--speed", "0.4", "--ref", "466"}, "", "key 11 (B)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"--report", input});
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_NE(result.standardOutput.find(c.setting), std::string::npos) << result.standardOutput;
        EXPECT_EQ(result.standardError, c.warning.empty() ? "" : "verinel: warning: " + c.warning + "\n");
    }
}

TEST_F(CliConventionsTest, VersionPrintsTheVersion) {
    const ProcessResult result = runCli({"--version"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput.rfind("verinel ", 0), 0u) << result.standardOutput;
    EXPECT_EQ(lineCount(result.standardOutput), 1);
    EXPECT_EQ(result.standardError, "");
}

struct BurstCase {
    int sampleRate;
    const char* inputRange;
};

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.sampleRate << " Hz, input " << c.inputRange; }

class CliFirstNotesTest : public CliConventionsTest, public ::testing::WithParamInterface<BurstCase> {};

// Sum of squares of a rendered file.
double energy(const std::vector<float>& samples) {
    double sum = 0.0;
    for (const float sample : samples) sum += static_cast<double>(sample) * sample;
    return sum;
}

// A 200-sample 440 Hz burst at the very start of a file comes out with about the energy the same
// burst has in the middle of one: the module's start-up falls before the file's first sample.
TEST_P(CliFirstNotesTest, ABurstAtTheStartKeepsItsEnergy) {
    const int rate = GetParam().sampleRate;
    const auto burstAt = [&](std::size_t start) {
        std::vector<float> samples(static_cast<std::size_t>(rate / 2));
        for (std::size_t i = 0; i < 200; ++i) {
            samples[start + i] =
                0.5f *
                static_cast<float>(std::sin(6.283185307179586 * 440.0 * static_cast<double>(i) / rate));
        }
        return makeAudioFile({samples}, rate);
    };
    writeAudioFile(directory.file("start.wav"), burstAt(0));
    writeAudioFile(directory.file("middle.wav"), burstAt(static_cast<std::size_t>(rate / 4)));
    double energies[2] = {};
    for (int which = 0; which < 2; ++which) {
        const std::string name = which == 0 ? "start" : "middle";
        const ProcessResult result = runCli({"--input", GetParam().inputRange, directory.file(name + ".wav"),
                                             directory.file(name + "-out.wav")});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        energies[which] = energy(readAudioFile(directory.file(name + "-out.wav")).samples);
    }
    ASSERT_GT(energies[1], 0.0);
    EXPECT_NEAR(energies[0] / energies[1], 1.0, 0.1) << "start " << energies[0] << ", middle " << energies[1];
}

// Not at 96 and 192 kHz in the low range: there the module resynthesises an unvoiced burst 192 and
// 321 samples ahead of its stated delay (everywhere else 43 to 473 samples behind it), so the aligned
// output cuts a burst in the file's first samples whatever the pre-roll.
INSTANTIATE_TEST_SUITE_P(RatesAndRanges, CliFirstNotesTest,
                         ::testing::Values(BurstCase{44100, "high"}, BurstCase{44100, "normal"},
                                           BurstCase{44100, "low"}, BurstCase{48000, "high"},
                                           BurstCase{48000, "normal"}, BurstCase{48000, "low"},
                                           BurstCase{96000, "high"}, BurstCase{96000, "normal"},
                                           BurstCase{192000, "high"}, BurstCase{192000, "normal"}),
                         [](const ::testing::TestParamInfo<BurstCase>& paramInfo) {
                             return std::to_string(paramInfo.param.sampleRate) + "Hz_" +
                                    paramInfo.param.inputRange;
                         });

}  // namespace
