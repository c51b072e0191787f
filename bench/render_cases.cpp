// Renders the benchmark material through a given Verinel.so in a fixed set of cases and writes one line
// per case: its name, its sample count and SHA-256 digests of its audio output, its pitch output and its
// meters. Two builds whose lines agree render those cases bit for bit alike (scripts/compare-renders).
//
//   render_cases MODULE_SO [OUTPUT_FILE]     (standard output without OUTPUT_FILE)
//
// Every case is one material at one sample rate and input range, in four variants of the parameters.
// Blocks of 37, 64 and 512 samples take turns, and so do process and processOutputs; between blocks,
// at fixed points of the material, parameters change and the input range switches.
#include <nettle/sha2.h>
#include <verinel_face.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "material.h"
#include "module_library.h"

namespace verinel::bench {
namespace {

constexpr double kRatesHz[] = {44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
constexpr unsigned int kBlockCycle[] = {37, 64, 512};

struct Setting {
    const char* name;
    float value;
};

// Parameters a variant sets after prepare, then those it changes at a third and at two thirds of the
// material; at half of it the input range moves to the next one.
struct Variant {
    const char* name;
    std::vector<Setting> start;
    std::vector<Setting> atOneThird;
    std::vector<Setting> atTwoThirds;
};

std::vector<Variant> variants() {
    return {
        {"defaults", {}, {{"key", 9.0f}, {"scale", 2.0f}}, {{"speed", 0.1f}, {"transpose", -3.0f}}},
        {"hard", {{"key", 0.0f}, {"scale", 0.0f}, {"speed", 0.0f}}, {{"key", 4.0f}}, {{"scale", 1.0f}}},
        {"octave",
         {{"transpose", 12.0f}, {"mix", 0.5f}, {"ref", 432.0f}},
         {{"mix", 0.8f}},
         {{"ref", 445.0f}, {"transpose", -12.0f}}},
        {"blues",
         {{"amount", 0.6f}, {"scale", 5.0f}, {"speed", 0.3f}},
         {{"amount", 1.0f}},
         {{"speed", 0.02f}, {"key", 2.0f}}},
    };
}

class Digest {
public:
    Digest() { sha256_init(&context_); }
    void add(const float* values, std::size_t count) {
        sha256_update(&context_, count * sizeof(float), reinterpret_cast<const std::uint8_t*>(values));
    }
    std::string hex() {
        std::array<std::uint8_t, SHA256_DIGEST_SIZE> bytes{};
        sha256_digest(&context_, bytes.size(), bytes.data());
        std::string text;
        for (std::uint8_t byte : bytes) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            text += pair;
        }
        return text;
    }

private:
    sha256_ctx context_{};
};

void apply(korvex::IModule& module, const std::vector<Setting>& settings) {
    for (const Setting& setting : settings) module.setParameter(setting.name, setting.value);
}

// One render; returns its line.
std::string renderCase(const korvex::host::ModuleLibrary& library, Material material, double rateHz,
                       int inputRange, const Variant& variant) {
    const std::vector<float>& input = materialSamples(material, rateHz);
    korvex::host::ModulePtr module = library.createModule();
    module->prepare(korvex::ModuleContext{rateHz});
    module->setParameter(face::kParameters[face::kInput].name, static_cast<float>(inputRange));
    apply(*module, variant.start);

    const std::size_t total = input.size();
    std::vector<float> audio(kBlockCycle[2]);
    std::vector<float> pitch(kBlockCycle[2]);
    float* const outputs[2] = {audio.data(), pitch.data()};
    Digest audioDigest;
    Digest pitchDigest;
    Digest meterDigest;
    bool oneThirdDone = false;
    bool halfDone = false;
    bool twoThirdsDone = false;
    std::size_t block = 0;
    for (std::size_t start = 0; start < total; ++block) {
        if (!oneThirdDone && 3 * start >= total) {
            apply(*module, variant.atOneThird);
            oneThirdDone = true;
        }
        if (!halfDone && 2 * start >= total) {
            const auto next = static_cast<float>((inputRange + 1) % face::kInputRangeCount);
            module->setParameter(face::kParameters[face::kInput].name, next);
            halfDone = true;
        }
        if (!twoThirdsDone && 3 * start >= 2 * total) {
            apply(*module, variant.atTwoThirds);
            twoThirdsDone = true;
        }
        const std::size_t size = kBlockCycle[block % std::size(kBlockCycle)];
        const auto count = static_cast<unsigned int>(std::min(size, total - start));
        if (block % 2 == 0) {
            module->process(input.data() + start, audio.data(), count);
        } else {
            module->processOutputs(input.data() + start, outputs, count);
            pitchDigest.add(pitch.data(), count);
        }
        audioDigest.add(audio.data(), count);
        std::array<float, face::kMeterCount> meters{};
        for (int meter = 0; meter < face::kMeterCount; ++meter)
            meters[static_cast<std::size_t>(meter)] =
                module->takeMeter(static_cast<unsigned long long>(meter));
        meterDigest.add(meters.data(), meters.size());
        start += count;
    }
    return materialName(material) + "/rate:" + std::to_string(static_cast<int>(rateHz)) +
           "/range:" + std::to_string(inputRange) + "/" + variant.name + " samples " + std::to_string(total) +
           " audio " + audioDigest.hex() + " pitch " + pitchDigest.hex() + " meters " + meterDigest.hex();
}

int run(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: render_cases MODULE_SO [OUTPUT_FILE]\n";
        return 2;
    }
    const korvex::host::ModuleLibrary library(argv[1]);
    std::ofstream file;
    if (argc == 3) {
        file.open(argv[2]);
        if (!file) {
            std::cerr << "render_cases: cannot write " << argv[2] << "\n";
            return 2;
        }
    }
    std::ostream& out = argc == 3 ? file : std::cout;
    const std::vector<Variant> cases = variants();
    for (Material material : kAllMaterials) {
        for (double rateHz : kRatesHz) {
            for (int range = 0; range < face::kInputRangeCount; ++range) {
                for (const Variant& variant : cases)
                    out << renderCase(library, material, rateHz, range, variant) << "\n";
            }
        }
    }
    out.flush();
    if (!out) {
        std::cerr << "render_cases: writing the results failed\n";
        return 2;
    }
    return 0;
}

}  // namespace
}  // namespace verinel::bench

int main(int argc, char** argv) {
    try {
        return verinel::bench::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "render_cases: " << error.what() << "\n";
        return 2;
    }
}
