// Running a program from a test with its output captured, and a scratch directory for the files
// it reads and writes.
#pragma once

#include <cstdio>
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

// How a process is started, beyond its arguments.
struct ProcessSetup {
    std::vector<int> ignoredSignals;        // set to SIG_IGN before exec, as nohup does
    long long addressSpaceBytes = 0;        // RLIMIT_AS when > 0
    std::string standardOutputPath;         // stdout goes to this file (e.g. /dev/full) when not empty
    bool standardOutputReaderGone = false;  // stdout a pipe whose reading end is closed
    long long fileSizeBytes = 0;            // RLIMIT_FSIZE when > 0
};

// A started program whose stdout and stderr are captured; wait() reaps it.
class RunningProcess {
public:
    RunningProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const ProcessSetup& setup = {});
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    void sendSignal(int signalNumber) const;
    // Waits for the exit; exitStatus is -1 and terminatingSignal set when a signal ended it.
    ProcessResult wait();
    int terminatingSignal() const { return terminatingSignal_; }

private:
    int child_ = -1;
    std::FILE* capturedOut_ = nullptr;
    std::FILE* capturedErr_ = nullptr;
    int terminatingSignal_ = 0;
};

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
