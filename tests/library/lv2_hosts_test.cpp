// The plugin in hosts musicians run, as processes: jalv on a private JACK server of the dummy backend,
// and Ardour rendering a session headless. Each host sees only this build's bundle and the LV2 schemas,
// and every wait is bounded.
#include <gtest/gtest.h>

#ifdef VERINEL_LV2_PLUGIN_PATH

#include <module_library.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file.h"
#include "pitch_estimator.h"
#include "ports.h"
#include "process.h"
#include "testing/lv2_test_environment.h"

namespace verinel::test {
namespace {

using lv2env::BackgroundProcess;
using lv2env::JalvOnJack;
using lv2env::kJackRateHz;
using lv2env::kStartSeconds;
using lv2env::PrivateJackServer;
using lv2env::readTextFile;
using lv2env::runBounded;
using lv2env::waitFor;

// The latency block jack_lsp prints for an output port.
std::string playbackLatencyLine(int samples) {
    return "port playback latency = [ " + std::to_string(samples) + " " + std::to_string(samples) + " ]";
}

// The output port's listing: the lines from "CLIENT:out" to the next port.
std::string outputPortListing(const std::string& listing, const std::string& client) {
    const std::string header = client + ":out\n";
    const std::size_t start = listing.find(header);
    if (start == std::string::npos) return "";
    std::size_t end = listing.find('\n', start + header.size());
    while (end != std::string::npos && end + 1 < listing.size() && listing[end + 1] == '\t') {
        end = listing.find('\n', end + 1);
    }
    return listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Lv2Jalv, RunsOnJackReportsItsLatencyAndFollowsAControl) {
    const std::string skipReason = lv2env::jalvOnJackSkipReason(lv2env::consoleJalv(), {}, "jalv, jackd2");
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;

    const TemporaryDirectory directory;
    JalvOnJack host(directory, lv2env::consoleJalv(), {"-c", "input=1"});
    ASSERT_TRUE(host.start()) << host.failure;
    const PrivateJackServer& jack = host.jack;
    const std::string& client = host.client;

    // The plugin's latency at the input range in use, as the module defines it, reaches JACK.
    const int normalRangeLatency = verinel::face::latencySamples(kJackRateHz, 1);
    const int lowRangeLatency = verinel::face::latencySamples(kJackRateHz, 2);
    ASSERT_NE(normalRangeLatency, lowRangeLatency);
    std::string listing;
    const bool reported = waitFor(kStartSeconds, [&] {
        listing = outputPortListing(jack.portsWithLatency(client), client);
        return listing.find(playbackLatencyLine(normalRangeLatency)) != std::string::npos;
    });
    ASSERT_TRUE(reported) << "jack_lsp:\n" << listing << "\njalv:\n" << host.log();
    EXPECT_NE(jack.portsWithLatency(client).find(client + ":in\n"), std::string::npos);

    // A control set on jalv's console: the new range's latency replaces the old one.
    host.process().send("set input 2\n");
    const bool followed = waitFor(kStartSeconds, [&] {
        listing = outputPortListing(jack.portsWithLatency(client), client);
        return listing.find(playbackLatencyLine(lowRangeLatency)) != std::string::npos;
    });
    EXPECT_TRUE(followed) << "jack_lsp:\n" << listing << "\njalv:\n" << host.log();
    EXPECT_TRUE(host.process().running());
}

// The "Sung notes" output on JACK: a 440 Hz tone of 0.4 s every second (jack_metro) into the plugin
// in jalv, its MIDI output into jack_midi_dump. A4 (note 69) goes on and off again with every tone.
TEST(Lv2Jalv, SendsTheSungNotesAsJackMidi) {
    const std::string skipReason = lv2env::jalvOnJackSkipReason(
        lv2env::consoleJalv(),
        {VERINEL_JACK_CONNECT_PATH, VERINEL_JACK_METRO_PATH, VERINEL_JACK_MIDI_DUMP_PATH}, "jalv, jackd2");
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;

    const TemporaryDirectory directory;
    JalvOnJack host(directory, lv2env::consoleJalv());
    ASSERT_TRUE(host.start()) << host.failure;
    const PrivateJackServer& jack = host.jack;
    const std::string& client = host.client;
    const std::string dumpLog = directory.file("midi-dump.log");
    BackgroundProcess tone(
        VERINEL_JACK_METRO_PATH,
        {"-n", "tone", "-b", "60", "-f", "440", "-A", "0.5", "-D", "400", "-a", "5", "-d", "5"},
        jack.environment, directory.file("tone.log"));
    BackgroundProcess dump(VERINEL_JACK_MIDI_DUMP_PATH, {"dump"}, jack.environment, dumpLog);
    const auto connected = [&](const std::string& from, const std::string& to) {
        return waitFor(kStartSeconds, [&] {
            return runBounded(5.0, jack.environment, VERINEL_JACK_CONNECT_PATH, {from, to}).exitStatus == 0;
        });
    };
    ASSERT_TRUE(connected("tone:60_bpm", client + ":in")) << host.log();
    ASSERT_TRUE(connected(client + ":sung_notes", "dump:input")) << host.log();

    // jack_midi_dump prints "FRAME: 90 45 60 note on ..." for each message.
    const auto count = [&](const std::string& message) {
        const std::string text = readTextFile(dumpLog);
        int found = 0;
        for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1))
            ++found;
        return found;
    };
    const bool arrived = waitFor(kStartSeconds, [&] { return count(": 80 45 00") >= 2; });
    EXPECT_TRUE(arrived) << "jack_midi_dump:\n" << readTextFile(dumpLog) << "\njalv:\n" << host.log();
    const std::string text = readTextFile(dumpLog);
    // Only A4's note-ons and note-offs, in turn (the first may be the note-off of a note-on sent before
    // the monitor was connected).
    std::istringstream lines(text);
    bool sounding = text.find(": 80 45 00") < text.find(": 90 45 60");
    for (std::string line; std::getline(lines, line);) {
        if (line.find(':') == std::string::npos) continue;
        const std::string message = line.substr(line.find(':') + 2, 8);
        if (message == "90 45 60") {
            EXPECT_FALSE(sounding) << text;
            sounding = true;
        } else if (message == "80 45 00") {
            EXPECT_TRUE(sounding) << text;
            sounding = false;
        } else {
            ADD_FAILURE() << "unexpected " << line;
        }
    }
    EXPECT_TRUE(host.process().running());
}

