// The take editor's server, `verinel edit`, through HTTP without a browser: its security (token, Host,
// content type, sizes, no paths), one render at a time, renders that put moved notes and cents offsets
// where asked, saves that never replace without consent, sessions that reopen, a clean stop on Ctrl-C;
// and the session file's reader under damaged input.
#include <audio_file.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <pitch_estimator.h>
#include <process.h>
#include <running_editor.h>
#include <session_file.h>
#include <signals.h>

#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace verinel::test {
namespace {

using nlohmann::json;

// Shared by the synthesized take and by the sample arithmetic in the render test, so the two must
// stay the same: 0.05 s is 2400 samples at this rate.
constexpr int kRate = 48000;

// A sung line in A minor, each note 20 to 35 cents off, with gaps between them.
std::vector<signals::MelodyNote> melody(int repeats) {
    std::vector<signals::MelodyNote> notes;
    // Each repeat adds the same four notes: 2 repeats give the 8 notes the render test counts,
    // while 16 give 64 and 40 give 160, which is how tests make a render last longer.
    for (int i = 0; i < repeats; ++i) {
        for (const auto& [note, cents] :
             std::vector<std::pair<double, double>>{{57, 25}, {60, -30}, {64, 20}, {62, -35}})
            notes.push_back({note, 0.5, cents, 0, 5.5, 0, 0.15});
    }
    return notes;
}

// Called again with the same path, this replaces the short take from SetUp. Tests that need a
// longer one do so before they start the editor.
void writeTake(const std::string& path, int repeats) {
    writeAudioFile(path, makeAudioFile({signals::voiceMelody(melody(repeats), kRate)}, kRate));
}

// The samples of a 32-bit float WAV as the server sends it (44-byte header).
std::vector<float> floatWavSamples(const std::string& bytes) {
    // The body must hold at least the 44-byte header, because the subtraction is unsigned. For
    // example, 192044 bytes give 192000 / 4 = 48000 samples, one second of mono at kRate.
    std::vector<float> samples((bytes.size() - 44) / sizeof(float));
    // Copying the bytes, rather than casting the pointer, avoids alignment and aliasing trouble,
    // since a string's data at offset 44 is not a float array.
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * sizeof(float));
    return samples;
}

// Googletest builds a new fixture for each test, so each one begins with fresh directories and a
// short take. The editor is a local of the test body and is therefore destroyed before the
// directories are.
class EditorServerTest : public ::testing::Test {
protected:
    void SetUp() override { writeTake(take(), 2); }
    std::string take() const { return takes.file("take.wav"); }
    std::unique_ptr<RunningEditor> start(const std::vector<std::string>& arguments) {
        // The editor's stdout goes to the scratch directory so that a listing of the takes
        // directory shows only the take and what a save wrote.
        auto editor =
            std::make_unique<RunningEditor>(VERINEL_CLI_PATH, arguments, scratch.file("stdout.txt"));
        // An ASSERT cannot be used in a function that returns a value, so this only records the
        // failure. Each test repeats the check with ASSERT_TRUE to stop before it talks to an
        // editor that never came up.
        EXPECT_TRUE(editor->ready());
        return editor;
    }

    TemporaryDirectory takes;    // the take and what a save writes beside it, nothing else
    TemporaryDirectory scratch;  // the editor's stdout
};

