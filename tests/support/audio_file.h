// Reading and writing audio files (libsndfile) in tests.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace verinel::test {

struct AudioFile {
    int sampleRate = 48000;
    int channels = 1;
    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;  // SF_FORMAT_* container | subtype
    std::vector<float> samples;                    // interleaved, frames() * channels

    std::int64_t frames() const { return static_cast<std::int64_t>(samples.size()) / channels; }
    // One channel's samples.
    std::vector<float> channel(int index) const;
};

// Throws std::runtime_error when the file cannot be read.
AudioFile readAudioFile(const std::string& path);
// Throws std::runtime_error when the file cannot be written.
void writeAudioFile(const std::string& path, const AudioFile& audio);

// Interleaves equally long channels.
AudioFile makeAudioFile(const std::vector<std::vector<float>>& channels, int sampleRate,
                        int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT);

}  // namespace verinel::test
