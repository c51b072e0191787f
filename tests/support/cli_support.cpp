/*
 * Wraps one generated channel as an AudioFile, and reads whole files in binary mode so that
 * comparisons see the exact bytes.
 */
#include "cli_support.h"

#include <signals.h>

namespace verinel::test {

AudioFile monoTone(double frequencyHz, double seconds, int sampleRate, int format) {
    return makeAudioFile({verinel::signals::harmonicTone(frequencyHz, seconds, sampleRate, 0.5f)}, sampleRate,
                         format);
}

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

}  // namespace verinel::test
