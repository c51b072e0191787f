// What reaches stderr is the program's own lines: names with control characters quoted, and no
// decoder's chatter on a damaged INPUT, one file at a time or several.
#include <audio_file.h>
#include <cli_fixture.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <process.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using verinel::test::fileBytes;
using verinel::test::monoTone;
using verinel::test::ProcessResult;
using verinel::test::runCli;
using verinel::test::writeAudioFile;

// The lines of text, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Whether the text holds a byte a terminal acts on: a C0 control other than the line end, DEL, or
// a C1 control in UTF-8.
bool holdsControls(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

class CliMessagesTest : public verinel::test::CliScratchTest {
protected:
    // "'DIR/start'" and then the rest as written: a path quoted as far as its first control
    // character. (Built by appending: "'" + ... + "'" draws a false -Wrestrict from GCC 12.)
    std::string quotedUpTo(const std::string& start, const std::string& rest) const {
        std::string text = "'";
        text += directory.file(start);
        text += "'";
        text += rest;
        return text;
    }
};

// Every message naming a file or an argument shows its control characters as a shell would read
// them back, so that a name cannot recolour or rewrite the terminal.
TEST_F(CliMessagesTest, ControlCharactersInNamesAreQuoted) {
    writeAudioFile(input, monoTone(220.0, 0.1, 48000));
    const std::string escName = directory.file("a\x1b[31mx.wav");
    const std::string existing = directory.file("o\x1b.wav");
    writeAudioFile(existing, monoTone(220.0, 0.1, 48000));
    const std::string badGuide = directory.file("g\x1b[2m.csv");
    std::ofstream(badGuide) << "x\n";
    fs::create_directory(directory.file("out"));
    const std::string escaped = quotedUpTo("a", "$'\\033''[31mx.wav'");
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;  // part of the one stderr line
    };
    const std::vector<Case> cases = {
        {{escName, output}, "cannot open input " + escaped + ": "},
        {{input, existing}, quotedUpTo("o", "$'\\033''.wav' exists")},
        {{directory.file("n\nl.wav"), output}, quotedUpTo("n", "$'\\012''l.wav'")},
        {{directory.file("c\xc2\x9b"
                         "1m.wav"),
          output},
         quotedUpTo("c", "$'\\302\\233''1m.wav'")},
        {{"--k\x1by", input, output}, "unknown option '--k'$'\\033''y'"},
        {{"--key", "\x1b", input, output}, "unknown key $'\\033'"},
        {{"--speed", "1\x7f", input, output}, "invalid value '1'$'\\177' for speed"},
        {{"--guide", directory.file("m\x1b.csv"), input, output},
         "cannot read guide " + quotedUpTo("m", "$'\\033''.csv'")},
        {{"--guide", badGuide, input, output}, quotedUpTo("g", "$'\\033''[2m.csv' line 1: ")},
        // A batch names each file unquoted, but quotes one holding control characters.
        {{"--out-dir", directory.file("out"), escName}, "verinel: " + escaped + ": cannot open input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const ProcessResult result = runCli(c.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(linesOf(result.standardError).size(), 1u) << result.standardError;
        EXPECT_FALSE(holdsControls(result.standardError)) << result.standardError;
        EXPECT_NE(result.standardError.find(c.expected), std::string::npos) << result.standardError;
    }
}

// Damaged MP3s: whatever the decoder makes of them, stderr holds only verinel's lines, and in a
// batch every file either is rendered or has its line.
TEST_F(CliMessagesTest, ADamagedMp3GivesOnlyOurLines) {
    const std::string mp3 = directory.file("take.mp3");
    writeAudioFile(mp3, monoTone(220.0, 2.0, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III));
    const std::string bytes = fileBytes(mp3);
    ASSERT_GT(bytes.size(), 4096u);
    struct Damage {
        const char* name;
        std::size_t from;       // first byte that may change
        std::size_t spanBytes;  // how many bytes from there may change (0: to the end)
        int changedBytes;       // random bytes written in that span
        std::size_t keptBytes;  // the file cut to this length (0: whole)
    };
    const std::vector<Damage> damages = {
        {"scattered.mp3", 200, 0, 60, 0},
        {"burst.mp3", bytes.size() / 3, 2000, 2000, 0},
        {"header.mp3", 0, 400, 20, bytes.size() / 2},
        {"frames.mp3", 1000, 0, 300, 0},
    };
    std::mt19937 random(7);
    std::vector<std::string> inputs;
    for (const Damage& damage : damages) {
        std::string damaged = bytes;
        const std::size_t span = damage.spanBytes != 0 ? damage.spanBytes : damaged.size() - damage.from;
        for (int i = 0; i < damage.changedBytes; ++i)
            damaged[damage.from + random() % span] = static_cast<char>(random() & 0xff);
        if (damage.keptBytes != 0) damaged.resize(damage.keptBytes);
        inputs.push_back(directory.file(damage.name));
        std::ofstream(inputs.back(), std::ios::binary) << damaged;
    }
    const auto expectOnlyOurLines = [](const ProcessResult& result) {
        for (const std::string& line : linesOf(result.standardError))
            EXPECT_EQ(line.rfind("verinel: ", 0), 0u) << result.standardError;
    };
    for (const std::string& damaged : inputs) {
        SCOPED_TRACE(damaged);
        const ProcessResult result = runCli({"-y", damaged, output});
        expectOnlyOurLines(result);
        if (result.exitStatus != 0) {
            EXPECT_EQ(linesOf(result.standardError).size(), 1u) << result.standardError;
        }
    }
    // Our lines written while other files are being read are not lost with the decoder's.
    fs::create_directory(directory.file("out"));
    std::vector<std::string> arguments = {"-j", "4", "--out-dir", directory.file("out")};
    for (int round = 0; round < 3; ++round) {
        for (const std::string& damaged : inputs) {
            std::string name = std::to_string(round);
            name += fs::path(damaged).filename().string();
            const std::string copy = directory.file(name);
            fs::copy_file(damaged, copy);
            arguments.push_back(copy);
        }
        arguments.push_back(directory.file(std::to_string(round) + "missing.mp3"));
    }
    const ProcessResult batch = runCli(arguments);
    expectOnlyOurLines(batch);
    for (std::size_t i = 4; i < arguments.size(); ++i) {
        const std::string name = fs::path(arguments[i]).filename().string();
        const bool rendered = fs::exists(directory.file("out/" + name));
        const bool reported =
            batch.standardError.find("verinel: " + arguments[i] + ": ") != std::string::npos;
        EXPECT_NE(rendered, reported) << name << "\n" << batch.standardError;
    }
}

}  // namespace
