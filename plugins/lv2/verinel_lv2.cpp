// The LV2 plugins: an adapter that hosts the Verinel module library from its own bundle and drives it
// through the korvex interface. One binary, two descriptors with the same port numbers (verinel.ttl and
// verinel-cv.ttl): index 0 is the plugin every host loads, "pitch_out" a control output holding the pitch
// at the end of each run; index 1, for modular hosts, has "pitch_out" as an optional CV port that
// receives the pitch of every sample.
//
// Nothing here processes a sample: run() forwards changed controls, hands the port buffers to
// processOutputs and publishes the meters and the latency. Exceptions never leave these functions.
#include <korvex/module.h>
#include <lv2/core/lv2.h>
#include <module_library.h>

#include "ports.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

namespace {

using namespace verinel::lv2;
// Where the module writes the pitch when no CV buffer is connected, this many samples per call.
constexpr std::uint32_t kScratchSamples = 1024;

enum class PitchPort { kControl, kCv };

class VerinelPlugin {
public:
    // Throws when the module library cannot be loaded or rejects the sample rate.
    VerinelPlugin(const std::string& modulePath, double sampleRateHz, PitchPort pitchPort)
        : library(modulePath),
          module(library.createModule()),
          sampleRateHz(sampleRateHz),
          pitchPort(pitchPort) {
        module->prepare(korvex::ModuleContext{sampleRateHz});
        rememberModuleParameters();
    }

    void connect(std::uint32_t port, void* data) {
        float* buffer = static_cast<float*>(data);
        if (port == kAudioInPort) {
            audioIn = buffer;
        } else if (port == kAudioOutPort) {
            audioOut = buffer;
        } else if (port == kPitchOutPort) {
            pitchOut = buffer;
        } else if (port < kFirstMeterPort) {
            parameterPorts[port - kFirstParameterPort] = buffer;
        } else if (port < kLatencyPort) {
            meterPorts[port - kFirstMeterPort] = buffer;
        } else if (port == kLatencyPort) {
            latencyPort = buffer;
        }
    }

    // LV2 asks activate to forget the instance's history. prepare() alone keeps the tracker's memory
    // (target note, pitch output), so a stream that has run gets a new module.
    void activate() {
        if (streamIsFresh) return;
        try {
            korvex::host::ModulePtr fresh = library.createModule();
            fresh->prepare(korvex::ModuleContext{sampleRateHz});
            module = std::move(fresh);
            rememberModuleParameters();
            prepared = true;
            lastPitch = 0.0f;
        } catch (...) {
            // Out of memory: restart the old module's stream instead; unprepared, it runs silent.
            try {
                module->prepare(korvex::ModuleContext{sampleRateHz});
                prepared = true;
                lastPitch = 0.0f;
            } catch (...) {
                prepared = false;
            }
        }
        streamIsFresh = true;
    }

    void run(std::uint32_t sampleCount) {
        if (!prepared || audioIn == nullptr || audioOut == nullptr) {
            runSilent(sampleCount);
            return;
        }
        forwardChangedParameters();
        if (pitchPort == PitchPort::kCv && pitchOut != nullptr) {
            float* const outs[2] = {audioOut, pitchOut};
            module->processOutputs(audioIn, outs, sampleCount);
        } else {
            // Splitting a block changes nothing in the output while the parameters stay the same.
            std::uint32_t done = 0;
            do {
                const std::uint32_t count = std::min(sampleCount - done, kScratchSamples);
                float* const outs[2] = {audioOut + done, pitchScratch};
                module->processOutputs(audioIn + done, outs, count);
                done += count;
                if (count > 0) lastPitch = pitchScratch[count - 1];
            } while (done < sampleCount);
            if (pitchPort == PitchPort::kControl && pitchOut != nullptr) *pitchOut = lastPitch;
        }
        for (int meter = 0; meter < kMeterCount; ++meter) {
            if (meterPorts[meter] != nullptr) *meterPorts[meter] = module->takeMeter(meter);
        }
        if (latencyPort != nullptr) *latencyPort = static_cast<float>(latencySamples());
        if (sampleCount > 0) streamIsFresh = false;
    }

private:
    // The values the module holds now, so that only a differing port value is forwarded.
    void rememberModuleParameters() {
        for (int parameter = 0; parameter < kParameterCount; ++parameter) {
            forwarded[parameter] = module->getParameter(kParameterNames[parameter]);
        }
    }

