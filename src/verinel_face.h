// What the Verinel module publishes, written once: its parameters (names, ranges, defaults), its
// meters, its input ranges, its scales, its latency and the sizes of its sample rings. The module, its hosts
// (CLI, LV2 plugin, Python extension), the benchmarks and the LV2 description read these facts from here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace verinel::face {

// One parameter as setParameter and getParameter name it. A whole-number parameter is rounded
// half away from zero and then clamped; the others are clamped and may hold a NaN.
struct ParameterFacts {
    const char* name;
    float lowest;
    float highest;
    float defaultValue;
    bool wholeNumber;
    const char* unit;  // empty for a plain number or an index into a list of names
};

// Positions in kParameters, which is also the order of the LV2 parameter ports and of the CLI's options.
enum ParameterIndex : int {
    kKey = 0,    // pitch class of the key, 0 for C
    kScale,      // index into kScales
    kTranspose,  // semitones
    kInput,      // index into kInputRanges
    kSpeed,      // seconds to reach the target note
    kAmount,     // share of the correction, 0..1
    kRef,        // tuning of A4 in Hz
    kMix,        // share of the corrected signal in the output, 0..1
};
inline constexpr int kParameterCount = 8;
inline constexpr ParameterFacts kParameters[kParameterCount] = {
    {"key", 0.0f, 11.0f, 0.0f, true, ""},
    {"scale", 0.0f, 5.0f, 0.0f, true, ""},
    {"transpose", -12.0f, 12.0f, 0.0f, true, "semitones"},
    {"input", 0.0f, 2.0f, 1.0f, true, ""},
    {"speed", 0.0f, 0.4f, 0.05f, false, "s"},
    {"amount", 0.0f, 1.0f, 1.0f, false, ""},
    {"ref", 415.0f, 466.0f, 440.0f, false, "Hz"},
    {"mix", 0.0f, 1.0f, 1.0f, false, ""},
};

// The highest value of a whole-number parameter (11 for the key).
constexpr int highestWhole(ParameterIndex parameter) {
    return static_cast<int>(kParameters[parameter].highest);
}

// The names of the "key" parameter's values, pitch classes from C.
inline constexpr const char* kKeyNames[12] = {"C",     "C#/Db", "D",     "D#/Eb", "E",     "F",
                                              "F#/Gb", "G",     "G#/Ab", "A",     "A#/Bb", "B"};

// takeMeter's indices. The notes are MIDI note numbers (fractional for the detected and the
// corrected note), -1 while unvoiced; the correction is in cents.
enum Meter : int {
    kDetectedNoteMeter = 0,
    kTargetNoteMeter,
    kCorrectedNoteMeter,
    kCorrectionCentsMeter,
};
// takeMeter reads the last meter for any index past it.
inline constexpr int kMeterCount = 4;

// Whether a reading of the detected-note meter shows a voice; NaN counts as unvoiced. The
// correction meter keeps its last value while unvoiced, which hosts show as no value.
constexpr bool isVoiced(float detectedNote) { return detectedNote >= 0.0f; }

// Below this sample rate in Hz the detector's lags, whole samples refined between them, resolve
// a voice's pitch noticeably coarser, and notes land less exactly on their targets.
inline constexpr double kLowestAccurateSampleRateHz = 22050.0;

// One input range ("input" parameter). lowestHz is its nominal floor, which sizes the detectors and
// sets the latency; the detector follows a voice from a little below it (about 153, 86 and 53 Hz) up
// to about 1570 Hz on every range (1660 Hz at 44.1 kHz; measured with harmonic tones, the detected note
// within half a semitone), and takes a tone above that an octave low.
struct InputRangeFacts {
    const char* name;
    double lowestHz;
};
inline constexpr int kInputRangeCount = 3;
inline constexpr InputRangeFacts kInputRanges[kInputRangeCount] = {
    {"high", 160.0},
    {"normal", 90.0},
    {"low", 55.0},
};
// The analysis clock: the detector reads the input decimated to about kAnalysisRateHz and estimates
// the pitch once every kHopAnalysisSamples of it, so the detected-note meter changes at most once a hop.
inline constexpr double kAnalysisRateHz = 24000.0;
inline constexpr int kHopAnalysisSamples = 64;

