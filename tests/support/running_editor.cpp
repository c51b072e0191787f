/*
 * Launches the editor as a child process and learns its port and token by polling the file that
 * receives its stdout. Requests then go through a fresh HTTP client each time, with the token in a
 * header. Stopping signals the child and waits for it while a second thread enforces a time limit.
 */
#include "running_editor.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace verinel::test {

RunningEditor::RunningEditor(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& stdoutPath) {
    { std::ofstream create(stdoutPath); }
    std::vector<std::string> all = {"edit"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ProcessSetup setup;
    setup.standardOutputPath = stdoutPath;
    process_ = std::make_unique<RunningProcess>(program, all, setup);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string marker = "http://127.0.0.1:";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(stdoutPath);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::size_t at = text.find(marker);
        const std::size_t end = text.find('\n', at);
        // The newline must be there too: the file can be read mid-write, and a partial line could
        // cut the token short.
        if (at != std::string::npos && end != std::string::npos) {
            // The cut starts at 0, so `at` is still a valid index into line_.
            line_ = text.substr(0, end);
            const std::size_t tokenAt = line_.find("?token=");
            port_ = std::stoi(line_.substr(at + marker.size()));
            token_ = line_.substr(tokenAt + 7);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RunningEditor::~RunningEditor() {
    if (!stopped_) stop(SIGTERM);
}

std::unique_ptr<httplib::Client> RunningEditor::client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(60, 0);
    return client;
}

httplib::Result RunningEditor::get(const std::string& path) const {
    return client()->Get(path, tokenHeader());
}

httplib::Result RunningEditor::post(const std::string& path, const std::string& jsonBody) const {
    return client()->Post(path, tokenHeader(), jsonBody, "application/json");
}

ProcessResult RunningEditor::stop(int signalNumber) {
    stopped_ = true;
    process_->sendSignal(signalNumber);
    std::mutex mutex;
    std::condition_variable exited;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a notify sent before this wait begins, as well as spurious wakeups.
        if (!exited.wait_for(lock, std::chrono::seconds(20), [&] { return done; }))
            process_->sendSignal(SIGKILL);
    });
    ProcessResult result = process_->wait();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock, so the notify cannot fall between the watchdog's check and its
        // sleep.
        done = true;
    }
    exited.notify_one();
    // The watchdog refers to this function's locals, so it must end before they do.
    watchdog.join();
    return result;
}

}  // namespace verinel::test
