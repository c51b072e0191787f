// The one failure type of the command-line renderer: its message becomes the single stderr line; the
// exit status of a failure; and the spellings its messages share (quoted values, canonical paths).
#pragma once

#include <cstddef>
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

namespace detail {

// Bytes a terminal acts on rather than shows: C0 controls, DEL, and the C1 controls U+0080 to
// U+009F in their two-byte UTF-8 form; the length of the one at `at`, or 0. Other bytes, invalid
// UTF-8 included, are shown as they are.
inline std::size_t controlLength(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) return 1;
    if (byte == 0xc2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9f) return 2;
    }
    return 0;
}

}  // namespace detail

// Whether the text holds a byte that inQuotes escapes.
inline bool hasControlCharacters(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (detail::controlLength(text, at) != 0) return true;
    }
    return false;
}

// A value as the messages quote it: 'take.wav'. Control characters are written as a shell reads
// them back, in octal, so that a terminal shows them rather than acting on them:
// 'a'$'\033''[31mx.wav'. (Built by appending: "'" + std::string(text) + "'" inlined draws a false
// -Wrestrict from GCC 12.)
inline std::string inQuotes(std::string_view text) {
    if (text.empty()) return "''";
    std::string result;
    result.reserve(text.size() + 2);
    bool quoteOpen = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = detail::controlLength(text, at);
        if (length == 0) {
            if (!quoteOpen) result += '\'';
            quoteOpen = true;
            result += text[at++];
            continue;
        }
        if (quoteOpen) result += '\'';
        quoteOpen = false;
        result += "$'";
        for (; length != 0; length = at < text.size() ? detail::controlLength(text, at) : 0) {
            for (const std::size_t end = at + length; at < end; ++at) {
                const auto byte = static_cast<unsigned char>(text[at]);
                result += '\\';
                result += static_cast<char>('0' + (byte >> 6));
                result += static_cast<char>('0' + ((byte >> 3) & 7));
                result += static_cast<char>('0' + (byte & 7));
            }
        }
        result += '\'';
    }
    if (quoteOpen) result += '\'';
    return result;
}

// A name as a message shows it unquoted ("verinel: take.wav: ..."): as it is, or in quotes when it
// holds control characters.
inline std::string shownName(std::string_view text) {
    return hasControlCharacters(text) ? inQuotes(text) : std::string(text);
}

// The path with symbolic links and "." or ".." resolved (the missing end of it as written), or nothing
// when it cannot be resolved.
inline std::optional<std::filesystem::path> canonicalPath(const std::string& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

// "verinel: MESSAGE\n", with any line breaks in the message turned into spaces and any other control
// characters escaped as inQuotes does (for texts that reach a message unquoted: a library's error,
// a name another library quoted itself).
inline std::string errorLine(std::string_view message) {
    std::string line = "verinel: ";
    for (std::size_t at = 0; at < message.size();) {
        const char c = message[at];
        if (c == '\n' || c == '\r') {
            line += ' ';
            ++at;
            continue;
        }
        std::size_t end = at;
        for (std::size_t length = 0; end < message.size() && message[end] != '\n' && message[end] != '\r' &&
                                     (length = detail::controlLength(message, end)) != 0;) {
            end += length;
        }
        if (end == at) {
            line += c;
            ++at;
            continue;
        }
        // Closes and reopens a quote around the run, as inQuotes writes one inside a name.
        line += '\'';
        line += inQuotes(message.substr(at, end - at));
        line += '\'';
        at = end;
    }
    line += '\n';
    return line;
}

}  // namespace verinel::cli
