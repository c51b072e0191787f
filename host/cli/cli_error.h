// The one failure type of the command-line renderer: its message becomes the single stderr line.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace verinel::cli {

class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "verinel: MESSAGE\n", with any line breaks in the message turned into spaces.
inline std::string errorLine(std::string_view message) {
    std::string line = "verinel: ";
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

}  // namespace verinel::cli
