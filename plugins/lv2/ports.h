// The plugin's port numbers, as verinel.ttl declares them, shared by the adapter, its tests and its
// benchmark.
#pragma once

#include <cstdint>

namespace verinel::lv2 {

enum Port : std::uint32_t {
    kAudioInPort = 0,
    kAudioOutPort = 1,
    kPitchOutPort = 2,
    kFirstParameterPort = 3,  // the eight parameters, in the order of kParameterNames
    kFirstMeterPort = 11,     // detected note, target note, corrected note, correction in cents
    kLatencyPort = 15,
    kGuidePort = 16,  // optional MIDI input: the guide melody's notes
    kPortCount = 17,
};

constexpr int kParameterCount = 8;
// The parameter ports' symbols, which are also the module's parameter names.
constexpr const char* kParameterNames[kParameterCount] = {"key",   "scale",  "transpose", "input",
                                                          "speed", "amount", "ref",       "mix"};
constexpr int kKeyParameter = 0;  // indices in kParameterNames
constexpr int kScaleParameter = 1;
constexpr int kTransposeParameter = 2;
constexpr int kInputParameter = 3;
constexpr int kMeterCount = 4;

}  // namespace verinel::lv2
