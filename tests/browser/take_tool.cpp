// The browser test's take and its measurements: writes a voice-like take of given notes, and measures
// a file's pitch over given stretches with the tests' own estimator (not the module's detector).
//
//   take_tool make OUT.wav LEAD_SECONDS MIDI:SECONDS:DETUNE_CENTS:GAP_SECONDS ...
//   take_tool measure FILE.wav START_SECONDS:END_SECONDS ...     prints one frequency in Hz a line (0: none)
#include "audio_file.h"
#include "pitch_estimator.h"
#include "signals.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kSampleRateHz = 48000;
// Bounds in Hz of the estimator's search in measure; make does not check its notes against them.
constexpr double kLowestHz = 60.0;
constexpr double kHighestHz = 1200.0;

// Splits at each colon and converts every piece with std::stod, so "60:1.5:0:0.1" gives four
// numbers. An empty or non-numeric piece throws, which main reports.
std::vector<double> fieldsOf(const std::string& text) {
    std::vector<double> fields;
    std::size_t start = 0;
    // The <= lets a trailing colon yield an empty last piece, which std::stod rejects; with < the
    // text "60:" would pass as one field.
    while (start <= text.size()) {
        const std::size_t end = text.find(':', start);
        // Without a further colon end is npos, and substr cuts the oversized count at the end of
        // the text.
        fields.push_back(std::stod(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

// Parses every note before writing, so a malformed one throws without touching the output file.
int make(const std::string& path, double leadSeconds, const std::vector<std::string>& noteTexts) {
    std::vector<verinel::signals::MelodyNote> melody;
    for (const std::string& text : noteTexts) {
        const std::vector<double> fields = fieldsOf(text);
        if (fields.size() != 4)
            throw std::invalid_argument("a note is MIDI:SECONDS:DETUNE_CENTS:GAP_SECONDS");
        verinel::signals::MelodyNote note{fields[0], fields[1], fields[2]};
        note.gapSeconds = fields[3];
        melody.push_back(note);
    }
    // Leading silence, which shifts every note in the file: 0.5 s gives 24000 zeros.
    std::vector<float> samples(static_cast<std::size_t>(leadSeconds * kSampleRateHz), 0.0f);
    const std::vector<float> voice = verinel::signals::voiceMelody(melody, kSampleRateHz);
    samples.insert(samples.end(), voice.begin(), voice.end());
    verinel::test::writeAudioFile(path, verinel::test::makeAudioFile({samples}, kSampleRateHz));
    return 0;
}

// Reads channel 0 only and prints in argument order, so callers match results by position. A
// malformed stretch throws after the lines of those before it were printed.
int measure(const std::string& path, const std::vector<std::string>& stretchTexts) {
    const verinel::test::AudioFile audio = verinel::test::readAudioFile(path);
    const std::vector<float> first = audio.channel(0);
    for (const std::string& text : stretchTexts) {
        const std::vector<double> fields = fieldsOf(text);
        if (fields.size() != 2) throw std::invalid_argument("a stretch is START_SECONDS:END_SECONDS");
        // The file's own rate counts here, not kSampleRateHz: at 48 kHz, 0.5:1.5 covers samples
        // 24000 up to but not including 72000.
        const auto begin = static_cast<std::size_t>(fields[0] * audio.sampleRate);
        // Clipped to the file's length so that the estimator never reads past the samples; a
        // stretch left empty or reversed prints 0 without calling it.
        const auto end = std::min(first.size(), static_cast<std::size_t>(fields[1] * audio.sampleRate));
        const double hz = begin < end
                              ? verinel::test::estimateFrequencyHz(first.data() + begin, end - begin,
                                                                   audio.sampleRate, kLowestHz, kHighestHz)
                              : 0.0;
        std::printf("%.6f\n", hz);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        // Three arguments suffice: with no notes the list is empty and only the lead goes in front
        // of what voiceMelody returns.
        if (arguments.size() >= 3 && arguments[0] == "make")
            return make(arguments[1], std::stod(arguments[2]), {arguments.begin() + 3, arguments.end()});
        if (arguments.size() >= 2 && arguments[0] == "measure")
            return measure(arguments[1], {arguments.begin() + 2, arguments.end()});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "take_tool: %s\n", error.what());
        return 2;
    }
    // Reached on an unknown command or too few arguments; exits with 2, as after an exception.
    std::fprintf(stderr,
                 "usage: take_tool make OUT.wav LEAD_SECONDS NOTE... | measure FILE.wav STRETCH...\n");
    return 2;
}
