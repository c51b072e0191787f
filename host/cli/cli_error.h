// The one failure type of the command-line renderer: its message becomes the single stderr line.
#pragma once

#include <stdexcept>

namespace verinel::cli {

class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace verinel::cli
