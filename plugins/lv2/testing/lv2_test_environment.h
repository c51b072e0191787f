// What the tests of the LV2 bundle share so that they see only this build's bundle and the LV2 schemas,
// whatever else is installed: an LV2_PATH of links to both, the schema files for validation, the
// environment a host process needs to load a sanitized plugin, a host process run in the background, a
// private JACK server for the hosts that need one, and jalv playing the plugin on such a server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"

namespace verinel::test::lv2env {

// The schema bundles of lv2-dev (core, atom, midi, ...), which sit beside other packages' plugins in
// /usr/lib/lv2.
constexpr const char* kSchemaBundles[] = {
    "atom.lv2",    "buf-size.lv2",        "core.lv2",    "data-access.lv2", "dynmanifest.lv2",
    "event.lv2",   "instance-access.lv2", "log.lv2",     "midi.lv2",        "morph.lv2",
    "options.lv2", "parameters.lv2",      "patch.lv2",   "port-groups.lv2", "port-props.lv2",
    "presets.lv2", "resize-port.lv2",     "schemas.lv2", "state.lv2",       "time.lv2",
    "ui.lv2",      "units.lv2",           "uri-map.lv2", "urid.lv2",        "worker.lv2"};

inline std::vector<std::string> missingSchemaBundles() {
    std::vector<std::string> missing;
    for (const char* bundle : kSchemaBundles) {
        if (!std::filesystem::is_directory(std::string(VERINEL_LV2_SCHEMA_DIR "/") + bundle)) {
            missing.push_back(bundle);
        }
    }
    return missing;
}

// The .ttl files of the schema bundles, sorted.
inline std::vector<std::string> schemaFiles() {
    std::vector<std::string> files;
    for (const char* bundle : kSchemaBundles) {
        const std::filesystem::path directory = std::string(VERINEL_LV2_SCHEMA_DIR "/") + bundle;
        if (!std::filesystem::is_directory(directory)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (entry.is_regular_file() && entry.path().extension() == ".ttl") files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The .ttl files of this build's bundle, sorted.
inline std::vector<std::string> bundleDescriptionFiles() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(VERINEL_LV2_BUNDLE_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".ttl") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A folder in directory holding links to this build's bundle and to the schema bundles: the only
// LV2_PATH a host in these tests gets.
inline std::string lv2PathWithTheBundle(const TemporaryDirectory& directory) {
    const std::string path = directory.file("lv2");
    std::filesystem::create_directory(path);
    std::filesystem::create_directory_symlink(VERINEL_LV2_BUNDLE_DIR, path + "/verinel.lv2");
    for (const char* bundle : kSchemaBundles) {
        const std::string target = std::string(VERINEL_LV2_SCHEMA_DIR "/") + bundle;
        if (std::filesystem::is_directory(target)) {
            std::filesystem::create_directory_symlink(target, path + "/" + bundle);
        }
    }
    return path;
}

// NAME=VALUE entries a host process needs to load this build's plugin: empty in a plain build; with the
// sanitizer runtime preloaded (leak checks off: the host's own allocations are not ours) in a sanitized
// one. Sets skipReason when a sanitized build has no runtime to preload.
inline std::vector<std::string> hostEnvironmentForThePlugin(std::string& skipReason) {
    if (!VERINEL_LV2_SANITIZED) return {};
    const std::filesystem::path runtime = VERINEL_SANITIZER_RUNTIME;
    if (runtime.empty() || !std::filesystem::exists(runtime)) {
        skipReason = "sanitized build without a sanitizer runtime to preload into the host";
        return {};
    }
    return {"LD_PRELOAD=" + runtime.string(), "ASAN_OPTIONS=detect_leaks=0"};
}

// A program running beside the test: standard input from a pipe, standard output and error into
// files, and when given, one more descriptor of the test's as its descriptor 3. Stopped with SIGTERM
// (SIGKILL after a bounded wait) at the latest on destruction.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, const std::string& outputPath,
                      int descriptorAsThree = -1) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argumentStrings = {program};
        argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(argumentStrings.size() + 1);
        for (std::string& argument : argumentStrings) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // This process's environment with the given NAME=VALUE entries replacing or added.
        std::vector<std::string> environmentStrings = environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string existing = *entry;
            const std::string name = existing.substr(0, existing.find('=') + 1);
            const bool replaced =
                std::any_of(environment.begin(), environment.end(),
                            [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
            if (!replaced) environmentStrings.push_back(existing);
        }
        std::vector<char*> envp;
        envp.reserve(environmentStrings.size() + 1);
        for (std::string& entry : environmentStrings) envp.push_back(entry.data());
        envp.push_back(nullptr);
        signal(SIGPIPE, SIG_IGN);  // a write to a host that has gone fails instead of ending the test

        processId = fork();
        if (processId < 0) throw std::runtime_error("fork failed");
        if (processId == 0) {
            dup2(pipeEnds[0], STDIN_FILENO);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (output >= 0) {
                dup2(output, STDOUT_FILENO);
                dup2(output, STDERR_FILENO);
                close(output);
            }
            if (descriptorAsThree >= 0) {
                if (descriptorAsThree != 3)
                    dup2(descriptorAsThree, 3);  // the copy is open across exec
                else
                    fcntl(3, F_SETFD, 0);
            }
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(pipeEnds[0]);
        input = pipeEnds[1];
    }
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    void send(const std::string& text) const {
        if (input < 0) return;
        const ssize_t written = write(input, text.data(), text.size());
        (void)written;
    }

    bool running() {
        if (processId <= 0) return false;
        int status = 0;
        if (waitpid(processId, &status, WNOHANG) == processId) {
            endStatus = status;
            processId = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (input >= 0) {
            close(input);
            input = -1;
        }
        if (processId <= 0) return;
        kill(processId, SIGTERM);
        for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (processId > 0) {
            kill(processId, SIGKILL);
            int status = 0;
            waitpid(processId, &status, 0);
            endStatus = status;
            processId = -1;
        }
    }

    // waitpid's status once the program has ended (seen by running or stop), else nothing.
    std::optional<int> waitStatus() const { return endStatus; }

private:
    pid_t processId = -1;
    int input = -1;
    std::optional<int> endStatus;
};

// The whole content of a text file; empty when it cannot be read.
inline std::string readTextFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Calls probe every 100 ms until it returns true or timeoutSeconds pass; the last answer.
template <class Probe>
bool waitFor(double timeoutSeconds, Probe probe) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (true) {
        if (probe()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

constexpr double kJackRateHz = 48000.0;
constexpr const char* kJackPeriodSamples = "256";
constexpr double kStartSeconds = 20.0;  // bound of every wait for a server, a client or a change

// Runs a program under coreutils' timeout, so that a host that hangs ends the call, not the test run.
inline ProcessResult runBounded(double seconds, const std::vector<std::string>& environment,
                                const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = environment;
    command.insert(command.end(), {"timeout", "-k", "2", std::to_string(seconds), program});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProcess("/usr/bin/env", command);
}

// Held while a test's JACK server lives: JACK servers started at the same moment race on the shared
// memory registry they all use, and one of them fails to start, so the tests' servers (in the parallel
// test processes too) run one at a time.
class JackServerTurn {
public:
    JackServerTurn() : descriptor(::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (descriptor >= 0) ::flock(descriptor, LOCK_EX);
    }
    ~JackServerTurn() {
        if (descriptor >= 0) ::close(descriptor);  // closing releases the lock
    }
    JackServerTurn(const JackServerTurn&) = delete;
    JackServerTurn& operator=(const JackServerTurn&) = delete;

private:
    static constexpr const char* kLockPath = "/tmp/verinel-test-jack-servers.lock";
    int descriptor;
};

// A JACK server of its own, on the dummy backend, named for this process so that it never meets a
// user's server; clients get the environment that finds it and never start one of their own.
class PrivateJackServer {
public:
    explicit PrivateJackServer(const TemporaryDirectory& directory)
        : name("verinel-test-" + std::to_string(getpid()) + "-" + std::to_string(++serverCount)),
          environment(
              {"JACK_DEFAULT_SERVER=" + name, "JACK_NO_START_SERVER=1", "JACK_NO_AUDIO_RESERVATION=1"}),
          server(VERINEL_JACKD_PATH,
                 {"--no-realtime", "--name", name, "-d", "dummy", "-r",
                  std::to_string(static_cast<int>(kJackRateHz)), "-p", kJackPeriodSamples},
                 environment, directory.file("jackd.log")) {}

    bool waitUntilRunning() {
        return runBounded(kStartSeconds, environment, VERINEL_JACK_WAIT_PATH,
                          {"--wait", "--timeout", std::to_string(static_cast<int>(kStartSeconds))})
                   .exitStatus == 0;
    }

    // jack_lsp's listing of the ports whose names contain pattern, with their latencies.
    std::string portsWithLatency(const std::string& pattern) const {
        return runBounded(5.0, environment, VERINEL_JACK_LSP_PATH, {"--port-latency", pattern})
            .standardOutput;
    }

    // Whether the server lists the port of this full name ("CLIENT:PORT").
    bool hasPort(const std::string& port) const {
        return portsWithLatency(port).find(port + "\n") != std::string::npos;
    }

    const std::string name;
    const std::vector<std::string> environment;

private:
    static inline std::atomic<int> serverCount{0};
    JackServerTurn turn;  // declared before the server: taken before it starts, released after it stops
    BackgroundProcess server;
};

// A jalv program: its path (empty when the build found none) and its option naming the JACK client
// (the console's -n; jalv.gtk3's -n hides its menu).
struct JalvProgram {
    std::string path;
    std::string clientNameOption;
};

inline JalvProgram consoleJalv() { return {VERINEL_JALV_PATH, "-n"}; }

// Why a test of jalv on a private JACK server cannot run here, empty when it can: one of the programs
// (the server's tools, jalv and the test's own; paths the build found, empty when it found none) is
// missing, named by packages, or the sanitized plugin cannot be loaded into a host.
inline std::string jalvOnJackSkipReason(const JalvProgram& jalv,
                                        std::initializer_list<const char*> testPrograms,
                                        const std::string& packages) {
    const auto found = [](const char* path) { return *path != '\0'; };
    const bool serverFound =
        found(VERINEL_JACKD_PATH) && found(VERINEL_JACK_WAIT_PATH) && found(VERINEL_JACK_LSP_PATH);
    if (jalv.path.empty() || !serverFound || !std::all_of(testPrograms.begin(), testPrograms.end(), found))
        return "a program the test runs is missing (packages " + packages + ")";
    std::string skipReason;
    hostEnvironmentForThePlugin(skipReason);
    return skipReason;
}

// This build's plugin in jalv, the client "verinel-SERVER" (exactly) of a private JACK server of its
// own, seeing only the bundle and the schemas; jalv's output goes to directory's jalv.log. The server
// starts on construction, jalv in start. jalv stops before the server.
class JalvOnJack {
public:
    // options come before the plugin's URI; environment adds to the host's (DISPLAY, HOME, ...).
    JalvOnJack(const TemporaryDirectory& directory, JalvProgram program,
               std::vector<std::string> options = {}, std::vector<std::string> environment = {})
        : jack(directory),
          client("verinel-" + jack.name),
          logPath(directory.file("jalv.log")),
          program_(std::move(program)),
          options_(std::move(options)),
          environment_(std::move(environment)),
          lv2Path_(lv2PathWithTheBundle(directory)) {}

    // Waits for the server, starts jalv and waits until the plugin's input port is on the server; false
    // (and failure says why) when a step does not finish within kStartSeconds.
    bool start() {
        if (!jack.waitUntilRunning()) {
            failure = "jackd did not start on the dummy backend";
            return false;
        }
        std::string unusedSkipReason;  // jalvOnJackSkipReason has told the test
        std::vector<std::string> environment = hostEnvironmentForThePlugin(unusedSkipReason);
        environment.insert(environment.end(), jack.environment.begin(), jack.environment.end());
        environment.push_back("LV2_PATH=" + lv2Path_);
        environment.insert(environment.end(), environment_.begin(), environment_.end());
        std::vector<std::string> arguments = {program_.clientNameOption, client, "-x"};
        arguments.insert(arguments.end(), options_.begin(), options_.end());
        arguments.emplace_back(VERINEL_LV2_URI);
        jalv_.emplace(program_.path, arguments, environment, logPath);
        if (!waitFor(kStartSeconds, [&] { return jack.hasPort(client + ":in"); })) {
            failure = "jalv's port " + client + ":in did not appear; jalv:\n" + log();
            return false;
        }
        return true;
    }

    // The running jalv; only after start.
    BackgroundProcess& process() { return *jalv_; }

    std::string log() const { return readTextFile(logPath); }

    PrivateJackServer jack;
    const std::string client;
    const std::string logPath;
    std::string failure;

private:
    JalvProgram program_;
    std::vector<std::string> options_;
    std::vector<std::string> environment_;
    std::string lv2Path_;
    std::optional<BackgroundProcess> jalv_;  // after the server: stopped before it
};

}  // namespace verinel::test::lv2env
