// The LV2 plugins: the adapter driven through its C entry points in this process (on the module library
// and on a stand-in module that counts calls), and the bundle in real LV2 hosts run as processes, which
// see only this build's bundle and the LV2 schemas.
#include <gtest/gtest.h>

// Built only where the LV2 bundle is (VERINEL_BUILD_LV2).
#ifdef VERINEL_LV2_PLUGIN_PATH

#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#include "audio_file.h"
#include "loaded_module.h"
#include "ports.h"
#include "process.h"
#include "signals.h"
#include "testing/lv2_atoms.h"
#include "testing/lv2_test_environment.h"

namespace verinel::test {
namespace {

using namespace verinel::lv2;
// Entry i must name the meter at port kFirstMeterPort + i, because the lv2info test compares the
// two by position. Reordering the meter ports therefore means reordering this list too.
constexpr const char* kMeterSymbols[kMeterCount] = {"detected_note", "target_note", "corrected_note",
                                                    "correction_cents"};

// LV2 ends a feature list with a null pointer, so this is the empty list. A host must hand over
// such an array, not a null array pointer.
const LV2_Feature* const kNoFeatures[] = {nullptr};

// The bundle's copy of the module library, the very object the adapter loads: two copies of the module in
// one process would each own a count of FFT plans over the one FFTW planner they share.
const LoadedModule& moduleLibrary() {
    // Loaded at the first call and kept for the whole process, so every test that asks for a
    // module shares this one library object.
    static const LoadedModule loaded(VERINEL_LV2_BUNDLE_DIR "/" VERINEL_LV2_MODULE_FILE);
    return loaded;
}

// The entry point of the bundle's plugin binary, opened once for the process.
LV2_Descriptor_Function descriptorFunction() {
    // The lambda runs once, at the first call. If it throws, the static stays uninitialised and
    // the next test tries again, so each test that needs the binary reports the load error itself.
    static const LV2_Descriptor_Function function = [] {
        // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle
        // of a later call. The handle is not kept or closed, so the returned function pointer
        // stays valid until the process ends.
        void* handle = dlopen(VERINEL_LV2_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"));
        if (entry == nullptr) throw std::runtime_error("no lv2_descriptor in " VERINEL_LV2_PLUGIN_PATH);
        return entry;
    }();
    return function;
}

// The two plugins of the binary: the one every host loads, "pitch_out" a control output, and the one
// for modular hosts, "pitch_out" a CV output.
enum class Variant : std::uint32_t { kControlPitch = 0, kCvPitch = 1 };

// The enum value is the very index handed to lv2_descriptor. The result is dereferenced at once,
// so this works only for indexes that have a plugin; the test for index 2, which yields null,
// calls descriptorFunction() directly.
const LV2_Descriptor& descriptor(Variant variant = Variant::kControlPitch) {
    return *descriptorFunction()(static_cast<std::uint32_t>(variant));
}

// The index returned serves twice: as the position in PluginInstance::parameters and as the offset
// from kFirstParameterPort. A misspelled symbol throws, so a test cannot silently set the wrong
// port.
int parameterIndex(const std::string& symbol) {
    for (int i = 0; i < kParameterCount; ++i) {
        if (symbol == face::kParameters[i].name) return i;
    }
    throw std::invalid_argument("no parameter " + symbol);
}

// Compares bit patterns, not values: 0.0f and -0.0f count as different, while two NaNs with the
// same bits count as equal. The lengths are compared first, so memcmp never reads past the shorter
// vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One plugin instance as a host holds it: the control ports connected to the fields below, the
// parameters at the module's own defaults.
class PluginInstance {
public:
    explicit PluginInstance(double sampleRateHz, const std::string& bundlePath = VERINEL_LV2_BUNDLE_DIR "/",
                            Variant variant = Variant::kControlPitch,
                            const LV2_Feature* const* features = kNoFeatures)
        : plugin(descriptor(variant)),
          handle(plugin.instantiate(&plugin, sampleRateHz, bundlePath.c_str(), features)) {
        const korvex::host::ModulePtr fresh = moduleLibrary().create();
        for (int i = 0; i < kParameterCount; ++i)
            parameters[i] = fresh->getParameter(face::kParameters[i].name);
        // A refused instantiate leaves a null handle, on which no port may be connected. Tests
        // must check instantiated() before they use anything else of this object.
        if (handle == nullptr) return;
        // connect_port hands over an address, not a value. From here on a test changes a control
        // by writing the field and reads an output by reading it, with no further connect call.
        for (int i = 0; i < kParameterCount; ++i) connect(kFirstParameterPort + i, &parameters[i]);
        for (int i = 0; i < kMeterCount; ++i) connect(kFirstMeterPort + i, &meters[i]);
        connect(kLatencyPort, &latency);
        if (variant == Variant::kControlPitch) connect(kPitchOutPort, &pitchControl);
        cvPitch = variant == Variant::kCvPitch;
    }
    PluginInstance(double sampleRateHz, Variant variant)
        : PluginInstance(sampleRateHz, VERINEL_LV2_BUNDLE_DIR "/", variant) {}
    ~PluginInstance() {
        // The handle is null when instantiate refused, and cleanup may be called only on an
        // instance that exists.
        if (handle != nullptr) plugin.cleanup(handle);
    }
    // The plugin holds the addresses of this object's fields. A copy would leave those ports
    // pointing at the original, and both objects would clean up the same handle.
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    bool instantiated() const { return handle != nullptr; }
    bool hasCvPitch() const { return cvPitch; }
    // The plugin keeps the pointer and uses it in later runs, so data must outlive the last run
    // made with it or be replaced by another connect first.
    void connect(std::uint32_t port, void* data) { plugin.connect_port(handle, port, data); }
    void activate() { plugin.activate(handle); }
    void deactivate() { plugin.deactivate(handle); }
    // Connects the audio ports and runs count samples. pitch is the CV buffer of the CV plugin (null
    // leaves the optional port unconnected); the other plugin's pitch control stays on pitchControl.
    void run(const float* in, float* out, float* pitch, std::uint32_t count) {
        // connect_port takes a plain void* for inputs and outputs alike, hence the cast. An input
        // port is only read by the plugin, so the caller's const buffer is not written unless out
        // is the same buffer.
        connect(kAudioInPort, const_cast<float*>(in));
        connect(kAudioOutPort, out);
        // Done on every run, with null too. Otherwise a run without a pitch buffer would still
        // write through the pointer left from the run before.
        if (cvPitch) connect(kPitchOutPort, pitch);
        plugin.run(handle, count);
    }
    // Returns the connected field itself, so an assignment is what the plugin sees at its next
    // run.
    float& parameter(const char* symbol) { return parameters[parameterIndex(symbol)]; }

    std::array<float, kParameterCount> parameters{};
    Meters meters{};
    // A negative start value cannot be taken for a latency, so a port the plugin never wrote
    // stands out in a check for a value above 0.
    float latency = -1.0f;
    // The start value lies far outside the -5 to 6 that the port declares, so a run that leaves
    // the port unwritten shows up in a comparison. With the CV plugin this field is not connected
    // and keeps -100.
    float pitchControl = -100.0f;  // the control-port pitch output of the non-CV plugin

private:
    // The declaration order matters: members are initialised in this order, and the initialiser of
    // handle already calls through plugin.
    const LV2_Descriptor& plugin;
    LV2_Handle handle;
    bool cvPitch = false;
};

// The outputs hold one value per sample, the other two vectors one entry per run. The pitch
// samples stay zero if the pitch was not connected, and the pitch control entries stay at -100 for
// the CV plugin.
struct PluginRun {
    ModuleOutputs outputs;
    std::vector<Meters> metersAfterBlock;
    std::vector<float> pitchControlAfterBlock;
};

// Runs input through the plugin in runs of blockSize (the last one shorter).
PluginRun runInBlocks(PluginInstance& plugin, const std::vector<float>& input, std::size_t blockSize,
                      bool connectPitch) {
    PluginRun result;
    result.outputs.audio.resize(input.size());
    result.outputs.pitch.resize(input.size());
    // With 1000 samples and a block size of 256 the runs have 256, 256, 256 and 232 samples.
    // blockSize must be above zero, or start would never advance.
    for (std::size_t start = 0; start < input.size(); start += blockSize) {
        const auto count = static_cast<std::uint32_t>(std::min(blockSize, input.size() - start));
        plugin.run(input.data() + start, result.outputs.audio.data() + start,
                   connectPitch ? result.outputs.pitch.data() + start : nullptr, count);
        // Copied after each run, because the plugin writes the meters and the pitch control into
        // the same fields every time.
        result.metersAfterBlock.push_back(plugin.meters);
        result.pitchControlAfterBlock.push_back(plugin.pitchControl);
    }
    return result;
}

using Settings = std::vector<std::pair<const char*, float>>;

TEST(Lv2Plugin, RunsLikeTheModuleItDrives) {
    constexpr double kRate = 48000.0;
    const std::vector<float> voice = signals::voiceMelody(signals::demoMelody(), kRate);
    const Settings settings = {{"key", 9}, {"scale", 2}, {"speed", 0.02f}, {"mix", 0.8f}, {"input", 0}};

    struct Case {
        std::size_t blockSize;
        Variant variant;
        bool connectPitch;  // without a CV buffer, the adapter passes the pitch to the module in pieces
    };
    // The cases cover the CV plugin with and without its buffer, the control plugin with long
    // runs, and the control plugin one sample at a time. The module must give the same bits as the
    // plugin in each.
    for (const Case c : {Case{700, Variant::kCvPitch, true}, Case{3000, Variant::kCvPitch, false},
                         Case{3000, Variant::kControlPitch, false}, Case{1, Variant::kControlPitch, false}}) {
        SCOPED_TRACE("block " + std::to_string(c.blockSize) +
                     (c.variant == Variant::kCvPitch ? " CV" : " control") +
                     (c.connectPitch ? ", pitch_out" : ""));
        // At one sample per run the whole melody would mean one call and one meter record per
        // sample, so this case takes only the first 20000 samples, about 0.42 s at 48 kHz.
        const std::vector<float> input =
            c.blockSize == 1 ? std::vector<float>(voice.begin(), voice.begin() + 20000) : voice;
        korvex::host::ModulePtr module = moduleLibrary().prepared(kRate);
        for (const auto& [name, value] : settings) module->setParameter(name, value);
        std::vector<Meters> moduleMeters;
        // The reference drives the module directly, with the same block size and the same
        // settings. The callback reads the meters after each block, so moduleMeters lines up entry
        // by entry with metersAfterBlock.
        const ModuleOutputs expected = processOutputsInBlocks(
            *module, input, c.blockSize, [&](std::size_t) { moduleMeters.push_back(readMeters(*module)); });

        PluginInstance plugin(kRate, c.variant);
        ASSERT_TRUE(plugin.instantiated());
        // Here the settings go only into the port fields. The adapter has to pick them up and pass
        // them to its module before the first sample, or the first block would already differ.
        for (const auto& [name, value] : settings) plugin.parameter(name) = value;
        plugin.activate();
        const PluginRun actual = runInBlocks(plugin, input, c.blockSize, c.connectPitch);

        EXPECT_TRUE(sameBits(actual.outputs.audio, expected.audio));
        if (c.connectPitch) {
            // Compared only when a buffer was connected; otherwise the plugin had nowhere to write
            // and the vector still holds zeros.
            EXPECT_TRUE(sameBits(actual.outputs.pitch, expected.pitch));
        }
        if (c.variant == Variant::kControlPitch) {
            // The control holds the pitch of each run's last sample.
            std::vector<float> lastOfBlock;
            // end runs one block past the input so that a shorter last block is counted too. For
            // 7000 samples in blocks of 3000 it takes 3000, 6000 and 9000, which picks samples
            // 2999, 5999 and, clamped to the size, 6999. For 6000 samples it stops after 6000.
            for (std::size_t end = c.blockSize; end < input.size() + c.blockSize; end += c.blockSize) {
                lastOfBlock.push_back(expected.pitch[std::min(end, input.size()) - 1]);
            }
            EXPECT_TRUE(sameBits(actual.pitchControlAfterBlock, lastOfBlock));
            // Guards the comparison above: a pitch that stayed constant would match too, yet it
            // would not show that the control follows the last sample of each run.
            EXPECT_GT(std::set<float>(lastOfBlock.begin(), lastOfBlock.end()).size(), 10u)
                << "the pitch moves";
        }
        EXPECT_EQ(actual.metersAfterBlock, moduleMeters);
    }
}

// A NaN on the mix control (a host may send one) renders as mix 1, not as NaN samples.
TEST(Lv2Plugin, NanMixRendersLikeMixOne) {
    constexpr double kRate = 48000.0;
    const std::vector<float> voice = signals::voiceMelody(signals::demoMelody(), kRate);
    // 51200 samples are exactly 100 runs of 512.
    const std::vector<float> input(voice.begin(), voice.begin() + 51200);
    std::vector<float> rendered[2];
    const float mixes[2] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
    for (int i = 0; i < 2; ++i) {
        PluginInstance plugin(kRate);
        ASSERT_TRUE(plugin.instantiated());
        plugin.parameter("mix") = mixes[i];
        plugin.activate();
        rendered[i] = runInBlocks(plugin, input, 512, false).outputs.audio;
    }
    // Needed beside the bit comparison, which would also pass if both renderings held the same NaN
    // samples.
    EXPECT_TRUE(
        std::all_of(rendered[0].begin(), rendered[0].end(), [](float x) { return std::isfinite(x); }));
    EXPECT_TRUE(sameBits(rendered[0], rendered[1]));
}

TEST(Lv2Plugin, InstantiatesExactlyWhereTheModuleAcceptsTheRate) {
    PluginInstance running(48000.0);  // keeps the module library open, as in a host with an instance
    ASSERT_TRUE(running.instantiated());
    EXPECT_STREQ(descriptor(Variant::kControlPitch).URI, VERINEL_LV2_URI);
    EXPECT_STREQ(descriptor(Variant::kCvPitch).URI, VERINEL_LV2_CV_URI);
    // A host counts the index up from 0 until it gets null, so null at index 2 means that the
    // binary offers these two plugins and no more.
    EXPECT_EQ(descriptorFunction()(2), nullptr);

    // The list holds no expected results. It only picks rates on both sides of the limits, plus
    // negative and non-finite ones; whether each is accepted is asked of the module itself below.
    const double kRates[] = {0.0,
                             999.0,
                             1000.0,
                             44100.0,
                             1000000.0,
                             1000000.5,
                             -48000.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
    for (const double rate : kRates) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        bool moduleAccepts = true;
        try {
            // Only the exception matters here and the prepared module is dropped. An exception of
            // another type is not caught and fails the test.
            moduleLibrary().prepared(rate);
        } catch (const std::invalid_argument&) {
            moduleAccepts = false;
        }
        // Created right before instantiate and read right after it, so the difference covers that
        // call alone. Memory that is allocated and released again inside a failed call cancels
        // out; only what remains counts.
        AllocationCounter counter;
        const LV2_Handle handle =
            descriptor().instantiate(&descriptor(), rate, VERINEL_LV2_BUNDLE_DIR "/", kNoFeatures);
        const long long leftBehind = counter.allocations() - counter.deallocations();
        EXPECT_EQ(handle != nullptr, moduleAccepts);
        if (handle != nullptr) {
            descriptor().cleanup(handle);
        } else {
            EXPECT_EQ(leftBehind, 0) << "allocations not released by the failed instantiate";
        }
    }

    // An empty folder given as the bundle path has no module file to load. The adapter must answer
    // with null, the LV2 way to refuse, and not with an exception across the C interface.
    const TemporaryDirectory withoutModule;
    EXPECT_EQ(descriptor().instantiate(&descriptor(), 48000.0, withoutModule.path().c_str(), kNoFeatures),
              nullptr);
}

// Every port connected, a URID map given: the guide's notes and transport positions arrive, the pitch
// records and the sung notes go out (into roomy and into short buffers), and the notes' controls change.
TEST(Lv2Plugin, RunAllocatesAndLocksNothing) {
    constexpr double kRate = 48000.0;
    const std::vector<float> voice = signals::voiceMelody(signals::demoMelody(), kRate);
    std::vector<float> audio(voice.size());
    std::vector<float> pitch(voice.size());
    // Empty runs, single samples and runs longer than the adapter's pitch scratch buffer.
    constexpr std::uint32_t kRunSamples[] = {0, 1, 256, 5000, 64};
    // The map, the feature and the list are declared outside the loop and so outlive both plugins.
    // An instance may go on using the URID map it got at instantiate for as long as it lives.
    lv2atoms::UridMap urids;
    const LV2_Feature mapFeature{LV2_URID__map, urids.feature()};
    const LV2_Feature* const withMap[] = {&mapFeature, nullptr};
    const LV2_URID midiEvent = urids.id(LV2_MIDI__MidiEvent);

    for (const Variant variant : {Variant::kControlPitch, Variant::kCvPitch}) {
        SCOPED_TRACE(variant == Variant::kCvPitch ? "CV" : "control");
        PluginInstance plugin(kRate, VERINEL_LV2_BUNDLE_DIR "/", variant, withMap);
        ASSERT_TRUE(plugin.instantiated());
        lv2atoms::SequenceBuffer guide(urids);
        lv2atoms::SequenceBuffer records(urids);
        lv2atoms::SequenceBuffer notes(urids);
        float notesSource = 0.0f;
        float notesBend = 0.0f;
        plugin.connect(kGuidePort, guide.data());
        plugin.connect(kPitchRecordsPort, records.data());
        plugin.connect(kSungNotesPort, notes.data());
        plugin.connect(kNotesSourcePort, &notesSource);
        plugin.connect(kNotesBendPort, &notesBend);
        plugin.activate();
        long long allocations = 0;
        long long locks = 0;
        std::size_t start = 0;
        // The run lengths repeat every 5 runs and the pitch buffer alternates every 2, so within
        // 10 runs each length occurs both with and without a pitch buffer. Empty runs do not
        // advance start, but the other four lengths do, so the loop ends.
        for (int run = 0; start < voice.size(); ++run) {
            const auto count =
                static_cast<std::uint32_t>(std::min<std::size_t>(kRunSamples[run % 5], voice.size() - start));
            guide.beginInput();
            // Key 64 goes down at runs 10, 50, 90 and so on, and is released 20 runs later by the
            // next line, so stretches with a held guide note alternate with stretches without one.
            if (run % 40 == 10) guide.addMidi(0, {0x90, 64, 100}, midiEvent);
            if (run % 40 == 30) guide.addMidi(0, {0x80, 64, 0}, midiEvent);
            // Hits runs 3, 20, 37, 54 and so on. As 17 is odd, run % 2 alternates between them,
            // and the transport starts (speed 1) and stops (speed 0) in turn.
            if (run % 17 == 3) guide.addTransportSpeed(0, static_cast<float>(run % 2), urids);
            guide.endInput();
            // The output buffers must be prepared anew before each run, since the plugin replaces
            // their contents. Every third run offers the records little room and every fourth run
            // the notes, so on every twelfth run both are short at once.
            records.prepareOutput(run % 3 == 0 ? 40 : UINT32_MAX);
            notes.prepareOutput(run % 4 == 0 ? 30 : UINT32_MAX);
            // The key changes on every run, the input range every 7 runs and the mix steps through
            // 0, 0.5 and 1, so the path that forwards changed controls to the module is measured
            // as well.
            plugin.parameter("key") = static_cast<float>(run % 12);
            plugin.parameter("input") = static_cast<float>((run / 7) % 3);
            plugin.parameter("mix") = static_cast<float>(run % 3) * 0.5f;
            notesSource = static_cast<float>((run / 50) % 2);
            notesBend = static_cast<float>((run / 30) % 2);
            // Created only after the host's own preparations, which may allocate, and read
            // directly after the run. What it counts is thus the run with its port connections and
            // nothing else.
            const AllocationCounter counter;
            plugin.run(voice.data() + start, audio.data() + start,
                       run % 2 == 0 ? pitch.data() + start : nullptr, count);
            allocations += counter.allocations();
            locks += counter.locks();
            start += count;
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(locks, 0);
        // Zero allocations would prove little if the plugin had never touched the notes port; a
        // sequence with a size shows that it wrote one.
        EXPECT_GT(notes.sequenceSize(), 0u) << "the last run's sequence";
    }
}

TEST(Lv2Plugin, ActivateStartsAFreshStream) {
    constexpr double kRate = 48000.0;
    const std::vector<float> first = signals::harmonicTone(233.0, 1.0, kRate);
    const std::vector<float> second = signals::harmonicTone(196.0, 1.0, kRate);

    PluginInstance reused(kRate, Variant::kCvPitch);
    ASSERT_TRUE(reused.instantiated());
    reused.parameter("scale") = 1;
    reused.activate();
    runInBlocks(reused, first, 512, true);
    // Without this, the check for cleared meters below would also pass for a plugin that had never
    // left its starting state. Entry 1 is the target note, which reads -1 while there is none.
    ASSERT_NE(reused.meters[1], -1.0f) << "the first tone chose a target note";
    reused.deactivate();
    reused.activate();
    float sample = 0.0f;
    // A run of 0 samples lets the plugin publish its meters without consuming audio, so the stream
    // that follows still starts at its first sample. One float can stand for all the buffers
    // because no sample is read or written.
    reused.run(&sample, &sample, &sample, 0);
    EXPECT_EQ(reused.meters, (Meters{-1.0f, -1.0f, -1.0f, 0.0f})) << "as after instantiate";
    const PluginRun again = runInBlocks(reused, second, 512, true);

    // The reference is an instance that never heard the first tone. Any state carried over from
    // that tone would change the bits, the pitch or the meters of the second one.
    PluginInstance fresh(kRate, Variant::kCvPitch);
    ASSERT_TRUE(fresh.instantiated());
    fresh.parameter("scale") = 1;
    fresh.activate();
    const PluginRun expected = runInBlocks(fresh, second, 512, true);

    EXPECT_TRUE(sameBits(again.outputs.audio, expected.outputs.audio));
    EXPECT_TRUE(sameBits(again.outputs.pitch, expected.outputs.pitch));
    EXPECT_EQ(again.metersAfterBlock, expected.metersAfterBlock);
}

// The latency port against the delay of the dry path (mix 0), measured with an impulse fed right after
// the input range was set, with a stream already under way at the default range.
class Lv2PluginLatencyTest : public ::testing::TestWithParam<std::tuple<double, int>> {};

TEST_P(Lv2PluginLatencyTest, ReportedLatencyIsTheDelayOfTheDryPath) {
    const auto [rate, range] = GetParam();
    PluginInstance plugin(rate);
    ASSERT_TRUE(plugin.instantiated());
    plugin.parameter("mix") = 0.0f;
    plugin.activate();
    // The same buffer serves as input and output. It holds silence before and after the run, since
    // a silent input with mix 0 gives a silent output.
    std::vector<float> lead(500, 0.0f);
    plugin.run(lead.data(), lead.data(), nullptr, static_cast<std::uint32_t>(lead.size()));
    plugin.parameter("input") = static_cast<float>(range);
    // The empty run makes the plugin take over the new range and report its latency before another
    // sample goes in. The impulse is then the very first sample processed at that range.
    plugin.run(lead.data(), lead.data(), nullptr, 0);
    const float reported = plugin.latency;
    ASSERT_GT(reported, 0.0f);

    // The extra 1000 samples leave room for an echo that comes later than reported. The test can
    // then show the actual delay instead of just finding no echo.
    std::vector<float> impulse(static_cast<std::size_t>(reported) + 1000, 0.0f);
    impulse[0] = 1.0f;
    const std::vector<float> output = runInBlocks(plugin, impulse, 256, true).outputs.audio;
    // The impulse sits at index 0, so the index of the first non-zero output sample is the delay
    // itself. The value must be exactly 1, which also rules out a gain, a fade or a smeared
    // impulse on the dry path.
    const auto echo = std::find_if(output.begin(), output.end(), [](float y) { return y != 0.0f; });
    ASSERT_NE(echo, output.end());
    EXPECT_EQ(static_cast<float>(echo - output.begin()), reported);
    EXPECT_EQ(*echo, 1.0f);
    EXPECT_EQ(plugin.latency, reported);
}

// Three rates times three input ranges give nine cases, as both the rate and the range may change
// the latency.
INSTANTIATE_TEST_SUITE_P(RatesAndRanges, Lv2PluginLatencyTest,
                         ::testing::Combine(::testing::Values(44100.0, 48000.0, 96000.0),
                                            ::testing::Values(0, 1, 2)));

// The adapter in front of a stand-in module library (a fresh copy per test) that counts its calls.
class Lv2AdapterCallsTest : public ::testing::Test {
protected:
    // The dynamic loader tells libraries apart by file, so a copy in a new folder is a separate
    // object whose counts start at zero. When the adapter opens the same file it gets this same
    // object, and its calls show up in the counts read here.
    Lv2AdapterCallsTest() {
        const std::string path = directory.file(VERINEL_LV2_MODULE_FILE);
        std::filesystem::copy_file(VERINEL_LV2_RECORDING_MODULE_PATH, path);
        recording = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (recording == nullptr) throw std::runtime_error(dlerror());
        recordedCount = reinterpret_cast<long long (*)(const char*)>(dlsym(recording, "recordedCount"));
        if (recordedCount == nullptr) throw std::runtime_error("no recordedCount in the stand-in module");
    }
    // While this handle is open the library stays loaded, so the counts can still be read after a
    // plugin was cleaned up. The body runs before the members are destroyed, so the library is
    // closed before its folder goes.
    ~Lv2AdapterCallsTest() override { dlclose(recording); }

    long long count(const std::string& name) const { return recordedCount(name.c_str()); }
    long long setParameterCount(const char* symbol) const {
        return count(std::string("setParameter:") + symbol);
    }

    TemporaryDirectory directory;
    void* recording = nullptr;
    long long (*recordedCount)(const char*) = nullptr;
    std::vector<float> input = std::vector<float>(6000, 0.25f);
    std::vector<float> audio = std::vector<float>(6000);
    std::vector<float> pitch = std::vector<float>(6000);
};

TEST_F(Lv2AdapterCallsTest, ForwardsAControlOnlyWhenItChanged) {
    PluginInstance plugin(48000.0, directory.path());
    ASSERT_TRUE(plugin.instantiated());
    plugin.activate();
    for (int run = 0; run < 3; ++run) plugin.run(input.data(), audio.data(), pitch.data(), 64);
    // The stand-in starts every parameter at 0; the ports hold the module's defaults.
    for (int i = 0; i < kParameterCount; ++i) {
        EXPECT_EQ(setParameterCount(face::kParameters[i].name), plugin.parameters[i] != 0.0f ? 1 : 0)
            << face::kParameters[i].name;
    }

    plugin.parameter("key") = 3.0f;
    // NaN compares unequal even to itself, so a plain "changed" test would forward it on every
    // run. The 2 expected below are one call for the default and one for the NaN, although three
    // runs follow.
    plugin.parameter("amount") = std::numeric_limits<float>::quiet_NaN();
    for (int run = 0; run < 3; ++run) plugin.run(input.data(), audio.data(), pitch.data(), 64);
    EXPECT_EQ(setParameterCount("key"), 1);
    EXPECT_EQ(setParameterCount("amount"), 2) << "a NaN is forwarded once";
    EXPECT_EQ(setParameterCount("mix"), 1);
}

TEST_F(Lv2AdapterCallsTest, HandsEveryRunToProcessOutputs) {
    PluginInstance plugin(48000.0, directory.path(), Variant::kCvPitch);
    ASSERT_TRUE(plugin.instantiated());
    plugin.activate();
    // Every sample gets a different value, and a float holds whole numbers of this size exactly. A
    // piece that was lost, repeated or swapped therefore shows in the final comparison.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    plugin.run(input.data(), audio.data(), pitch.data(), 0);
    const long long callsAfterEmptyRun = count("processOutputs");
    // The stand-in copies its input: a long run without pitch_out arrives whole and in order.
    plugin.run(input.data(), audio.data(), nullptr, 5000);
    // Continues where the 5000 samples ended, so that the two runs together fill audio completely.
    plugin.run(input.data() + 5000, audio.data() + 5000, pitch.data(), 1000);

    // Even a run without samples must reach the module, since it may have to take over changed
    // controls and update its outputs.
    EXPECT_EQ(callsAfterEmptyRun, 1);
    EXPECT_EQ(count("samples"), 6000);
    // The middle run had no host buffer for the pitch, so the adapter must have given the module
    // one of its own for each piece.
    EXPECT_EQ(count("missingPitchBuffer"), 0);
    EXPECT_EQ(count("process"), 0);
    EXPECT_TRUE(sameBits(audio, input));
}

TEST_F(Lv2AdapterCallsTest, ActivateAfterARunGivesANewModuleWithTheHostsControls) {
    {
        // The inner scope destroys the plugin before the last check, so the final destroyModule
        // count includes the one from cleanup.
        PluginInstance plugin(48000.0, directory.path());
        ASSERT_TRUE(plugin.instantiated());
        plugin.activate();
        EXPECT_EQ(count("createModule"), 1) << "instantiate prepared one; nothing has run since";
        plugin.run(input.data(), audio.data(), pitch.data(), 64);
        plugin.deactivate();
        plugin.activate();
        // The run in between used up the first module's fresh state. The second activate therefore
        // creates and prepares another and destroys the old one, which gives two created, one
        // destroyed and two prepared.
        EXPECT_EQ(count("createModule"), 2);
        EXPECT_EQ(count("destroyModule"), 1);
        EXPECT_EQ(count("prepare"), 2);
        plugin.run(input.data(), audio.data(), pitch.data(), 64);
        EXPECT_EQ(setParameterCount("mix"), 2) << "the new module receives the ports' values";
        EXPECT_EQ(setParameterCount("key"), 0);
    }
    EXPECT_EQ(count("destroyModule"), 2) << "cleanup";
}

using lv2env::lv2PathWithTheBundle;

// The ports lv2info lists: per field its lines ("Type" has one per class), and the scale points.
struct ListedPort {
    std::map<std::string, std::vector<std::string>> fields;
    // Keyed by the numeric value, so iteration goes through the points in ascending order whatever
    // the order of the listing. The check for gaps in the enumerations relies on this.
    std::map<double, std::string> scalePoints;

    bool has(const std::string& field, const std::string& value) const {
        const auto found = fields.find(field);
        return found != fields.end() &&
               std::find(found->second.begin(), found->second.end(), value) != found->second.end();
    }
    // Gives an empty string for a field that was not listed. number() then throws from std::stod,
    // so a missing number fails the test instead of reading as 0.
    std::string first(const std::string& field) const {
        const auto found = fields.find(field);
        return found == fields.end() || found->second.empty() ? "" : found->second.front();
    }
    double number(const std::string& field) const { return std::stod(first(field)); }
};

// Works by indentation: one tab and "Port " open a port, two tabs hold a field of it, three tabs a
// scale point. Lines before the first port and lines with less indentation are skipped.
std::map<int, ListedPort> parseLv2infoPorts(const std::string& text) {
    std::map<int, ListedPort> ports;
    // Points into the map across iterations, which is valid because inserting into a std::map does
    // not move its existing elements.
    ListedPort* port = nullptr;
    std::string field;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\tPort ", 0) == 0) {
            port = &ports[std::stoi(line.substr(6))];
            // Forgets the last field of the previous port, so that a stray continuation line
            // cannot be added to the new port under an old name.
            field.clear();
            continue;
        }
        if (port == nullptr || line.rfind("\t\t", 0) != 0) continue;
        // Has to come before the field parsing, since a line with three tabs also begins with two.
        if (line.rfind("\t\t\t", 0) == 0) {  // a scale point: VALUE = "LABEL"
            const std::size_t equals = line.find(" = \"");
            if (equals != std::string::npos && line.back() == '"') {
                // For three tabs followed by 0 = "C", equals is 4 and the line has 10 characters.
                // The value is the 1 character from index 3, and the label the 10 - 4 - 5 = 1
                // character from index 8, without its closing quote.
                port->scalePoints[std::stod(line.substr(3, equals - 3))] =
                    line.substr(equals + 4, line.size() - equals - 5);
            }
            continue;
        }
        std::string body = line.substr(2);
        const std::size_t colon = body.find(':');
        // Only a line whose text starts right after the tabs names a new field. A continuation
        // line starts with spaces and keeps the field before it, so the colon in a URI there is
        // not taken for the end of a field name.
        if (!body.empty() && body[0] != ' ' && colon != std::string::npos) {
            field = body.substr(0, colon);
            body = body.substr(colon + 1);
        }
        // If only spaces are left, find_first_not_of returns npos and erase empties the string,
        // which the next line then ignores.
        body.erase(0, body.find_first_not_of(' '));
        if (!field.empty() && !body.empty()) port->fields[field].push_back(body);
    }
    return ports;
}

constexpr const char* kLv2 = "http://lv2plug.in/ns/lv2core#";
std::string lv2(const std::string& name) { return kLv2 + name; }

struct ListedPlugin {
    const char* uri;
    const char* name;
    const char* pitchKind;  // the class of port 2
};

// GoogleTest finds this overload through the type's namespace and uses it to name the parameter in
// its messages; otherwise it would print the raw bytes of the struct.
void PrintTo(const ListedPlugin& plugin, std::ostream* out) { *out << plugin.uri; }

class Lv2infoTest : public ::testing::TestWithParam<ListedPlugin> {};

TEST_P(Lv2infoTest, ListsThePortsOfTheModule) {
    if (std::string(VERINEL_LV2INFO_PATH).empty()) GTEST_SKIP() << "lv2info is missing (package lilv-utils)";
    const ListedPlugin& plugin = GetParam();
    const TemporaryDirectory directory;
    // env sets LV2_PATH for the child process only. The tests' own environment stays as it is, and
    // bundles installed on the machine do not get into the listing.
    const ProcessResult result = runProcess(
        "/usr/bin/env", {"LV2_PATH=" + lv2PathWithTheBundle(directory), VERINEL_LV2INFO_PATH, plugin.uri});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_NE(result.standardOutput.find("\tName:              " + std::string(plugin.name) + "\n"),
              std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("Class:             Pitch Shifter Plugin"), std::string::npos);
    EXPECT_EQ(result.standardError, "");
    EXPECT_NE(result.standardOutput.find("Has latency:       yes, reported by port 15"), std::string::npos)
        << result.standardOutput;
    const std::map<int, ListedPort> ports = parseLv2infoPorts(result.standardOutput);
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(kPortCount)) << result.standardOutput;