TEST_F(EditorServerTest, RequestsWithoutTheTokenOrFromAnotherHostAreRefused) {
    auto editor = start({take(), "--no-browser"});
    ASSERT_TRUE(editor->ready());
    EXPECT_NE(editor->line().find("verinel: editing "), std::string::npos);
    // The wrong-token case below sends 32 zeros, so it has the right length and must be refused
    // for its content.
    EXPECT_EQ(editor->token().size(), 32u);
    const std::string port = std::to_string(editor->port());
    const std::string token = editor->token();
    // A well-formed body, so that the 403 and 415 cases can only be refused for their token or
    // content type.
    const std::string good = "{\"notes\": []}";
    // The name in what labels a failure through SCOPED_TRACE. GET cases leave contentType and body
    // empty because the loop uses them only for POST.
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string contentType;
        std::string body;
        int status;
    };
    const httplib::Headers withToken = {{"X-Verinel-Token", token}};
    // Each refused case spoils one thing and keeps the rest valid, so its status points at one
    // check. The oversized body, for instance, is still valid JSON: its padding alone is 4194304
    // bytes, and the text around it takes it over the limit. The last two cases must succeed,
    // which shows that the server does not simply refuse everything. The page takes its token from
    // the URL because a browser opening an address cannot add a custom header.
    const std::vector<Case> cases = {
        {"no token", "GET", "/api/take", {}, "", "", 403},
        {"a wrong token", "GET", "/api/take", {{"X-Verinel-Token", std::string(32, '0')}}, "", "", 403},
        {"the token in the URL of an API request", "GET", "/api/take?token=" + token, {}, "", "", 403},
        {"the page without a token", "GET", "/", {}, "", "", 403},
        {"a foreign Host",
         "GET",
         "/api/take",
         {{"X-Verinel-Token", token}, {"Host", "evil.example:" + port}},
         "",
         "",
         403},
        {"a Host on another port",
         "GET",
         "/api/take",
         {{"X-Verinel-Token", token}, {"Host", "127.0.0.1:1"}},
         "",
         "",
         403},
        {"a render without the token", "POST", "/api/render", {}, "application/json", good, 403},
        {"a render with the token in the URL only",
         "POST",
         "/api/render?token=" + token,
         {},
         "application/json",
         good,
         403},
        {"a render as a form", "POST", "/api/render", withToken, "application/x-www-form-urlencoded", good,
         415},
        {"a render as text", "POST", "/api/render", withToken, "text/plain", good, 415},
        {"a body over 4 MiB", "POST", "/api/render", withToken, "application/json",
         "{\"notes\": [], \"pad\": \"" + std::string(std::size_t{4} << 20, 'x') + "\"}", 413},
        {"a path", "GET", "/../../../etc/passwd", withToken, "", "", 404},
        {"not JSON", "POST", "/api/render", withToken, "application/json", "{notes", 400},
        {"a note beyond MIDI", "POST", "/api/render", withToken, "application/json",
         R"({"notes": [{"onsetSeconds": 0, "durationSeconds": 1, "note": 128}]})", 400},
        {"an unknown setting", "POST", "/api/render", withToken, "application/json",
         R"({"settings": {"file": 1}})", 400},
        {"the page with its token", "GET", "/?token=" + token, {}, "", "", 200},
        {"localhost by name",
         "GET",
         "/api/take",
         {{"X-Verinel-Token", token}, {"Host", "localhost:" + port}},
         "",
         "",
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto client = editor->client();
        const httplib::Result result = c.method == "GET"
                                           ? client->Get(c.path, c.headers)
                                           : client->Post(c.path, c.headers, c.body, c.contentType);
        // A false result means that no HTTP response came back, and reading a status from it would
        // be invalid, so the test stops here.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << result->body.substr(0, 200);
        // Refusals must carry a JSON object with an error entry. A body that is not JSON makes
        // parse throw, which also fails the test.
        if (c.status != 200) {
            EXPECT_TRUE(json::parse(result->body).contains("error")) << result->body;
        }
    }
    // 10001 notes: refused by count.
    json many = json::array();
    // Each note takes well under 100 bytes of JSON, so the whole body stays below 1 MB. The 413
    // therefore comes from the number of notes and not from the 4 MiB limit tested above.
    for (int i = 0; i < 10001; ++i)
        many.push_back({{"onsetSeconds", i * 0.01}, {"durationSeconds", 0.01}, {"note", 60}});
    const httplib::Result tooMany = editor->post("/api/render", json{{"notes", many}}.dump());
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->status, 413);
    // 130 is 128 plus 2, the number of SIGINT, following the shell convention for a program ended
    // by Ctrl-C.
    EXPECT_EQ(editor->stop(SIGINT).exitStatus, 130);
}

// A save whose body names paths writes only the three files beside the take.
TEST_F(EditorServerTest, PathsInABodyAreIgnored) {
    auto editor = start({take(), "--no-browser"});
    ASSERT_TRUE(editor->ready());
    const std::string elsewhere = scratch.file("elsewhere.wav");
    // With replace false, the save succeeds only because no output exists yet. It also works
    // without a render request before it.
    const httplib::Result saved = editor->post(
        "/api/save",
        json{{"take", elsewhere}, {"path", elsewhere}, {"output", elsewhere}, {"replace", false}}.dump());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
    // The comparison is exact and ordered, so a stray temporary file fails it too. The take-tuned
    // names come first because '-' sorts before '.'.
    EXPECT_EQ(takes.entries(), (std::vector<std::string>{"take-tuned.notes.csv", "take-tuned.wav",
                                                         "take.verinel.json", "take.wav"}));
    // Had any of the three path entries been obeyed, elsewhere.wav would show up here.
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"stdout.txt"});
    editor->stop(SIGINT);
}

