// INPUT read and OUTPUT written through libsndfile, as the renderer does both: opens taken one at a
// time (libsndfile reports a failed open through one global error state), samples beyond full scale
// counted, the same bytes whenever a render runs.
#pragma once

#include "pending_file.h"

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace verinel::cli {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Decoders print lines of their own on stderr (libmpg123 on a damaged MP3), which would break the
// one-line rule: while INPUT is opened, and while an MP3 is read, stderr (descriptor 2) is sent to
// /dev/null. A thread writing lines of its own while other threads read holds StderrForMessages,
// which waits until no read is under way and holds new ones back until it is done.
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

// An audio file written through a PendingFile: integer formats clip samples beyond full scale, no
// PEAK chunk (it carries the time of writing). Throws CliError when the file cannot be written.
struct PendingAudio {
    PendingFile& file;
    int container;  // SF_FORMAT_* major type
    SndfilePtr handle;
    std::int64_t framesWritten = 0;
    std::int64_t samplesBeyondFullScale = 0;  // |x| > 1
    float peak = 0.0f;                        // largest |x|

    PendingAudio(PendingFile& pending, int sampleRate, int channels, int format);
    void writeFrames(const float* frames, sf_count_t count, int channels);
    // Completes the file under its temporary name.
    void finish();
};

// "1234 samples beyond full scale ..." for an output whose samples went past 1, else nothing.
std::optional<std::string> clippingWarning(const PendingAudio& audio, bool floatOutput, bool floatAvailable);

}  // namespace verinel::cli
