// The plugin's optional "guide" MIDI input, run through lilv as hosts run it: with no notes arriving
// (port unconnected, or connected to empty sequences) the output is the plugin's without the port, bit
// for bit; with notes held the voice lands on the latest started of them, a change heard one latency
// after its frame, as the audio that arrived with it.
#include <gtest/gtest.h>

#if defined(VERINEL_LV2_PLUGIN_PATH) && defined(VERINEL_HAVE_LILV)

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <module_library.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "cli_support.h"
#include "pitch_estimator.h"
#include "ports.h"
#include "signals.h"
#include "testing/lv2_atoms.h"
#include "testing/lv2_test_environment.h"

namespace verinel::test {
namespace {

constexpr double kRate = 48000.0;
constexpr std::uint32_t kRunFrames = 512;

using GuideWorld = lv2atoms::BundleWorld;
using lv2atoms::UridMap;

// A MIDI message at a frame of the run it arrives in.
struct GuideEvent {
    std::int64_t frame;  // frames from the stream's start
    std::uint8_t status;
    std::uint8_t note;
    std::uint8_t velocity;
};

enum class GuidePort { kUnconnectedNoMap, kUnconnected, kEmpty, kEvents };

// The main plugin run over input in runs of kRunFrames (hard-tuned), the guide port as `port` says;
// returns the audio output (the plugin's stream, delayed by the latency).
// When allocationsAndLocks is given, it receives the allocations and lock calls of the runs.
std::vector<float> runPlugin(const GuideWorld& world, const std::vector<float>& input, GuidePort port,
                             const std::vector<GuideEvent>& events = {},
                             long long* allocationsAndLocks = nullptr) {
    UridMap urids;
    const LV2_Feature mapFeature{LV2_URID__map, urids.feature()};
    const LV2_Feature* withMap[] = {&mapFeature, nullptr};
    const LV2_Feature* withoutMap[] = {nullptr};
    LilvInstance* instance = lilv_plugin_instantiate(
        world.plugin(VERINEL_LV2_URI), kRate, port == GuidePort::kUnconnectedNoMap ? withoutMap : withMap);
    EXPECT_NE(instance, nullptr);
    if (instance == nullptr) return {};
    // Key C, chromatic, no transpose, input range normal, speed 0, amount 1, A4 at 440 Hz, mix 1.
    const float parameters[lv2::kParameterCount] = {0, 0, 0, 1, 0, 1, 440, 1};
    float controls[lv2::kPortCount] = {};
    std::copy(std::begin(parameters), std::end(parameters), controls + lv2::kFirstParameterPort);
    for (std::uint32_t index = lv2::kFirstParameterPort; index < lv2::kGuidePort; ++index)
        lilv_instance_connect_port(instance, index, &controls[index]);
    lilv_instance_connect_port(instance, lv2::kPitchOutPort, &controls[lv2::kPitchOutPort]);
    alignas(8) std::uint8_t sequence[8192];
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, urids.feature());
    const LV2_URID midiEvent = urids.id(LV2_MIDI__MidiEvent);
    if (port == GuidePort::kEmpty || port == GuidePort::kEvents)
        lilv_instance_connect_port(instance, lv2::kGuidePort, sequence);
    lilv_instance_activate(instance);

    std::vector<float> output(input.size());
    std::size_t nextEvent = 0;
    for (std::size_t start = 0; start < input.size(); start += kRunFrames) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(kRunFrames, input.size() - start));
        lv2_atom_forge_set_buffer(&forge, sequence, sizeof sequence);
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
        for (;
             nextEvent < events.size() && events[nextEvent].frame < static_cast<std::int64_t>(start + count);
             ++nextEvent) {
            const GuideEvent& event = events[nextEvent];
            const std::uint8_t bytes[3] = {event.status, event.note, event.velocity};
            lv2_atom_forge_frame_time(&forge, event.frame - static_cast<std::int64_t>(start));
            lv2_atom_forge_atom(&forge, 3, midiEvent);
            lv2_atom_forge_write(&forge, bytes, 3);
        }
        lv2_atom_forge_pop(&forge, &frame);
        lilv_instance_connect_port(instance, lv2::kAudioInPort, const_cast<float*>(input.data() + start));
        lilv_instance_connect_port(instance, lv2::kAudioOutPort, output.data() + start);
        if (allocationsAndLocks != nullptr) {
            const AllocationCounter counter;
            lilv_instance_run(instance, count);
            *allocationsAndLocks += counter.allocations() + counter.locks();
        } else {
            lilv_instance_run(instance, count);
        }
    }
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    return output;
}

