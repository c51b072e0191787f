// INPUT read through libsndfile, as the verinel CLI and the Python extension both read it: opens taken
// one at a time (libsndfile reports a failed open through one global error state), an MP3 decoder's
// own lines on stderr dropped.
#pragma once

#include <sndfile.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace verinel::cli {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// libmpg123, the one decoder that prints, writes lines of its own on stderr on a damaged MP3, which
// would break the one-line rule: while an MP3 is opened or read, stderr (descriptor 2) is sent to
// /dev/null. Whether INPUT is an MP3 is decided before it is decoded: a regular file by its first
// bytes or its name, a pipe or FIFO by its name only (an MP3 on a pipe under another name may let
// the decoder's lines through). The open(2) that may wait (a FIFO without a writer, a hung mount),
// a pipe's wait for its first bytes, and the copy of an MP3 on a pipe into memory (so that no
// guarded call waits for a writer) happen outside that guard and the open lock. A thread writing
// lines of its own while other threads read holds StderrForMessages, which waits until no guarded
// call is under way and holds new ones back until it is done.
class StderrForMessages {
public:
    StderrForMessages();
    ~StderrForMessages();
    StderrForMessages(const StderrForMessages&) = delete;
    StderrForMessages& operator=(const StderrForMessages&) = delete;
};

// INPUT opened for reading, info filled in; throws CliError naming the problem.
SndfilePtr openInput(const std::string& path, SF_INFO& info);

// Fills frames[0 .. count * channels) from the file; fewer frames only at the end of the file.
// Throws CliError when the file cannot be read.
sf_count_t readFrames(SNDFILE* file, float* frames, sf_count_t count, int channels, const std::string& path);

// A whole INPUT: its SF_INFO (frames as read) and its samples, interleaved.
struct InputAudio {
    SF_INFO info{};
    std::vector<float> interleaved;
};

// INPUT opened and read to its end as openInput and readFrames do; throws CliError naming the problem.
InputAudio readWholeInput(const std::string& path);

// Held around every sf_open and sf_open_fd: libsndfile reports a failed open through one global
// error state.
std::mutex& sndfileOpenMutex();

}  // namespace verinel::cli