// Two renders sent at once: one runs, the other is refused, and the state is that of the one that ran.
TEST_F(EditorServerTest, ASecondRenderWhileOneRunsIsRefused) {
    writeTake(take(), 16);  // long enough that the two overlap
    auto editor = start({take(), "--no-browser"});
    ASSERT_TRUE(editor->ready());
    // Both requests send the editor's own notes back and differ only in speed, so the speed in the
    // final state tells which request ran.
    const json notes = json::parse(editor->get("/api/take")->body)["notes"];
    int statuses[2] = {0, 0};
    std::string bodies[2];
    std::vector<std::thread> threads;
    threads.reserve(2);
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the threads run. Each
        // thread writes only its own array element, and the joins below make those writes visible
        // before they are read.
        threads.emplace_back([&, i] {
            const httplib::Result result = editor->post(
                "/api/render", json{{"settings", {{"speed", i == 0 ? 0.0 : 0.1}}}, {"notes", notes}}.dump());
            // A request that got no response becomes -1, so it shows up in the status comparison
            // instead of being dereferenced.
            statuses[i] = result ? result->status : -1;
            bodies[i] = result ? result->body : "";
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Either request may win, so the statuses are compared in a sorted copy. The original order is
    // kept because the index says which request ran.
    std::vector<int> sorted(statuses, statuses + 2);
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<int>{200, 409}));
    const int ran = statuses[0] == 200 ? 0 : 1;
    EXPECT_EQ(json::parse(bodies[1 - ran])["error"], "a render is running");
    const json state = json::parse(editor->get("/api/take")->body);
    // One render was accepted, so the refused request must not have moved the revision on.
    EXPECT_EQ(state["revision"], 2);
    EXPECT_NEAR(state["settings"]["speed"].get<double>(), ran == 0 ? 0.0 : 0.1, 1e-6);
    // The stored pitch must be the one returned to the winner, which shows that the refused
    // request left no trace in the state.
    EXPECT_EQ(state["pitch"], json::parse(bodies[ran])["pitch"]);
    editor->stop(SIGINT);
}

// A note moved a semitone up and another given +30 cents: the render puts each there, as the independent
// estimator measures the corrected audio.
TEST_F(EditorServerTest, ARenderPutsAMovedNoteAndACentsOffsetWhereAsked) {
    auto editor = start({take(), "--no-browser", "--key", "Am", "--speed", "0"});
    ASSERT_TRUE(editor->ready());
    json notes = json::parse(editor->get("/api/take")->body)["notes"];
    // Two repeats of four sung notes. The fixed indices below rely on the editor finding exactly
    // these.
    ASSERT_EQ(notes.size(), 8u) << notes.dump();
    const std::size_t moved = 1;
    const std::size_t tuned = 2;
    // The targets come from the notes the editor reports. If it reads the second sung note, 60 at
    // 30 cents flat, as 60, the target is 61, which lies outside A minor, so the render must
    // follow the request and not the key.
    const int movedTo = notes[moved]["note"].get<int>() + 1;
    const int tunedNote = notes[tuned]["note"].get<int>();
    notes[moved]["note"] = movedTo;
    notes[tuned]["cents"] = 30;
    const httplib::Result rendered = editor->post("/api/render", json{{"notes", notes}}.dump());
    ASSERT_TRUE(rendered);
    ASSERT_EQ(rendered->status, 200) << rendered->body;
    EXPECT_EQ(json::parse(rendered->body)["notes"][moved]["note"], movedTo);
    const std::vector<float> audio = floatWavSamples(editor->get("/api/audio/corrected")->body);
    // Returns how far the corrected audio lies from a target given as a fractional MIDI note:
    // 64.30 means 30 cents above note 64.
    const auto centsOff = [&](const json& note, double target) {
        const double onset = note["onsetSeconds"].get<double>();
        const double duration = note["durationSeconds"].get<double>();
        // The window skips 50 ms at the start and 30 ms at the end to keep note transitions out of
        // the estimate. A note at 0.5 s lasting 0.5 s is measured from sample 26400 to 46560. The
        // search range of 150 to 1200 Hz leaves room around the melody, which runs from about 220
        // to 330 Hz.
        const auto from = static_cast<std::size_t>((onset + 0.05) * kRate);
        const auto to = static_cast<std::size_t>((onset + duration - 0.03) * kRate);
        const double hz = estimateFrequencyHz(audio.data() + from, to - from, kRate, 150.0, 1200.0);
        return centsBetween(hzOfNote(target), hz);
    };
    EXPECT_NEAR(centsOff(notes[moved], movedTo), 0.0, 3.0);
    EXPECT_NEAR(centsOff(notes[tuned], tunedNote + 0.30), 0.0, 3.0);
    // The first note is the control: it was not edited, so it should land on the centre of its own
    // note although it was sung 25 cents sharp.
    EXPECT_NEAR(centsOff(notes[0], notes[0]["note"].get<int>()), 0.0, 3.0);
    editor->stop(SIGINT);
}

