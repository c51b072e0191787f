/*
 * Serves the take editor's page and its JSON API over HTTP on 127.0.0.1. The constructor renders
 * the take once, bind() installs the routes and takes a port, and listen() then serves until
 * stop(). A finished render becomes an immutable State behind a shared pointer; handlers copy that
 * pointer under stateMutex_ and read it without a lock, so the page is still answered while a new
 * render is computed. renderMutex_ lets one render or save run at a time, and a second is refused
 * instead of queued. A save renders only when the edit differs from the latest render, then writes
 * its three files and commits them in one call.
 */
#include "editor_server.h"

#include "page_files.h"

#include <audio_files.h>
#include <cli_error.h>
#include <formats.h>
#include <meter_recorder.h>
#include <pending_file.h>

#include <httplib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace verinel::editor {

using nlohmann::json;

// What the page reads: the latest render and what the page is given of it, built once per render.
struct EditorServer::State {
    std::shared_ptr<const TakeRender> render;
    std::vector<EditorNote> notes;  // the guide being edited
    // 1 for the constructor's render and one more for each new render; an unchanged edit keeps the
    // number.
    int revision = 0;
    json pitch;
    json sungNotes;
    // Shared, so that a response still sending these bytes keeps them alive after a later render
    // replaces the state.
    std::shared_ptr<const std::string> correctedWav;
};

