#include "pending_file.h"

#include "cli_error.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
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

void unlinkRegisteredFiles() {
    for (int slot = 0; slot < kCleanupSlots; ++slot) {
        if (gCleanupState[slot].load(std::memory_order_acquire) == kSlotActive) unlink(gCleanupPaths[slot]);
    }
}

void removeTemporaryFilesAndExit(int signalNumber) {
    unlinkRegisteredFiles();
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

// Where a chain of symbolic links ends, existing or not (a dangling link names the file to create);
// throws CliError on a loop.
std::string linkDestination(const std::string& path) {
    std::filesystem::path current(path);
    constexpr int kMostLinks = 40;
    for (int hop = 0; hop < kMostLinks; ++hop) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error)))
            return current.string();
        const std::filesystem::path next = std::filesystem::read_symlink(current, error);
        if (error) throw CliError("cannot follow " + inQuotes(path) + ": " + error.message());
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    throw CliError("cannot follow " + inQuotes(path) + ": too many levels of symbolic links");
}

// "a directory" and the like, for a file that is not regular.
std::string fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

}  // namespace

void removeTemporaryFiles() { unlinkRegisteredFiles(); }

void installTemporaryFileCleanup() {
    creationMask();
    // A write to a reader that went away, or past the file size limit, fails with EPIPE or EFBIG
    // rather than ending the program: the failure is reported in one line and the temporary files
    // are removed as on any other error.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal ignored by whoever started us (nohup, a shell's background job) stays ignored.
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        std::signal(signalNumber, removeTemporaryFilesAndExit);
    }
}

PendingFile::PendingFile(std::string targetPath, bool overwrite)
    : targetPath_(std::move(targetPath)), overwrite_(overwrite) {
    const std::filesystem::path target(targetPath_);
    const std::string fileName = target.filename().string();
    if (fileName.empty() || fileName == "." || fileName == "..") {
        throw CliError("cannot write " + inQuotes(targetPath_) + ": it is a directory");
    }
    writtenPath_ = targetPath_;
    struct stat existing {};
    bool replacing = false;
    if (lstat(targetPath_.c_str(), &existing) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            writtenPath_ = linkDestination(targetPath_);
            replacing = lstat(writtenPath_.c_str(), &existing) == 0;
            // A link to a device (/dev/stdout on a terminal) is refused as the device is.
            if (!overwrite_ && (!replacing || S_ISREG(existing.st_mode))) {
                throw OutputExistsError(
                    inQuotes(targetPath_) +
                    " is a symbolic link; use --overwrite to replace the file it points to");
            }
        } else {
            replacing = true;
        }
        if (replacing) {
            if (!S_ISREG(existing.st_mode)) {
                throw CliError("cannot write " + inQuotes(targetPath_) + ": it is " +
                               fileKind(existing.st_mode) + ", not a regular file");
            }
            if (!overwrite_)
                throw OutputExistsError(inQuotes(targetPath_) + " exists; use --overwrite to replace it");
        }
    } else if (errno != ENOENT) {
        throw CliError("cannot write " + inQuotes(targetPath_) + ": " + errnoText());
    }

    const std::filesystem::path directory = std::filesystem::path(writtenPath_).parent_path();
    temporaryPath_ = (directory.empty() ? std::string() : directory.string() + "/") + ".vrlXXXXXX";
    std::vector<char> pattern(temporaryPath_.begin(), temporaryPath_.end());
    pattern.push_back('\0');
    descriptor_ = mkstemp(pattern.data());
    if (descriptor_ < 0) throw CliError("cannot create " + inQuotes(targetPath_) + ": " + errnoText());
    temporaryPath_ = pattern.data();
    cleanupSlot_ = registerForCleanup(temporaryPath_);
    if (replacing) {
        // Owner first: changing it clears set-user-ID bits, which the mode then restores. A process
        // that may not give the file away keeps its own ownership.
        if (fchown(descriptor_, existing.st_uid, existing.st_gid) != 0) {
            (void)fchown(descriptor_, static_cast<uid_t>(-1), existing.st_gid);
        }
        fchmod(descriptor_, existing.st_mode & 07777);
    } else {
        // mkstemp makes the file private (0600); give it the mode a plain new file would get.
        fchmod(descriptor_, 0666 & ~creationMask());
    }
}

