/*
 * Turns a material and a sample rate into samples, generated on first request and then served from
 * a process-wide cache. The three voices are note tables rendered by signals::voiceMelody, the
 * noises differ only in level, and silence is a run of zeros. Callers get a reference into the
 * cache, so asking again for the same pair costs a lookup and yields identical samples.
 */
#include "material.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "signals.h"

namespace verinel::bench {
namespace {

using signals::MelodyNote;

// midiNote, seconds, detuneCents, vibratoCents, vibratoHz, glideInSeconds, gapSeconds. About ten seconds.
std::vector<MelodyNote> sungMelodyNotes() {
    // The notes add up to 9.2 seconds and the gaps to 0.75. Each note is detuned by at least 22
    // cents, so none is centred on an exact semitone.
    return {
        {52, 0.70, +28, 20, 5.4, 0.00, 0.10},  // E3
        {55, 0.60, -33, 25, 5.6, 0.06, 0.00},  // G3
        {59, 0.70, +40, 30, 5.5, 0.08, 0.12},  // B3
        {62, 0.50, -25, 15, 5.8, 0.00, 0.00},  // D4
        {64, 0.80, +35, 30, 5.3, 0.10, 0.08},  // E4
        {67, 0.60, -40, 25, 5.6, 0.05, 0.00},  // G4
        {71, 0.70, +22, 35, 5.5, 0.07, 0.15},  // B4
        {74, 0.50, -30, 20, 5.9, 0.00, 0.00},  // D5
        {76, 1.00, +45, 40, 5.4, 0.12, 0.20},  // E5
        {69, 0.60, -28, 25, 5.5, 0.08, 0.00},  // A4
        {64, 0.70, +33, 30, 5.7, 0.06, 0.10},  // E4
        {57, 0.80, -42, 25, 5.2, 0.10, 0.00},  // A3
        {52, 1.00, +30, 30, 5.5, 0.08, 0.00},  // E3
    };
}

// MIDI 33 is 55 Hz and 45 is 110 Hz; detuning and vibrato stay inside that span.
std::vector<MelodyNote> lowVoiceNotes() {
    // The outer notes are detuned inwards: 33 at +25 cents with 15 of vibrato goes no lower than
    // 33.10, and 45 at -45 with 20 no higher than 44.75.
    return {
        {33, 0.90, +25, 15, 5.0, 0.00, 0.10}, {36, 0.70, -30, 20, 5.3, 0.08, 0.00},
        {40, 0.80, +35, 20, 5.5, 0.06, 0.12}, {43, 0.60, -25, 15, 5.2, 0.00, 0.00},
        {44, 0.90, -40, 25, 5.6, 0.10, 0.15}, {38, 0.70, +30, 20, 5.4, 0.08, 0.00},
        {35, 0.80, -28, 15, 5.1, 0.05, 0.10}, {34, 1.00, +32, 15, 5.3, 0.12, 0.00},
        {41, 0.70, -35, 20, 5.5, 0.06, 0.08}, {45, 0.60, -45, 20, 5.7, 0.00, 0.00},
        {39, 0.80, +26, 20, 5.4, 0.10, 0.00}, {33, 1.00, +40, 15, 5.2, 0.08, 0.00},
    };
}

// MIDI 67.35 is 400 Hz and 83.21 is 1000 Hz.
std::vector<MelodyNote> highVoiceNotes() {
    // The same margin holds here: 68 reaches down to 68.05 and 83 up to 82.75.
    return {
        {68, 0.80, +25, 20, 5.6, 0.00, 0.10}, {71, 0.60, -30, 25, 5.8, 0.06, 0.00},
        {75, 0.70, +35, 30, 5.5, 0.08, 0.12}, {78, 0.50, -25, 20, 6.0, 0.00, 0.00},
        {80, 1.25, +40, 35, 5.7, 0.10, 0.15}, {83, 0.70, -45, 20, 5.9, 0.05, 0.00},
        {79, 0.60, +30, 25, 5.6, 0.07, 0.10}, {76, 0.80, -35, 30, 5.4, 0.08, 0.00},
        {73, 0.70, +28, 25, 5.5, 0.06, 0.08}, {70, 0.60, -30, 20, 5.8, 0.00, 0.00},
        {82, 0.90, -20, 30, 5.6, 0.12, 0.00}, {69, 1.30, +36, 25, 5.5, 0.10, 0.00},
    };
}

std::vector<float> generate(Material material, double sampleRate) {
    switch (material) {
        case Material::kSungMelody:
            return signals::voiceMelody(sungMelodyNotes(), sampleRate);
        case Material::kLowVoice:
            return signals::voiceMelody(lowVoiceNotes(), sampleRate);
        case Material::kHighVoice:
            return signals::voiceMelody(highVoiceNotes(), sampleRate);
        case Material::kQuietNoise:
            return signals::whiteNoise(kMaterialSeconds, sampleRate, 0.001f);
        case Material::kLoudNoise:
            return signals::whiteNoise(kMaterialSeconds, sampleRate, 0.1f);
        case Material::kSilence:
            return std::vector<float>(static_cast<std::size_t>(kMaterialSeconds * sampleRate), 0.0f);
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // when a new material lacks a case.
    throw std::invalid_argument("unknown material");
}

}  // namespace

std::string materialName(Material material) {
    switch (material) {
        case Material::kSungMelody:
            return "melody";
        case Material::kLowVoice:
            return "low_voice";
        case Material::kHighVoice:
            return "high_voice";
        case Material::kQuietNoise:
            return "noise_0.001";
        case Material::kLoudNoise:
            return "noise_0.1";
        case Material::kSilence:
            return "silence";
    }
    return "unknown";
}

const std::vector<float>& materialSamples(Material material, double sampleRate) {
    // A std::map keeps its elements in place as it grows, so references handed out earlier stay
    // valid. Nothing locks it, so calls must not overlap.
    static std::map<std::pair<Material, double>, std::vector<float>> cache;
    const auto key = std::make_pair(material, sampleRate);
    auto found = cache.find(key);
    // generate() runs before the insertion, so an exception from it leaves no entry behind.
    if (found == cache.end()) found = cache.emplace(key, generate(material, sampleRate)).first;
    return found->second;
}

}  // namespace verinel::bench
