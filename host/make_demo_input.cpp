// verinel-demo-input: writes the demo input, a sung-like melody whose notes are off pitch by 20 to
// 45 cents, as a mono 32-bit float WAV.
#include "signals.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double kDefaultRateHz = 48000.0;
constexpr int kFailureStatus = 2;

// Returns the exit status, so a caller can print the message and leave main in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "verinel-demo-input: %s\n", message.c_str());
    return kFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
    std::string outputPath;
    double rateHz = kDefaultRateHz;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::puts(
                "Usage: verinel-demo-input OUTPUT.wav [--rate HZ]\n"
                "Writes the demo melody (about 10 s, mono, 32-bit float WAV, 48000 Hz by default).");
            return 0;
        }
        if (argument == "--rate") {
            // Tested before ++i below, so a trailing --rate never reads past the last argument.
            if (i + 1 >= argc) return fail("option '--rate' needs a value");
            char* end = nullptr;
            errno = 0;
            // The ++i consumes the value, which the loop would otherwise take for the output path.
            const long value = std::strtol(argv[++i], &end, 10);
            // The whole argument must be a number: "44100x" stops at the x and is refused. An
            // overflowing value sets ERANGE.
            if (*argv[i] == '\0' || *end != '\0' || errno == ERANGE || value < 8000 || value > 384000) {
                return fail(std::string("invalid rate '") + argv[i] + "': expected 8000 to 384000");
            }
            // A lone "-" passes this test and is taken as the output path.
            rateHz = static_cast<double>(value);
        } else if (argument.size() > 1 && argument[0] == '-') {
            return fail("unknown option '" + std::string(argument) + "'");
        } else if (outputPath.empty()) {
            outputPath = argument;
        } else {
            return fail("expected one OUTPUT file");
        }
    }
    if (outputPath.empty()) return fail("expected an OUTPUT file (see --help)");

    const std::vector<float> samples = verinel::signals::voiceMelody(verinel::signals::demoMelody(), rateHz);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rateHz);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(outputPath.c_str(), SFM_WRITE, &info);
    // With no handle to ask, libsndfile reports the error of the failed open through a null one.
    if (file == nullptr) return fail("cannot write '" + outputPath + "': " + sf_strerror(nullptr));
    const sf_count_t frames = static_cast<sf_count_t>(samples.size());
    // Counted in frames, which equal samples here because the file has one channel.
    const bool written = sf_writef_float(file, samples.data(), frames) == frames;
    // sf_close stands first in the condition so that it runs even after a short write; the partial
    // file is then removed once closed.
    if (sf_close(file) != 0 || !written) {
        std::remove(outputPath.c_str());
        return fail("cannot write '" + outputPath + "'");
    }
    return 0;
}