    struct Signal {
        std::uint32_t index;
        const char* symbol;
        const char* kind;
        const char* direction;
    };
    const Signal kSignals[] = {
        {kAudioInPort, "in", "AudioPort", "InputPort"},
        {kAudioOutPort, "out", "AudioPort", "OutputPort"},
        {kPitchOutPort, "pitch_out", plugin.pitchKind, "OutputPort"},
        {kLatencyPort, "latency", "ControlPort", "OutputPort"},
    };
    for (const Signal& signal : kSignals) {
        const ListedPort& port = ports.at(static_cast<int>(signal.index));
        EXPECT_EQ(port.first("Symbol"), signal.symbol);
        EXPECT_TRUE(port.has("Type", lv2(signal.kind)) && port.has("Type", lv2(signal.direction)))
            << signal.symbol;
    }
    // Hosts may leave a CV port unconnected, never a control port.
    const ListedPort& pitch = ports.at(kPitchOutPort);
    const bool cv = std::string(plugin.pitchKind) == "CVPort";
    // An equality, so it checks both directions: the CV port must carry the property and the
    // control port must not.
    EXPECT_EQ(pitch.has("Properties", lv2("connectionOptional")), cv);
    if (!cv) {  // lv2info shows the range of control ports only
        EXPECT_EQ(pitch.number("Minimum"), -5.0) << "MIDI note 0";
        EXPECT_EQ(pitch.number("Maximum"), 6.0);
    }
    // The atom ports hosts may leave unconnected: the guide in, the window's records and the sung notes
    // out; and the notes' two controls.
    struct AtomPortListing {
        std::uint32_t index;
        const char* symbol;
        const char* direction;
    };
    for (const AtomPortListing& atom : {AtomPortListing{kGuidePort, "guide", "InputPort"},
                                        AtomPortListing{kPitchRecordsPort, "pitch_records", "OutputPort"},
                                        AtomPortListing{kSungNotesPort, "sung_notes", "OutputPort"}}) {
        const ListedPort& port = ports.at(static_cast<int>(atom.index));
        EXPECT_EQ(port.first("Symbol"), atom.symbol);
        EXPECT_TRUE(port.has("Type", "http://lv2plug.in/ns/ext/atom#AtomPort") &&
                    port.has("Type", lv2(atom.direction)))
            << atom.symbol;
        EXPECT_TRUE(port.has("Properties", lv2("connectionOptional"))) << atom.symbol;
    }
    EXPECT_EQ(ports.at(kSungNotesPort).first("Name"), "Sung notes");
    const ListedPort& source = ports.at(kNotesSourcePort);
    EXPECT_EQ(source.first("Symbol"), "notes_source");
    EXPECT_TRUE(source.has("Properties", lv2("enumeration")) && source.has("Properties", lv2("integer")));
    EXPECT_EQ(source.number("Default"), 0.0);
    // The whole map is compared, so an extra or missing scale point fails as much as a wrong
    // label.
    EXPECT_EQ(source.scalePoints,
              (std::map<double, std::string>{{0.0, "Sung note"}, {1.0, "Corrected note"}}));
    const ListedPort& bend = ports.at(kNotesBendPort);
    EXPECT_EQ(bend.first("Symbol"), "notes_bend");
    EXPECT_TRUE(bend.has("Properties", lv2("toggled")));
    EXPECT_EQ(bend.number("Default"), 0.0);

