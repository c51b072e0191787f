#include "audio_input.h"

#include "cli_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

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

// "-" is standard input, as sf_open takes it.
int openDescriptor(const std::string& path) {
    if (path == "-") return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Until a pipe has bytes to read or its writer is gone, so that the open that reads its header
// does not wait under the open lock for a writer that has not written yet.
void waitForBytes(int fd) {
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

// An MPEG audio file by name (libmpg123's files), whatever the bytes: on a pipe the name is all
// there is to go by, so an MP3 on a pipe under another name may let the decoder's lines through.
bool namedMpegAudio(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mp3" || extension == ".mp2" || extension == ".mp1" || extension == ".mpa";
}

// A regular file whose first bytes are an ID3 tag, an MPEG audio frame sync, or a WAV header whose
// first chunk gives MPEG coding; read with pread, so nothing is consumed.
bool startsAsMpegAudio(int fd) {
    std::array<unsigned char, 22> head{};
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    if (got < 3) return false;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') return true;
    if (head[0] == 0xff && (head[1] & 0xe0) == 0xe0) return true;
    if (got < static_cast<ssize_t>(head.size())) return false;
    const auto tag = [&](std::size_t at, const char* text) { return std::memcmp(&head[at], text, 4) == 0; };
    const unsigned coding = head[20] | (static_cast<unsigned>(head[21]) << 8);
    return tag(0, "RIFF") && tag(8, "WAVE") && tag(12, "fmt ") && (coding == 0x0050 || coding == 0x0055);
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// An MP3 on a pipe, copied whole into an anonymous memory file (fd closed): its guarded open and
// reads then never wait for a writer, and libsndfile decodes MPEG from a file it can seek (from a
// pipe it reads outside its buffer).
int copiedToMemory(int fd, const std::string& path) {
    const int copy = memfd_create("verinel-input", MFD_CLOEXEC);
    int error = copy < 0 ? errno : 0;
    std::vector<char> buffer(std::size_t{1} << 16);
    while (error == 0) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t written = write(copy, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno != EINTR) error = errno;
            if (written > 0) done += written;
        }
    }
    close(fd);
    if (error == 0 && lseek(copy, 0, SEEK_SET) < 0) error = errno;
    if (error != 0) {
        if (copy >= 0) close(copy);
        throw CliError("cannot read input " + inQuotes(path) + ": " + errnoText(error));
    }
    return copy;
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
    // The open that may wait (a FIFO without a writer, a hung mount) and the wait for a pipe's
    // first bytes happen outside every lock.
    int fd = openDescriptor(path);
    if (fd < 0) throw CliError("cannot open input " + inQuotes(path) + ": " + errnoText(errno));
    struct stat status {};
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool mp3 = namedMpegAudio(path) || (regular && startsAsMpegAudio(fd));
    if (!regular && mp3) {
        fd = copiedToMemory(fd, path);
    } else if (!regular) {
        waitForBytes(fd);
    }
    const std::lock_guard<std::mutex> lock(gSndfileOpenMutex);
    std::optional<SilencedDecoder> silenced;
    if (mp3) silenced.emplace();
    SndfilePtr input;
    if (regular) {
        // A regular file's open cannot wait; by name, libsndfile still tells headerless files (raw
        // .au, .vox, .gsm) by their extension.
        ::close(fd);
        input.reset(sf_open(path.c_str(), SFM_READ, &info));
    } else {
        // libsndfile closes fd with the handle, and on a failed open.
        input.reset(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    }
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
