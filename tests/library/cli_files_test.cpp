// The command line and the user's files: what it may replace, how, and when.
#include <audio_file.h>
#include <cli_fixture.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <process.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using verinel::test::AudioFile;
using verinel::test::expectOneErrorLine;
using verinel::test::fileBytes;
using verinel::test::lineCount;
using verinel::test::monoTone;
using verinel::test::ProcessResult;
using verinel::test::ProcessSetup;
using verinel::test::readAudioFile;
using verinel::test::runCli;
using verinel::test::RunningProcess;
using verinel::test::TemporaryDirectory;
using verinel::test::writeAudioFile;

mode_t fileType(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// A listening Unix socket at path, closed on destruction.
class SocketFile {
public:
    explicit SocketFile(const std::string& path) : descriptor_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // A failed bind leaves no socket file, which the test checks before relying on it.
        // NOLINTNEXTLINE(bugprone-unused-return-value)
        bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~SocketFile() { close(descriptor_); }

private:
    int descriptor_;
};

class CliFilesTest : public verinel::test::CliScratchTest {
protected:
    void SetUp() override { writeAudioFile(input, monoTone(220.0, 0.2, 48000)); }
};

// Devices, FIFOs, sockets and directories are never replaced, whichever output names them and
// with --overwrite too; a symbolic link only with --overwrite.
TEST_F(CliFilesTest, OnlyRegularFilesAreReplaced) {
    const std::string fifo = directory.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = directory.file("socket.csv");
    const SocketFile socketFile(socketPath);
    ASSERT_EQ(fileType(socketPath), static_cast<mode_t>(S_IFSOCK));
    const std::string subdirectory = directory.file("sub.png");
    fs::create_directory(subdirectory);
    const std::string link = directory.file("link.wav");
    fs::create_symlink(output, link);

    struct Case {
        const char* option;  // "" for OUTPUT
        std::string target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "/dev/null", "cannot write '/dev/null': it is a device, not a regular file"},
        {"", fifo, "cannot write '" + fifo + "': it is a FIFO, not a regular file"},
        {"", subdirectory, "it is a directory"},
        {"--meters", "/dev/null", "it is a device"},
        {"--meters", socketPath, "cannot write '" + socketPath + "': it is a socket, not a regular file"},
        {"--pitch-out", fifo, "it is a FIFO"},
        {"--plot", subdirectory, "it is a directory"},
        {"--plot-data", "/dev/null", "it is a device"},
        {"", link, "'" + link + "' is a symbolic link; use --overwrite to replace the file it points to"},
        {"--plot-data", link, "is a symbolic link"},
        {"", "/dev/stdout", "'/dev/stdout' is a symbolic link"},  // to the captured output, a regular file
    };
    const std::vector<std::string> filesBefore = directory.entries();
    for (const Case& c : cases) {
        for (const bool overwrite : {false, true}) {
            if (overwrite && fileType(c.target) == S_IFLNK) continue;
            SCOPED_TRACE(std::string(c.option) + " " + c.target + (overwrite ? " --overwrite" : ""));
            std::vector<std::string> arguments;
            if (overwrite) arguments.push_back("--overwrite");
            if (*c.option != '\0') {
                arguments.insert(arguments.end(), {c.option, c.target, input});
            } else {
                arguments.insert(arguments.end(), {input, c.target});
            }
            expectOneErrorLine(runCli(arguments), c.expected);
            EXPECT_EQ(directory.entries(), filesBefore);
        }
    }
    EXPECT_EQ(fileType("/dev/null"), static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(fileType(fifo), static_cast<mode_t>(S_IFIFO));
}

// With --overwrite a link stays a link and the file it points to gets the render.
TEST_F(CliFilesTest, OverwriteThroughALinkReplacesTheFileItPointsTo) {
    fs::create_directory(directory.file("elsewhere"));
    const std::string target = directory.file("elsewhere/take.wav");
    std::ofstream(target) << "old take";
    const std::string link = directory.file("take.wav");
    fs::create_symlink("elsewhere/take.wav", link);
    const ProcessResult result = runCli({"--overwrite", input, link});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(fileType(link), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(fs::read_symlink(link), fs::path("elsewhere/take.wav"));
    EXPECT_EQ(readAudioFile(target).frames(), readAudioFile(input).frames());
    EXPECT_EQ(directory.entries(), (std::vector<std::string>{"elsewhere", "in.wav", "take.wav"}));
    EXPECT_EQ(fs::directory_iterator(directory.file("elsewhere"))->path().filename(), "take.wav");
}

// Swapped arguments, a second run, an analysis file left from before: refused unless asked for,
// and then replaced whichever spelling asks.
TEST_F(CliFilesTest, ExistingFilesAreReplacedOnlyWhenAsked) {
    const std::string meters = directory.file("meters.csv");
    struct Case {
        std::vector<std::string> arguments;
        std::string existing;
    };
    const std::vector<Case> cases = {
        {{input, output}, output},
        {{output, input}, input},  // swapped: the take must survive
        {{"--meters", meters, input, output}, meters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " ... " + c.existing);
        for (const std::string& path : {output, meters}) fs::remove(path);
        if (c.existing != input) std::ofstream(c.existing) << "an earlier file\n";
        if (c.existing == input) writeAudioFile(output, monoTone(330.0, 0.1, 44100));
        const std::vector<std::string> filesBefore = directory.entries();
        const std::string before = fileBytes(c.existing);
        expectOneErrorLine(runCli(c.arguments), "'" + c.existing + "' exists; use --overwrite to replace it");
        EXPECT_EQ(fileBytes(c.existing), before);
        EXPECT_EQ(directory.entries(), filesBefore);
    }
    for (const char* flag : {"--overwrite", "-y"}) {
        SCOPED_TRACE(flag);
        writeAudioFile(output, monoTone(330.0, 0.1, 44100));
        std::ofstream(meters) << "old meters\n";
        const ProcessResult result = runCli({flag, "--meters", meters, input, output});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(readAudioFile(output).sampleRate, 48000);
        EXPECT_EQ(fileBytes(meters).rfind("time_seconds,", 0), 0u);
    }
}

// A second batch into the same directory refuses each file whose outputs exist, unless asked.
TEST_F(CliFilesTest, BatchesReplaceExistingOutputsOnlyWhenAsked) {
    fs::create_directory(directory.file("out"));
    const std::vector<std::string> batch = {"--out-dir", directory.file("out"), "--meters",
                                            directory.file("out"), input};
    ASSERT_EQ(runCli(batch).exitStatus, 0);
    std::ofstream(directory.file("out/in.meters.csv")) << "kept\n";
    const std::string audioBefore = fileBytes(directory.file("out/in.wav"));
    const ProcessResult refused = runCli(batch);
    expectOneErrorLine(
        refused, "verinel: " + input + ": '" + directory.file("out/in.wav") + "' exists; use --overwrite");
    EXPECT_EQ(fileBytes(directory.file("out/in.meters.csv")), "kept\n");
    EXPECT_EQ(fileBytes(directory.file("out/in.wav")), audioBefore);
    std::vector<std::string> replacing = batch;
    replacing.insert(replacing.begin(), "-y");
    ASSERT_EQ(runCli(replacing).exitStatus, 0);
    EXPECT_EQ(fileBytes(directory.file("out/in.meters.csv")).rfind("time_seconds,", 0), 0u);
}

// A replaced file keeps its permission bits and, where the process may keep them, its owner.
TEST_F(CliFilesTest, ReplacedFilesKeepModeAndOwner) {
    const bool root = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
        SCOPED_TRACE(mode);
        writeAudioFile(output, monoTone(330.0, 0.1, 44100));
        ASSERT_EQ(chmod(output.c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(chown(output.c_str(), kNobody, kNobody), 0);
        }
        const ProcessResult result = runCli({"-y", input, output});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(status.st_uid, kNobody);
            EXPECT_EQ(status.st_gid, kNobody);
        }
        EXPECT_EQ(readAudioFile(output).sampleRate, 48000);
    }
    // A new file gets the mode of any new file.
    const std::string fresh = directory.file("fresh.wav");
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(runCli({input, fresh}).exitStatus, 0);
    struct stat status {};
    ASSERT_EQ(stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
}

// Every output of an input appears only once all are complete and the report is written.
TEST_F(CliFilesTest, AReportThatCannotBeWrittenLeavesEveryFileAsItWas) {
    fs::create_directory(directory.file("batch"));
    writeAudioFile(output, monoTone(330.0, 0.1, 44100));
    const std::string before = fileBytes(output);
    const std::vector<std::string> filesBefore = directory.entries();
    ProcessSetup fullStdout;
    fullStdout.standardOutputPath = "/dev/full";
    const std::vector<std::vector<std::string>> invocations = {
        {"--report", "-y", "--meters", directory.file("m.csv"), "--plot", directory.file("p.svg"),
         "--pitch-out", directory.file("p.wav"), input, output},
        {"--report", "--plot", directory.file("p.png"), input},
        {"--report", "--out-dir", directory.file("batch"), "--meters", directory.file("batch"), input},
    };
    for (const std::vector<std::string>& arguments : invocations) {
        SCOPED_TRACE(arguments[arguments.size() - 2]);
        const ProcessResult result = runCli(arguments, fullStdout);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_NE(result.standardError.find("cannot write the report to stdout"), std::string::npos)
            << result.standardError;
        EXPECT_EQ(directory.entries(), filesBefore);
        EXPECT_EQ(fileBytes(output), before);
        EXPECT_TRUE(fs::is_empty(directory.file("batch")));
    }
}

// A reader that went away (SIGPIPE) and the file size limit (SIGXFSZ) fail the run in one line,
// as any write error does: no temporary file is left and every file stays as it was.
TEST_F(CliFilesTest, ClosedPipesAndTheFileSizeLimitFailInOneLine) {
    writeAudioFile(output, monoTone(330.0, 0.1, 44100));
    const std::string before = fileBytes(output);
    const std::vector<std::string> filesBefore = directory.entries();
    ProcessSetup readerGone;
    readerGone.standardOutputReaderGone = true;
    ProcessSetup smallFiles;
    smallFiles.fileSizeBytes = 4096;
    struct Case {
        std::vector<std::string> arguments;
        const ProcessSetup& setup;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--report", "-y", "--meters", directory.file("m.csv"), input, output},
         readerGone,
         "cannot write the report to stdout: Broken pipe"},
        {{"-y", "--meters", "-", input, output}, readerGone, "cannot write to standard output: Broken pipe"},
        {{"--help"}, readerGone, "cannot write to stdout: Broken pipe"},
        {{"-y", "--meters", directory.file("m.csv"), input, output}, smallFiles, "File too large"},
        {{"-y", "--format", "wav", input, "-"}, smallFiles, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expectOneErrorLine(runCli(c.arguments, c.setup), c.message);
        EXPECT_EQ(directory.entries(), filesBefore);
        EXPECT_EQ(fileBytes(output), before);
    }
}

// OUTPUT may be left out when an analysis output is asked for.
TEST_F(CliFilesTest, AnalysisRunsWithoutAnAudioOutput) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> created;
    };
    const std::vector<Case> cases = {
        {{"--report"}, {}},
        {{"--plot", directory.file("take.png")}, {"take.png"}},
        {{"--meters", directory.file("m.csv"), "--pitch-out", directory.file("p.wav")}, {"m.csv", "p.wav"}},
        {{"--plot-data", directory.file("d.csv")}, {"d.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> arguments = c.options;
        arguments.push_back(input);
        const ProcessResult result = runCli(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(result.standardOutput.empty(), c.options[0] != "--report");
        std::vector<std::string> expected = c.created;
        expected.push_back("in.wav");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(directory.entries(), expected);
        for (const std::string& name : c.created) fs::remove(directory.file(name));
    }
}

// Output names up to the filesystem's 255 bytes work; the temporary name stays short.
TEST_F(CliFilesTest, LongOutputNamesWork) {
    for (const std::size_t length : {std::size_t{244}, std::size_t{250}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const std::string meters = std::string(length - 4, 'm') + ".csv";
        const ProcessResult result =
            runCli({"--meters", directory.file(meters), input, directory.file(name)});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(readAudioFile(directory.file(name)).frames(), readAudioFile(input).frames());
        EXPECT_EQ(directory.entries(), (std::vector<std::string>{"in.wav", meters, name}));
        fs::remove(directory.file(name));
        fs::remove(directory.file(meters));
    }
}

// Writes a WAV header declaring `channels` 16-bit channels at `sampleRate` Hz and `frames` frames
// of silence.
void writeWavHeaderFile(const std::string& path, int channels, int sampleRate, int frames) {
    const auto u32 = [](std::string& bytes, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
    };
    const auto u16 = [](std::string& bytes, std::uint16_t value) {
        bytes += static_cast<char>(value & 0xff);
        bytes += static_cast<char>(value >> 8);
    };
    const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels) * 2;
    const std::uint32_t dataBytes = blockAlign * static_cast<std::uint32_t>(frames);
    std::string bytes = "RIFF";
    u32(bytes, 36 + dataBytes);
    bytes += "WAVEfmt ";
    u32(bytes, 16);
    u16(bytes, 1);
    u16(bytes, static_cast<std::uint16_t>(channels));
    u32(bytes, static_cast<std::uint32_t>(sampleRate));
    u32(bytes, static_cast<std::uint32_t>(sampleRate) * blockAlign);
    u16(bytes, static_cast<std::uint16_t>(blockAlign));
    u16(bytes, 16);
    bytes += "data";
    u32(bytes, dataBytes);
    bytes.append(dataBytes, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
}

// A small file whose header claims many channels at a high rate is refused before the modules are
// made, naming what they would need; under a memory limit the message still speaks of memory.
TEST_F(CliFilesTest, RendersNeedingTooMuchMemoryAreRefusedUpFront) {
    const std::string bomb = directory.file("bomb.wav");
    writeWavHeaderFile(bomb, 1024, 1000000, 10);
    ASSERT_LT(fs::file_size(bomb), 30000u);
    expectOneErrorLine(runCli({bomb, output}), "1024 channels at 1000000 Hz need about 3.9 GB of memory");
    EXPECT_FALSE(fs::exists(output));
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not leave room for the sanitizer's shadow memory";
#else
    // About 165 MB of modules. Limits rising from well below what the render takes until it renders:
    // refused by the estimate, or failing to allocate; a failure always speaks of memory.
    const std::string many = directory.file("many.wav");
    writeWavHeaderFile(many, 256, 192000, 10);
    int refusals = 0;
    bool rendered = false;
    for (long long limitMegabytes = 140; limitMegabytes <= 400 && !rendered; limitMegabytes += 5) {
        SCOPED_TRACE(limitMegabytes);
        ProcessSetup limited;
        limited.addressSpaceBytes = limitMegabytes * 1'000'000;
        const ProcessResult result = runCli({"-y", many, output}, limited);
        rendered = result.exitStatus == 0;
        if (rendered) break;
        ++refusals;
        expectOneErrorLine(result, "256 channels at 192000 Hz need about ");
        EXPECT_NE(result.standardError.find(" of memory"), std::string::npos) << result.standardError;
        EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_GT(refusals, 0);
    EXPECT_TRUE(rendered) << "a large enough limit leaves room for the render";
#endif
}

// The files of a batch share the process's memory: under a limit that leaves room for one file's
// modules (about 165 MB) but not for four, -j 4 renders every file, one after another, as -j 1 does.
TEST_F(CliFilesTest, BatchFilesWaitForMemoryRatherThanFail) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not leave room for the sanitizer's shadow memory";
#else
    std::vector<std::string> inputs;
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
        inputs.push_back(directory.file(name));
        writeWavHeaderFile(inputs.back(), 256, 192000, 10);
    }
    const auto batch = [&](const char* jobs, const std::string& outDirectory, long long limitBytes) {
        fs::create_directory(outDirectory);
        std::vector<std::string> arguments = {"-j", jobs, "--out-dir", outDirectory};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        ProcessSetup limited;
        limited.addressSpaceBytes = limitBytes;
        return runCli(arguments, limited);
    };
    // The least limit, in steps of 10 MB, under which one file renders.
    long long oneFileBytes = 0;
    for (long long limitMegabytes = 140; limitMegabytes <= 600 && oneFileBytes == 0; limitMegabytes += 10) {
        const std::string outDirectory = directory.file("one" + std::to_string(limitMegabytes));
        fs::create_directory(outDirectory);
        ProcessSetup limited;
        limited.addressSpaceBytes = limitMegabytes * 1'000'000;
        if (runCli({"-j", "1", "--out-dir", outDirectory, inputs.front()}, limited).exitStatus == 0)
            oneFileBytes = limited.addressSpaceBytes;
    }
    ASSERT_GT(oneFileBytes, 0);
    // Room beside it for three more threads (their stacks and malloc arenas), not for more modules.
    const long long limitBytes = oneFileBytes + 300'000'000;
    const ProcessResult parallel = batch("4", directory.file("parallel"), limitBytes);
    EXPECT_EQ(parallel.exitStatus, 0) << parallel.standardError;
    EXPECT_EQ(parallel.standardError, "");
    const ProcessResult serial = batch("1", directory.file("serial"), limitBytes);
    ASSERT_EQ(serial.exitStatus, 0) << serial.standardError;
    for (const std::string& rendered : inputs) {
        const std::string name = fs::path(rendered).filename().string();
        EXPECT_EQ(fileBytes(directory.file("parallel/" + name)), fileBytes(directory.file("serial/" + name)))
            << name;
    }
#endif
}

// The pieces of a WAV file: a FIFO INPUT holds the render until the test writes the rest.
struct WavPieces {
    std::string head;  // the header and some samples
    std::string rest;
};

WavPieces splitWav(const std::string& path) {
    const std::string bytes = fileBytes(path);
    constexpr std::size_t kHeadBytes = 4096;
    return {bytes.substr(0, kHeadBytes), bytes.substr(kHeadBytes)};
}

bool writeAll(int descriptor, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool temporaryFileExists(const TemporaryDirectory& directory) {
    const std::vector<std::string> names = directory.entries();
    return std::ranges::any_of(names, [](const std::string& name) { return name.rfind(".vrl", 0) == 0; });
}

// A hang-up ignored by whoever started verinel (nohup) stays ignored; an interrupt stops it and
// removes its temporary files.
TEST_F(CliFilesTest, IgnoredSignalsStayIgnoredAndInterruptsCleanUp) {
    const std::string fifo = directory.file("live.wav");
    const WavPieces pieces = splitWav(input);
    // A render that stopped early must fail the test, not end it.
    const auto previousPipeHandler = std::signal(SIGPIPE, SIG_IGN);
    struct Case {
        int signalNumber;
        bool ignored;
    };
    for (const Case c : {Case{SIGHUP, true}, Case{SIGTERM, true}, Case{SIGINT, false}, Case{SIGHUP, false},
                         Case{SIGQUIT, false}}) {
        SCOPED_TRACE(std::string(strsignal(c.signalNumber)) + (c.ignored ? ", ignored" : ""));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        ProcessSetup setup;
        if (c.ignored) setup.ignoredSignals = {c.signalNumber};
        RunningProcess cli(VERINEL_CLI_PATH, {"-y", fifo, output}, setup);
        // The FIFO opens for writing once verinel has opened it as INPUT, after its signal set-up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int writer = -1;
        while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(writer, 0) << "verinel did not open its INPUT";
        fcntl(writer, F_SETFL, 0);
        ASSERT_TRUE(writeAll(writer, pieces.head));
        while (!temporaryFileExists(directory) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(temporaryFileExists(directory));
        cli.sendSignal(c.signalNumber);
        if (c.ignored) {
            EXPECT_TRUE(writeAll(writer, pieces.rest));
        }
        close(writer);
        const ProcessResult result = cli.wait();
        if (c.ignored) {
            EXPECT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_EQ(readAudioFile(output).frames(), readAudioFile(input).frames());
        } else {
            EXPECT_EQ(cli.terminatingSignal(), c.signalNumber);
            EXPECT_FALSE(fs::exists(output));
        }
        EXPECT_FALSE(temporaryFileExists(directory));
        fs::remove(fifo);
        fs::remove(output);
    }
    std::signal(SIGPIPE, previousPipeHandler);
}

// A FIFO input waiting for its writer, or for its first bytes, holds back no other file: with -j 2
// the files before it are rendered and in place before the FIFO gets its data, and then the FIFO is
// rendered too; an MP3 on the FIFO as well as a WAV. The first file is long and warns (its line is
// written as the FIFO waits, before the second file is put in place); the short second one is done
// first, so its thread is the one that takes the FIFO.
TEST_F(CliFilesTest, AWaitingFifoInputHoldsBackNoOtherFile) {
    const std::string mp3 = directory.file("source.mp3");
    writeAudioFile(mp3, monoTone(220.0, 0.5, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III));
    const std::string warned = directory.file("warned.wav");
    writeAudioFile(warned, monoTone(220.0, 20.0, 16000));
    const auto previousPipeHandler = std::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        std::string source;     // the bytes the FIFO carries
        bool writerOpensFirst;  // else verinel waits in its open() until the data is written
    };
    const std::vector<Case> cases = {
        {"late.wav", input, false},
        {"late.wav", input, true},
        {"late.mp3", mp3, false},
        {"late.mp3", mp3, true},
    };
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.writerOpensFirst ? ", writer opened first" : ""));
        const std::string fifo = directory.file(c.name);
        const std::string outDir = directory.file("out");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        fs::create_directory(outDir);
        // Files are put in place in the order given: the FIFO last.
        RunningProcess cli(VERINEL_CLI_PATH, {"-j", "2", "--out-dir", outDir, warned, input, fifo});
        // Opening for writing fails (ENXIO) until verinel has the FIFO open for reading.
        const auto openWriter = [&] {
            const auto until = deadline();
            int writer = -1;
            while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (writer >= 0) fcntl(writer, F_SETFL, 0);
            return writer;
        };
        int writer = c.writerOpensFirst ? openWriter() : -1;
        if (c.writerOpensFirst) {
            EXPECT_GE(writer, 0) << "verinel did not open the FIFO";
        }
        const std::string ordinaryOutput = outDir + "/in.wav";
        const auto until = deadline();
        while (!fs::exists(ordinaryOutput) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(fs::exists(ordinaryOutput)) << "the ordinary files waited for the FIFO";
        EXPECT_TRUE(fs::exists(outDir + "/warned.wav"));
        EXPECT_FALSE(fs::exists(outDir + "/" + c.name));
        if (writer < 0) writer = openWriter();
        EXPECT_GE(writer, 0) << "verinel did not open the FIFO";
        if (writer >= 0) {
            EXPECT_TRUE(writeAll(writer, fileBytes(c.source)));
            close(writer);
        }
        const ProcessResult result = cli.wait();
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        EXPECT_EQ(
            result.standardError.rfind("verinel: warning: '" + warned + "': a sample rate of 16000 Hz", 0),
            0u)
            << result.standardError;
        EXPECT_TRUE(fs::exists(ordinaryOutput));
        EXPECT_TRUE(fs::exists(outDir + "/" + c.name));
        fs::remove(fifo);
        fs::remove_all(outDir);
    }
    std::signal(SIGPIPE, previousPipeHandler);
}

}  // namespace
