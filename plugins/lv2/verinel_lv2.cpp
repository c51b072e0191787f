// The LV2 plugins: an adapter that hosts the Verinel module library from its own bundle and drives it
// through the korvex interface. One binary, two descriptors with the same port numbers (verinel.ttl and
// verinel-cv.ttl): index 0 is the plugin every host loads, "pitch_out" a control output holding the pitch
// at the end of each run; index 1, for modular hosts, has "pitch_out" as an optional CV port that
// receives the pitch of every sample.
//
// Nothing here processes a sample: run() forwards changed controls, hands the port buffers to
// processOutputs and publishes the meters and the latency. Exceptions never leave these functions.
//
// The optional "guide" MIDI input: once a note has arrived, each run is cut at every guide change and
// at most every 64 frames, and before each piece the guide rule sets the module's transpose (and a
// chromatic scale) so the voice lands on the latest started of the held notes; between notes the
// user's key, scale and transpose apply. A guide change is applied one latency after its frame, so it
// is heard with the audio that arrived with it. Until a note arrives, the run is exactly as without it.
#include <guide_rule.h>
#include <korvex/module.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <module_library.h>

#include "ports.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace {

using namespace verinel::lv2;
// Where the module writes the pitch when no CV buffer is connected, this many samples per call.
constexpr std::uint32_t kScratchSamples = 1024;
// Guide changes waiting for their frame (one latency ahead at most): more in one latency are dropped.
constexpr std::size_t kPendingGuideChanges = 512;
constexpr int kMidiNotes = 128;

enum class PitchPort { kControl, kCv };

