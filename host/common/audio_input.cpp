#include "audio_input.h"

#include "cli_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>

namespace verinel::cli {

namespace {

// libsndfile reports a failed open through one global error state: opens that may fail are taken
// one at a time, with their message.
std::mutex gSndfileOpenMutex;

// Who uses descriptor 2: any number of decoding threads with it sent to /dev/null, or one thread
// writing messages to the real stderr. A waiting writer goes before new decoding scopes, so that
// threads reading one after another cannot hold a message back for good.
class StderrGate {
public:
    void beginDecoding() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return writersWaiting_ == 0 && !writing_; });
        if (decoders_++ == 0) silence();
    }
    void endDecoding() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--decoders_ == 0) {
            restore();
            changed_.notify_all();
        }
    }
    void beginWriting() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++writersWaiting_;
        changed_.wait(lock, [&] { return decoders_ == 0 && !writing_; });
        --writersWaiting_;
        writing_ = true;
    }
    void endWriting() {
        const std::lock_guard<std::mutex> lock(mutex_);
        writing_ = false;
        changed_.notify_all();
    }

private:
    void silence() {
        if (realStderr_ < 0) {
            // Kept open for the process: a copy of stderr to restore, and /dev/null.
            realStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (realStderr_ < 0) return;  // stderr closed: nothing to keep clean
            nullOutput_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        if (nullOutput_ < 0) return;
        std::fflush(stderr);
        silenced_ = dup2(nullOutput_, STDERR_FILENO) >= 0;
    }
    void restore() {
        if (!silenced_) return;
        std::fflush(stderr);
        dup2(realStderr_, STDERR_FILENO);
        silenced_ = false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int decoders_ = 0;
    int writersWaiting_ = 0;
    bool writing_ = false;
    bool silenced_ = false;
    int realStderr_ = -1;
    int nullOutput_ = -1;
};

StderrGate gStderrGate;

// A scope in which a decoder's lines on stderr are dropped.
class SilencedDecoder {
public:
    SilencedDecoder() { gStderrGate.beginDecoding(); }
    ~SilencedDecoder() { gStderrGate.endDecoding(); }
    SilencedDecoder(const SilencedDecoder&) = delete;
    SilencedDecoder& operator=(const SilencedDecoder&) = delete;
};

// libmpg123 decodes MPEG audio, in an MP3 file or as a WAV's coding.
bool isMpegAudio(SNDFILE* file) {
    SF_INFO info{};
    sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II ||
           subtype == SF_FORMAT_MPEG_LAYER_III;
}

}  // namespace

std::mutex& sndfileOpenMutex() { return gSndfileOpenMutex; }

StderrForMessages::StderrForMessages() { gStderrGate.beginWriting(); }
StderrForMessages::~StderrForMessages() { gStderrGate.endWriting(); }

sf_count_t readFrames(SNDFILE* file, float* frames, sf_count_t count, int channels, const std::string& path) {
    std::optional<SilencedDecoder> silenced;
    if (isMpegAudio(file)) silenced.emplace();
    sf_count_t total = 0;
    while (total < count) {
        const sf_count_t got = sf_readf_float(file, frames + total * channels, count - total);
        if (got <= 0) break;
        total += got;
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) {
        throw CliError("cannot read input " + inQuotes(path) + ": " + sf_strerror(file));
    }
    return total;
}

SndfilePtr openInput(const std::string& path, SF_INFO& info) {
    const std::lock_guard<std::mutex> lock(gSndfileOpenMutex);
    const SilencedDecoder silenced;
    SndfilePtr input(sf_open(path.c_str(), SFM_READ, &info));
    if (!input) throw CliError("cannot open input " + inQuotes(path) + ": " + sf_strerror(nullptr));
    return input;
}

InputAudio readWholeInput(const std::string& path) {
    InputAudio audio;
    const SndfilePtr file = openInput(path, audio.info);
    const auto channels = static_cast<std::size_t>(audio.info.channels);
    constexpr std::size_t kChunkFrames = 65536;
    std::size_t frames = 0;
    for (;;) {
        audio.interleaved.resize((frames + kChunkFrames) * channels);
        const sf_count_t got = readFrames(file.get(), audio.interleaved.data() + frames * channels,
                                          static_cast<sf_count_t>(kChunkFrames), audio.info.channels, path);
        frames += static_cast<std::size_t>(got);
        if (got < static_cast<sf_count_t>(kChunkFrames)) break;
    }
    audio.interleaved.resize(frames * channels);
    audio.info.frames = static_cast<sf_count_t>(frames);
    return audio;
}

}  // namespace verinel::cli
