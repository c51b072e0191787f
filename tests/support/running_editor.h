// `verinel edit` started from a test: its address read from the line it prints, requests to it through an
// HTTP client on 127.0.0.1, and a stop that is bounded in time.
#pragma once

#include "process.h"

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

namespace verinel::test {

class RunningEditor {
public:
    // Starts program ("verinel") with "edit" and the arguments; its stdout goes to stdoutPath (a file
    // outside the take's directory), which is read until the address line appears (at most 60 s).
    RunningEditor(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& stdoutPath);
    ~RunningEditor();
    RunningEditor(const RunningEditor&) = delete;
    RunningEditor& operator=(const RunningEditor&) = delete;

    // Whether the address line appeared; else the process has been stopped and stopped() holds its end.
    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& line() const { return line_; }

    // A client of 127.0.0.1:port; requests carry no token unless given.
    std::unique_ptr<httplib::Client> client() const;
    // The token's header.
    httplib::Headers tokenHeader() const { return {{"X-Verinel-Token", token_}}; }
    // GET or POST (application/json) with the token's header.
    httplib::Result get(const std::string& path) const;
    httplib::Result post(const std::string& path, const std::string& jsonBody) const;

    // Sends the signal and waits for the exit; SIGKILL after 20 s.
    ProcessResult stop(int signalNumber);
    void sendSignal(int signalNumber) const { process_->sendSignal(signalNumber); }

private:
    std::unique_ptr<RunningProcess> process_;
    int port_ = 0;
    std::string token_;
    std::string line_;
    bool stopped_ = false;
};

}  // namespace verinel::test
