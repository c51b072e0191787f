// The one failure type of the command-line renderer: its message becomes the single stderr line; the
// exit status of a failure; and the spellings its messages share (quoted values, canonical paths).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace verinel::cli {

class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exit status of a refused or failed run (bad input included).
inline constexpr int kFailureStatus = 2;

// A value as the messages quote it: 'take.wav'. (Built by appending: "'" + std::string(text) + "'"
// inlined draws a false -Wrestrict from GCC 12.)
inline std::string inQuotes(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result += '\'';
    result.append(text);
    result += '\'';
    return result;
}

// The path with symbolic links and "." or ".." resolved (the missing end of it as written), or nothing
// when it cannot be resolved.
inline std::optional<std::filesystem::path> canonicalPath(const std::string& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

// "verinel: MESSAGE\n", with any line breaks in the message turned into spaces.
inline std::string errorLine(std::string_view message) {
    std::string line = "verinel: ";
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

}  // namespace verinel::cli
