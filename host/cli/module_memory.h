// The memory a render's modules need and what the machine and the process's limits leave them: a
// render that would not fit is refused before anything is allocated for it.
#pragma once

#include <string>

namespace verinel::cli {

// The most memory one file's modules may take (a header claiming absurd channel counts and rates is
// far more likely than a recording that needs more).
inline constexpr double kMostModuleBytes = 2e9;

// Roughly what the modules of a render need, in bytes.
double moduleBytesEstimate(int sampleRate, int channels);
// What the system has available, what the process's limits leave, and never more than kMostModuleBytes.
double availableBytes();
// Returns moduleBytesEstimate; throws CliError ("2 channels at 48000 Hz need about ...") when that
// is more than availableBytes.
double checkModuleMemory(int sampleRate, int channels);

std::string gigabytes(double bytes);                       // "3.9 GB", "12 MB"
std::string channelsAtRate(int channels, int sampleRate);  // "2 channels at 48000 Hz"

}  // namespace verinel::cli
