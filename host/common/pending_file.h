// An output file that appears under its name only when complete: it is written to a temporary
// file beside the target (".vrl" and six random characters, short enough beside any name the
// filesystem allows) and renamed over it on commit. Only regular files are ever replaced, and an
// existing one only when replacing was asked for; a replaced file keeps its permission bits and,
// when the process may keep them, its owner and group. A symbolic link is followed only when
// replacing was asked for, and then the file it points to is replaced, not the link. An
// uncommitted temporary file is removed when the object goes, and also when the program is
// stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT (after installTemporaryFileCleanup; a signal ignored at
// start stays ignored). SIGPIPE and SIGXFSZ are ignored, so that a write to a closed pipe or past
// the file size limit fails as an error does.
#pragma once

#include "cli_error.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace verinel::cli {

void installTemporaryFileCleanup();
// Unlinks every uncommitted temporary file of the process, as the signal cleanup does: for a
// program about to end without unwinding the threads still writing them.
void removeTemporaryFiles();

// The refusal to replace an existing file (or a symbolic link's) without overwrite; the message in the
// CLI's words.
class OutputExistsError : public CliError {
public:
    using CliError::CliError;
};

// OUTPUT's name for standard output, as INPUT's for standard input.
inline constexpr std::string_view kStandardStreamName = "-";

class PendingFile {
public:
    // Checks the target and creates the temporary file in the target's directory; throws CliError
    // naming the target when it may not be written or replaced, or when the file cannot be created.
    PendingFile(std::string targetPath, bool overwrite);
    // A file for standard output: written whole to an unnamed temporary file in the temporary
    // directory ($TMPDIR, else /tmp) and copied to standard output on commit, so that any format
    // can be written and a render that fails sends nothing. Throws CliError when standard output
    // is a terminal (unless terminalAllowed, for text) or the temporary file cannot be made.
    struct StandardOutput {
        const char* optionName = "OUTPUT";  // for messages
        const char* contents = "the audio";
        bool terminalAllowed = false;
    };
    explicit PendingFile(StandardOutput output);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Open descriptor of the temporary file, owned by this object until finishWriting or commit.
    int descriptor() const { return descriptor_; }
    const std::string& targetPath() const { return targetPath_; }
    bool standardOutput() const { return standardOutput_; }

    // Appends all of text; throws CliError on a write failure.
    void write(std::string_view text);
    // Closes the temporary file, which is then complete; throws CliError when closing fails.
    void finishWriting();
    // Throws CliError when commit would be refused now (the target appeared, or is no longer a
    // regular file).
    void checkTarget() const;
    // Closes the file if still open and renames it to the target; throws CliError on failure.
    void commit();

private:
    void discard() noexcept;
    void copyToStandardOutput() const;

    std::string targetPath_;   // as given, for messages
    std::string writtenPath_;  // the file renamed over: the target, or what a symbolic link points to
    std::string temporaryPath_;
    bool overwrite_;
    int descriptor_ = -1;
    int cleanupSlot_ = -1;
    bool standardOutput_ = false;
};

// The complete outputs of one INPUT, put in place together: every target is checked before the
// first rename, so a refusal leaves all of them as they were.
class PendingFiles {
public:
    PendingFile& add(const std::string& targetPath, bool overwrite);
    PendingFile& addStandardOutput(PendingFile::StandardOutput output);
    // Standard output's file first: when it cannot be written, the others stay as they were.
    void commitAll();
    bool empty() const { return files_.empty(); }

private:
    std::vector<std::unique_ptr<PendingFile>> files_;
};

}  // namespace verinel::cli
