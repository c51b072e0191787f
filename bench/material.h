// Generated material for the benchmarks: voices in three registers, white noise on both sides of the
// level gate, and silence. Each piece lasts about kMaterialSeconds and is made once per sample rate.
#pragma once

#include <string>
#include <vector>

namespace verinel::bench {

inline constexpr double kMaterialSeconds = 10.0;

enum class Material {
    kSungMelody,  // harmonic voice-like line over two octaves (E3 to E5), vibrato, detuning, short gaps
    kLowVoice,    // the same kind of line between 55 and 110 Hz: the longest periods
    kHighVoice,   // between 400 and 1000 Hz: the shortest periods the detector reports
    kQuietNoise,  // white noise, RMS 0.001: the level gate stays closed
    kLoudNoise,   // white noise, RMS 0.1: the gate opens, the detector finds no pitch
    kSilence,
};

inline constexpr Material kAllMaterials[] = {Material::kSungMelody, Material::kLowVoice,
                                             Material::kHighVoice,  Material::kQuietNoise,
                                             Material::kLoudNoise,  Material::kSilence};

// Short name used in benchmark names: "melody", "low_voice", ...
std::string materialName(Material material);

// The samples of `material` at `sampleRate`, generated on first use and kept for the process.
const std::vector<float>& materialSamples(Material material, double sampleRate);

}  // namespace verinel::bench
