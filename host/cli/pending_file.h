// An output file that appears under its name only when complete: it is written to a temporary
// file beside the target and renamed over it on commit. An uncommitted temporary file is
// removed when the object goes, and also when the program is stopped by SIGINT, SIGTERM or
// SIGHUP (after installTemporaryFileCleanup).
#pragma once

#include <string>
#include <string_view>

namespace verinel::cli {

void installTemporaryFileCleanup();

class PendingFile {
public:
    // Creates ".NAME.tmp-XXXXXX" in the target's directory; throws CliError when it cannot.
    explicit PendingFile(std::string targetPath);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Open descriptor of the temporary file, owned by this object until commit.
    int descriptor() const { return descriptor_; }
    const std::string& targetPath() const { return targetPath_; }

    // Appends all of text; throws CliError on a write failure.
    void write(std::string_view text);
    // Closes the file and renames it to the target; throws CliError on failure.
    void commit();

private:
    void discard() noexcept;

    std::string targetPath_;
    std::string temporaryPath_;
    int descriptor_ = -1;
    int cleanupSlot_ = -1;
};

}  // namespace verinel::cli
