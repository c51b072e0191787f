/*
 * Runs the `verinel edit` command, from its argument list to an exit status. Arguments are split
 * into the editor's own and the renderer's, which go to the shared parser. Settings are then
 * layered from defaults, a saved session, options given and searched values. With those settings
 * and the take, an EditorServer is built, bound to a port and left to listen until it stops. A
 * StopSignals object has to exist before the server does, because its thread is what turns a stop
 * signal into a call of the server's stop().
 */
#include "edit_command.h"

#include "editor_server.h"
#include "session_file.h"
#include "take_render.h"

#include <cli_error.h>
#include <options.h>
#include <render.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace verinel::editor {
namespace {

constexpr const char* kEditUsage = R"(Usage: verinel edit TAKE [options] [--port N] [--no-browser]
       verinel edit --session TAKE.verinel.json [options] [--port N] [--no-browser]

Renders TAKE once, finds its notes, and serves the take editor on 127.0.0.1 only:
see the take's pitch and notes in the browser, move notes, render again, and save
TAKE-tuned.EXT (the take's format), TAKE-tuned.notes.csv (for --guide) and the
session TAKE.verinel.json beside the take. Ctrl-C stops it.

  --port N            the port to listen on, 1-65535              [a free one]
  --no-browser        print the address only; do not open a browser
  --session FILE      reopen a saved session: its take, settings and notes
                      (options given as well change its settings)
  --guide FILE        start from these notes instead of the render's own
  The parameter options of verinel (--key, --scale, --transpose, --input,
  --speed, --amount, --ref, --mix, --set) and --module set up the first render.
)";

// Session files are small; one of more than this is not a session.
constexpr std::uintmax_t kMaxSessionBytes = std::uintmax_t{16} << 20;
// The same four that PendingFile's cleanup handles, but here they are waited for by a thread
// instead of caught by a handler.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Until runEditor has read the session, render.inputPath holds the session file's own path when
// --session is given. Port 0 means that none was asked for, which parsePort cannot return.
struct EditOptions {
    cli::Options render;
    std::string sessionPath;
    int port = 0;
    bool noBrowser = false;
};

// strtol would skip leading spaces and take a sign, so the first character must be a digit: " 80"
// and "+80" are refused. "80x" fails because the end pointer stops before the x, and a number too
// long for a long sets errno. For an empty text strtol is not called and port is -1, so the range
// test throws before the null end pointer matters.
int parsePort(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long port =
        copy.empty() || copy[0] < '0' || copy[0] > '9' ? -1 : std::strtol(copy.c_str(), &end, 10);
    if (port < 1 || port > 65535 || errno != 0 || end != copy.c_str() + copy.size())
        throw cli::CliError("invalid port " + cli::inQuotes(text) +
                            ": expected a whole number from 1 to 65535");
    return static_cast<int>(port);
}

// Keeps --port, --session and --no-browser, refuses renderer options that make no sense here, and
// hands everything else in its original order to cli::parseOptions. When an option is repeated,
// the last --port or --session wins.
EditOptions parseEditOptions(int argc, const char* const* argv) {
    EditOptions edit;
    // The render's options go to the renderer's parser; --report stands in for an OUTPUT it would ask for.
    std::vector<const char*> rest = {"verinel", "--report"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // The "--" is passed on together with all that follows, so a take named "--port" reaches
        // the renderer's parser as a file name.
        if (argument == "--") {
            for (; i < argc; ++i) rest.push_back(argv[i]);
            break;
        }
        // Matches both spellings of an option. "--port 8080" takes the next argument and advances
        // the loop's own i, so that the value is not read again as an argument; "--port=8080"
        // gives the part after the '='. "--portable" matches neither and yields nothing, while
        // "--port=" yields an empty value that parsePort refuses.
        const auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (argument == name) {
                if (i + 1 >= argc) throw cli::CliError("option " + cli::inQuotes(name) + " needs a value");
                return std::string_view(argv[++i]);
            }
            if (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
                argument[name.size()] == '=')
                return argument.substr(name.size() + 1);
            return std::nullopt;
        };
        if (argument == "--no-browser") {
            edit.noBrowser = true;
        } else if (const std::optional<std::string_view> port = value("--port")) {
            edit.port = parsePort(*port);
        } else if (const std::optional<std::string_view> session = value("--session")) {
            if (session->empty()) throw cli::CliError("option '--session' needs a file name");
            edit.sessionPath = std::string(*session);
        } else {
            // Cut at the '=' so that "--jobs=4" is refused like "--jobs"; without a '=' the name
            // is the whole argument.
            const std::string_view name = argument.substr(0, argument.find('='));
            constexpr std::string_view kRefused[] = {
                "--raw",       "--out-dir",   "--pitch-out",  "--meters",     "--plot",
                "--plot-data", "--notes-out", "--notes-bend", "--format",     "--subtype",
                "--jobs",      "--block",     "--report",     "--guide-track"};
            for (const std::string_view refused : kRefused)
                if (name == refused)
                    throw cli::CliError("verinel edit does not take " + cli::inQuotes(name) +
                                        " (see verinel edit --help)");
            // A short option may carry its value directly, as in "-j4", which the list above would
            // not match, so only the first two characters count.
            if (name.substr(0, 2) == "-j" && name.size() >= 2 && name[1] == 'j')
                throw cli::CliError("verinel edit does not take '-j' (see verinel edit --help)");
            rest.push_back(argv[i]);
        }
    }
    const bool sessionGiven = !edit.sessionPath.empty();
    if (sessionGiven) rest.push_back(edit.sessionPath.c_str());  // the INPUT the parser wants; replaced below
    edit.render = cli::parseOptions(static_cast<int>(rest.size()), rest.data());
    if (edit.render.help || edit.render.version) return edit;
    // A second file ends up as the parser's OUTPUT. With --session the session path was added
    // last, so a TAKE given as well comes first and pushes it into that place.
    if (!edit.render.outputPath.empty())
        throw cli::CliError(sessionGiven ? "verinel edit --session takes no TAKE: the session names it"
                                         : "verinel edit takes one TAKE, got a second file " +
                                               cli::inQuotes(edit.render.outputPath));
    return edit;
}