    const ListedPort& latency = ports.at(kLatencyPort);
    // Hosts recognise the latency port by its designation or by the reportsLatency property, so
    // both have to be there.
    EXPECT_EQ(latency.first("Designation"), lv2("latency"));
    EXPECT_TRUE(latency.has("Properties", lv2("reportsLatency")));
    EXPECT_TRUE(latency.has("Properties", lv2("integer")));

    for (int i = 0; i < kMeterCount; ++i) {
        const ListedPort& port = ports.at(static_cast<int>(kFirstMeterPort) + i);
        EXPECT_EQ(port.first("Symbol"), kMeterSymbols[i]);
        EXPECT_TRUE(port.has("Type", lv2("ControlPort")) && port.has("Type", lv2("OutputPort")));
        // The value for "no note" has to lie inside the declared range, or a host that scales or
        // clamps the meter by that range would show it wrongly.
        EXPECT_LE(port.number("Minimum"), -1.0) << "the meters read -1 when unvoiced";
    }

    // Ranges, defaults and the integer flag of the parameter ports, as the module clamps, starts and
    // rounds its parameters.
    const std::map<std::string, std::vector<std::string>> kScalePointLabels = {
        {"key", {"C", "C#/Db", "D", "D#/Eb", "E", "F", "F#/Gb", "G", "G#/Ab", "A", "A#/Bb", "B"}},
        {"scale", {"Chromatic", "Major", "Minor", "Major pentatonic", "Minor pentatonic", "Blues"}},
        {"input", {"High (from 160 Hz)", "Normal (from 90 Hz)", "Low (from 55 Hz)"}},
    };
    for (int i = 0; i < kParameterCount; ++i) {
        const char* symbol = face::kParameters[i].name;
        SCOPED_TRACE(symbol);
        const ListedPort& port = ports.at(static_cast<int>(kFirstParameterPort) + i);
        EXPECT_EQ(port.first("Symbol"), symbol);
        EXPECT_TRUE(port.has("Type", lv2("ControlPort")) && port.has("Type", lv2("InputPort")));
        EXPECT_FALSE(port.first("Name").empty());

        // The limits are not written down here but asked of a fresh module: a value far outside
        // the range comes back clamped, which gives the minimum and then the maximum. The default
        // has to be read first, before the value is overwritten.
        const korvex::host::ModulePtr module = moduleLibrary().create();
        const double defaultValue = module->getParameter(symbol);
        module->setParameter(symbol, -1e9f);
        const double minimum = module->getParameter(symbol);
        module->setParameter(symbol, 1e9f);
        const double maximum = module->getParameter(symbol);
        // A parameter that takes whole numbers only turns a minimum of 0 and an input of 0.25 back
        // into 0, while a continuous one keeps the quarter. The result decides whether the port
        // must carry the integer property.
        module->setParameter(symbol, static_cast<float>(minimum + 0.25));
        const bool rounds = module->getParameter(symbol) == minimum;
        // lv2info prints six decimals.
        EXPECT_NEAR(port.number("Default"), defaultValue, 1e-6);
        EXPECT_NEAR(port.number("Minimum"), minimum, 1e-6);
        EXPECT_NEAR(port.number("Maximum"), maximum, 1e-6);
        EXPECT_EQ(port.has("Properties", lv2("integer")), rounds);

        const auto labels = kScalePointLabels.find(symbol);
        EXPECT_EQ(port.has("Properties", lv2("enumeration")), labels != kScalePointLabels.end());
        if (labels == kScalePointLabels.end()) {
            EXPECT_TRUE(port.scalePoints.empty());
            continue;
        }
        // One point for every value of the range, in order.
        std::vector<std::string> listed;
        // Counts up by one from the minimum and must end one past the maximum. Six scale points
        // for the values 0 to 5 leave it at 6; a gap fails inside the loop and a missing last
        // point fails after it.
        double expectedValue = minimum;
        for (const auto& [value, label] : port.scalePoints) {
            EXPECT_EQ(value, expectedValue);
            expectedValue += 1.0;
            listed.push_back(label);
        }
        EXPECT_EQ(listed, labels->second);
        EXPECT_EQ(expectedValue, maximum + 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Lv2infoTest,
                         ::testing::Values(ListedPlugin{VERINEL_LV2_URI, "Verinel", "ControlPort"},
                                           ListedPlugin{VERINEL_LV2_CV_URI, "Verinel (CV)", "CVPort"}),
                         [](const ::testing::TestParamInfo<ListedPlugin>& paramInfo) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the plugin names with their spaces and brackets cannot be
                             // used. The std::string on one side makes this a comparison of text,
                             // not of pointers.
                             return std::string(paramInfo.param.pitchKind == std::string("CVPort") ? "Cv"
                                                                                                   : "Main");
                         });

// The bundle's files against lv2-dev's schemas alone: other packages' bundles in the same folder are
// neither validated nor read.
TEST(Lv2Host, DescriptionValidatesAgainstTheLv2Schemas) {
    if (std::string(VERINEL_SORD_VALIDATE_PATH).empty())
        GTEST_SKIP() << "sord_validate is missing (package sordi)";
    // Checked first, because a missing schema would otherwise surface as validation errors that
    // seem to come from the bundle's own files.
    ASSERT_EQ(lv2env::missingSchemaBundles(), std::vector<std::string>{})
        << "LV2 schemas missing under " VERINEL_LV2_SCHEMA_DIR " (package lv2-dev)";
    const std::vector<std::string> ours = lv2env::bundleDescriptionFiles();
    // The manifest, the two plugins, the window and five presets.
    ASSERT_EQ(ours.size(), 9u);
    std::vector<std::string> arguments = {"-l"};
    for (const std::string& file : lv2env::schemaFiles()) arguments.push_back(file);
    arguments.insert(arguments.end(), ours.begin(), ours.end());

    const ProcessResult result = runProcess(VERINEL_SORD_VALIDATE_PATH, arguments);
    const std::string output = result.standardOutput + result.standardError;
    EXPECT_EQ(result.exitStatus, 0) << output;
    // Checked along with the exit status, as the summary line shows that the validator really got
    // to the end of its work. Both output streams are searched, so it does not matter which one
    // carries it.
    EXPECT_NE(output.find("Found 0 errors"), std::string::npos) << output;
}

// The folder the build puts the bundle in can be a host's LV2_PATH as it is: it holds bundles only,
// and lilv finds the two plugins there without a complaint.
TEST(Lv2Host, TheBundleFolderIsACleanLv2Path) {
    if (std::string(VERINEL_LV2LS_PATH).empty()) GTEST_SKIP() << "lv2ls is missing (package lilv-utils)";
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(VERINEL_LV2_OUTPUT_DIR)) {
        entries.push_back(entry.path().filename());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"verinel.lv2"});