// Save writes the three files; a second save refuses to replace them unless asked, leaving them as they
// were; the saved take is the latest render, and the saved notes render the same bits through --guide; the
// session reopens with the same settings and notes. Saved again with a note at +20 cents and one at -30,
// the notes CSV carries the cents and --guide renders the saved take's bits again.
TEST_F(EditorServerTest, SaveRefusesToReplaceAndTheSessionReopens) {
    auto editor = start({take(), "--no-browser", "--key", "Am", "--speed", "0"});
    ASSERT_TRUE(editor->ready());
    json notes = json::parse(editor->get("/api/take")->body)["notes"];
    notes[3]["note"] = notes[3]["note"].get<int>() - 2;
    // Only the amount is sent. The key and speed from the command line must stay in force, since
    // the guided run below repeats all three to get the same bits.
    const json body = {{"settings", {{"amount", 0.75}}}, {"notes", notes}, {"replace", false}};
    const httplib::Result first = editor->post("/api/save", body.dump());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(json::parse(first->body)["saved"].size(), 3u);
    // Kept for two checks: the refused save must leave these bytes alone, and the permitted one
    // must change them.
    const std::string savedBytes = fileBytes(takes.file("take-tuned.wav"));
    const std::vector<float> corrected = floatWavSamples(editor->get("/api/audio/corrected")->body);
    EXPECT_TRUE(sameBits(readAudioFile(takes.file("take-tuned.wav")).samples, corrected));

    // The changed note makes the next render differ, so a save that wrongly replaced the file
    // would be noticed.
    json changed = body;
    changed["notes"][0]["note"] = notes[0]["note"].get<int>() + 1;
    const httplib::Result refused = editor->post("/api/save", changed.dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    // JSON arrays compare in order, so the order in which the server lists the existing files
    // matters here.
    EXPECT_EQ(json::parse(refused->body)["exists"],
              (json{"take-tuned.wav", "take-tuned.notes.csv", "take.verinel.json"}));
    EXPECT_EQ(fileBytes(takes.file("take-tuned.wav")), savedBytes);
    changed["replace"] = true;
    const httplib::Result replaced = editor->post("/api/save", changed.dump());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->status, 200) << replaced->body;
    EXPECT_NE(fileBytes(takes.file("take-tuned.wav")), savedBytes);
    // Read while the first editor still runs, to be compared with the state of the reopened one.
    const json before = json::parse(editor->get("/api/take")->body);
    EXPECT_EQ(editor->stop(SIGINT).exitStatus, 130);

    // The notes CSV is a guide for the renderer: the same settings give the saved take's bits.
    const ProcessResult guided =
        runCli({"--key", "Am", "--speed", "0", "--amount", "0.75", "--guide",
                takes.file("take-tuned.notes.csv"), take(), scratch.file("guided.wav")});
    ASSERT_EQ(guided.exitStatus, 0) << guided.standardError;
    EXPECT_TRUE(sameBits(readAudioFile(scratch.file("guided.wav")).samples,
                         readAudioFile(takes.file("take-tuned.wav")).samples));

    // No key, speed or amount is passed, so the settings compared below can only match if they
    // come from the session file.
    auto reopened = start({"--session", takes.file("take.verinel.json"), "--no-browser"});
    ASSERT_TRUE(reopened->ready());
    const json after = json::parse(reopened->get("/api/take")->body);
    EXPECT_EQ(after["settings"], before["settings"]);
    EXPECT_EQ(after["notes"], before["notes"]);
    EXPECT_EQ(after["pitch"], before["pitch"]);

    json tuned = after["notes"];
    tuned[1]["cents"] = 20;
    tuned[2]["cents"] = -30;
    // The empty settings object keeps what the session restored, which is why the guided run below
    // still uses an amount of 0.75.
    const httplib::Result tunedSave = reopened->post(
        "/api/save", json{{"settings", json::object()}, {"notes", tuned}, {"replace", true}}.dump());
    ASSERT_TRUE(tunedSave);
    ASSERT_EQ(tunedSave->status, 200) << tunedSave->body;
    EXPECT_EQ(reopened->stop(SIGINT).exitStatus, 130);
    const std::string notesCsv = fileBytes(takes.file("take-tuned.notes.csv"));
    // The comma before and the newline after pin the cents to the last column, written with two
    // decimals.
    EXPECT_NE(notesCsv.find(",20.00\n"), std::string::npos) << notesCsv;
    EXPECT_NE(notesCsv.find(",-30.00\n"), std::string::npos) << notesCsv;
    const std::vector<float> tunedTake = readAudioFile(takes.file("take-tuned.wav")).samples;
    // Guards the comparison at the end: if the save ignored the cents, its audio would equal the
    // earlier guided render, and matching it again would prove nothing.
    EXPECT_FALSE(sameBits(tunedTake, readAudioFile(scratch.file("guided.wav")).samples));
    const ProcessResult tunedGuided =
        runCli({"--key", "Am", "--speed", "0", "--amount", "0.75", "--guide",
                takes.file("take-tuned.notes.csv"), take(), scratch.file("guided-cents.wav")});
    ASSERT_EQ(tunedGuided.exitStatus, 0) << tunedGuided.standardError;
    EXPECT_TRUE(sameBits(readAudioFile(scratch.file("guided-cents.wav")).samples, tunedTake));
}

