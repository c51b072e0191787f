/*
 * Moves audio between disk and one interleaved float buffer through libsndfile. Reading takes the
 * sample rate, channel count and format from the file along with the samples, and writing hands
 * the same fields back. makeAudioFile interleaves separate channels into that buffer and channel()
 * picks one out again. The frame count is derived from the buffer's size, so it follows any change
 * to the samples.
 */
#include "audio_file.h"

#include <stdexcept>

namespace verinel::test {

std::vector<float> AudioFile::channel(int index) const {
    std::vector<float> result(static_cast<std::size_t>(frames()));
    // Sample i of a channel lies at i * channels + index: in stereo, frame 3 of channel 1 is
    // samples[7]. The index must be in [0, channels).
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = samples[i * channels + index];
    return result;
}

AudioFile readAudioFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    AudioFile audio;
    audio.sampleRate = info.samplerate;
    audio.channels = info.channels;
    audio.format = info.format;
    // A stream whose header does not give its length (an empty FLAC file) claims the largest count.
    constexpr sf_count_t kMostFramesBelieved = sf_count_t{1} << 40;
    // Such a count cannot size a buffer, so the samples are gathered in chunks until a read
    // returns no frames.
    if (info.frames >= kMostFramesBelieved) {
        std::vector<float> chunk(4096 * static_cast<std::size_t>(info.channels));
        for (sf_count_t got; (got = sf_readf_float(file, chunk.data(), 4096)) > 0;) {
            // got counts frames, not samples, and the last chunk may be only partly filled.
            audio.samples.insert(audio.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
        }
        sf_close(file);
        return audio;
    }
    audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames) throw std::runtime_error("short read from " + path);
    return audio;
}

void writeAudioFile(const std::string& path, const AudioFile& audio) {
    SF_INFO info{};
    info.samplerate = audio.sampleRate;
    info.channels = audio.channels;
    info.format = audio.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    const sf_count_t frames = audio.frames();
    const sf_count_t written = sf_writef_float(file, audio.samples.data(), frames);
    sf_close(file);
    if (written != frames) throw std::runtime_error("short write to " + path);
}

AudioFile makeAudioFile(const std::vector<std::vector<float>>& channels, int sampleRate, int format) {
    AudioFile audio;
    audio.sampleRate = sampleRate;
    audio.channels = static_cast<int>(channels.size());
    audio.format = format;
    // The first channel sets the length, so there must be at least one channel and none may be
    // shorter.
    const std::size_t frames = channels.front().size();
    audio.samples.resize(frames * channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        for (std::size_t i = 0; i < frames; ++i) audio.samples[i * channels.size() + c] = channels[c][i];
    }
    return audio;
}

}  // namespace verinel::test
