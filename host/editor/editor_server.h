// The take editor's HTTP server (host/editor/API.md): one take and its latest render, served to the page on
// 127.0.0.1 only. Every request needs the per-run token and a Host naming the server itself; POSTs need a
// JSON body of bounded size; one render or save runs at a time; it writes only the three files beside
// the take.
#pragma once

#include "session_file.h"
#include "take_render.h"

#include <module_library.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace verinel::editor {

// Largest body of a POST, in bytes.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{4} << 20;
// Points of the waveform sent to the page.
inline constexpr std::int64_t kWaveformPoints = 4000;

// The three files a save writes, beside the take: TAKE-tuned.EXT, TAKE-tuned.notes.csv, TAKE.verinel.json.
struct SavedPaths {
    std::string audio;
    std::string notes;
    std::string session;
};
SavedPaths savedPathsFor(const std::string& takePath);

// 128 bits from the system's random source as 32 hex digits.
std::string randomToken();

class EditorServer {
public:
    // Renders the take once with the settings: guided by notes when given, else plainly, its corrected
    // notes then being the notes to edit. Throws CliError (or RenderCancelled when cancel is set).
    EditorServer(const korvex::host::ModuleLibrary& library, TakeAudio take, const Settings& settings,
                 const std::optional<std::vector<EditorNote>>& notes, std::string token);
    ~EditorServer();
    EditorServer(const EditorServer&) = delete;
    EditorServer& operator=(const EditorServer&) = delete;

    // Binds 127.0.0.1:port (0: a free port); returns the port. Throws CliError.
    int bind(int port);
    // Serves until stop(); returns false when the server could not listen.
    bool listen();
    // From any thread: stops a running render and save, and the server (also one not yet listening).
    void stop();

    std::string url() const;
    const std::vector<std::string>& firstRenderWarnings() const { return firstWarnings_; }

private:
    struct State;
    class Handlers;

    const korvex::host::ModuleLibrary& library_;
    const TakeAudio take_;
    const std::string token_;
    const SavedPaths saved_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex renderMutex_;  // held by the render or save under way
    mutable std::mutex stateMutex_;
    std::shared_ptr<const State> state_;
    std::shared_ptr<const std::string> originalWav_;
    std::vector<std::string> firstWarnings_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace verinel::editor