// Ctrl-C while a render or a save runs: exit 130 soon, and beside the take only whole outputs, no
// temporary file.
TEST_F(EditorServerTest, CtrlCDuringARenderOrASaveLeavesNothingBehind) {
    // The 160 notes are meant to keep the editor busy well past the 150 ms wait below.
    writeTake(take(), 40);
    for (const char* request : {"/api/render", "/api/save"}) {
        SCOPED_TRACE(request);
        auto editor = start({take(), "--no-browser"});
        ASSERT_TRUE(editor->ready());
        // The response is ignored because stopping the editor may cut the connection. The lambda
        // refers to locals of this iteration, so the thread must be joined before they go.
        std::thread client(
            [&] { editor->post(request, R"({"settings": {"speed": 0.2}, "replace": true})"); });
        // Gives the request time to reach the server, so that the signal arrives during the work
        // and not before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto stopAt = std::chrono::steady_clock::now();
        const ProcessResult stopped = editor->stop(SIGINT);
        client.join();
        EXPECT_EQ(stopped.exitStatus, 130) << stopped.standardError;
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
        const std::vector<std::string> entries = takes.entries();
        // Stopping may come before or after the outputs are put in place, so either none or all
        // three may exist. A listing with only one or two of them, or with any other file, fails.
        const bool whole = entries == std::vector<std::string>{"take-tuned.notes.csv", "take-tuned.wav",
                                                               "take.verinel.json", "take.wav"};
        EXPECT_TRUE(entries == std::vector<std::string>{"take.wav"} || whole)
            << ::testing::PrintToString(entries);
    }
}

