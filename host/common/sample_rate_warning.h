// The warning for audio at a sample rate where the module corrects less exactly, in the words the
// verinel CLI and the Python package share.
#pragma once

#include <verinel_face.h>

#include <cstdio>
#include <optional>
#include <string>

namespace verinel::cli {

// "a sample rate of 8000 Hz is below 22050 Hz: ..." below face::kLowestAccurateSampleRateHz.
inline std::optional<std::string> lowSampleRateWarning(double sampleRateHz) {
    if (!(sampleRateHz < face::kLowestAccurateSampleRateHz)) return std::nullopt;
    char line[256];
    std::snprintf(
        line, sizeof line,
        "a sample rate of %g Hz is below %g Hz: the pitch detector resolves the pitch more coarsely "
        "there, so notes are corrected less exactly; resample to %g Hz or more for the best correction",
        sampleRateHz, face::kLowestAccurateSampleRateHz, face::kLowestAccurateSampleRateHz);
    return std::string(line);
}

}  // namespace verinel::cli