// The type and size are checked before opening, so a FIFO cannot block the read and a huge file is
// not loaded. A missing file fails the first test too, and is reported as not a regular file.
std::string readSmallFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw cli::CliError("cannot read the session " + cli::inQuotes(path) + ": not a regular file");
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) throw cli::CliError("cannot read the session " + cli::inQuotes(path) + ": " + error.message());
    if (size > kMaxSessionBytes) throw cli::CliError(cli::inQuotes(path) + " is too large to be a session");
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file && !file.eof()) throw cli::CliError("cannot read the session " + cli::inQuotes(path));
    return text.str();
}

// Stops the editor on SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not ignored at start): the signals are
// blocked in every thread and taken here, so the server winds down and the program exits on its own path,
// removing any temporary file of a save under way.
class StopSignals {
public:
    // A new thread inherits its creator's signal mask, so blocking comes before the waiting thread
    // starts, and this object must be made before any other thread. A signal ignored at start is
    // left out of the set and stays ignored.
    StopSignals() {
        sigemptyset(&set_);
        for (const int number : kStopSignals) {
            struct sigaction current {};
            if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
            sigaddset(&set_, number);
        }
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        thread_ = std::thread([this] { wait(); });
    }
    // The thread sees done_ at its next round, so joining can take about 50 ms. The old mask
    // returns only after that; a stop signal still pending then acts as it would have without this
    // object.
    ~StopSignals() {
        done_.store(true);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // What to stop; called again until the program is done, as a server may start listening after a stop.
    void setServer(EditorServer* server) { server_.store(server); }
    void setCancel(std::atomic<bool>* cancel) { cancel_.store(cancel); }
    int received() const { return received_.load(); }
    // A browser started for the page, reaped here.
    void adoptChild(pid_t child) { child_.store(child); }

private:
    // Wakes at least every 50 ms. The first signal's number is kept and later ones do not change
    // it; once it is set, every round repeats the cancel and the stop, which covers a server
    // registered only after the signal came.
    void wait() {
        const timespec interval{0, 50'000'000};
        while (!done_.load()) {
            siginfo_t info{};
            const int number = sigtimedwait(&set_, &info, &interval);
            if (number > 0 && received_.load() == 0) received_.store(number);
            if (received_.load() != 0) {
                if (std::atomic<bool>* cancel = cancel_.load()) cancel->store(true);
                if (EditorServer* server = server_.load()) server->stop();
            }
            // Zero from waitpid means the child still runs, so it is tried again next round. Any
            // other result, reaped or failed, forgets it.
            if (const pid_t child = child_.load(); child > 0 && waitpid(child, nullptr, WNOHANG) != 0)
                child_.store(0);
        }
    }

    sigset_t set_{};
    sigset_t previous_{};
    std::atomic<bool> done_{false};
    std::atomic<int> received_{0};
    std::atomic<EditorServer*> server_{nullptr};
    std::atomic<std::atomic<bool>*> cancel_{nullptr};
    std::atomic<pid_t> child_{0};
    std::thread thread_;
};

// xdg-open with the address, its output dropped, with the signals it would have had.
pid_t openBrowser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int descriptor : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null",
                                         descriptor == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The child would inherit the blocked stop signals, and keep them across exec, so it starts
    // with an empty mask.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::string program = "xdg-open";
    std::string address = url;
    char* arguments[] = {program.data(), address.data(), nullptr};
    pid_t child = 0;
    const int failed = posix_spawnp(&child, "xdg-open", &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Zero for a failed start, which the waiting thread takes as no child; the editor goes on,
    // with the address already printed.
    return failed == 0 ? child : 0;
}

void warn(const std::string& message) { std::fputs(cli::errorLine("warning: " + message).c_str(), stderr); }

// Returns 0, or 128 plus the signal's number when stopped by one, so SIGINT (2) gives 130; other
// failures are thrown as exceptions.
int runEditor(const EditOptions& edit, StopSignals& signals) {
    cli::Options options = edit.render;
    Settings settings = defaultSettings();
    std::optional<std::vector<EditorNote>> notes;
    if (!edit.sessionPath.empty()) {
        try {
            Session session =
                sessionFromText(readSmallFile(edit.sessionPath), cli::shownName(edit.sessionPath));
            settings = session.settings;
            notes = std::move(session.notes);
            // Replaces the session path that stood in as INPUT, so that from here on the take
            // itself is read.
            options.inputPath = session.takePath;
        } catch (const EditorInputError& error) {
            throw cli::CliError(error.what());
        }
    }
    // Guide notes replace the session's notes as a whole and are not merged; an empty list leaves
    // those in place.
    if (!options.guideNotes.empty()) {
        std::vector<EditorNote> guided;
        guided.reserve(options.guideNotes.size());
        for (const guide::GuideNote& note : options.guideNotes)
            guided.push_back({note.onsetSeconds, note.durationSeconds, note.midiNote, 0.0});
        notes = std::move(guided);
    }
    const korvex::host::ModuleLibrary library = cli::loadModuleLibrary(options);
    for (const std::string& note : cli::parameterWarnings(options, library)) warn(note);
    // Only options actually given override, so the others keep the session's value or the default.
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter) {
        if (const std::optional<float>& given = options.parameters[parameter]; given.has_value())
            settings[static_cast<std::size_t>(parameter)] = given.value();
    }
    if (options.keyAuto || options.scaleAuto || options.inputAuto) {
        // The renderer's own search, on a render that writes nothing; what it found is what its modules held.
        cli::Options finding = options;
        // Undoes the --report that parseEditOptions put in for the parser.
        finding.report = false;
        const cli::RenderResult found = cli::render(finding, library);
        for (const std::string& line : found.findings)
            std::fputs(cli::errorLine("found " + line).c_str(), stderr);
        for (int parameter : {face::kKey, face::kScale, face::kInput})
            settings[static_cast<std::size_t>(parameter)] =
                found.parameters[static_cast<std::size_t>(parameter)];
    }
    // A signal during the search is only recorded by the waiting thread, so it is looked at here,
    // before the take is read.
    if (signals.received() != 0) return 128 + signals.received();