// A home of its own for Ardour, so that it never reads or writes a user's configuration, with the
// "None (Dummy)" backend shown (Ardour hides it unless configured otherwise).
std::vector<std::string> ardourEnvironment(const TemporaryDirectory& directory) {
    const std::string home = directory.file("home");
    std::filesystem::create_directories(home + "/config/ardour7");
    std::ofstream(home + "/config/ardour7/config")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Ardour><Config><Option name=\"hide-dummy-backend\" value=\"0\"/></Config></Ardour>\n";
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
            "XDG_DATA_HOME=" + home + "/data"};
}

// "INDEX=VALUE" for the session script: Ardour numbers a plugin's control ports, inputs and outputs
// together, in port order; the first control port is pitch_out.
std::string ardourControl(const char* symbol, float value) {
    int parameter = 0;
    while (std::string(verinel::face::kParameters[parameter].name) != symbol) ++parameter;
    const int controlIndex =
        static_cast<int>(lv2::kFirstParameterPort) + parameter - static_cast<int>(lv2::kPitchOutPort);
    return std::to_string(controlIndex) + "=" + std::to_string(value);
}

// A session made by ardour7-lua on the dummy backend: a 446 Hz sine (23.5 cents above A4), from Ardour's
// own generator, starting one second in on a mono track carrying the plugin with speed 0, chromatic
// scale and the low input range (the longest latency, 1810 samples at 48 kHz, longer than a block), then
// rendered by ardour7-export. The export shows the correction, and the tone starts where the region
// starts: Ardour compensated the latency the plugin reports.
TEST(Lv2Ardour, RendersASessionWithTheToneCorrectedAndTheLatencyCompensated) {
    if (std::string(VERINEL_ARDOUR_LUA_PATH).empty() || std::string(VERINEL_ARDOUR_EXPORT_PATH).empty())
        GTEST_SKIP() << "Ardour's ardour7-lua or ardour7-export is missing (package ardour)";
    // A sanitized plugin loads only with the sanitizer's runtime preloaded, and Ardour's luasession then
    // hangs in its start-up (bindtextdomain waits forever on glibc's locale lock); the plain build runs it.
    if (VERINEL_LV2_SANITIZED) GTEST_SKIP() << "Ardour does not start with the sanitizer runtime preloaded";
    std::vector<std::string> environment;

    constexpr int kRateHz = 48000;
    constexpr double kToneHz = 446.0;
    constexpr int kToneStartSamples = kRateHz;
    constexpr double kToneSeconds = 2.0;
    constexpr int kSessionEndSamples = 4 * kRateHz;
    constexpr int kBlockSamples = 1024;  // the largest block Ardour's dummy backend runs

    const TemporaryDirectory directory;
    const std::vector<std::string> home = ardourEnvironment(directory);
    environment.insert(environment.end(), home.begin(), home.end());
    environment.push_back("LV2_PATH=" + lv2env::lv2PathWithTheBundle(directory));
    const std::string sessionDirectory = directory.file("session");
    std::vector<std::string> script = environment;
    script.insert(script.end(),
                  {"VERINEL_SESSION_DIR=" + sessionDirectory, "VERINEL_SESSION_NAME=verinel",
                   "VERINEL_RATE_HZ=" + std::to_string(kRateHz), "VERINEL_TONE_HZ=" + std::to_string(kToneHz),
                   "VERINEL_TONE_SECONDS=" + std::to_string(kToneSeconds),
                   "VERINEL_TONE_START_SAMPLES=" + std::to_string(kToneStartSamples),
                   "VERINEL_SESSION_END_SAMPLES=" + std::to_string(kSessionEndSamples),
                   std::string("VERINEL_PLUGIN_URI=") + VERINEL_LV2_URI,
                   "VERINEL_CONTROLS=" + ardourControl("speed", 0.0f) + " " + ardourControl("scale", 0.0f) +
                       " " + ardourControl("input", 2.0f)});
    const ProcessResult made =
        runBounded(120.0, script, VERINEL_ARDOUR_LUA_PATH, {VERINEL_ARDOUR_SESSION_SCRIPT});
    ASSERT_NE(made.standardOutput.find("saved\n"), std::string::npos)
        << made.standardOutput << made.standardError;

    const std::string rendered = directory.file("export.wav");
    // Debian 12's ardour7-export now and then aborts in its own teardown of the export channels ("double
    // free or corruption", "munmap_chunk(): invalid pointer"), the more often the busier the machine, with
    // another package's plugin on the track as well as with this one; such an end is tried again.
    constexpr int kExportAttempts = 4;
    ProcessResult exported;
    for (int attempt = 0; attempt < kExportAttempts; ++attempt) {
        std::filesystem::remove(rendered);
        exported = runBounded(120.0, environment, VERINEL_ARDOUR_EXPORT_PATH,
                              {"--bitdepth", "float", "--samplerate", std::to_string(kRateHz), "--output",
                               rendered, sessionDirectory, "verinel"});
        if (exported.exitStatus != -1) break;
    }
    ASSERT_EQ(exported.exitStatus, 0) << exported.standardOutput << exported.standardError;
    const AudioFile audio = readAudioFile(rendered);
    ASSERT_EQ(audio.sampleRate, kRateHz);
    ASSERT_GE(audio.channels, 1);
    std::vector<float> left;  // the master bus's first channel
    for (std::size_t i = 0; i < audio.samples.size(); i += static_cast<std::size_t>(audio.channels)) {
        left.push_back(audio.samples[i]);
    }
    ASSERT_EQ(left.size(), static_cast<std::size_t>(kSessionEndSamples));

    float peak = 0.0f;
    for (const float sample : left) peak = std::max(peak, std::abs(sample));
    ASSERT_GT(peak, 0.01f) << "the export is silent";
    const auto onset =
        std::find_if(left.begin(), left.end(), [&](float y) { return std::abs(y) > 0.1f * peak; });
    EXPECT_NEAR(static_cast<double>(onset - left.begin()), kToneStartSamples, kBlockSamples)
        << "the corrected tone starts away from the region's start";

    // Half a second after the onset to a quarter second before the tone's end.
    const std::size_t steadyStart = kToneStartSamples + kRateHz / 2;
    const std::size_t steadyEnd =
        kToneStartSamples + static_cast<std::size_t>((kToneSeconds - 0.25) * kRateHz);
    const double heardHz =
        estimateFrequencyHz(left.data() + steadyStart, steadyEnd - steadyStart, kRateHz, 300.0, 600.0);
    EXPECT_NEAR(centsBetween(440.0, heardHz), 0.0, 3.0) << heardHz << " Hz";
}

}  // namespace
}  // namespace verinel::test

#endif  // VERINEL_LV2_PLUGIN_PATH
