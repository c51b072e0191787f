#include "pending_file.h"

#include "cli_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace verinel::cli {

namespace {

// Temporary paths to unlink from a signal handler: fixed storage, no allocation there. Files
// rendered in parallel claim slots from several threads; a slot is free, being filled, or holds
// a path the handler may unlink. Without a free slot a file is still removed on errors, only not
// on a signal.
constexpr int kCleanupSlots = 256;
constexpr std::size_t kMaxPathBytes = 4096;
enum SlotState : int { kSlotFree, kSlotFilling, kSlotActive };
char gCleanupPaths[kCleanupSlots][kMaxPathBytes];
std::atomic<int> gCleanupState[kCleanupSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");

void removeTemporaryFilesAndExit(int signalNumber) {
    for (int slot = 0; slot < kCleanupSlots; ++slot) {
        if (gCleanupState[slot].load(std::memory_order_acquire) == kSlotActive) unlink(gCleanupPaths[slot]);
    }
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

int registerForCleanup(const std::string& path) {
    if (path.size() >= kMaxPathBytes) return -1;
    for (int slot = 0; slot < kCleanupSlots; ++slot) {
        int expected = kSlotFree;
        if (gCleanupState[slot].compare_exchange_strong(expected, kSlotFilling, std::memory_order_acq_rel)) {
            std::memcpy(gCleanupPaths[slot], path.c_str(), path.size() + 1);
            gCleanupState[slot].store(kSlotActive, std::memory_order_release);
            return slot;
        }
    }
    return -1;
}

void unregisterForCleanup(int slot) {
    if (slot >= 0) gCleanupState[slot].store(kSlotFree, std::memory_order_release);
}

// The process's file creation mask, read once: reading it means setting it, which other threads
// creating files at the same time must not see.
mode_t creationMask() {
    static const mode_t mask = [] {
        const mode_t current = umask(0);
        umask(current);
        return current;
    }();
    return mask;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

void installTemporaryFileCleanup() {
    creationMask();
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) std::signal(signalNumber, removeTemporaryFilesAndExit);
}

PendingFile::PendingFile(std::string targetPath) : targetPath_(std::move(targetPath)) {
    const std::filesystem::path target(targetPath_);
    const std::string fileName = target.filename().string();
    std::error_code error;
    if (fileName.empty() || fileName == "." || fileName == ".." ||
        std::filesystem::is_directory(target, error)) {
        throw CliError("cannot write '" + targetPath_ + "': it is a directory");
    }
    const std::filesystem::path directory = target.parent_path();
    temporaryPath_ =
        (directory.empty() ? std::string() : directory.string() + "/") + "." + fileName + ".tmp-XXXXXX";
    std::vector<char> pattern(temporaryPath_.begin(), temporaryPath_.end());
    pattern.push_back('\0');
    descriptor_ = mkstemp(pattern.data());
    if (descriptor_ < 0) throw CliError("cannot create '" + targetPath_ + "': " + errnoText());
    temporaryPath_ = pattern.data();
    cleanupSlot_ = registerForCleanup(temporaryPath_);
    // mkstemp makes the file private (0600); give it the mode a plain new file would get.
    fchmod(descriptor_, 0666 & ~creationMask());
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw CliError("cannot write '" + targetPath_ + "': " + errnoText());
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PendingFile::commit() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0) {
        throw CliError("cannot write '" + targetPath_ + "': " + errnoText());
    }
    if (std::rename(temporaryPath_.c_str(), targetPath_.c_str()) != 0) {
        throw CliError("cannot write '" + targetPath_ + "': " + errnoText());
    }
    unregisterForCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
    temporaryPath_.clear();
}

void PendingFile::discard() noexcept {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    if (!temporaryPath_.empty()) unlink(temporaryPath_.c_str());
    unregisterForCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
}

}  // namespace verinel::cli
