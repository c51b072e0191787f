// A stand-in for the module library that counts the calls a host makes, for tests of the LV2 adapter:
// parameters start at 0, the audio output copies the input, the pitch output and the meters read 0.
// recordedCount(name) answers "createModule", "destroyModule", "prepare", "process", "processOutputs",
// "samples" (summed over processOutputs), "missingPitchBuffer" and "setParameter:<name>".
#include <korvex/module.h>
#include <verinel_face.h>

#include <algorithm>
#include <cstring>

namespace {

using verinel::face::kParameterCount;
using verinel::face::kParameters;

// One set of counts for the whole library, not per module. They start at 0 when it is loaded and
// no function here resets them, so a test that needs the calls of one step must compare readings
// taken before and after it.
struct Counts {
    long long createModule = 0;
    long long destroyModule = 0;
    long long prepare = 0;
    long long process = 0;
    long long processOutputs = 0;
    long long samples = 0;
    long long missingPitchBuffer = 0;
    long long setParameter[kParameterCount] = {};
};
Counts counts;

// The index found here addresses both Counts::setParameter and RecordingModule::values, which
// follow the order of kParameters. -1 means an unknown name and must be checked before indexing.
int parameterIndex(const char* name) {
    for (int i = 0; i < kParameterCount; ++i) {
        if (std::strcmp(name, kParameters[i].name) == 0) return i;
    }
    return -1;
}

class RecordingModule final : public korvex::IModule {
public:
    void prepare(const korvex::ModuleContext&) override { ++counts.prepare; }
    // Does not add to samples, which covers processOutputs only.
    void process(const float* in, float* out, unsigned int count) override {
        ++counts.process;
        std::copy(in, in + count, out);
    }
    void processOutputs(const float* in, float* const* outs, unsigned int count) override {
        ++counts.processOutputs;
        // Added before the pitch buffer is checked, so a call without that buffer still counts its
        // samples.
        counts.samples += count;
        // A missing pitch buffer is recorded instead of written through. The return also leaves
        // the audio output untouched for that call.
        if (outs[1] == nullptr) {
            ++counts.missingPitchBuffer;
            return;
        }
        std::copy(in, in + count, outs[0]);
        std::fill(outs[1], outs[1] + count, 0.0f);
    }
    bool isGlobal() const override { return true; }
    void setParameter(const char* name, float value) override {
        const int index = parameterIndex(name);
        // Unknown names are dropped without being counted. Known ones count on every call, even if
        // the value is unchanged, and are stored without clamping.
        if (index < 0) return;
        ++counts.setParameter[index];
        values[index] = value;
    }
    float getParameter(const char* name) const override {
        const int index = parameterIndex(name);
        return index < 0 ? 0.0f : values[index];
    }
    unsigned long long controlOutputCount() const override { return 2; }
    korvex::ControlInfo controlOutputInfo(unsigned long long index) const override {
        // The order matches the buffers of processOutputs: outs[0] is audio and outs[1] is pitch.
        // An index other than 0 is described as the pitch output.
        return index == 0 ? korvex::ControlInfo{"audio_out", 0} : korvex::ControlInfo{"pitch_out", 1};
    }
    unsigned long long meterCount() const override { return 4; }
    float takeMeter(unsigned long long) override { return 0.0f; }

private:
    float values[kParameterCount] = {};
};

}  // namespace

// C linkage keeps the plain name that a lookup by symbol needs, and default visibility exports it
// even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) korvex::IModule* createModule() {
    ++counts.createModule;
    return new RecordingModule;
}

extern "C" __attribute__((visibility("default"))) void destroyModule(korvex::IModule* module) {
    // Returns before counting, so the count covers modules really deleted and can be compared with
    // createModule.
    if (module == nullptr) return;
    ++counts.destroyModule;
    delete module;
}

extern "C" __attribute__((visibility("default"))) const char* moduleDisplayName() { return "Recording"; }

extern "C" __attribute__((visibility("default"))) long long recordedCount(const char* name) {
    constexpr const char* kSetParameter = "setParameter:";
    // The text after the prefix is the parameter name: "setParameter:mix" looks up "mix". An
    // unknown parameter gives -1, which a test can tell apart from 0, a known one that was not
    // set.
    if (std::strncmp(name, kSetParameter, std::strlen(kSetParameter)) == 0) {
        const int index = parameterIndex(name + std::strlen(kSetParameter));
        return index < 0 ? -1 : counts.setParameter[index];
    }
    // Built anew on each call, so the entries hold the counts as they are now.
    const struct {
        const char* name;
        long long count;
    } kCounts[] = {{"createModule", counts.createModule},
                   {"destroyModule", counts.destroyModule},
                   {"prepare", counts.prepare},
                   {"process", counts.process},
                   {"processOutputs", counts.processOutputs},
                   {"samples", counts.samples},
                   {"missingPitchBuffer", counts.missingPitchBuffer}};
    for (const auto& entry : kCounts) {
        if (std::strcmp(name, entry.name) == 0) return entry.count;
    }
    return -1;
}
