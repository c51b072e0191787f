#include "audio_files.h"

#include "cli_error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace verinel::cli {

PendingAudio::PendingAudio(PendingFile& pending, int sampleRate, int channels, int format)
    : file(pending), container(format & SF_FORMAT_TYPEMASK) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    std::lock_guard<std::mutex> lock(sndfileOpenMutex());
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