// Input samples per analysis sample at a sample rate in Hz: rate / kAnalysisRateHz rounded half away
// from zero, at least 1 (2 at 44.1 and 48 kHz, 4 at 96 kHz).
inline std::int32_t analysisDecimation(double sampleRate) {
    return std::max(static_cast<std::int32_t>(std::round(sampleRate * (1.0 / kAnalysisRateHz))), 1);
}

// Input samples between two pitch estimates (128 at 48 kHz, 2.67 ms).
inline std::int32_t analysisHopSamples(double sampleRate) {
    return kHopAnalysisSamples * analysisDecimation(sampleRate);
}

// One musical scale ("scale" parameter): bit i of the twelve-bit mask is set when the pitch class
// i semitones above the key belongs to the scale.
struct ScaleFacts {
    const char* name;
    std::uint16_t mask;
};
inline constexpr int kScaleCount = 6;
inline constexpr ScaleFacts kScales[kScaleCount] = {
    {"chromatic", 0x0fff},        {"major", 0x0ab5}, {"minor", 0x05ad}, {"major-pentatonic", 0x0295},
    {"minor-pentatonic", 0x04a9}, {"blues", 0x04e9},
};

// The module's fixed delay from input to output, in samples, for a sample rate in Hz and an input
// range (clamped to 0..2): twice the longest period of the range, rounded up, plus 64.
inline std::int32_t latencySamples(double sampleRate, int inputRange) {
    const int range = std::clamp(inputRange, 0, kInputRangeCount - 1);
    return 2 * static_cast<std::int32_t>(std::ceil(sampleRate / kInputRanges[range].lowestHz)) + 64;
}

// The longest period a module holds whatever its input range, in samples: that of 55 Hz, the lowest
// range's, rounded up (the rate times the nearest double to 1 / 55). A whole number; in double
// precision so that a host may ask about any rate a file claims.
inline double longestPeriodSamples(double sampleRate) {
    constexpr double kLowestHz = kInputRanges[kInputRangeCount - 1].lowestHz;
    return std::ceil(sampleRate * (1.0 / kLowestHz));
}

// Samples in each of the module's three sample rings (input, overlap-added output, its weights): the
// power of two at or above 8 longest periods + 4096. Exact while below 2^53.
inline double ringSamples(double sampleRate) {
    const double least = 8.0 * longestPeriodSamples(sampleRate) + 4096.0;
    double samples = 32.0;
    while (samples < least) samples *= 2.0;
    return samples;
}

// The sizes of a detector working at analysisRateHz whose input range reaches down to lowestHz, in
// analysis samples: the longest lag (the lowest period, rounded up, plus 2), the window of products summed
// per lag (1.5 longest lags, 192 to 2048), the segment (window + longest lag) and the transform with which
// it correlates the segment (the power of two at or above it, at least 32). Whole numbers, in double
// precision so that a host may ask about any rate a file claims.
struct DetectorSizes {
    double longestLagSamples;
    double windowSamples;
    double segmentSamples;
    double transformSamples;
};

inline DetectorSizes detectorSizes(double analysisRateHz, double lowestHz) {
    DetectorSizes sizes{};
    sizes.longestLagSamples = std::ceil(analysisRateHz / lowestHz) + 2.0;
    sizes.windowSamples = std::clamp(std::floor(1.5 * sizes.longestLagSamples), 192.0, 2048.0);
    sizes.segmentSamples = sizes.longestLagSamples + sizes.windowSamples;
    sizes.transformSamples = 32.0;
    while (sizes.transformSamples < sizes.segmentSamples) sizes.transformSamples *= 2.0;
    return sizes;
}

// Points of the transform of an input range's detector (0..2) at a sample rate in Hz.
inline double detectorTransformSamples(double sampleRate, int inputRange) {
    const int range = std::clamp(inputRange, 0, kInputRangeCount - 1);
    const double decimation = std::max(std::round(sampleRate * (1.0 / kAnalysisRateHz)), 1.0);
    return detectorSizes(sampleRate / decimation, kInputRanges[range].lowestHz).transformSamples;
}

}  // namespace verinel::face
