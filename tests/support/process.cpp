/*
 * Starts a program by fork and exec, with its output captured in temporary files, so a child that
 * prints a lot never blocks on a full pipe while the test is busy. The constructor returns as soon
 * as the child is forked. wait() reaps it and reads the captures, and child_ is positive only
 * between those two steps, which is what sendSignal and the destructor check.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace verinel::test {

namespace {

std::string readAll(std::FILE* file) {
    std::string text;
    // The child shares this file offset, so after its writes the position is at the end and must
    // be rewound.
    if (std::fseek(file, 0, SEEK_SET) != 0) return text;  // an unreadable capture reads as empty
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments) {
    return RunningProcess(program, arguments).wait();
}

RunningProcess::RunningProcess(const std::string& program, const std::vector<std::string>& arguments,
                               const ProcessSetup& setup) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // These pointers borrow the caller's strings, which outlive the fork and exec within this
    // constructor.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    capturedOut_ = std::tmpfile();
    capturedErr_ = std::tmpfile();
    if (capturedOut_ == nullptr || capturedErr_ == nullptr) throw std::runtime_error("tmpfile failed");
    // Flushed before the fork so that the child does not start with a copy of pending output.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int nullInput = open("/dev/null", O_RDONLY);
        dup2(nullInput, STDIN_FILENO);
        int output = setup.standardOutputPath.empty() ? fileno(capturedOut_)
                                                      : open(setup.standardOutputPath.c_str(), O_WRONLY);
        // This takes precedence over standardOutputPath. The pipe is made in the child, so closing
        // its reading end here leaves no reader, and writes raise SIGPIPE, or fail with EPIPE when
        // that signal is ignored.
        if (setup.standardOutputReaderGone) {
            int pipeEnds[2] = {-1, -1};
            if (pipe(pipeEnds) != 0) _exit(127);
            close(pipeEnds[0]);
            output = pipeEnds[1];
        }
        dup2(output, STDOUT_FILENO);
        dup2(fileno(capturedErr_), STDERR_FILENO);
        // Ignored signals and resource limits survive exec, so setting them here affects the
        // program alone and not the test process.
        for (int signalNumber : setup.ignoredSignals) std::signal(signalNumber, SIG_IGN);
        if (setup.addressSpaceBytes > 0) {
            const rlimit limit{static_cast<rlim_t>(setup.addressSpaceBytes),
                               static_cast<rlim_t>(setup.addressSpaceBytes)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (setup.fileSizeBytes > 0) {
            const rlimit limit{static_cast<rlim_t>(setup.fileSizeBytes),
                               static_cast<rlim_t>(setup.fileSizeBytes)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // A program a test stops with SIGQUIT or SIGABRT leaves no core file behind.
        const rlimit noCoreFile{0, 0};
        setrlimit(RLIMIT_CORE, &noCoreFile);
        execv(program.c_str(), argv.data());
        // Reached only when exec fails. _exit skips the exit handlers inherited from the test
        // process, and 127 is the status a shell gives for a command not found.
        _exit(127);
    }
    child_ = child;
}

RunningProcess::~RunningProcess() {
    if (child_ > 0) {
        // SIGKILL cannot be caught or ignored, so the wait that follows ends and leaves no zombie.
        // It must come before the captures are closed, because wait() reads them.
        kill(child_, SIGKILL);
        wait();
    }
    if (capturedOut_ != nullptr) std::fclose(capturedOut_);
    if (capturedErr_ != nullptr) std::fclose(capturedErr_);
}

void RunningProcess::sendSignal(int signalNumber) const {
    if (child_ > 0) kill(child_, signalNumber);
}

ProcessResult RunningProcess::wait() {
    ProcessResult result;
    // A second call returns the default result, with exitStatus -1 and no output.
    if (child_ <= 0) return result;
    int status = 0;
    // Repeats when a signal interrupts the wait.
    while (waitpid(child_, &status, 0) < 0) {
    }
    // Once reaped, the process id may be reused, so it must not be signalled again.
    child_ = -1;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    terminatingSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.standardOutput = readAll(capturedOut_);
    result.standardError = readAll(capturedErr_);
    return result;
}

int lineCount(const std::string& text) {
    const auto newlines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    // "a\nb" gives 1 + 1 = 2, "a\n" gives 1 and empty text gives 0.
    return newlines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

TemporaryDirectory::TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/verinel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards pattern holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code error;
    // The error_code overload reports a failed removal without throwing a filesystem_error out of
    // the destructor.
    std::filesystem::remove_all(path_, error);
}

std::string TemporaryDirectory::file(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> TemporaryDirectory::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace verinel::test