    const TemporaryDirectory directory;
    const std::string schemas = lv2PathWithTheBundle(directory);
    // The helper's folder supplies the schemas but also holds the bundle. Taking that entry out
    // leaves the build's output folder as the only place where lilv can find the plugins.
    std::filesystem::remove(schemas + "/verinel.lv2");
    const ProcessResult result =
        runProcess("/usr/bin/env", {"LV2_PATH=" VERINEL_LV2_OUTPUT_DIR ":" + schemas, VERINEL_LV2LS_PATH});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    // The exact text is compared, so a third plugin, a duplicate or a missing one fails the test.
    EXPECT_EQ(result.standardOutput, VERINEL_LV2_URI "\n" VERINEL_LV2_CV_URI "\n");
}

// lv2apply, the LV2 host of lilv-utils, renders the demo input through the bundle; the command-line
// renderer must give the same samples with the same parameters. lv2apply runs the plugin one sample at
// a time, the CLI by default in blocks of 512: with the parameters fixed, the block size changes no sample.
struct RenderCase {
    // The control values are kept as text, so lv2apply and the command-line renderer parse the
    // same characters and no conversion here can make them differ.
    const char* name;
    int sampleRate;
    std::vector<std::pair<std::string, std::string>> controls;  // symbol, value
};

void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class Lv2ApplyTest : public ::testing::TestWithParam<RenderCase> {
protected:
    TemporaryDirectory directory;
};