PendingFile::PendingFile(StandardOutput output)
    : targetPath_(kStandardStreamName), overwrite_(true), standardOutput_(true) {
    if (!output.terminalAllowed && isatty(STDOUT_FILENO) != 0) {
        throw CliError(std::string(output.optionName) + " '-' writes " + output.contents +
                       " to standard output, which is a terminal; redirect it to a file or pipe it "
                       "to a program");
    }
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) throw CliError("cannot make a temporary file for standard output: " + error.message());
    const std::string pattern = (directory / ".vrlXXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    descriptor_ = mkstemp(name.data());
    if (descriptor_ < 0) {
        throw CliError("cannot make a temporary file for standard output in " + inQuotes(directory.string()) +
                       ": " + errnoText());
    }
    // Unnamed from the start: nothing is left behind, whatever ends the program.
    unlink(name.data());
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::copyToStandardOutput() const {
    if (lseek(descriptor_, 0, SEEK_SET) != 0)
        throw CliError("cannot write to standard output: " + errnoText());
    // SIGPIPE held back while writing: a reader that went away fails this run with a message, and
    // the other outputs are not put in place.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    constexpr std::size_t kCopyBytes = std::size_t{1} << 16;
    std::vector<char> buffer(kCopyBytes);
    int failure = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor_, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count < 0) failure = errno;
            break;
        }
        for (ssize_t done = 0; done < count && failure == 0;) {
            const ssize_t written =
                ::write(STDOUT_FILENO, buffer.data() + done, static_cast<std::size_t>(count - done));
            if (written < 0 && errno != EINTR) failure = errno;
            if (written > 0) done += written;
        }
        if (failure != 0) break;
    }
    if (failure == EPIPE) {
        const timespec noWait{};
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (failure != 0)
        throw CliError(std::string("cannot write to standard output: ") + std::strerror(failure));
}

void PendingFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw CliError("cannot write " + inQuotes(targetPath_) + ": " + errnoText());
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PendingFile::finishWriting() {
    // Standard output's file stays open for the copy.
    if (descriptor_ < 0 || standardOutput_) return;
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0) throw CliError("cannot write " + inQuotes(targetPath_) + ": " + errnoText());
}

void PendingFile::checkTarget() const {
    if (standardOutput_) return;
    struct stat existing {};
    if (lstat(writtenPath_.c_str(), &existing) != 0) return;
    if (!overwrite_)
        throw OutputExistsError(inQuotes(targetPath_) + " exists; use --overwrite to replace it");
    if (!S_ISREG(existing.st_mode)) {
        throw CliError("cannot write " + inQuotes(targetPath_) + ": it is " + fileKind(existing.st_mode) +
                       ", not a regular file");
    }
}

void PendingFile::commit() {
    if (standardOutput_) {
        copyToStandardOutput();
        discard();
        return;
    }
    finishWriting();
    checkTarget();
    if (overwrite_) {
        if (std::rename(temporaryPath_.c_str(), writtenPath_.c_str()) != 0) {
            throw CliError("cannot write " + inQuotes(targetPath_) + ": " + errnoText());
        }
    } else if (renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, writtenPath_.c_str(),
                         RENAME_NOREPLACE) != 0) {
        // A file that appeared since the check is not replaced. Filesystems without the flag get a
        // hard link, which refuses an existing name as well.
        if (errno == EEXIST)
            throw OutputExistsError(inQuotes(targetPath_) + " exists; use --overwrite to replace it");
        if (errno != EINVAL && errno != ENOSYS) {
            throw CliError("cannot write " + inQuotes(targetPath_) + ": " + errnoText());
        }
        if (link(temporaryPath_.c_str(), writtenPath_.c_str()) != 0) {
            if (errno == EEXIST)
                throw OutputExistsError(inQuotes(targetPath_) + " exists; use --overwrite to replace it");
            throw CliError("cannot write " + inQuotes(targetPath_) + ": " + errnoText());
        }
        unlink(temporaryPath_.c_str());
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

PendingFile& PendingFiles::add(const std::string& targetPath, bool overwrite) {
    files_.push_back(std::make_unique<PendingFile>(targetPath, overwrite));
    return *files_.back();
}

PendingFile& PendingFiles::addStandardOutput(PendingFile::StandardOutput output) {
    files_.push_back(std::make_unique<PendingFile>(output));
    return *files_.back();
}

void PendingFiles::commitAll() {
    for (const auto& file : files_) file->finishWriting();
    for (const auto& file : files_) file->checkTarget();
    std::stable_partition(files_.begin(), files_.end(),
                          [](const std::unique_ptr<PendingFile>& file) { return file->standardOutput(); });
    for (const auto& file : files_) file->commit();
    files_.clear();
}

}  // namespace verinel::cli