    TakeAudio take = readTake(options.inputPath);
    std::atomic<bool> startCancel{false};
    signals.setCancel(&startCancel);
    std::optional<EditorServer> server;
    try {
        server.emplace(library, std::move(take), settings, notes, randomToken());
    } catch (const RenderCancelled&) {
        return 128 + signals.received();
    }
    signals.setCancel(nullptr);
    for (const std::string& line : server->firstRenderWarnings()) warn(line);
    // Bound before url() is asked for, since without --port the port is not known until then.
    server->bind(edit.port);
    signals.setServer(&*server);
    const std::string url = server->url();
    std::printf("verinel: editing %s at %s\n", cli::shownName(options.inputPath).c_str(), url.c_str());
    // Output to a pipe is buffered, and listen() blocks, so without the flush a reader would not
    // see the address.
    std::fflush(stdout);
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!edit.noBrowser &&
        ((display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0')))
        signals.adoptChild(openBrowser(url));
    const bool listened = server->listen();
    signals.setServer(nullptr);
    // Asked before the listening result, so that a stop by signal is not reported as a server
    // failure.
    if (signals.received() != 0) return 128 + signals.received();
    if (!listened) throw cli::CliError("the server stopped listening");
    return 0;
}

}  // namespace

// Help and version return before StopSignals is made, so they change no signal mask and start no
// thread. An exception from runEditor unwinds that object first, then becomes one line on stderr
// and the failure status.
int runEditCommand(int argc, const char* const* argv) {
    try {
        const EditOptions edit = parseEditOptions(argc, argv);
        if (edit.render.help) {
            std::fputs(kEditUsage, stdout);
            return 0;
        }
        if (edit.render.version) {
            std::fputs(cli::versionText(), stdout);
            return 0;
        }
        StopSignals signals;
        return runEditor(edit, signals);
    } catch (const std::exception& error) {
        std::fputs(cli::errorLine(error.what()).c_str(), stderr);
        return cli::kFailureStatus;
    }
}

}  // namespace verinel::editor