TEST_F(EditorServerTest, BadCommandLinesAndSessionsAreOneLineErrors) {
    // Returns the path so that it can be called inside the case table. The temporary stream closes
    // at the end of its statement, so the file is complete before the editor reads it.
    const auto writeText = [&](const std::string& name, const std::string& text) {
        std::ofstream(takes.file(name)) << text;
        return takes.file(name);
    };
    // A valid note list, so that the version and missing-take cases fail only for the fault they
    // are meant to show.
    const std::string goodNotes =
        R"("notes": [{"onsetSeconds": 0.1, "durationSeconds": 0.4, "note": 57, "cents": 0}])";
    const std::string settings = R"("settings": {"key": 9, "scale": 2})";
    // The version is inserted without quotes, so "2" becomes the number 2. The path is inserted
    // without JSON escaping, so it must not contain quotes or backslashes.
    const auto sessionWith = [&](const std::string& version, const std::string& takePath,
                                 const std::string& notes) {
        return "{\"format\": \"verinel-session\", \"version\": " + version + ", \"take\": \"" + takePath +
               "\", " + settings + ", " + notes + "}";
    };
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // Port 70000 lies above the 16-bit limit of 65535 and 0 below the first usable port; note 200
    // lies above the MIDI maximum of 127. The expected text is the part of the message that names
    // the cause.
    const std::vector<Case> cases = {
        {{"edit"}, "expected INPUT"},
        {{"edit", take(), "--port", "70000"}, "invalid port '70000'"},
        {{"edit", take(), "--port", "0"}, "invalid port '0'"},
        {{"edit", take(), take()}, "takes one TAKE"},
        {{"edit", take(), "--plot", "x.png"}, "does not take '--plot'"},
        {{"edit", takes.file("missing.wav")}, "missing.wav"},
        {{"edit", "--session", writeText("junk.json", "{not json")}, "is not valid JSON"},
        {{"edit", "--session", writeText("v2.json", sessionWith("2", take(), goodNotes))},
         "version is not 1"},
        {{"edit", "--session",
          writeText("note.json",
                    sessionWith("1", take(),
                                R"("notes": [{"onsetSeconds": 0, "durationSeconds": 1, "note": 200}])"))},
         "notes[0].note 200"},
        {{"edit", "--session", writeText("gone.json", sessionWith("1", takes.file("gone.wav"), goodNotes))},
         "gone.wav"},
    };
    for (const Case& c : cases) {
        // The last argument labels the case, so no argument list may be empty.
        SCOPED_TRACE(c.arguments.back());
        expectOneErrorLine(runCli(c.arguments), c.expected);
    }
}

// The session reader on damaged files: every truncation and many bit flips of a valid session are read
// or refused with EditorInputError, never read past or crashed (the suite runs this under ASan).
TEST(EditorSessionFileTest, DamagedSessionsAreRefusedCleanly) {
    editor::Session session;
    session.takePath = "/tmp/take.wav";
    session.settings = editor::defaultSettings();
    // The times and cents used here are exact in binary, so they can be compared for equality
    // after the trip through text.
    session.notes = {{0.5, 0.25, 69, 12.5}, {1.0, 0.5, 71, -3.0}};
    const std::string text = editor::sessionText(session, notes::Accidentals::Sharps);
    // The undamaged text must read back first; otherwise the refusals below could come from a bad
    // starting text and not from the damage.
    const editor::Session read = editor::sessionFromText(text, "s.json");
    EXPECT_EQ(read.takePath, session.takePath);
    EXPECT_EQ(read.settings, session.settings);
    ASSERT_EQ(read.notes.size(), 2u);
    EXPECT_EQ(read.notes[0].cents, 12.5);
    EXPECT_EQ(read.notes[1].midiNote, 71);
    std::size_t refused = 0;
    // Reading damaged text successfully is allowed, since a flipped bit inside a number or the
    // path can leave a valid session. Any exception other than EditorInputError escapes and fails
    // the test. The message must have no newline because the command line reports errors on one
    // line.
    const auto attempt = [&](const std::string& damaged) {
        try {
            editor::sessionFromText(damaged, "s.json");
        } catch (const editor::EditorInputError& error) {
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
            ++refused;
        }
    };
    // Runs from the empty text up to one byte short of the whole; the full text is left out
    // because it is valid.
    for (std::size_t length = 0; length < text.size(); ++length) attempt(text.substr(0, length));
    // A fixed seed makes the same flips on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps at 32 bits by definition.
    std::uint32_t state = 12345;
    for (int flip = 0; flip < 4000; ++flip) {
        state = state * 1664525u + 1013904223u;
        std::string damaged = text;
        // The low bits of such a generator repeat quickly, so the byte index is taken from bit 8
        // upwards and the bit to flip from bits 4 to 6. A state of 0x1234 would pick byte 0x12 =
        // 18 and, since 0x123 % 8 = 3, flip bit 3.
        char& byte = damaged[(state >> 8) % damaged.size()];
        byte = static_cast<char>(static_cast<unsigned char>(byte) ^ (1u << ((state >> 4) % 8)));
        attempt(damaged);
    }
    // Truncation tries text.size() inputs and can add no more refusals than that, so a larger
    // count proves that some bit flips were refused as well.
    EXPECT_GT(refused, text.size());
    // Deep nesting is refused before it is walked.
    EXPECT_THROW(editor::sessionFromText(std::string(100000, '['), "deep.json"), editor::EditorInputError);
}

}  // namespace
}  // namespace verinel::test
