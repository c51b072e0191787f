/*
 * Translates between the text users type and the small integers that stand for parameters, keys,
 * scales and input ranges, and back again for display. The parsers return an empty optional for
 * unknown text and leave the error wording to the caller. Scale and range names are first brought
 * to one spelling, so "Minor Pentatonic" and "minor_pentatonic" both match.
 */
#include "names.h"

#include <cctype>

namespace verinel::cli {

namespace {

constexpr const char* kKeyNames[12] = {"C",     "C#/Db", "D",     "D#/Eb", "E",     "F",
                                       "F#/Gb", "G",     "G#/Ab", "A",     "A#/Bb", "B"};
constexpr const char* kSharpNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// The position in this table is the scale's value, so reordering the names changes what
// parseScaleName returns.
constexpr const char* kScaleNames[6] = {"chromatic",        "major", "minor", "major-pentatonic",
                                        "minor-pentatonic", "blues"};
constexpr const char* kInputRangeNames[3] = {"high", "normal", "low"};

// Lower case, with '_' and ' ' read as '-'.
std::string normalised(std::string_view text) {
    std::string result;
    for (char c : text) {
        result +=
            (c == '_' || c == ' ') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

std::optional<int> parameterIndex(std::string_view name) {
    for (int i = 0; i < kParameterCount; ++i) {
        if (name == kParameterNames[i]) return i;
    }
    return std::nullopt;
}

std::optional<int> parseKeyName(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    // Pitch classes of the letters A to G.
    constexpr int kLetterPitchClass[7] = {9, 11, 0, 2, 4, 5, 7};
    const int letter = std::tolower(static_cast<unsigned char>(text[0]));
    if (letter < 'a' || letter > 'g') return std::nullopt;
    int pitchClass = kLetterPitchClass[letter - 'a'];
    if (text.size() == 2) {
        if (text[1] == '#') {
            pitchClass += 1;
        } else if (text[1] == 'b' || text[1] == 'B') {
            // A flat is eleven semitones up, which keeps the sum positive for the modulo below: Cb
            // gives 0 + 11 = 11 (B), and B# gives 12, which wraps to 0.
            pitchClass += 11;
        } else {
            return std::nullopt;
        }
    }
    return pitchClass % 12;
}

std::optional<int> parseScaleName(std::string_view text) {
    const std::string name = normalised(text);
    for (int i = 0; i < 6; ++i) {
        if (name == kScaleNames[i]) return i;
    }
    return std::nullopt;
}

std::optional<int> parseInputRangeName(std::string_view text) {
    const std::string name = normalised(text);
    if (name == "mid") return 1;
    for (int i = 0; i < 3; ++i) {
        if (name == kInputRangeNames[i]) return i;
    }
    return std::nullopt;
}

// These three index their tables directly, so the argument must already be in range (0-11, 0-5 and
// 0-2).
const char* keyName(int pitchClass) { return kKeyNames[pitchClass]; }
const char* scaleName(int scale) { return kScaleNames[scale]; }
const char* inputRangeName(int inputRange) { return kInputRangeNames[inputRange]; }

std::string noteName(int midiNote) {
    // The second modulo brings negative notes into 0-11: note 60 gives C4, and -1 gives pitch
    // class 11 and octave -2.
    const int pitchClass = ((midiNote % 12) + 12) % 12;
    const int octave = (midiNote - pitchClass) / 12 - 1;
    return std::string(kSharpNames[pitchClass]) + std::to_string(octave);
}

}  // namespace verinel::cli
