// Musicians' names for the module's parameter values, and note names for reports.
#pragma once

#include <verinel_face.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace verinel::cli {

// The module's parameters (face::kParameters), in the order of the command-line options.
inline constexpr int kParameterCount = face::kParameterCount;
// Index into face::kParameters, or nothing for a name the module does not know.
std::optional<int> parameterIndex(std::string_view name);

// Decimal notation, the whole text: an optional sign, digits with at most one '.', and an optional
// exponent ("-0.5", ".5", "2e-3"); no hexadecimal, "inf" or "nan", no spaces.
bool isDecimalNumber(std::string_view text);
// A number in decimal notation that fits a float (one too small for a float rounds to zero);
// nothing for any other text, or a number beyond the float's range.
std::optional<float> parseNumber(std::string_view text);

// A parameter's value from text: a number, or for the key, the scale and the input range one of their
// names; a key with its scale ("Am", "Eb major") also gives the scale. For any other text, nothing,
// and `problem` holds the one-line message: "unknown key 'H'; did you mean 'B'?", "invalid value 'x'
// for speed: expected a number".
struct ParameterValue {
    float value;
    std::optional<int> impliedScale;
};
std::optional<ParameterValue> parameterValueFromText(int parameter, std::string_view text,
                                                     std::string& problem);

// "C", "c#", "Db", "BB" (B flat): a pitch class 0..11, case-insensitive.
std::optional<int> parseKeyName(std::string_view text);
// A key with a scale, as musicians write it: "Am", "F#m", "A minor", "eb major", "D blues" (the key
// as parseKeyName, then "m", or a scale name or "maj"/"min" after an optional space, '-' or '_').
struct KeyAndScale {
    int key;    // 0..11
    int scale;  // 0..5
};
std::optional<KeyAndScale> parseKeyWithScale(std::string_view text);
// The valid name nearest to an unknown one (by edit distance, any case), or nothing when none is
// near: "B" for "H" (the German name of B), "minor" for "minro".
std::optional<std::string> nearestKeyName(std::string_view text);
std::optional<std::string> nearestScaleName(std::string_view text);
std::optional<std::string> nearestInputRangeName(std::string_view text);

// "chromatic", "major", "minor", "major-pentatonic", "minor-pentatonic", "blues": 0..5.
std::optional<int> parseScaleName(std::string_view text);
// "high" 0 (from 160 Hz), "normal" or "mid" 1 (from 90 Hz), "low" 2 (from 55 Hz).
std::optional<int> parseInputRangeName(std::string_view text);

// "C#/Db" for 1; valid for 0..11.
const char* keyName(int pitchClass);
// "minor-pentatonic" for 4; valid for 0..5.
const char* scaleName(int scale);
// "normal" for 1; valid for 0..2.
const char* inputRangeName(int inputRange);
// Scientific pitch notation with sharps: 69 gives "A4", 61 gives "C#4".
std::string noteName(int midiNote);

// "key=12 is outside 0 to 11; the module uses 11 (B)": the warning for a value given as `spelling` that
// the module holds as `used` because it is outside the parameter's range, a fraction of a whole-number
// parameter, or not a value it holds; nothing when the module holds it as given.
std::optional<std::string> valueChangedWarning(int parameter, std::string_view spelling, float value,
                                               float used);

}  // namespace verinel::cli