    // Compared bit for bit, so that a NaN is forwarded once rather than on every run.
    void forwardChangedParameters() {
        for (int parameter = 0; parameter < kParameterCount; ++parameter) {
            const float* port = parameterPorts[parameter];
            if (port == nullptr) continue;
            const float value = *port;
            if (std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(forwarded[parameter])) {
                continue;
            }
            module->setParameter(kParameterNames[parameter], value);
            forwarded[parameter] = value;
        }
    }

    // The module's delay for the range it uses in this run; the module itself does not report it.
    int latencySamples() const {
        const float range = module->getParameter(kParameterNames[kInputParameter]);
        return korvex::host::latencySamples(sampleRateHz, static_cast<int>(std::lround(range)));
    }

    void runSilent(std::uint32_t sampleCount) {
        if (audioOut != nullptr) std::fill(audioOut, audioOut + sampleCount, 0.0f);
        if (pitchOut != nullptr) {
            if (pitchPort == PitchPort::kCv) {
                std::fill(pitchOut, pitchOut + sampleCount, 0.0f);
            } else {
                *pitchOut = 0.0f;
            }
        }
        if (latencyPort != nullptr) *latencyPort = 0.0f;
    }

    korvex::host::ModuleLibrary library;
    korvex::host::ModulePtr module;
    double sampleRateHz;
    PitchPort pitchPort;
    bool prepared = true;
    bool streamIsFresh = true;  // no sample processed since the module was prepared

    const float* audioIn = nullptr;
    float* audioOut = nullptr;
    float* pitchOut = nullptr;  // one value (control port) or one per sample (CV port)
    const float* parameterPorts[kParameterCount] = {};
    float* meterPorts[kMeterCount] = {};
    float* latencyPort = nullptr;

    float forwarded[kParameterCount] = {};  // last value handed to the module, per parameter
    float pitchScratch[kScratchSamples] = {};
    float lastPitch = 0.0f;  // the module's pitch output after the last sample run, octaves above C4
};

VerinelPlugin* asPlugin(LV2_Handle instance) { return static_cast<VerinelPlugin*>(instance); }

template <PitchPort pitchPort>
LV2_Handle instantiate(const LV2_Descriptor*, double sampleRateHz, const char* bundlePath,
                       const LV2_Feature* const*) noexcept {
    try {
        std::string modulePath = bundlePath != nullptr ? bundlePath : "";
        if (!modulePath.empty() && modulePath.back() != '/') modulePath += '/';
        modulePath += VERINEL_LV2_MODULE_FILE;
        return new VerinelPlugin(modulePath, sampleRateHz, pitchPort);
    } catch (...) {
        // A missing module library, an unsupported rate or no memory: the host sees a failed instance.
        return nullptr;
    }
}

void connectPort(LV2_Handle instance, std::uint32_t port, void* data) noexcept {
    asPlugin(instance)->connect(port, data);
}

void activate(LV2_Handle instance) noexcept { asPlugin(instance)->activate(); }

void run(LV2_Handle instance, std::uint32_t sampleCount) noexcept { asPlugin(instance)->run(sampleCount); }

void deactivate(LV2_Handle) noexcept {}

void cleanup(LV2_Handle instance) noexcept { delete asPlugin(instance); }

const void* extensionData(const char*) noexcept { return nullptr; }

constexpr LV2_Descriptor kDescriptors[] = {
    {VERINEL_LV2_URI, instantiate<PitchPort::kControl>, connectPort, activate, run, deactivate, cleanup,
     extensionData},
    {VERINEL_LV2_CV_URI, instantiate<PitchPort::kCv>, connectPort, activate, run, deactivate, cleanup,
     extensionData},
};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index < std::size(kDescriptors) ? &kDescriptors[index] : nullptr;
}
