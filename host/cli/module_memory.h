// The memory a render's modules need and what the machine and the process's limits leave them: a
// render that would not fit is refused before anything is allocated for it. Shared by the verinel CLI
// and the Python extension, so both refuse the same renders in the same words.
#pragma once

#include <cstdint>
#include <string>

namespace verinel::cli {

// The most memory one file's modules may take (a header claiming absurd channel counts and rates is
// far more likely than a recording that needs more).
inline constexpr double kMostModuleBytes = 2e9;

// Roughly what the modules of a render need, in bytes, for a sample rate in Hz (the Python package's
// rates may be fractional) and a number of channels (one module each).
double moduleBytesEstimate(double sampleRate, std::int64_t channels);
// What the system has available, what the process's limits leave, and never more than kMostModuleBytes.
double availableBytes();
// Returns moduleBytesEstimate; throws CliError ("2 channels at 48000 Hz need about ...") when that
// is more than availableBytes.
double checkModuleMemory(double sampleRate, std::int64_t channels);

std::string gigabytes(double bytes);  // "3.9 GB", "12 MB"
// "2 channels at 48000 Hz", the rate rounded to the nearest whole Hz (a tie to the even one).
std::string channelsAtRate(std::int64_t channels, double sampleRate);

}  // namespace verinel::cli
