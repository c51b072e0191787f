// The memory a render's modules need and what the machine and the process's limits leave them: a
// render that would not fit is refused before anything is allocated for it. Shared by the verinel CLI
// and the Python extension, so both refuse the same renders in the same words.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace verinel::cli {

// The most memory one file's modules may take (a header claiming absurd channel counts and rates is
// far more likely than a recording that needs more).
inline constexpr double kMostModuleBytes = 2e9;

// The heap the modules of a render take, in bytes, an upper bound not much above it, for a sample rate
// in Hz (the Python package's rates may be fractional) and a number of channels (one module each).
double moduleBytesEstimate(double sampleRate, std::int64_t channels);
// What the system has available, what the process's limits leave (beyond the address space it uses
// and reservedAddressSpaceBytes more), and never more than kMostModuleBytes.
double availableBytes(double reservedAddressSpaceBytes = 0.0);
// Returns moduleBytesEstimate; throws CliError ("2 channels at 48000 Hz need about ...") when that
// is more than availableBytes.
double checkModuleMemory(double sampleRate, std::int64_t channels);

// Memory for the modules of the renders one process runs at once: a render reserves its modules'
// estimate before making them and releases it once they are gone, so that renders side by side
// never take more together than one alone may. A render needing more than the whole budget is
// refused; one that fits alone waits until the renders before it leave room. Renders are admitted
// in the order they ask.
class ModuleMemoryBudget {
public:
    explicit ModuleMemoryBudget(double totalBytes);

    // A render's share, given back when it goes.
    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();
        double bytes() const { return static_cast<double>(bytes_); }

    private:
        friend class ModuleMemoryBudget;
        Reservation(ModuleMemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        ModuleMemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    // The modules' estimate for the rate and channels, once it fits beside the reservations held;
    // throws CliError, as checkModuleMemory does, when it is more than the whole budget.
    Reservation reserve(double sampleRate, std::int64_t channels);
    double totalBytes() const { return static_cast<double>(totalBytes_); }

private:
    void release(std::uint64_t bytes);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t totalBytes_;
    std::uint64_t reservedBytes_ = 0;
    std::uint64_t nextTicket_ = 0;    // handed to the next render that asks
    std::uint64_t servedTicket_ = 0;  // the render whose turn it is
};

// This process's budget, fixed on the first call: availableBytes() then, less the address space
// that `extraThreads` threads about to start will take (stacks, malloc arenas). A caller starting
// threads that render calls it first, before they start.
ModuleMemoryBudget& processModuleMemory(int extraThreads = 0);

std::string gigabytes(double bytes);  // "3.9 GB", "12 MB"
// "2 channels at 48000 Hz", the rate rounded to the nearest whole Hz (a tie to the even one).
std::string channelsAtRate(std::int64_t channels, double sampleRate);

}  // namespace verinel::cli
