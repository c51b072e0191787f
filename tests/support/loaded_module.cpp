/*
 * Feeds whole buffers through a module block by block, as a host would. Both processing helpers
 * share forEachBlock, which cuts the input into ranges and reports progress, while their lambdas
 * pass the module pointers into full-size buffers at the block's offset. The module is neither
 * prepared nor reset here, so it carries its state from one call to the next.
 */
#include "loaded_module.h"

#include <algorithm>
#include <stdexcept>

namespace verinel::test {
namespace {

// Calls run(start, count) for consecutive blocks covering [0, total).
template <typename Run>
void forEachBlock(std::size_t total, std::size_t blockSize, const AfterBlock& afterBlock, Run run) {
    // A zero block size would never advance start.
    if (blockSize == 0) throw std::invalid_argument("block size must be positive");
    for (std::size_t start = 0; start < total; start += blockSize) {
        // The last block takes what is left: 10 samples in blocks of 4 run as 4, 4 and 2, and
        // afterBlock gets 4, 8 and 10.
        const std::size_t count = std::min(blockSize, total - start);
        run(start, static_cast<unsigned int>(count));
        if (afterBlock) afterBlock(start + count);
    }
}

}  // namespace

korvex::host::ModulePtr LoadedModule::prepared(double sampleRate) const {
    korvex::host::ModulePtr module = create();
    module->prepare(korvex::ModuleContext{sampleRate});
    return module;
}

Meters readMeters(korvex::IModule& module) {
    // A braced list is evaluated left to right, so the meters are taken in index order.
    return {module.takeMeter(0), module.takeMeter(1), module.takeMeter(2), module.takeMeter(3)};
}

std::vector<float> processInBlocks(korvex::IModule& module, const std::vector<float>& input,
                                   std::size_t blockSize, const AfterBlock& afterBlock) {
    std::vector<float> output(input.size());
    forEachBlock(input.size(), blockSize, afterBlock, [&](std::size_t start, unsigned int count) {
        module.process(input.data() + start, output.data() + start, count);
    });
    return output;
}

ModuleOutputs processOutputsInBlocks(korvex::IModule& module, const std::vector<float>& input,
                                     std::size_t blockSize, const AfterBlock& afterBlock) {
    ModuleOutputs outputs{std::vector<float>(input.size()), std::vector<float>(input.size())};
    forEachBlock(input.size(), blockSize, afterBlock, [&](std::size_t start, unsigned int count) {
        // The order is fixed: audio first, pitch second.
        float* const buffers[2] = {outputs.audio.data() + start, outputs.pitch.data() + start};
        module.processOutputs(input.data() + start, buffers, count);
    });
    return outputs;
}

}  // namespace verinel::test
