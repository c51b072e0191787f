// OUTPUT written through libsndfile (INPUT is read through audio_input.h): opens taken one at a time,
// samples beyond full scale counted, the same bytes whenever a render runs.
#pragma once

#include "audio_input.h"
#include "pending_file.h"

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>

namespace verinel::cli {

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
