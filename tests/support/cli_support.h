// Running the verinel command line from the tests of the built program, and the files they compare.
// runCli exists in targets that define VERINEL_CLI_PATH, the program's path.
#pragma once

#include "audio_file.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace verinel::test {

#ifdef VERINEL_CLI_PATH
inline ProcessResult runCli(const std::vector<std::string>& arguments) {
    return runProcess(VERINEL_CLI_PATH, arguments);
}

inline ProcessResult runCli(const std::vector<std::string>& arguments, const ProcessSetup& setup) {
    return RunningProcess(VERINEL_CLI_PATH, arguments, setup).wait();
}
#endif

// A mono harmonic tone at half of full scale.
AudioFile monoTone(double frequencyHz, double seconds, int sampleRate,
                   int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT);

// The file's bytes; empty when it cannot be read.
std::string fileBytes(const std::string& path);

// A refusal: exit status 2 and one stderr line, "verinel: ..." holding `expected`.
inline void expectOneErrorLine(const ProcessResult& result, const std::string& expected) {
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
    EXPECT_EQ(result.standardError.rfind("verinel: ", 0), 0u) << result.standardError;
    EXPECT_NE(result.standardError.find(expected), std::string::npos) << result.standardError;
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace verinel::test
