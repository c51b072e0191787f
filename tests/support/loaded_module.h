// The module library as a host loads it, and helpers that run whole buffers through a module.
#pragma once

#include <korvex/module.h>
#include <module_library.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace verinel::test {

// The module library at a path (tests pass VERINEL_MODULE_PATH). Modules it creates keep the library
// open, so they may outlive this object.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& path) : library_(path) {}

    korvex::host::ModulePtr create() const { return library_.createModule(); }
    korvex::host::ModulePtr prepared(double sampleRate) const;
    const korvex::host::ModuleLibrary& library() const { return library_; }

private:
    korvex::host::ModuleLibrary library_;
};

// The four meters in index order: detected note, target note, corrected note, correction in cents.
using Meters = std::array<float, 4>;
Meters readMeters(korvex::IModule& module);

// Called after every block with the number of samples processed so far.
using AfterBlock = std::function<void(std::size_t processedSamples)>;

// Runs input through process() in blocks of blockSize (the last one shorter); returns the audio.
std::vector<float> processInBlocks(korvex::IModule& module, const std::vector<float>& input,
                                   std::size_t blockSize, const AfterBlock& afterBlock = {});

struct ModuleOutputs {
    std::vector<float> audio;  // "audio_out"
    std::vector<float> pitch;  // "pitch_out"
};

// Runs input through processOutputs() in blocks of blockSize (the last one shorter).
ModuleOutputs processOutputsInBlocks(korvex::IModule& module, const std::vector<float>& input,
                                     std::size_t blockSize, const AfterBlock& afterBlock = {});

}  // namespace verinel::test