namespace {

// Carries the run's token. The API paths accept the token only here; the page's own three files
// may have it in the query instead.
constexpr const char* kTokenHeader = "X-Verinel-Token";

// A 32-bit float WAV of interleaved frames.
std::shared_ptr<const std::string> floatWav(const std::vector<float>& interleaved, int channels,
                                            int sampleRate) {
    // The RIFF size field is 32 bits wide and counts 36 bytes besides the samples: "WAVE" (4), the
    // fmt chunk (8 + 16) and the data chunk's header (8). The check below therefore leaves room
    // for those 36, or 36 + dataBytes would wrap.
    const std::uint64_t dataBytes = interleaved.size() * sizeof(float);
    if (dataBytes > 0xffffffffULL - 36) throw cli::CliError("the take is too long for a WAV of 4 GB");
    auto wav = std::make_shared<std::string>();
    wav->reserve(44 + dataBytes);
    // WAV numbers are little-endian, so the lowest byte goes first: 44100 (0xAC44) is written as
    // 44 AC 00 00.
    const auto put32 = [&](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            wav->push_back(static_cast<char>((value >> shift) & 0xff));
    };
    const auto put16 = [&](std::uint32_t value) {
        wav->push_back(static_cast<char>(value & 0xff));
        wav->push_back(static_cast<char>((value >> 8) & 0xff));
    };
    const auto channelCount = static_cast<std::uint32_t>(channels);
    wav->append("RIFF");
    put32(static_cast<std::uint32_t>(36 + dataBytes));
    wav->append("WAVEfmt ");
    put32(16);
    put16(3);  // IEEE float
    put16(channelCount);
    put32(static_cast<std::uint32_t>(sampleRate));
    // Bytes per second, then bytes per frame, at 4 bytes a sample. Stereo at 48000 Hz gives 48000
    // * 2 * 4 = 384000 and 2 * 4 = 8.
    put32(static_cast<std::uint32_t>(sampleRate) * channelCount * 4);
    put16(channelCount * 4);
    put16(32);
    wav->append("data");
    put32(static_cast<std::uint32_t>(dataBytes));
    // Little-endian floats, as the machines this runs on hold them.
    wav->append(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
    return wav;
}

// The first channel's meters on the take's time axis: null where unvoiced; 1/1000 semitone is finer than
// anything the page draws.
json pitchJson(const TakeRender& render, double sampleRate) {
    // 60.12345 becomes 60123.45, rounds to 60123 and is sent as 60.123. NaN, infinity and negative
    // notes become null, which keeps the array's positions in step with time.
    const auto rounded = [](float note) -> json {
        if (!std::isfinite(note) || note < 0.0f) return nullptr;
        return std::round(static_cast<double>(note) * 1000.0) / 1000.0;
    };
    json sung = json::array();
    json corrected = json::array();
    for (const notes::NotePoint& point : render.points) {
        sung.push_back(rounded(point.detectedNote));
        corrected.push_back(rounded(point.correctedNote));
    }
    // The arrays hold no times: point i lies at startSeconds + i * hopSeconds, so a point must
    // never be left out of them. Without points, startSeconds falls back to one hop.
    const double hopSeconds = static_cast<double>(notes::notePointHopFrames(sampleRate)) / sampleRate;
    return {{"hopSeconds", hopSeconds},
            {"startSeconds", render.points.empty() ? hopSeconds : render.points.front().timeSeconds},
            {"sung", std::move(sung)},
            {"corrected", std::move(corrected)}};
}

// Used for the sung track, which the page is shown but does not send back. Cents are rounded to a
// tenth (12.34 becomes 12.3), and the accidentals decide only how the note's name is spelled.
json noteTrackJson(const std::vector<notes::Note>& track, notes::Accidentals accidentals) {
    json array = json::array();
    for (const notes::Note& note : track) {
        array.push_back({{"onsetSeconds", note.onsetSeconds},
                         {"durationSeconds", note.durationSeconds},
                         {"note", note.midiNote},
                         {"cents", std::round(note.centsBefore * 10.0) / 10.0},
                         {"name", notes::midiNoteName(note.midiNote, accidentals)}});
    }
    return array;
}

// Turns a rendered track into a guide to edit. The cents start at 0.0 because centsBefore
// describes the singing, not a wanted offset from the note.
std::vector<EditorNote> editorNotesOf(const std::vector<notes::Note>& track) {
    std::vector<EditorNote> edited;
    edited.reserve(track.size());
    for (const notes::Note& note : track)
        edited.push_back({note.onsetSeconds, note.durationSeconds, note.midiNote, 0.0});
    return edited;
}

// Reduces the first channel to a lowest and a highest sample per point. The division rounds up so
// that the count stays within kWaveformPoints: were that 1000, a take of 2500 frames would get
// (2500 + 999) / 1000 = 3 frames a point and 834 points. The max with 1 keeps the step above zero
// for an empty take, whose arrays come out empty.
json waveformJson(const TakeAudio& take) {
    const std::int64_t framesPerPoint =
        std::max<std::int64_t>(1, (take.frames + kWaveformPoints - 1) / kWaveformPoints);
    json lows = json::array();
    json highs = json::array();
    const auto channels = static_cast<std::size_t>(take.channels);
    for (std::int64_t start = 0; start < take.frames; start += framesPerPoint) {
        // The last point may cover fewer frames than the others, so its end is cut to the take's
        // length.
        const std::int64_t end = std::min(take.frames, start + framesPerPoint);
        // Both start at zero, so min is at most 0 and max at least 0 even where the samples all
        // lie on one side. A point without a finite sample comes out as silence.
        float low = 0.0f;
        float high = 0.0f;
        for (std::int64_t frame = start; frame < end; ++frame) {
            // Samples are interleaved, so frame * channels is the first channel's sample of that
            // frame.
            const float sample = take.interleaved[static_cast<std::size_t>(frame) * channels];
            if (!std::isfinite(sample)) continue;
            low = std::min(low, sample);
            high = std::max(high, sample);
        }
        lows.push_back(std::round(static_cast<double>(low) * 1e4) / 1e4);
        highs.push_back(std::round(static_cast<double>(high) * 1e4) / 1e4);
    }
    return {{"secondsPerPoint", static_cast<double>(framesPerPoint) / take.sampleRate},
            {"min", std::move(lows)},
            {"max", std::move(highs)}};
}

// Describes the controls to the page, in the order of face::kParameters, from the same tables the
// host uses. Key, scale and input range also get the names of their choices; the other parameters
// are plain ranges.
json parametersJson() {
    json parameters = json::array();
    for (int index = 0; index < face::kParameterCount; ++index) {
        const face::ParameterFacts& facts = face::kParameters[index];
        json parameter = {{"name", facts.name},         {"lowest", facts.lowest},
                          {"highest", facts.highest},   {"default", facts.defaultValue},
                          {"whole", facts.wholeNumber}, {"unit", facts.unit}};
        if (index == face::kKey) parameter["choices"] = face::kKeyNames;
        if (index == face::kScale) {
            json names = json::array();
            // Runs parallel to names: entry i lists the semitones of the scale named by choice i.
            // Both are filled in the same pass to keep them so.
            json pitchClasses = json::array();
            for (const face::ScaleFacts& scale : face::kScales) {
                names.push_back(scale.name);
                // Bit n of the mask stands for semitone n. A mask of 0x91 has bits 0, 4 and 7 set
                // and gives [0, 4, 7].
                json steps = json::array();
                for (int semitone = 0; semitone < 12; ++semitone)
                    if ((scale.mask >> semitone & 1u) != 0) steps.push_back(semitone);
                pitchClasses.push_back(std::move(steps));
            }
            parameter["choices"] = std::move(names);
            parameter["scalePitchClasses"] = std::move(pitchClasses);
        }
        if (index == face::kInput) {
            json names = json::array();
            for (const face::InputRangeFacts& range : face::kInputRanges) names.push_back(range.name);
            parameter["choices"] = std::move(names);
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

// The twelve pitch classes' names from C, spelled for the settings' key and scale.
json pitchClassNamesJson(const Settings& settings) {
    json names = json::array();
    for (int pitchClass = 0; pitchClass < 12; ++pitchClass)
        names.push_back(notes::pitchClassName(pitchClass, accidentalsOf(settings)));
    return names;
}

// Puts the message under "error" in a JSON object, beside the fields the caller passes in extra.
// "error" is set last, so it replaces a field of that name in extra.
void sendError(httplib::Response& response, int status, const std::string& message,
               json extra = json::object()) {
    extra["error"] = message;
    response.status = status;
    response.set_content(extra.dump(), "application/json");
}

// Equal without a timing that tells how much of the token was right.
bool sameToken(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    // Each byte pair's differing bits are gathered with OR and tested only after the loop, so a
    // mismatch in the first byte costs the same passes as one in the last. Returning early from
    // the loop would undo this.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

// Accepts the bare type or one followed by parameters, in any letter case: "Application/JSON;
// charset=utf-8" passes and "application/jsonp" does not. The type matters because a browser sends
// a cross-origin POST of this type only after a CORS preflight, while a plain HTML form cannot
// produce it.
bool isJsonContentType(std::string type) {
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view kJson = "application/json";
    if (type.compare(0, kJson.size(), kJson) != 0) return false;
    return type.size() == kJson.size() || type[kJson.size()] == ';' || type[kJson.size()] == ' ';
}

// Returns a pointer into the built-in table, or nullptr for a name it lacks, which the page
// handler answers with 404.
const PageFile* pageFile(std::string_view name) {
    for (int i = 0; i < pageFileCount(); ++i)
        if (pageFiles()[i].name == name) return &pageFiles()[i];
    return nullptr;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. An error other than
// ENOENT, such as a directory that may not be searched, also counts, so that a save asks first
// when it cannot tell.
bool existsAsAnything(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

// Puts the results beside the take. For /songs/lead.wav they are /songs/lead-tuned.wav,
// /songs/lead-tuned.notes.csv and /songs/lead.verinel.json. Only the last extension is split off,
// so lead.v2.flac gives lead.v2-tuned.flac.
SavedPaths savedPathsFor(const std::string& takePath) {
    const std::filesystem::path take(takePath);
    const std::filesystem::path directory = take.parent_path();
    const std::string stem = take.stem().string();
    return {(directory / (stem + "-tuned" + take.extension().string())).string(),
            (directory / (stem + "-tuned.notes.csv")).string(),
            (directory / (stem + ".verinel.json")).string()};
}

// Gives 16 random bytes as 32 lowercase hex characters, which can stand in a URL or a header
// without escaping.
std::string randomToken() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from filled until the whole array is drawn.
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw cli::CliError(std::string("cannot draw a random token: ") + std::strerror(errno));
        filled += static_cast<std::size_t>(got);
    }
    std::string token;
    for (const unsigned char byte : bytes) {
        constexpr const char* kHex = "0123456789abcdef";
        token += kHex[byte >> 4];
        token += kHex[byte & 0xf];
    }
    return token;
}

// The request handlers, with the server's private state.
class EditorServer::Handlers {
public:
    // Keeps a reference only, so the server must outlive its handlers and stay at the same
    // address.
    explicit Handlers(EditorServer& server) : s_(server) {}

    // Callers keep the returned pointer for the whole request. Calling this again halfway could
    // return a later render and mix two revisions in one answer.
    std::shared_ptr<const State> state() const {
        const std::lock_guard<std::mutex> lock(s_.stateMutex_);
        return s_.state_;
    }

    // The state a render gives, as the page is shown it.
    std::shared_ptr<const State> stateOf(std::shared_ptr<const TakeRender> render,
                                         std::vector<EditorNote> notes, int revision) const {
        auto state = std::make_shared<State>();
        // render is read here and in the next lines, so it is moved into the state only at the
        // end.
        state->pitch = pitchJson(*render, s_.take_.sampleRate);
        state->sungNotes = noteTrackJson(render->tracks.sung, accidentalsOf(render->settings));
        state->correctedWav = floatWav(render->audio, s_.take_.channels, s_.take_.sampleRate);
        state->notes = std::move(notes);
        state->revision = revision;
        state->render = std::move(render);
        return state;
    }

    // Only the pointer is exchanged under the lock; the state must be complete beforehand, since
    // readers may take it at once and nobody changes it later.
    void publish(std::shared_ptr<const State> state) {
        const std::lock_guard<std::mutex> lock(s_.stateMutex_);
        s_.state_ = std::move(state);
    }

    // Under the render lock: the latest render when it has these settings and notes, else a new one.
    std::shared_ptr<const State> renderIfChanged(const Settings& settings,
                                                 const std::vector<EditorNote>& notes) {
        std::shared_ptr<const State> current = state();
        // Compares with the guide held by the render, not with State::notes: a start without notes
        // renders with an empty guide, yet its state offers the notes of the corrected track for
        // editing. Times and cents are compared exactly, so the smallest change makes a new
        // render.
        const auto sameNotes = [&] {
            return std::equal(notes.begin(), notes.end(), current->render->guide.begin(),
                              current->render->guide.end(), [](const EditorNote& a, const EditorNote& b) {
                                  return a.onsetSeconds == b.onsetSeconds &&
                                         a.durationSeconds == b.durationSeconds && a.midiNote == b.midiNote &&
                                         a.cents == b.cents;
                              });
        };
        if (current->render->settings == settings && sameNotes()) return current;
        auto render = std::make_shared<const TakeRender>(
            renderTake(s_.take_, s_.library_, settings, notes, s_.stopping_));
        // Rendering and building the state both come before publish. If either throws, for example
        // because stop() was called, the previous state stays in place with its revision.
        std::shared_ptr<const State> next = stateOf(std::move(render), notes, current->revision + 1);
        publish(next);
        return next;
    }

    // The body's settings (over the latest render's) and notes.
    std::pair<Settings, std::vector<EditorNote>> editOf(const json& body) const {
        // A missing "settings" or "notes" keeps the latest values. Given notes replace the whole
        // list, while given settings are read on top of the current ones.
        if (!body.is_object()) throw EditorInputError("the body must be a JSON object");
        const std::shared_ptr<const State> current = state();
        Settings settings = current->render->settings;
        if (const auto found = body.find("settings"); found != body.end())
            settings = settingsFromJson(*found, settings);
        std::vector<EditorNote> notes = current->notes;
        if (const auto found = body.find("notes"); found != body.end()) notes = notesFromJson(*found);
        return {settings, std::move(notes)};
    }

    // Everything the page needs to start, read from one state. It takes no render lock, so a page
    // loaded during a render gets the latest published one.
    void take(httplib::Response& response) const {
        const std::shared_ptr<const State> current = state();
        const TakeAudio& audio = s_.take_;
        const json document = {{"take",
                                {{"name", std::filesystem::path(audio.path).filename().string()},
                                 {"sampleRateHz", audio.sampleRate},
                                 {"channels", audio.channels},
                                 {"frames", audio.frames},
                                 {"durationSeconds", static_cast<double>(audio.frames) / audio.sampleRate}}},
                               {"settings", settingsJson(current->render->settings)},
                               {"parameters", parametersJson()},
                               {"waveform", waveformJson(audio)},
                               {"pitch", current->pitch},
                               {"sungNotes", current->sungNotes},
                               {"notes", notesJson(current->notes, accidentalsOf(current->render->settings))},
                               {"pitchClassNames", pitchClassNamesJson(current->render->settings)},
                               {"revision", current->revision}};
        response.set_content(document.dump(), "application/json");
    }

    // Hands the bytes out in pieces instead of copying the WAV into the response. The lambda holds
    // the shared pointer by value, because sending goes on after this function has returned and
    // the state may have been replaced by then.
    static void wav(httplib::Response& response, const std::shared_ptr<const std::string>& bytes) {
        const std::size_t size = bytes->size();
        response.set_content_provider(
            size, "audio/wav", [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(bytes->data() + offset, length);
            });
    }

    void render(const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request.body, "the body");
        // Refuses at once instead of waiting, so requests cannot pile up behind a long render. The
        // lock is held to the end of the function.
        const std::unique_lock<std::mutex> busy(s_.renderMutex_, std::try_to_lock);
        if (!busy.owns_lock()) {
            sendError(response, 409, "a render is running");
            return;
        }
        // Read under the lock: the edit is laid over the latest render, which could otherwise
        // change between here and renderIfChanged.
        const auto [settings, notes] = editOf(body);
        const std::shared_ptr<const State> rendered = renderIfChanged(settings, notes);
        const json answer = {{"pitch", rendered->pitch},
                             {"settings", settingsJson(rendered->render->settings)},
                             {"sungNotes", rendered->sungNotes},
                             {"notes", notesJson(rendered->notes, accidentalsOf(rendered->render->settings))},
                             {"pitchClassNames", pitchClassNamesJson(rendered->render->settings)},
                             {"revision", rendered->revision}};
        response.set_content(answer.dump(), "application/json");
    }

    // Writes the corrected audio, the notes as CSV and the session, all three from one state.
    // Existing targets lead to a 409 that lists them, unless the body has "replace": true.
    void save(const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request.body, "the body");
        bool replace = false;
        if (body.is_object()) {
            if (const auto found = body.find("replace"); found != body.end()) {
                if (!found->is_boolean()) throw EditorInputError("replace must be true or false");
                replace = found->get<bool>();
            }
        }
        // The same lock as a render's, held until the files are committed, so neither a render nor
        // a second save can come between.
        const std::unique_lock<std::mutex> busy(s_.renderMutex_, std::try_to_lock);
        if (!busy.owns_lock()) {
            sendError(response, 409, "a render is running");
            return;
        }
        const auto [settings, notes] = editOf(body);
        const SavedPaths& paths = s_.saved_;
        const std::vector<std::string> targets = {paths.audio, paths.notes, paths.session};
        // Checked before rendering, so that a conflict is answered without that work. One existing
        // file gives "lead-tuned.wav exists", three give "3 of the files exist"; the names are in
        // "exists" either way.
        json existing = json::array();
        for (const std::string& target : targets)
            if (existsAsAnything(target))
                existing.push_back(std::filesystem::path(target).filename().string());
        if (!existing.empty() && !replace) {
            sendError(response, 409,
                      existing.size() == 1 ? existing[0].get<std::string>() + " exists"
                                           : std::to_string(existing.size()) + " of the files exist",
                      {{"exists", existing}});
            return;
        }
        // When the edit equals the latest render, that render is saved as it is. Otherwise the
        // edit is rendered and published first, as a render request would do.
        const std::shared_ptr<const State> rendered = renderIfChanged(settings, notes);
        const TakeRender& take = *rendered->render;
        const TakeAudio& audio = s_.take_;
        // All three files are written in full before the single commitAll below, so a failure
        // while writing any of them leaves before the commit.
        cli::PendingFiles files;
        cli::PendingFile& audioFile = files.add(paths.audio, replace);
        cli::PendingFile& notesFile = files.add(paths.notes, replace);
        cli::PendingFile& sessionFile = files.add(paths.session, replace);
        const int format = cli::outputFormat(cli::chosenOutputFormat(paths.audio, nullptr), std::nullopt,
                                             audio.fileFormat, audio.sampleRate, audio.channels);
        cli::PendingAudio written(audioFile, audio.sampleRate, audio.channels, format);
        written.writeFrames(take.audio.data(), static_cast<sf_count_t>(audio.frames), audio.channels);
        written.finish();
        // Settings hold numbers that need not be integers by type, so key and scale are rounded to
        // the nearest whole number; a cast alone would turn 2.9999 into 2.
        const int key = static_cast<int>(std::lround(take.settings[face::kKey]));
        const int scale = static_cast<int>(std::lround(take.settings[face::kScale]));
        notesFile.write(notesCsvText(rendered->notes, key, scale));
        notesFile.finishWriting();
        sessionFile.write(
            sessionText({audio.path, take.settings, rendered->notes}, accidentalsOf(take.settings)));
        sessionFile.finishWriting();
        // The last look at the stop flag before the commit. The exception becomes a 503.
        if (s_.stopping_.load()) throw RenderCancelled();
        files.commitAll();
        // Absolute paths, since the take may have been named relative to the working directory;
        // "." and ".." are resolved in the text alone, without following links.
        json saved = json::array();
        for (const std::string& target : targets)
            saved.push_back(std::filesystem::absolute(target).lexically_normal().string());
        response.set_content(json{{"saved", saved}}.dump(), "application/json");
    }

private:
    EditorServer& s_;
};

EditorServer::EditorServer(const korvex::host::ModuleLibrary& library, TakeAudio take,
                           const Settings& settings, const std::optional<std::vector<EditorNote>>& notes,
                           std::string token)
    : library_(library),
      take_(std::move(take)),
      token_(std::move(token)),
      saved_(savedPathsFor(take_.path)),
      server_(std::make_unique<httplib::Server>()) {
    // The saved take's format, checked before any work.
    cli::outputFormat(cli::chosenOutputFormat(saved_.audio, nullptr), std::nullopt, take_.fileFormat,
                      take_.sampleRate, take_.channels);
    // stateOf is used directly and state_ is set without the mutex, because no request can arrive
    // before bind() and listen().
    const Handlers handlers(*this);
    auto first = std::make_shared<const TakeRender>(
        renderTake(take_, library_, settings, notes.value_or(std::vector<EditorNote>{}), stopping_));
    // The warnings and the corrected track must be read before first is moved into the state
    // below.
    firstWarnings_ = first->warnings;
    std::vector<EditorNote> edited = notes ? *notes : editorNotesOf(first->tracks.corrected);
    state_ = handlers.stateOf(std::move(first), std::move(edited), 1);
    originalWav_ = floatWav(take_.interleaved, take_.channels, take_.sampleRate);
}

// Defaulted here, where httplib::Server is a complete type, as the unique_ptr needs to delete it.
EditorServer::~EditorServer() = default;

// Sets up the whole server, then binds; port 0 lets the system choose. Returns the port in use or
// throws. It must come before listen() and url(), which rely on the bound port.
int EditorServer::bind(int port) {
    httplib::Server& server = *server_;
    // The 413 message in the error handler states this limit as 4 MiB, so the two have to change
    // together.
    server.set_payload_max_length(kMaxBodyBytes);
    // In seconds. A kept-alive connection occupies one of httplib's worker threads while idle, so
    // it is given up soon.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(10);
    // no-store matters because the corrected audio keeps its URL from render to render, and a
    // cached copy would be the old sound. no-referrer keeps the page's address, which has the
    // token in its query, out of other requests.
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});
    // Runs ahead of every route and checks the host, the token and, for a POST, the content type,
    // in that order. Returning Handled sends the refusal and skips the routes. port_ is read when
    // a request arrives, by which time bind() has set it.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.get_header_value("Host");
        const std::string ownPort = std::to_string(port_);
        std::string hostLower = host;
        std::transform(hostLower.begin(), hostLower.end(), hostLower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (request.get_header_value_count("Host") != 1 ||
            (hostLower != "127.0.0.1:" + ownPort && hostLower != "localhost:" + ownPort)) {
            // Tells the client not to reuse this connection, as the body of a refused POST may not
            // have been read from it.
            response.set_header("Connection", "close");
            sendError(response, 403,
                      "this server answers only to 127.0.0.1:" + ownPort + " and localhost:" + ownPort);
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool pageRequest =
            request.method == "GET" &&
            (request.path == "/" || request.path == "/editor.js" || request.path == "/editor.css");
        // A browser opening the URL or loading a script or stylesheet cannot add a header, so
        // those three paths also take the token from the query. The API paths do not.
        const bool tokenGiven = sameToken(request.get_header_value(kTokenHeader), token_) ||
                                (pageRequest && sameToken(request.get_param_value("token"), token_));
        if (!tokenGiven) {
            response.set_header("Connection", "close");
            sendError(response, 403, "missing or wrong token");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "POST" && !isJsonContentType(request.get_header_value("Content-Type"))) {
            response.set_header("Connection", "close");
            sendError(response, 415, "a POST needs Content-Type: application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Fills in a JSON body for failures that httplib reports itself, such as an unknown path.
    // Answers made by sendError already have a body and are left alone.
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return;
        const std::string message = response.status == 413 ? "the body is larger than 4 MiB"
                                    : response.status == 404
                                        ? "no such page"
                                        : "the request failed with status " + std::to_string(response.status);
        sendError(response, response.status, message);
    });
    // Turns what a handler throws into a status, so handlers need no try blocks. The specific
    // types stand before std::exception, which would otherwise catch those derived from it.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr thrown) {
            try {
                std::rethrow_exception(std::move(thrown));
            } catch (const TooManyNotesError& error) {
                sendError(response, 413, error.what());
            } catch (const EditorInputError& error) {
                sendError(response, 400, error.what());
            } catch (const RenderCancelled& error) {
                sendError(response, 503, error.what());
            } catch (const std::exception& error) {
                sendError(response, 500, error.what());
            } catch (...) {
                sendError(response, 500, "unexpected failure");
            }
        });
    // Shared by the route lambdas, which httplib copies and keeps as long as the server object
    // lives.
    auto handlers = std::make_shared<Handlers>(*this);
    // Makes the handler for one built-in file. name and type are kept as bare pointers, so they
    // must be string literals or live as long as the server.
    const auto page = [this](const char* name, const char* type) {
        return [this, name, type](const httplib::Request&, httplib::Response& response) {
            const PageFile* file = pageFile(name);
            if (file == nullptr) {
                sendError(response, 404, std::string(name) + " is not built into this verinel");
                return;
            }
            // Scripts and fetches have no directive of their own and fall back to default-src
            // 'self', so an inline script in the page would not run. Inline styles and blob: media
            // are allowed.
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
                                "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'");
            // index.html names its files with %TOKEN%, the run's token.
            std::string bytes(file->bytes);
            constexpr std::string_view kTokenMark = "%TOKEN%";
            // The search resumes at the start of the inserted token, so the token must not contain
            // the mark itself or the loop would not end. The hex digits from randomToken cannot.
            for (std::size_t at = bytes.find(kTokenMark); at != std::string::npos;
                 at = bytes.find(kTokenMark, at))
                bytes.replace(at, kTokenMark.size(), token_);
            response.set_content(bytes, type);
        };
    };
    server.Get("/", page("index.html", "text/html; charset=utf-8"));
    server.Get("/editor.js", page("editor.js", "text/javascript; charset=utf-8"));
    server.Get("/editor.css", page("editor.css", "text/css; charset=utf-8"));
    server.Get("/api/take", [handlers](const httplib::Request&, httplib::Response& response) {
        handlers->take(response);
    });
    server.Get("/api/audio/original", [this](const httplib::Request&, httplib::Response& response) {
        Handlers::wav(response, originalWav_);
    });
    server.Get("/api/audio/corrected", [handlers](const httplib::Request&, httplib::Response& response) {
        Handlers::wav(response, handlers->state()->correctedWav);
    });
    server.Post("/api/render", [handlers](const httplib::Request& request, httplib::Response& response) {
        handlers->render(request, response);
    });
    server.Post("/api/save", [handlers](const httplib::Request& request, httplib::Response& response) {
        handlers->save(request, response);
    });

    // bind_to_any_port returns the chosen port or a negative number, while bind_to_port returns
    // only success; both are brought to one form, with -1 for failure.
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0)
        throw cli::CliError("cannot listen on 127.0.0.1" +
                            (port == 0 ? std::string() : ":" + std::to_string(port)) + ": " +
                            std::strerror(errno));
    port_ = bound;
    return bound;
}

// Blocks while serving. True means the server ended because of stop(), including one called before
// this; false means that listening failed by itself.
bool EditorServer::listen() {
    if (stopping_.load()) return true;
    return server_->listen_after_bind() || stopping_.load();
}

// The flag is set first: a running render is given it and can give up, and listen() reads it to
// tell a wanted stop from a failure.
void EditorServer::stop() {
    stopping_.store(true);
    server_->stop();
}

// The address to open in the browser. The token is in the query because the first page load cannot
// send the header.
std::string EditorServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

}  // namespace verinel::editor
