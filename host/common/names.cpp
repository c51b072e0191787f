/*
 * Turns the text a user gives for a parameter into the number the module takes, and writes the
 * messages for text or values that do not fit. parameterValueFromText tries a plain number first,
 * then the names of the key, scale or input range, and on failure asks the nearest... functions
 * for a suggestion by edit distance. The names come from the face tables, and a name's index in
 * its table is its value. valueChangedWarning works on the numbers afterwards, comparing the value
 * asked for with the one the module uses. Nothing here keeps state between calls.
 */
#include "names.h"

#include "cli_error.h"

#include <note_spelling.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

namespace verinel::cli {

namespace {

// Lower case, with '_' and ' ' read as '-'.
std::string normalised(std::string_view text) {
    // One character in gives one character out, so the length stays the same; nearest relies on
    // that when it measures the raw text.
    std::string result;
    for (char c : text) {
        result +=
            (c == '_' || c == ' ') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

// The match is exact, case included, unlike the scale and input range names, which are normalised
// first.
std::optional<int> parameterIndex(std::string_view name) {
    for (int i = 0; i < kParameterCount; ++i) {
        if (name == face::kParameters[i].name) return i;
    }
    return std::nullopt;
}

std::optional<int> parseKeyName(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    // Pitch classes of the letters A to G.
    constexpr int kLetterPitchClass[7] = {9, 11, 0, 2, 4, 5, 7};
    // tolower is undefined for negative values other than EOF, which a plain char outside ASCII
    // can be, hence the cast.
    const int letter = std::tolower(static_cast<unsigned char>(text[0]));
    if (letter < 'a' || letter > 'g') return std::nullopt;
    int pitchClass = kLetterPitchClass[letter - 'a'];
    if (text.size() == 2) {
        if (text[1] == '#') {
            pitchClass += 1;
        } else if (text[1] == 'b' || text[1] == 'B') {
            // A flat is eleven semitones up instead of one down, so the sum never goes negative
            // before the modulo: Cb gives 0 + 11 = 11, Bb gives 22 % 12 = 10, and B# wraps from 12
            // to 0.
            pitchClass += 11;
        } else {
            return std::nullopt;
        }
    }
    return pitchClass % 12;
}

std::optional<KeyAndScale> parseKeyWithScale(std::string_view text) {
    // Both note lengths are needed, because a 'b' may be a flat or the start of the scale. "Bbm"
    // matches as Bb with "m"; "Bblues" fails as Bb with "lues" and then matches as B with "blues".
    // Text no longer than the note has no scale and is skipped, which also keeps rest from being
    // empty below.
    for (std::size_t noteLength : {std::size_t{2}, std::size_t{1}}) {
        if (text.size() <= noteLength) continue;
        const std::optional<int> key = parseKeyName(text.substr(0, noteLength));
        if (!key) continue;
        std::string_view rest = text.substr(noteLength);
        // Compared before lower-casing, so "Am" is A minor while "AM" is not taken for it. The
        // literal 2 here and the 1 for "maj" are indices into face::kScales and must follow its
        // order.
        if (rest == "m") return KeyAndScale{*key, 2};
        // Removes a single separator: "A minor", "A-minor" and "Aminor" read alike, but a second
        // space would stay as '-' and match no scale.
        if (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_') rest.remove_prefix(1);
        const std::string scale = normalised(rest);
        if (scale == "min") return KeyAndScale{*key, 2};
        if (scale == "maj") return KeyAndScale{*key, 1};
        if (const std::optional<int> named = parseScaleName(scale)) return KeyAndScale{*key, *named};
    }
    return std::nullopt;
}

namespace {

// Edit distance of the lower-case forms, a swap of two neighbours counting as one edit.
std::size_t editDistance(std::string_view a, std::string_view b) {
    const std::string x = normalised(a);
    const std::string y = normalised(b);
    // d[i][j] is the least number of edits that turn the first i characters of x into the first j
    // of y. Row and column 0 stand for an empty prefix, which costs one edit per character.
    std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
    for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        for (std::size_t j = 1; j <= y.size(); ++j) {
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
            // The last two characters are each other's swap, so both are settled for one edit on
            // top of the prefixes before them. "mjaor" is thus 1 away from "major" instead of 2,
            // which keeps it within the limit nearest sets for five letters.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[x.size()][y.size()];
}

// The first candidate at the least distance, when that is at most a third of the longer name
// (at least 1).
std::optional<std::string> nearest(std::string_view text, std::initializer_list<const char*> candidates) {
    // The candidates must not be empty, since best is read after the loop without a null test. The
    // strict comparison below lets the earlier of two equally near names win, so their order
    // matters.
    const char* best = nullptr;
    std::size_t bestDistance = 0;
    for (const char* candidate : candidates) {
        const std::size_t distance = editDistance(text, candidate);
        if (best == nullptr || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    const std::size_t longer = std::max(text.size(), std::string_view(best).size());
    // For "mjaor" the limit is max(1, 5 / 3) = 1. The floor of 1 lets one- and two-letter names
    // get a suggestion at all, as 2 / 3 is 0.
    if (bestDistance > std::max<std::size_t>(1, longer / 3)) return std::nullopt;
    return std::string(best);
}

// "mid", another name of the "normal" input range.
constexpr const char* kMidAlias = "mid";
constexpr int kMidRange = 1;

// The names of a face table and its indices, "chromatic, major, ..., blues or 0-5", with the alias
// after the range it names.
template <typename Facts, std::size_t kCount>
std::string choicesText(const Facts (&table)[kCount]) {
    std::string text;
    for (std::size_t i = 0; i < kCount; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(table[i].name);
        // Only the input range table has an alias; for the other tables this branch is left out
        // when the template is instantiated.
        if constexpr (std::is_same_v<Facts, face::InputRangeFacts>) {
            if (i == kMidRange) text += std::string(" (or ") + kMidAlias + ")";
        }
    }
    return text + " or 0-" + std::to_string(kCount - 1);
}

}  // namespace

std::optional<std::string> nearestKeyName(std::string_view text) {
    // H is the German name of B. Without this case it would get "C", the first candidate one edit
    // away, as other unknown single letters do.
    if (text == "H" || text == "h") return std::string("B");
    // A key with a scale after it: suggest for the key part and keep the rest.
    return nearest(text,
                   {"C", "C#", "Db", "D", "D#", "Eb", "E",  "F",  "F#", "Gb", "G",  "G#",      "Ab",
                    "A", "A#", "Bb", "B", "Cm", "Dm", "Em", "Fm", "Gm", "Am", "Bm", "C major", "A minor"});
}

// The indices are written out, so a scale added to the table is suggested only once it is listed
// here too.
std::optional<std::string> nearestScaleName(std::string_view text) {
    using face::kScales;
    return nearest(text, {kScales[0].name, kScales[1].name, kScales[2].name, kScales[3].name, kScales[4].name,
                          kScales[5].name});
}

std::optional<std::string> nearestInputRangeName(std::string_view text) {
    // The first of equally near names is suggested.
    using face::kInputRanges;
    static_assert(kMidRange == 1 && face::kInputRangeCount == 3, "the alias follows the range it names");
    return nearest(text, {kInputRanges[0].name, kInputRanges[1].name, kMidAlias, kInputRanges[2].name});
}

std::optional<int> parseScaleName(std::string_view text) {
    const std::string name = normalised(text);
    for (int i = 0; i < face::kScaleCount; ++i) {
        if (name == face::kScales[i].name) return i;
    }
    return std::nullopt;
}

std::optional<int> parseInputRangeName(std::string_view text) {
    const std::string name = normalised(text);
    // The alias is not in the table, so the loop below would not find it.
    if (name == kMidAlias) return kMidRange;
    for (int i = 0; i < face::kInputRangeCount; ++i) {
        if (name == face::kInputRanges[i].name) return i;
    }
    return std::nullopt;
}

// These three lookups do not check the index; the caller must pass one inside the table.
const char* keyName(int pitchClass) { return face::kKeyNames[pitchClass]; }
const char* scaleName(int scale) { return face::kScales[scale].name; }
const char* inputRangeName(int inputRange) { return face::kInputRanges[inputRange].name; }

std::string noteName(int midiNote) { return notes::midiNoteName(midiNote); }

// Accepts an optional sign, digits with an optional point, and an optional exponent: "5.", ".5"
// and "-1e3" pass, "." and "1e" do not. This shuts out what strtod would also take, such as "inf",
// "nan", hexadecimal, leading spaces or a number followed by other text.
bool isDecimalNumber(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at - start;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t mantissaDigits = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissaDigits += digits();
    }
    if (mantissaDigits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == text.size();
}

std::optional<float> parseNumber(std::string_view text) {
    if (!isDecimalNumber(text)) return std::nullopt;
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    // strtod leaves errno alone on success, so an old ERANGE would otherwise refuse a good number.
    errno = 0;
    const double value = std::strtod(copy.c_str(), nullptr);
    // ERANGE with a result below the smallest normal double is an underflow: the float is zero.
    if (errno == ERANGE && !(std::fabs(value) < DBL_MIN)) return std::nullopt;
    const float asFloat = static_cast<float>(value);
    // Catches numbers that fit a double but not a float, such as 1e39.
    if (!std::isfinite(asFloat)) return std::nullopt;
    return asFloat;
}

// Writes problem only when it returns nothing. A number is returned as it is, without a check
// against the parameter's range.
std::optional<ParameterValue> parameterValueFromText(int parameter, std::string_view text,
                                                     std::string& problem) {
    if (const std::optional<float> number = parseNumber(text)) return ParameterValue{*number, std::nullopt};
    // parseNumber refuses text of this form only for its size, so the message can say so.
    if (isDecimalNumber(text)) {
        problem = "invalid value " + inQuotes(text) + " for " + face::kParameters[parameter].name +
                  ": out of range (a float holds at most 3.4e38)";
        return std::nullopt;
    }
    // "unknown key 'H'; did you mean 'B'?", or the list of valid values when no name is near.
    const auto unknownName = [&](const char* what, const std::optional<std::string>& nearest,
                                 const char* expected) {
        problem =
            "unknown " + std::string(what) + " " + inQuotes(text) +
            (nearest ? "; did you mean " + inQuotes(*nearest) + "?" : std::string("; expected ") + expected);
        return std::nullopt;
    };
    switch (parameter) {
        case face::kKey:
            if (const std::optional<int> key = parseKeyName(text))
                return ParameterValue{static_cast<float>(*key), std::nullopt};
            // The key's text may also set the scale: "Am" gives key 9 and, as the second member,
            // scale 2. In the other results that member stays empty.
            if (const std::optional<KeyAndScale> both = parseKeyWithScale(text))
                return ParameterValue{static_cast<float>(both->key), both->scale};
            return unknownName(
                "key", nearestKeyName(text),
                "a note name (C, C#/Db, D, ..., B, any case), a key with its scale (Am, \"Eb major\") "
                "or 0-11");
        case face::kScale:
            if (const std::optional<int> scale = parseScaleName(text))
                return ParameterValue{static_cast<float>(*scale), std::nullopt};
            return unknownName("scale", nearestScaleName(text), choicesText(face::kScales).c_str());
        case face::kInput:
            if (const std::optional<int> range = parseInputRangeName(text))
                return ParameterValue{static_cast<float>(*range), std::nullopt};
            return unknownName("input range", nearestInputRangeName(text),
                               choicesText(face::kInputRanges).c_str());
        // Other parameters have no names, so text that is not a number ends in the message below.
        default:
            break;
    }
    problem = "invalid value " + inQuotes(text) + " for " + face::kParameters[parameter].name +
              ": expected a number";
    return std::nullopt;
}

std::optional<std::string> valueChangedWarning(int parameter, std::string_view spelling, float value,
                                               float used) {
    const face::ParameterFacts& range = face::kParameters[parameter];
    const bool outside = value < range.lowest || value > range.highest;
    const bool fraction = range.wholeNumber && value != std::round(value);
    // No warning when the value is in range, whole where it must be, and used unchanged.
    if (!outside && !fraction && used == value) return std::nullopt;
    char usedText[64];
    std::snprintf(usedText, sizeof usedText, "%g", static_cast<double>(used));
    std::string usedName;
    const int index = static_cast<int>(std::lround(used));
    // Guards the unchecked name lookups below. It takes the parameter's highest value as the last
    // index of its name table.
    const bool named = index >= 0 && index <= static_cast<int>(range.highest);
    if (parameter == face::kKey && named) usedName = std::string(" (") + keyName(index) + ")";
    if (parameter == face::kScale && named) usedName = std::string(" (") + scaleName(index) + ")";
    if (parameter == face::kInput && named) usedName = std::string(" (") + inputRangeName(index) + ")";
    char rangeText[64];
    std::snprintf(rangeText, sizeof rangeText, "%g to %g", static_cast<double>(range.lowest),
                  static_cast<double>(range.highest));
    std::string warning(spelling);
    // Being outside the range comes before being a fraction; the last wording is left for a value
    // that passes both tests but that the module still changed.
    warning += outside    ? " is outside " + std::string(rangeText)
               : fraction ? " is not a whole number"
                          : " is not a value the module holds";
    warning.append("; the module uses ").append(usedText).append(usedName);
    return warning;
}

}  // namespace verinel::cli
