#include "module_memory.h"

#include "cli_error.h"
#include "verinel_face.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace verinel::cli {

// The heap a render's modules take, in bytes, an upper bound of what making and preparing them
// allocates (allocator's chunks included). Per channel: three sample rings (face::ringSamples), seven
// longest periods of scratch, each input range's detector at about 40 bytes per transform point (its
// FFT buffers, plans and lag tables), and the module's fixed parts. Once: the FFT planner's state, made
// by the first module and shared by the others (about 180 KB on a processor with AVX-512; the allowance
// leaves room for FFTW choosing other routines, and other tables, on other processors).
double moduleBytesEstimate(double sampleRate, std::int64_t channels) {
    constexpr double kSampleBytes = 4.0;
    constexpr double kDetectorBytesPerTransformSample = 40.0;
    constexpr double kFixedModuleBytes = 48.0 * 1024.0;
    constexpr double kFftPlannerBytes = 256.0 * 1024.0;
    double transformSamples = 0.0;
    for (int range = 0; range < face::kInputRangeCount; ++range)
        transformSamples += face::detectorTransformSamples(sampleRate, range);
    const double perChannel = 3.0 * kSampleBytes * face::ringSamples(sampleRate) +
                              7.0 * kSampleBytes * face::longestPeriodSamples(sampleRate) +
                              kDetectorBytesPerTransformSample * transformSamples + kFixedModuleBytes;
    return perChannel * static_cast<double>(channels) + kFftPlannerBytes;
}

double availableBytes(double reservedAddressSpaceBytes) {
    double available = kMostModuleBytes;
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, meminfo) != nullptr) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                available = std::min(available, 1024.0 * static_cast<double>(kib));
            }
        }
        std::fclose(meminfo);
    }
    double usedAddressSpace = reservedAddressSpaceBytes;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1)
                usedAddressSpace += 1024.0 * static_cast<double>(kib);
        }
        std::fclose(status);
    }
    // A container's memory limit (cgroup v2, else v1). What its processes use is left out: that
    // count includes the page cache, which the kernel gives back.
    for (const char* limitPath :
         {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        if (std::FILE* file = std::fopen(limitPath, "r")) {
            unsigned long long bytes = 0;
            const bool read = std::fscanf(file, "%llu", &bytes) == 1;  // "max" reads as no limit
            std::fclose(file);
            if (read) available = std::min(available, static_cast<double>(bytes));
            break;
        }
    }
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            available = std::min(available, static_cast<double>(limit.rlim_cur) - usedAddressSpace);
        }
    }
    return std::max(available, 0.0);
}

std::string gigabytes(double bytes) {
    char text[32];
    if (bytes >= 1e9) {
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    } else {
        std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
    }
    return text;
}

std::string channelsAtRate(std::int64_t channels, double sampleRate) {
    // "%.0f" rounds to the nearest, a tie to even, and writes every digit of a rate of any size.
    const int rateDigits = std::snprintf(nullptr, 0, "%.0f", sampleRate);
    std::string rate(static_cast<std::size_t>(std::max(rateDigits, 0)), '\0');
    std::snprintf(rate.data(), rate.size() + 1, "%.0f", sampleRate);
    return std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " + rate + " Hz";
}

namespace {

std::string tooMuchMemory(double sampleRate, std::int64_t channels, double neededBytes, double allowedBytes) {
    return channelsAtRate(channels, sampleRate) + " need about " + gigabytes(neededBytes) +
           " of memory, more than the " + gigabytes(allowedBytes) + " a render may take here";
}

// The address space a thread takes beside what it allocates: its stack (the default size,
// RLIMIT_STACK's soft limit) and the 64 MiB glibc maps for a thread's malloc arena.
double threadAddressSpaceBytes() {
    constexpr double kArenaBytes = 64.0 * 1024.0 * 1024.0;
    constexpr double kFallbackStackBytes = 8.0 * 1024.0 * 1024.0;
    rlimit stack{};
    const bool limited = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
    return kArenaBytes + (limited ? static_cast<double>(stack.rlim_cur) : kFallbackStackBytes);
}

}  // namespace

double checkModuleMemory(double sampleRate, std::int64_t channels) {
    const double neededBytes = moduleBytesEstimate(sampleRate, channels);
    const double allowedBytes = availableBytes();
    if (neededBytes > allowedBytes)
        throw CliError(tooMuchMemory(sampleRate, channels, neededBytes, allowedBytes));
    return neededBytes;
}

ModuleMemoryBudget::ModuleMemoryBudget(double totalBytes)
    : totalBytes_(static_cast<std::uint64_t>(std::max(totalBytes, 0.0))) {}

ModuleMemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
}

ModuleMemoryBudget::Reservation::~Reservation() {
    if (budget_ != nullptr) budget_->release(bytes_);
}

ModuleMemoryBudget::Reservation ModuleMemoryBudget::reserve(double sampleRate, std::int64_t channels) {
    const double neededBytes = moduleBytesEstimate(sampleRate, channels);
    // Whole bytes, so that what is given back is exactly what was taken.
    const double neededWholeBytes = std::ceil(neededBytes);
    if (!(neededWholeBytes <= static_cast<double>(totalBytes_)))
        throw CliError(tooMuchMemory(sampleRate, channels, neededBytes, static_cast<double>(totalBytes_)));
    const auto needed = static_cast<std::uint64_t>(neededWholeBytes);
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    changed_.wait(lock, [&] { return ticket == servedTicket_ && needed <= totalBytes_ - reservedBytes_; });
    ++servedTicket_;
    reservedBytes_ += needed;
    changed_.notify_all();  // the next in turn may fit too
    return Reservation(this, needed);
}

void ModuleMemoryBudget::release(std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reservedBytes_ -= bytes;
    changed_.notify_all();
}

ModuleMemoryBudget& processModuleMemory(int extraThreads) {
    static ModuleMemoryBudget budget(availableBytes(extraThreads * threadAddressSpaceBytes()));
    return budget;
}

}  // namespace verinel::cli