class VerinelPlugin {
public:
    // Throws when the module library cannot be loaded or rejects the sample rate.
    VerinelPlugin(const std::string& modulePath, double rateHz, PitchPort pitchPortKind,
                  const LV2_URID_Map* map)
        : library(modulePath),
          module(library.createModule()),
          sampleRateHz(rateHz),
          pitchPort(pitchPortKind) {
        module->prepare(korvex::ModuleContext{sampleRateHz});
        rememberModuleParameters();
        if (map != nullptr) {
            sequenceType = map->map(map->handle, LV2_ATOM__Sequence);
            midiEventType = map->map(map->handle, LV2_MIDI__MidiEvent);
        }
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
        } else if (port == kGuidePort) {
            guidePort = static_cast<const LV2_Atom_Sequence*>(data);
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
            forgetGuide();
        } catch (...) {
            // Out of memory: restart the old module's stream instead; unprepared, it runs silent.
            try {
                module->prepare(korvex::ModuleContext{sampleRateHz});
                prepared = true;
                lastPitch = 0.0f;
                forgetGuide();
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
        readGuide(sampleCount);
        if (guideEngaged) {
            runGuided(sampleCount);
        } else if (pitchPort == PitchPort::kCv && pitchOut != nullptr) {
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
        framesRun += sampleCount;
    }

private:
    // The values the module holds now, so that only a differing port value is forwarded.
    void rememberModuleParameters() {
        for (int parameter = 0; parameter < kParameterCount; ++parameter) {
            forwarded[parameter] = module->getParameter(face::kParameters[parameter].name);
        }
        userTuning = verinel::guide::userTuningOf(*module);
    }

    void forgetGuide() {
        std::fill(std::begin(heldSince), std::end(heldSince), 0);
        guideEngaged = false;
        guideNotes.reset();
        follower.reset();
        framesRun = 0;
    }

    // Notes of this run's guide events, as changes of the sounding note one latency after their frame.
    // Read field by field (memcpy): some hosts hand in the sequence only 4-byte aligned, where the
    // 64-bit event times of the atom headers' structs may not be read in place.
    void readGuide(std::uint32_t sampleCount) {
        if (guidePort == nullptr || sequenceType == 0) return;
        const auto* const sequence = reinterpret_cast<const std::uint8_t*>(guidePort);
        LV2_Atom header;
        std::memcpy(&header, sequence, sizeof header);
        if (header.type != sequenceType) return;
        const std::uint8_t* const body = sequence + sizeof(LV2_Atom);
        const std::int64_t lead = latencySamples();
        for (std::uint64_t offset = sizeof(LV2_Atom_Sequence_Body);
             offset + sizeof(LV2_Atom_Event) <= header.size;) {
            LV2_Atom_Event event;
            std::memcpy(&event, body + offset, sizeof event);
            const std::uint8_t* const bytes = body + offset + sizeof event;
            const std::uint64_t end = offset + sizeof event + event.body.size;
            if (end > header.size) break;
            offset += lv2_atom_pad_size(static_cast<std::uint32_t>(sizeof event + event.body.size));
            if (event.body.type != midiEventType || event.body.size < 3) continue;
            const int status = bytes[0] & 0xF0;
            const int note = bytes[1] & 0x7F;
            if (status == 0x90 && (bytes[2] & 0x7F) > 0) {
                heldSince[note] = ++noteCount;
                guideEngaged = true;
            } else if (status == 0x80 || status == 0x90) {
                heldSince[note] = 0;
            } else if (status == 0xB0 && (bytes[1] == 123 || bytes[1] == 120)) {  // all notes / sound off
                std::fill(std::begin(heldSince), std::end(heldSince), 0);
            } else {
                continue;
            }
            int sounding = verinel::guide::kNoGuideNote;
            for (int candidate = 0; candidate < kMidiNotes; ++candidate) {
                if (heldSince[candidate] > 0 && (sounding < 0 || heldSince[candidate] > heldSince[sounding]))
                    sounding = candidate;
            }
            if (sounding == guideNotes.lastScheduled()) continue;
            const std::int64_t frame =
                std::clamp<std::int64_t>(event.time.frames, 0, static_cast<std::int64_t>(sampleCount));
            guideNotes.schedule(framesRun + frame + lead, sounding);
        }
    }

    // The run in pieces of at most 64 frames (on the stream's frame count since activation) and cut at
    // each guide change, the rule applied before each.
    void runGuided(std::uint32_t sampleCount) {
        const bool cvPitch = pitchPort == PitchPort::kCv && pitchOut != nullptr;
        for (std::uint32_t done = 0; done < sampleCount;) {
            const std::int64_t frame = framesRun + done;
            follower.apply(*module, guideNotes.noteAt(frame), userTuning);
            std::int64_t piece =
                std::min<std::int64_t>(sampleCount - done, verinel::guide::kMaxSubBlockFrames -
                                                               frame % verinel::guide::kMaxSubBlockFrames);
            piece = std::min(piece, guideNotes.framesToNextChange(frame));
            const auto count = static_cast<std::uint32_t>(piece);
            float* const outs[2] = {audioOut + done, cvPitch ? pitchOut + done : pitchScratch};
            module->processOutputs(audioIn + done, outs, count);
            if (!cvPitch) lastPitch = pitchScratch[count - 1];
            done += count;
        }
        if (pitchPort == PitchPort::kControl && pitchOut != nullptr) *pitchOut = lastPitch;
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
            module->setParameter(face::kParameters[parameter].name, value);
            forwarded[parameter] = value;
            // What the module made of the user's key, scale or transpose: the guide's rests return to it.
            const int held =
                static_cast<int>(std::lround(module->getParameter(face::kParameters[parameter].name)));
            if (parameter == kKeyParameter) userTuning.key = held;
            if (parameter == kScaleParameter) userTuning.scale = held;
            if (parameter == kTransposeParameter) userTuning.transpose = held;
        }
    }

    // The module's delay for the range it uses in this run; the module itself does not report it.
    int latencySamples() const {
        const float range = module->getParameter(face::kParameters[kInputParameter].name);
        return face::latencySamples(sampleRateHz, static_cast<int>(std::lround(range)));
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

    // The guide.
    const LV2_Atom_Sequence* guidePort = nullptr;
    LV2_URID sequenceType = 0;  // 0: no URID map, the guide is not read
    LV2_URID midiEventType = 0;
    bool guideEngaged = false;                // a note has arrived since activation
    std::int64_t heldSince[kMidiNotes] = {};  // note-on count when held, 0 when not
    std::int64_t noteCount = 0;
    // Changes of the sounding note, on frames since activation; allocated with the instance.
    verinel::guide::GuideNoteQueue guideNotes{kPendingGuideChanges};
    std::int64_t framesRun = 0;  // frames run since activation
    verinel::guide::GuideFollower follower;
    verinel::guide::UserTuning userTuning;
};

VerinelPlugin* asPlugin(LV2_Handle instance) { return static_cast<VerinelPlugin*>(instance); }

template <PitchPort pitchPort>
LV2_Handle instantiate(const LV2_Descriptor*, double sampleRateHz, const char* bundlePath,
                       const LV2_Feature* const* features) noexcept {
    try {
        const LV2_URID_Map* map = nullptr;
        for (const LV2_Feature* const* feature = features; feature != nullptr && *feature != nullptr;
             ++feature) {
            if (std::string((*feature)->URI) == LV2_URID__map)
                map = static_cast<const LV2_URID_Map*>((*feature)->data);
        }
        std::string modulePath = bundlePath != nullptr ? bundlePath : "";
        if (!modulePath.empty() && modulePath.back() != '/') modulePath += '/';
        modulePath += VERINEL_LV2_MODULE_FILE;
        return new VerinelPlugin(modulePath, sampleRateHz, pitchPort, map);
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

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index < std::size(kDescriptors) ? &kDescriptors[index] : nullptr;
}
