// The command line of verinel: what to render, with which parameters, and what else to write.
#pragma once

#include "names.h"

#include <array>
#include <optional>
#include <string>

namespace verinel::cli {

inline constexpr int kDefaultBlockSize = 512;
inline constexpr int kMaxBlockSize = 1 << 20;

struct Options {
    std::string inputPath;
    std::string outputPath;
    // Values for the module's parameters, indexed like kParameterNames; unset ones keep the
    // module's defaults. The last option naming a parameter wins.
    std::array<std::optional<float>, kParameterCount> parameters;
    int blockSize = kDefaultBlockSize;
    std::string modulePath;  // empty: Verinel.so beside the running program
    std::string pitchOutPath;
    std::string metersPath;
    std::optional<int> outputContainer;  // SF_FORMAT_* major type
    std::optional<int> outputSubtype;    // SF_FORMAT_* subtype
    bool raw = false;
    bool report = false;
    bool quiet = false;
    bool help = false;  // when set, nothing else has been checked
};

// Parses argv; throws CliError naming the problem.
Options parseOptions(int argc, const char* const* argv);

const char* usageText();

}  // namespace verinel::cli
