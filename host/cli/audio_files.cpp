#include "audio_files.h"

#include "cli_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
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

PendingAudio::PendingAudio(PendingFile& pending, int sampleRate, int channels, int format)
    : file(pending), container(format & SF_FORMAT_TYPEMASK) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    std::lock_guard<std::mutex> lock(gSndfileOpenMutex);
    handle.reset(sf_open_fd(file.descriptor(), SFM_WRITE, &info, SF_FALSE));
    if (!handle) throw CliError("cannot write " + inQuotes(file.targetPath()) + ": " + sf_strerror(nullptr));
    // Integer formats clip rather than wrap samples beyond full scale.
    sf_command(handle.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // No PEAK chunk: it carries the time of writing, and a render is to give the same bytes
    // whenever it runs.
    sf_command(handle.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

void PendingAudio::writeFrames(const float* frames, sf_count_t count, int channels) {
    if (count <= 0) return;
    for (sf_count_t i = 0; i < count * channels; ++i) {
        const float magnitude = std::fabs(frames[i]);
        if (magnitude > 1.0f) ++samplesBeyondFullScale;
        peak = std::max(peak, magnitude);
    }
    if (sf_writef_float(handle.get(), frames, count) != count) {
        throw CliError("cannot write " + inQuotes(file.targetPath()) + ": " + sf_strerror(handle.get()));
    }
    framesWritten += count;
}

void PendingAudio::finish() {
    // Some encoders (FLAC, MP3) write their header with the first samples: an empty file
    // gets it here, so that it is still a file of its format.
    if (framesWritten == 0 && (container == SF_FORMAT_FLAC || container == SF_FORMAT_MPEG)) {
        sf_command(handle.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
    const int status = sf_close(handle.release());
    if (status != 0) {
        throw CliError("cannot write " + inQuotes(file.targetPath()) + ": " + sf_error_number(status));
    }
    file.finishWriting();
}
// "1234 samples beyond full scale ..." for an output whose samples went past 1, else nothing.
std::optional<std::string> clippingWarning(const PendingAudio& audio, bool floatOutput, bool floatAvailable) {
    if (audio.samplesBeyondFullScale == 0) return std::nullopt;
    char line[512];
    const double peakDb = 20.0 * std::log10(static_cast<double>(audio.peak));
    if (floatOutput) {
        std::snprintf(line, sizeof line,
                      "%s: %lld samples beyond full scale (peak %+.1f dBFS); they clip when played or "
                      "converted to a fixed-point format; lower the input level",
                      inQuotes(audio.file.targetPath()).c_str(),
                      static_cast<long long>(audio.samplesBeyondFullScale), peakDb);
    } else {
        std::snprintf(line, sizeof line,
                      "%s: %lld samples beyond full scale were clipped (peak %+.1f dBFS); use %s or lower "
                      "the input level",
                      inQuotes(audio.file.targetPath()).c_str(),
                      static_cast<long long>(audio.samplesBeyondFullScale), peakDb,
                      floatAvailable ? "--subtype float" : "a float format (.wav with --subtype float)");
    }
    return std::string(line);
}

}  // namespace verinel::cli