TEST_P(Lv2ApplyTest, RendersTheDemoInputLikeTheCli) {
    if (std::string(VERINEL_LV2APPLY_PATH).empty())
        GTEST_SKIP() << "lv2apply is missing (package lilv-utils)";
    // These are arguments for env, which needs its variable assignments before the program to run.
    // That is why LD_PRELOAD is appended before the path of lv2apply.
    std::vector<std::string> host = {"LV2_PATH=" + lv2PathWithTheBundle(directory)};
    if (VERINEL_LV2_SANITIZED) {
        // An instrumented plugin loads only into a process that starts with the sanitizer runtime.
        const std::filesystem::path runtime = VERINEL_SANITIZER_RUNTIME;
        if (runtime.empty() || !std::filesystem::exists(runtime))
            GTEST_SKIP() << "sanitized build without a sanitizer runtime to preload into lv2apply";
        host.push_back("LD_PRELOAD=" + runtime.string());
    }
    const RenderCase& c = GetParam();
    const std::string input = directory.file("demo.wav");
    // The input is generated at the rate of the case, so no resampling comes between the two
    // renderings.
    const ProcessResult made =
        runProcess(VERINEL_DEMO_INPUT_PATH, {input, "--rate", std::to_string(c.sampleRate)});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;

    const std::string hostOutput = directory.file("lv2apply.wav");
    host.insert(host.end(), {VERINEL_LV2APPLY_PATH, "-i", input, "-o", hostOutput});
    std::vector<std::string> cliOptions = {"--raw"};
    for (const auto& [symbol, value] : c.controls) {
        // Each control goes into both command lines in the same pass: as -c key 9 for the host and
        // as --set key=9 for the renderer. The two cannot drift apart when a case is changed.
        host.insert(host.end(), {"-c", symbol, value});
        cliOptions.insert(cliOptions.end(), {"--set", symbol + "=" + value});
    }
    host.push_back(VERINEL_LV2_URI);
    const ProcessResult applied = runProcess("/usr/bin/env", host);
    ASSERT_EQ(applied.exitStatus, 0) << applied.standardError;
    const AudioFile rendered = readAudioFile(hostOutput);
    EXPECT_EQ(rendered.sampleRate, c.sampleRate);
    EXPECT_EQ(rendered.channels, 1);

    // Block size 1 matches the way lv2apply runs the plugin, 512 is the renderer's default. Both
    // must equal the one host rendering, and so each other.
    for (const char* blockSize : {"1", "512"}) {
        SCOPED_TRACE(std::string("verinel --block ") + blockSize);
        const std::string cliOutput = directory.file(std::string("cli-") + blockSize + ".wav");
        std::vector<std::string> arguments = cliOptions;
        arguments.insert(arguments.end(), {"--block", blockSize, input, cliOutput});
        const ProcessResult cli = runProcess(VERINEL_CLI_PATH, arguments);
        ASSERT_EQ(cli.exitStatus, 0) << cli.standardError;
        EXPECT_TRUE(sameBits(rendered.samples, readAudioFile(cliOutput).samples));
    }
}

// The names describe the values: key 9 with scale 2 is A minor, key 2 with scale 5 is D blues, and
// a transpose of -12 is an octave down in semitones. They also become part of the test names, so
// they may hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    DemoInput, Lv2ApplyTest,
    ::testing::Values(RenderCase{"Defaults", 48000, {}},
                      RenderCase{
                          "AMinorLowRangeHardTune",
                          44100,
                          {{"key", "9"}, {"scale", "2"}, {"input", "2"}, {"speed", "0"}, {"mix", "0.7"}}},
                      RenderCase{"DBluesHighRangeOctaveDown",
                                 96000,
                                 {{"key", "2"},
                                  {"scale", "5"},
                                  {"input", "0"},
                                  {"transpose", "-12"},
                                  {"amount", "0.5"},
                                  {"ref", "432"}}}),
    [](const ::testing::TestParamInfo<RenderCase>& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
}  // namespace verinel::test

#endif  // VERINEL_LV2_PLUGIN_PATH