double centsFrom(double note, const std::vector<float>& audio, std::int64_t from, std::int64_t to,
                 double minHz = 200.0) {
    const double hz =
        estimateFrequencyHz(audio.data() + from, static_cast<std::size_t>(to - from), kRate, minHz, 1200.0);
    return hz > 0.0 ? centsBetween(hzOfNote(note), hz) : NAN;
}

class Lv2GuideTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lv2env::missingSchemaBundles().empty()) GTEST_SKIP() << "lv2-dev's schema bundles are missing";
        ASSERT_NE(world.plugin(VERINEL_LV2_URI), nullptr);
    }
    GuideWorld world;
    const std::vector<float> input = signals::voiceMelody({{60, 1.2, 70, 0, 5.5, 0, 0}}, kRate);
    const std::int64_t latency = verinel::face::latencySamples(kRate, 1);
};

TEST_F(Lv2GuideTest, WithoutNotesTheOutputIsThePluginsWithoutTheGuide) {
    const std::vector<float> reference = runPlugin(world, input, GuidePort::kUnconnectedNoMap);
    // Events that are no notes change nothing either.
    const std::vector<GuideEvent> controllers = {{100, 0xB0, 7, 90}, {30000, 0x80, 60, 0}};
    for (const GuidePort port : {GuidePort::kUnconnected, GuidePort::kEmpty, GuidePort::kEvents}) {
        SCOPED_TRACE(static_cast<int>(port));
        EXPECT_TRUE(sameBits(runPlugin(world, input, port, controllers), reference));
    }
}

// C4 + 70 cents (plain chromatic correction: C#4). C4 held from frame 100; D4 started at 24037 over
// it, in the middle of a run, and released at 36011, where the still held C4 sounds again.
TEST_F(Lv2GuideTest, HeldNotesGuideTheVoiceFromTheirFrames) {
    const std::vector<GuideEvent> events = {
        {100, 0x90, 60, 100}, {24037, 0x91, 62, 100}, {36011, 0x81, 62, 0}, {57000, 0x80, 60, 0}};
    const std::vector<float> plain = runPlugin(world, input, GuidePort::kEmpty);
    long long allocationsAndLocks = 0;
    const std::vector<float> guided =
        runPlugin(world, input, GuidePort::kEvents, events, &allocationsAndLocks);
    EXPECT_EQ(allocationsAndLocks, 0) << "in the guided runs";
    const auto heard = [&](double seconds) { return static_cast<std::int64_t>(seconds * kRate) + latency; };
    EXPECT_NEAR(centsFrom(61, plain, heard(0.05), heard(1.1)), 0.0, 3.0);
    struct Stretch {
        double from;
        double to;
        int note;
    };
    for (const Stretch& stretch :
         {Stretch{0.05, 0.49, 60}, Stretch{0.52, 0.74, 62}, Stretch{0.77, 1.17, 60}}) {
        SCOPED_TRACE(stretch.note);
        SCOPED_TRACE(stretch.from);
        EXPECT_NEAR(centsFrom(stretch.note, guided, heard(stretch.from), heard(stretch.to)), 0.0, 3.0);
    }
    // The change at frame 24037 is heard one latency later: the output is still on C4 in the window
    // ending there and on D4 in every window from 7 ms on (two periods of 250 Hz each).
    const std::int64_t change = 24037 + latency;
    const std::int64_t window = 2 * static_cast<std::int64_t>(std::ceil(kRate / 250.0)) + 6;
    EXPECT_NEAR(centsFrom(60, guided, change - window, change, 250.0), 0.0, 10.0);
    for (std::int64_t start = change + static_cast<std::int64_t>(0.007 * kRate); start < change + 4800;
         start += 60) {
        ASSERT_NEAR(centsFrom(62, guided, start, start + window, 250.0), 0.0, 10.0) << start - change;
    }
}

}  // namespace
}  // namespace verinel::test

#endif
