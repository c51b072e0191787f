// The LV2 plugins against the module they drive, on the same material in the same blocks: the adapter's
// cost is the share of real-time factor it takes away. All run the bundle's copy of the module library.
// The plugin hosts load ("main") publishes the pitch on a control port, which the adapter fills from a
// scratch buffer; the CV plugin ("cv") lets the module write the host's CV buffer.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <module_library.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "material.h"
#include "ports.h"
#include "registry.h"

namespace verinel::bench {
namespace {

using namespace verinel::lv2;
constexpr std::uint32_t kInputPort = kFirstParameterPort + kInputParameter;
// The module's defaults, as the ports of a fresh plugin in a host hold them.
constexpr float kDefaultControls[8] = {0.0f, 0.0f, 0.0f, 1.0f, 0.05f, 1.0f, 440.0f, 1.0f};

const LV2_Feature* const kNoFeatures[] = {nullptr};

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

const korvex::host::ModuleLibrary& bundledModule() {
    static const korvex::host::ModuleLibrary library(VERINEL_LV2_BUNDLE_DIR "/" VERINEL_LV2_MODULE_FILE);
    return library;
}

// Descriptor indices of the binary.
enum class Plugin : std::uint32_t { kMain = 0, kCv = 1 };

const LV2_Descriptor& pluginDescriptor(Plugin plugin) {
    static const LV2_Descriptor_Function entry = [] {
        void* handle = dlopen(VERINEL_LV2_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        const auto function = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"));
        if (function == nullptr) throw std::runtime_error("no lv2_descriptor in the bundle");
        return function;
    }();
    const LV2_Descriptor* descriptor = entry(static_cast<std::uint32_t>(plugin));
    if (descriptor == nullptr) throw std::runtime_error("no such plugin in the bundle");
    return *descriptor;
}

struct Case {
    Material material;
    double sampleRateHz;
    int inputRange;
    std::size_t blockSamples;
    Plugin plugin = Plugin::kMain;
};

// Thread CPU seconds of one pass of the module's processOutputs over the material.
double modulePass(const Case& c, const std::vector<float>& material, std::vector<float>& audio,
                  std::vector<float>& pitch) {
    korvex::host::ModulePtr module = bundledModule().createModule();
    module->prepare(korvex::ModuleContext{c.sampleRateHz});
    module->setParameter(face::kParameters[face::kInput].name, static_cast<float>(c.inputRange));
    const double start = threadCpuSeconds();
    for (std::size_t offset = 0; offset < material.size(); offset += c.blockSamples) {
        const auto count = static_cast<unsigned int>(std::min(c.blockSamples, material.size() - offset));
        float* const outs[2] = {audio.data() + offset, pitch.data() + offset};
        module->processOutputs(material.data() + offset, outs, count);
    }
    return threadCpuSeconds() - start;
}

// The same through the plugin, as a host runs it: the audio ports connected anew for every block.
double pluginPass(const Case& c, const std::vector<float>& material, std::vector<float>& audio,
                  std::vector<float>& pitch) {
    const LV2_Descriptor& descriptor = pluginDescriptor(c.plugin);
    LV2_Handle instance =
        descriptor.instantiate(&descriptor, c.sampleRateHz, VERINEL_LV2_BUNDLE_DIR "/", kNoFeatures);
    if (instance == nullptr) throw std::runtime_error("the plugin did not instantiate");
    float controls[kPortCount] = {};
    std::copy(std::begin(kDefaultControls), std::end(kDefaultControls), controls + kFirstParameterPort);
    controls[kInputPort] = static_cast<float>(c.inputRange);
    for (std::uint32_t port = kFirstParameterPort; port < kPortCount; ++port) {
        descriptor.connect_port(instance, port, &controls[port]);
    }
    if (c.plugin == Plugin::kMain) descriptor.connect_port(instance, kPitchOutPort, &controls[kPitchOutPort]);
    descriptor.activate(instance);
    const double start = threadCpuSeconds();
    for (std::size_t offset = 0; offset < material.size(); offset += c.blockSamples) {
        const auto count = static_cast<std::uint32_t>(std::min(c.blockSamples, material.size() - offset));
        descriptor.connect_port(instance, kAudioInPort, const_cast<float*>(material.data() + offset));
        descriptor.connect_port(instance, kAudioOutPort, audio.data() + offset);
        if (c.plugin == Plugin::kCv) descriptor.connect_port(instance, kPitchOutPort, pitch.data() + offset);
        descriptor.run(instance, count);
    }
    const double seconds = threadCpuSeconds() - start;
    descriptor.deactivate(instance);
    descriptor.cleanup(instance);
    return seconds;
}

void registerCase(const Case& c) {
    const std::string name =
        std::string(c.plugin == Plugin::kMain ? "lv2/" : "lv2-cv/") + materialName(c.material) +
        "/rate:" + std::to_string(static_cast<int>(c.sampleRateHz)) +
        "/range:" + std::to_string(c.inputRange) + "/block:" + std::to_string(c.blockSamples);
    benchmark::RegisterBenchmark(
        name.c_str(),
        [c](benchmark::State& state) {
            const std::vector<float>& material = materialSamples(c.material, c.sampleRateHz);
            std::vector<float> audio(material.size());
            std::vector<float> pitch(material.size());
            double moduleSeconds = 1e300;
            double pluginSeconds = 1e300;
            for (auto _ : state) {
                // Alternating passes share whatever the machine does meanwhile.
                for (int pass = 0; pass < passesPerCase(); ++pass) {
                    moduleSeconds = std::min(moduleSeconds, modulePass(c, material, audio, pitch));
                    pluginSeconds = std::min(pluginSeconds, pluginPass(c, material, audio, pitch));
                }
                state.SetIterationTime(pluginSeconds);
            }
            const double audioSeconds = static_cast<double>(material.size()) / c.sampleRateHz;
            state.counters["rtf_module"] = audioSeconds / moduleSeconds;
            state.counters["rtf_plugin"] = audioSeconds / pluginSeconds;
            // Below 1 when the plugin is slower: 0.97 is three percent.
            state.counters["plugin_over_module"] = moduleSeconds / pluginSeconds;
        })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Registered at start-up, beside the cases main() registers.
const bool kRegistered = [] {
    for (const std::size_t block : {512, 64, 16}) {
        registerCase({Material::kSungMelody, 48000.0, 1, block});
    }
    registerCase({Material::kLowVoice, 48000.0, 2, 64});
    registerCase({Material::kSungMelody, 96000.0, 1, 512});
    registerCase({Material::kSungMelody, 48000.0, 1, 512, Plugin::kCv});
    registerCase({Material::kSungMelody, 48000.0, 1, 64, Plugin::kCv});
    return true;
}();

}  // namespace
}  // namespace verinel::bench
