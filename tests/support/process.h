// Running a program from a test with its output captured, and a scratch directory for the files
// it reads and writes.
#pragma once

#include <string>
#include <vector>

namespace verinel::test {

struct ProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally
    std::string standardOutput;
    std::string standardError;
};

// Runs program with arguments (argv[1..]), stdin from /dev/null, and waits for it.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments);

// Number of lines in text ('\n'-terminated; a final unterminated piece counts as one).
int lineCount(const std::string& text);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string& name) const;
    // Names of the entries, hidden ones included, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

}  // namespace verinel::test
