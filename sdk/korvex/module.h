// The korvex module SDK: the function table a host calls on a loaded module, and the three
// entry points a module library exports. The defaults below are part of every module's code.
#pragma once
#include <cstddef>
#include <cstdint>
namespace korvex {
// Hosts may append members; modules read only the sample rate.
struct ModuleContext {
    double sampleRate;  // Hz
};
struct ControlInfo {
    const char* name;   // static storage, never null
    std::int32_t kind;  // 0 audio signal, 1 control signal
};
struct NoteEvent;
struct MidiControllers;
class IModule {
public:
    virtual ~IModule() = default;
    virtual void prepare(const ModuleContext& context) = 0;
    virtual void process(const float* in, float* out, unsigned int count) = 0;
    // outs[k] receives control output k (see controlOutputInfo); a null entry, or a null outs, is an
    // output the host does not want and is not written.
    virtual void processOutputs(const float* in, float* const* outs, unsigned int count) = 0;
    virtual bool usesAudioInput() const { return true; }
    virtual bool isGlobal() const = 0;
    virtual bool followsInputs() const { return false; }
    virtual bool sleepsWhenSilent() const { return false; }
    virtual void setSampleTime(unsigned long long) {}
    virtual void setHostInput(const float*, const float*) {}
    virtual void noteOn(int, float) {}
    virtual void noteOff() {}
    virtual void noteLegato(int note, float velocity) { noteOn(note, velocity); }
    virtual void noteBend(float) {}
    virtual bool emitsNotes() const { return false; }
    virtual unsigned long long takeNoteEvents(NoteEvent*, unsigned long long) { return 0; }
    virtual void setHostStrings(const float* const*, unsigned long long) {}
    virtual bool isFinished() const { return true; }
    // Parameters by NUL-terminated name; a null name matches no parameter (set: ignored; get: 0).
    virtual void setParameter(const char* name, float value) = 0;
    virtual float getParameter(const char* name) const = 0;
    virtual unsigned long long controlInputCount() const { return 0; }
    virtual ControlInfo controlInputInfo(unsigned long long) const { return {"", 1}; }
    virtual unsigned long long controlOutputCount() const = 0;
    virtual ControlInfo controlOutputInfo(unsigned long long index) const = 0;
    virtual void setControlInput(const char*, const float*, unsigned int) {}
    virtual unsigned long long meterCount() const = 0;
    virtual float takeMeter(unsigned long long index) = 0;
    virtual unsigned long long scopeChannels() const { return 0; }
    virtual unsigned long long scopeRead(unsigned long long, float*, unsigned long long) const { return 0; }
    virtual void setMidiControllers(const MidiControllers*) {}
    virtual bool mixWhenUnpatched() const { return false; }
    virtual bool mixWhenFeedingMix() const { return false; }
};
using CreateModuleFn = IModule* (*)();
using DestroyModuleFn = void (*)(IModule*);
using ModuleDisplayNameFn = const char* (*)();
}  // namespace korvex
extern "C" korvex::IModule* createModule();
extern "C" void destroyModule(korvex::IModule* module);
extern "C" const char* moduleDisplayName();
