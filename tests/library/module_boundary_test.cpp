// The module library as a host sees it: exports, interface answers, parameters, the dry path and its
// latency, stream restarts, the two entry points, meters, and the handling of unusable input.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <verinel_face.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "loaded_module.h"
#include "process.h"
#include "signals.h"

namespace verinel::test {
namespace {

using korvex::host::ModulePtr;

constexpr double kRate = 48000.0;
// Indexed by the "input" parameter, 0 to 2, in samples. The same three numbers form the 48000 row
// of the table in DelaysTheInputByTheLatencyOfRateAndRange, so a change of latency has to be made
// in both places.
constexpr int kLatency48k[3] = {664, 1132, 1810};  // per input range
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Meters in index order, as they read before any pitch was found. Tests below show that after a
// restart 0 and 2 fall back to -1 and 3 to 0, while 1 keeps its value.
const Meters kResetMeters = {-1.0f, -1.0f, -1.0f, 0.0f};

// The function-local static loads the library on the first call and keeps it loaded until the
// program exits, so modules held by local variables in the tests are destroyed while their code is
// still mapped.
const LoadedModule& library() {
    static const LoadedModule loaded(VERINEL_MODULE_PATH);
    return loaded;
}

// The module offers two ways to render a block. Tests that must hold for both loop over
// kEntryPoints, and nameOf labels the failing one through SCOPED_TRACE.
enum class EntryPoint { kProcess, kProcessOutputs };
constexpr EntryPoint kEntryPoints[] = {EntryPoint::kProcess, EntryPoint::kProcessOutputs};

const char* nameOf(EntryPoint entry) { return entry == EntryPoint::kProcess ? "process" : "processOutputs"; }

// Does not prepare or restart the module, so a second call goes on with the same stream. Tests use
// this to render two stretches and compare the joined output. The pitch signal of processOutputs
// is dropped.
std::vector<float> runAudio(korvex::IModule& module, const std::vector<float>& input, std::size_t blockSize,
                            EntryPoint entry) {
    if (entry == EntryPoint::kProcess) return processInBlocks(module, input, blockSize);
    return processOutputsInBlocks(module, input, blockSize).audio;
}

// Takes a sample count and turns it into seconds at kRate, so 3000 samples become 0.0625 s. For a
// module at another rate this is still right, since only the count matters there. Use different
// seeds for stretches that must be told apart.
std::vector<float> noise(std::size_t count, unsigned seed = 1, float rms = 0.3f) {
    return signals::whiteNoise(static_cast<double>(count) / kRate, kRate, rms, seed);
}

// A 220 Hz harmonic tone (MIDI note 57) with a little noise.
std::vector<float> voicedTone(double seconds, unsigned seed = 1) {
    std::vector<float> tone = signals::harmonicTone(220.0, seconds, kRate, 0.5f);
    // Indexed with the length of the tone below, so both generators must give equally many samples
    // for the same duration and rate.
    const std::vector<float> hiss = signals::whiteNoise(seconds, kRate, 0.005f, seed);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += hiss[i];
    return tone;
}

// Takes the first part by value and appends to that copy, so the caller's vector stays as it was
// unless it assigns the result back.
std::vector<float> joined(std::vector<float> first, const std::vector<float>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// What the dry path makes of x after a restart: `delay` zeros, then x, cut to the length of x.
std::vector<float> delayedBy(const std::vector<float>& x, std::size_t delay) {
    // With a delay of 2, {a, b, c, d} becomes {0, 0, a, b}. A delay as long as x or longer leaves
    // only zeros, because the loop then never runs.
    std::vector<float> result(x.size(), 0.0f);
    for (std::size_t i = delay; i < x.size(); ++i) result[i] = x[i - delay];
    return result;
}

// Equal bit for bit, sample by sample; reports the first difference.
::testing::AssertionResult identical(const std::vector<float>& actual, const std::vector<float>& expected) {
    // Checked first because the loop below indexes both vectors by the length of the first.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Comparing the bits is stricter than ==: 0.0 and -0.0 count as different. It also lets a
        // NaN match a NaN with the same bits, which == never does.
        if (std::bit_cast<std::uint32_t>(actual[i]) != std::bit_cast<std::uint32_t>(expected[i])) {
            // The post-increment makes the test true for the first difference alone, so `first`
            // keeps that index while the count goes on.
            if (differing++ == 0) first = i;
        }
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " samples differ, first at " << first << ": "
                                         << actual[first] << " instead of " << expected[first];
}

::testing::AssertionResult allFinite(const std::vector<float>& x) {
    const auto bad = std::find_if(x.begin(), x.end(), [](float value) { return !std::isfinite(value); });
    if (bad == x.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sample " << (bad - x.begin()) << " is " << *bad;
}

// Reads through the host interface in the order of face::kParameters. The results are compared
// with ==, so a parameter holding NaN would make even two equal snapshots differ.
std::vector<float> parameterValues(korvex::IModule& module) {
    std::vector<float> values;
    for (const face::ParameterFacts& facts : face::kParameters)
        values.push_back(module.getParameter(facts.name));
    return values;
}

// Every parameter away from its default and from the bounds of its range.
void setMiddleValues(korvex::IModule& module) {
    // Matched to face::kParameters by position: key, scale, transpose, input, speed, amount, ref,
    // mix. Reordering that table means reordering this list, and a value left out would silently
    // become 0.
    const float middle[face::kParameterCount] = {6.0f, 3.0f, 5.0f, 1.0f, 0.1f, 0.5f, 440.0f, 0.5f};
    for (int i = 0; i < face::kParameterCount; ++i) module.setParameter(face::kParameters[i].name, middle[i]);
}

// With "mix" at 0 the output is the input delayed by the latency and nothing else, so tests can
// predict each sample exactly. Both parameters are set after the prepare, so a range other than
// the default 1 takes effect with the first block.
ModulePtr dryModule(double sampleRate = kRate, int inputRange = 1) {
    ModulePtr module = library().prepared(sampleRate);
    module->setParameter("mix", 0.0f);
    module->setParameter("input", static_cast<float>(inputRange));
    return module;
}

// Runs one block and leaves the output where the caller can look at it.
void runBlock(korvex::IModule& module, EntryPoint entry, const float* in, float* audio, float* pitch,
              unsigned int count) {
    // With process the pitch buffer is left untouched, so callers may check it only for
    // processOutputs. `audio` may be the same pointer as `in`, which the in-place test relies on.
    if (entry == EntryPoint::kProcess) {
        module.process(in, audio, count);
    } else {
        // The order is that of controlOutputInfo: index 0 is "audio_out", index 1 is "pitch_out".
        float* const outs[2] = {audio, pitch};
        module.processOutputs(in, outs, count);
    }
}

// Lists the dynamic symbols the library defines and compares them as a set, so one additional
// exported symbol fails the test just as a missing one does.
TEST(ModuleExports, ExportsExactlyTheThreeEntryPoints) {
    const ProcessResult listing = runProcess("/usr/bin/nm", {"-D", "--defined-only", VERINEL_MODULE_PATH});
    ASSERT_EQ(listing.exitStatus, 0) << listing.standardError;
    std::set<std::string> defined;
    std::istringstream lines(listing.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field;
        // Ends up holding the last field of the line, which is where nm puts the symbol. A line
        // such as "0000000000001139 T createModule" leaves "createModule".
        std::string name;
        while (fields >> field) name = field;
        // Cuts off a symbol version after '@'. Without one, find gives npos and substr keeps the
        // whole name.
        if (!name.empty()) defined.insert(name.substr(0, name.find('@')));
    }
    EXPECT_EQ(defined, (std::set<std::string>{"createModule", "destroyModule", "moduleDisplayName"}))
        << listing.standardOutput;
}

// Opens the library directly instead of through library(), since it needs the raw entry points and
// must pass a null module to destroyModule itself.
TEST(ModuleExports, DisplayNameIsOneStaticStringAndNullIsNotDestroyed) {
    void* handle = dlopen(VERINEL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto displayName =
        reinterpret_cast<korvex::ModuleDisplayNameFn>(dlsym(handle, "moduleDisplayName"));
    const auto destroy = reinterpret_cast<korvex::DestroyModuleFn>(dlsym(handle, "destroyModule"));
    ASSERT_NE(displayName, nullptr);
    ASSERT_NE(destroy, nullptr);
    const char* first = displayName();
    EXPECT_STREQ(first, "Verinel");
    // Compares the two pointers, not the text: each call has to return the same address, so a host
    // may keep the pointer while the library is loaded.
    EXPECT_EQ(displayName(), first);
    // There is no result to check; the test passes this step by returning from the call without a
    // crash.
    destroy(nullptr);
    dlclose(handle);
}

// Uses create() without a prepare, because a host may ask these questions before it knows the
// sample rate.
TEST(ModuleInterface, FreshModuleAnswersTheHostQueries) {
    ModulePtr module = library().create();
    EXPECT_TRUE(module->isGlobal());
    EXPECT_TRUE(module->usesAudioInput());
    EXPECT_FALSE(module->followsInputs());
    EXPECT_FALSE(module->sleepsWhenSilent());
    EXPECT_FALSE(module->emitsNotes());
    EXPECT_TRUE(module->isFinished());
    EXPECT_FALSE(module->mixWhenUnpatched());
    EXPECT_FALSE(module->mixWhenFeedingMix());
    // A null buffer with a capacity of 16 is acceptable here because no event is ever due, so
    // nothing is written.
    EXPECT_EQ(module->takeNoteEvents(nullptr, 16), 0u);
    EXPECT_EQ(module->scopeChannels(), 0u);
    // 7 is a marker that the module would not write by chance. The check after the call shows that
    // the buffer was left alone.
    float scope[4] = {7.0f, 7.0f, 7.0f, 7.0f};
    EXPECT_EQ(module->scopeRead(0, scope, 4), 0u);
    EXPECT_EQ(scope[0], 7.0f);

    EXPECT_EQ(module->controlInputCount(), 0u);
    // Index 0 is already out of range, as there are no control inputs. The answer must still have
    // a usable name, empty but not null, so that a host can read it without a check.
    const korvex::ControlInfo input = module->controlInputInfo(0);
    ASSERT_NE(input.name, nullptr);
    EXPECT_STREQ(input.name, "");
    EXPECT_EQ(input.kind, 1);

    EXPECT_EQ(module->controlOutputCount(), 2u);
    // The third row asks for index 7, past the two outputs, and expects the answer for the last
    // one instead of a failure.
    const struct {
        unsigned long long index;
        const char* name;
        std::int32_t kind;
    } outputs[] = {{0, "audio_out", 0}, {1, "pitch_out", 1}, {7, "pitch_out", 1}};
    for (const auto& expected : outputs) {
        SCOPED_TRACE(expected.index);
        const korvex::ControlInfo info = module->controlOutputInfo(expected.index);
        ASSERT_NE(info.name, nullptr);
        EXPECT_STREQ(info.name, expected.name);
        EXPECT_EQ(info.kind, expected.kind);
    }

    EXPECT_EQ(module->meterCount(), 4u);
    EXPECT_EQ(readMeters(*module), kResetMeters);
    // Reading is repeatable despite the name takeMeter: the second reading must equal the first.
    EXPECT_EQ(readMeters(*module), kResetMeters) << "reading a meter changed it";
    // An index past the end reads the last meter, 3, in the same way that controlOutputInfo treats
    // a large index.
    EXPECT_EQ(module->takeMeter(100), module->takeMeter(3));
}

// Two equally prepared modules get the same audio, but only one receives the host calls first. Any
// influence of those calls shows as a difference in audio, pitch, meters or parameters.
TEST(ModuleInterface, HostCallsThatTheModuleIgnoresHaveNoEffect) {
    ModulePtr quiet = library().prepared(kRate);
    ModulePtr busy = library().prepared(kRate);
    // A mix of 0.7 lets both the dry and the processed signal through, so a change in either path
    // reaches the output.
    for (korvex::IModule* module : {quiet.get(), busy.get()}) module->setParameter("mix", 0.7f);
    const float hostSignal[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    const float* strings[1] = {hostSignal};
    busy->noteOn(60, 1.0f);
    busy->noteLegato(64, 0.5f);
    busy->noteBend(2.0f);
    busy->noteOff();
    busy->setSampleTime(123456);
    busy->setHostInput(hostSignal, hostSignal);
    busy->setHostStrings(strings, 1);
    busy->setMidiControllers(nullptr);
    // The module reports no control inputs, so this name matches nothing and the signal must be
    // dropped.
    busy->setControlInput("pitch_in", hostSignal, 4);

    const std::vector<float> input = voicedTone(0.5);
    const ModuleOutputs expected = processOutputsInBlocks(*quiet, input, 256);
    const ModuleOutputs actual = processOutputsInBlocks(*busy, input, 256);
    EXPECT_TRUE(identical(actual.audio, expected.audio));
    EXPECT_TRUE(identical(actual.pitch, expected.pitch));
    EXPECT_EQ(readMeters(*busy), readMeters(*quiet));
    EXPECT_EQ(parameterValues(*busy), parameterValues(*quiet));
}

// The values stand in the order of face::kParameters and are compared exactly, so 0.05f must come
// back as the very same float.
TEST(ModuleParameters, FreshModuleHasTheDefaults) {
    ModulePtr module = library().create();
    EXPECT_EQ(parameterValues(*module),
              (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f, 0.05f, 1.0f, 440.0f, 1.0f}));
}

TEST(ModuleParameters, StoresValuesRoundedAndClampedToTheirRanges) {
    // The largest float below a half. Rounding by adding 0.5 and taking the floor would go wrong
    // here, because the float sum rounds up to 1; the expected result is 0.
    const float belowHalf = std::nextafter(0.5f, 0.0f);
    // Just below the halfway point, so it must give 2, while 2.5 itself must give 3. Rounding
    // halves to even would give 2 for both.
    const float belowTwoAndAHalf = std::nextafter(2.5f, 0.0f);
    // This is 2147483520, the last float that still fits a signed 32-bit integer. The range is
    // uneven: -2147483648 fits as well, but +2147483648 does not, which is why the two stand in
    // different groups below.
    const float largestBelowTwoPow31 = std::nextafter(2147483648.0f, 0.0f);
    // For integers the order matters: 11.6 for "key" rounds to 12 and then clamps to 11, and -12.5
    // for "transpose" rounds to -13 and then clamps to -12. New parameters need rows on both sides
    // of each bound.
    const struct {
        const char* name;
        float value;
        float stored;  // NaN: stored as NaN
    } cases[] = {
        // Integers round halves away from zero, then clamp.
        {"key", 3.5f, 4.0f},
        {"key", -0.4f, 0.0f},
        {"key", 11.6f, 11.0f},
        {"key", -0.5f, 0.0f},
        {"key", belowHalf, 0.0f},
        {"key", belowTwoAndAHalf, 2.0f},
        {"key", 2.5f, 3.0f},
        {"transpose", 2.5f, 3.0f},
        {"transpose", -2.5f, -3.0f},
        {"transpose", -belowTwoAndAHalf, -2.0f},
        {"transpose", -12.5f, -12.0f},
        {"transpose", 12.49f, 12.0f},
        {"input", 7.0f, 2.0f},
        {"input", 1.5f, 2.0f},
        {"input", -1.0f, 0.0f},
        {"scale", 5.49f, 5.0f},
        {"scale", 5.5f, 5.0f},
        // Floats clamp; a value inside the range is kept exactly.
        {"speed", 1.0f, 0.4f},
        {"speed", -1.0f, 0.0f},
        {"speed", 0.2f, 0.2f},
        {"speed", kInf, 0.4f},
        {"amount", 2.0f, 1.0f},
        {"amount", -0.5f, 0.0f},
        {"amount", 0.3f, 0.3f},
        {"ref", 400.0f, 415.0f},
        {"ref", 500.0f, 466.0f},
        {"ref", 450.0f, 450.0f},
        {"ref", -kInf, 415.0f},
        {"mix", 1.5f, 1.0f},
        {"mix", -0.1f, 0.0f},
        {"mix", 0.25f, 0.25f},
        {"mix", kInf, 1.0f},
        // A float NaN is stored as NaN.
        {"speed", kNaN, kNaN},
        {"amount", kNaN, kNaN},
        {"ref", kNaN, kNaN},
        {"mix", kNaN, kNaN},
        // An integer NaN stores the bottom of the range.
        {"key", kNaN, 0.0f},
        {"scale", kNaN, 0.0f},
        {"transpose", kNaN, -12.0f},
        {"input", kNaN, 0.0f},
        // A value whose rounding does not fit 32 bits stores the nearer bound.
        {"key", 3e9f, 11.0f},
        {"key", -3e9f, 0.0f},
        {"key", std::numeric_limits<float>::max(), 11.0f},
        {"key", std::numeric_limits<float>::lowest(), 0.0f},
        {"scale", kInf, 5.0f},
        {"scale", -kInf, 0.0f},
        {"input", kInf, 2.0f},
        {"input", -kInf, 0.0f},
        {"transpose", 3e9f, 12.0f},
        {"transpose", -3e9f, -12.0f},
        {"transpose", 2147483648.0f, 12.0f},
        {"transpose", -2147483904.0f, -12.0f},
        // The extremes that still fit.
        {"transpose", largestBelowTwoPow31, 12.0f},
        {"transpose", -2147483648.0f, -12.0f},
    };
    // A new module for each case keeps the cases independent. None is prepared, so this also shows
    // that parameters can be stored before the sample rate is known.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " set to " + std::to_string(c.value));
        ModulePtr module = library().create();
        // Moves the parameter off its default first. Otherwise a case such as "key" -0.4, which
        // should store 0, would pass even if the call did nothing, because 0 is the default.
        setMiddleValues(*module);
        module->setParameter(c.name, c.value);
        const float stored = module->getParameter(c.name);
        // NaN is unequal to itself, so EXPECT_EQ would fail on a correctly stored NaN.
        if (std::isnan(c.stored)) {
            EXPECT_TRUE(std::isnan(stored)) << stored;
        } else {
            EXPECT_EQ(stored, c.stored);
        }
    }
}

TEST(ModuleParameters, NamesMatchOnlyExactly) {
    ModulePtr module = library().create();
    setMiddleValues(*module);
    const std::vector<float> before = parameterValues(*module);
    for (const char* name :
         {"Key", "keys", "", "KEY", "ke", "mix ", " mix", "Mix", "speeds", "inpu", "transpos"}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        // 2 differs from each middle value even after clamping: "key" would go from 6 to 2,
        // "speed" from 0.1 to 0.4, "ref" from 440 to 415 and "mix" from 0.5 to 1. A name matched
        // by mistake therefore always shows.
        module->setParameter(name, 2.0f);
        EXPECT_EQ(parameterValues(*module), before);
        // An unknown name reads as 0. No middle value is 0, so this cannot be the value of a
        // parameter matched by mistake.
        EXPECT_EQ(module->getParameter(name), 0.0f);
    }
}

// A null name must behave like an unknown one in both directions: setting changes nothing and
// reading gives 0.
TEST(ModuleParameters, NullNameMatchesNothing) {
    ModulePtr module = library().create();
    setMiddleValues(*module);
    const std::vector<float> before = parameterValues(*module);
    module->setParameter(nullptr, 2.0f);
    EXPECT_EQ(parameterValues(*module), before);
    EXPECT_EQ(module->getParameter(nullptr), 0.0f);
}

// "mix" NaN is stored and read back as NaN, but the output treats it as its default 1.
TEST(ModuleParameters, NanMixRendersLikeMixOne) {
    // A voiced stretch followed by plain noise, so the comparison covers input with a clear pitch
    // and input without one.
    const std::vector<float> input = joined(voicedTone(1.0), noise(9000));
    for (EntryPoint entry : kEntryPoints) {
        SCOPED_TRACE(nameOf(entry));
        ModulePtr withNan = library().prepared(kRate);
        ModulePtr withOne = library().prepared(kRate);
        withNan->setParameter("mix", kNaN);
        withOne->setParameter("mix", 1.0f);
        EXPECT_TRUE(std::isnan(withNan->getParameter("mix")));
        const std::vector<float> audio = runAudio(*withNan, input, 512, entry);
        EXPECT_TRUE(allFinite(audio));
        EXPECT_TRUE(identical(audio, runAudio(*withOne, input, 512, entry)));
    }
}

// Checks exact latencies at several rates, including both ends of the accepted range, for each
// input range and both entry points.
TEST(DryPath, DelaysTheInputByTheLatencyOfRateAndRange) {
    const struct {
        double sampleRate;
        int latency[3];  // per input range
    } rates[] = {
        {44100.0, {616, 1044, 1668}},       {48000.0, {664, 1132, 1810}},
        {96000.0, {1264, 2198, 3556}},      {1000.0, {78, 88, 102}},  // lowest accepted rate
        {1000000.0, {12564, 22288, 36428}},                           // highest accepted rate
    };
    for (const auto& rate : rates) {
        for (int range = 0; range < 3; ++range) {
            for (EntryPoint entry : kEntryPoints) {
                SCOPED_TRACE(std::to_string(rate.sampleRate) + " Hz, input " + std::to_string(range) + ", " +
                             nameOf(entry));
                ModulePtr module = dryModule(rate.sampleRate, range);
                // The 1500 samples beyond the latency are the part where real input comes out. At
                // 48000 Hz and range 0 that is 2164 samples: 664 zeros, then the first 1500 input
                // samples.
                const std::vector<float> input = noise(static_cast<std::size_t>(rate.latency[range]) + 1500);
                // A block of 317 does not line up with the latencies: the shortest, 78, ends
                // inside the first block, and the longest, 36428, ends inside the 115th.
                const std::vector<float> output = runAudio(*module, input, 317, entry);
                EXPECT_TRUE(identical(output, delayedBy(input, rate.latency[range])));
            }
        }
    }
}

TEST(StreamRestart, InputRangeChangeBetweenBlocksRestartsTheStream) {
    constexpr unsigned int kFirstBlock = 128;  // shorter than the first analysis after a restart
    for (EntryPoint entry : kEntryPoints) {
        for (int newRange : {0, 2}) {
            SCOPED_TRACE(std::string(nameOf(entry)) + ", to input " + std::to_string(newRange));
            ModulePtr module = dryModule();
            // One second of tone gives the meters and the pitch signal real values first, so that
            // what the restart clears can be told from what it keeps.
            const ModuleOutputs before = processOutputsInBlocks(*module, voicedTone(1.0), 512);
            const Meters metersBefore = readMeters(*module);

            // Only stores the value. The restart happens in the next block, which is why the
            // meters are read after the following runBlock.
            module->setParameter("input", static_cast<float>(newRange));
            // Another seed than in the first stretch, so that samples left over from the old
            // stream would not pass for new ones.
            const std::vector<float> input = voicedTone(0.2, 2);
            std::vector<float> audio(input.size());
            std::vector<float> pitch(input.size(), 0.0f);
            runBlock(*module, entry, input.data(), audio.data(), pitch.data(), kFirstBlock);
            // The restart clears meters 0, 2 and 3 but carries meter 1 over from the old stream.
            EXPECT_EQ(readMeters(*module), (Meters{-1.0f, metersBefore[1], -1.0f, 0.0f}));
            if (entry == EntryPoint::kProcessOutputs) {
                // Until the new stream has analysed something, "pitch_out" holds the last value of
                // the old one instead of jumping to 0, so a synth patched to it would not leap in
                // pitch.
                const std::vector<float> held(kFirstBlock, before.pitch.back());
                EXPECT_TRUE(identical({pitch.begin(), pitch.begin() + kFirstBlock}, held));
            }
            runBlock(*module, entry, input.data() + kFirstBlock, audio.data() + kFirstBlock,
                     pitch.data() + kFirstBlock, static_cast<unsigned int>(input.size() - kFirstBlock));
            // Compares both blocks together: zeros for the latency of the new range, then the new
            // input from its first sample. Nothing of the old stream may come out.
            EXPECT_TRUE(identical(audio, delayedBy(input, kLatency48k[newRange])));
        }
    }
}

TEST(StreamRestart, InputRangeSetAndSetBackKeepsTheStream) {
    for (EntryPoint entry : kEntryPoints) {
        SCOPED_TRACE(nameOf(entry));
        ModulePtr module = dryModule();
        const std::vector<float> first = noise(3000, 1);
        const std::vector<float> second = noise(3000, 2);
        std::vector<float> output = runAudio(*module, first, 500, entry);
        // The range is compared with that of the running stream when a block arrives, not when it
        // is set. By then it is 1 again, so there is nothing to restart.
        module->setParameter("input", 0.0f);
        module->setParameter("input", 1.0f);
        output = joined(output, runAudio(*module, second, 500, entry));
        // Expects a single delay across the join: output sample 3000 is first[3000 - 1132], which
        // is first[1868]. A restart would put 1132 zeros there instead.
        EXPECT_TRUE(identical(output, delayedBy(joined(first, second), kLatency48k[1])));
    }
}

// process with a count of 0 returns before it looks at the pending range, unlike processOutputs,
// which the next test covers. Hence neither meters nor stream may change here.
TEST(ZeroLengthBlock, ProcessChangesNothingEvenAfterAnInputRangeChange) {
    ModulePtr module = dryModule();
    const std::vector<float> first = voicedTone(0.5, 1);
    const std::vector<float> second = voicedTone(0.5, 2);
    std::vector<float> output = processInBlocks(*module, first, 512);
    const Meters meters = readMeters(*module);

    module->setParameter("input", 0.0f);
    // One marked sample gives the call a valid output pointer and reveals a write despite the
    // count of 0.
    float untouched = 7.0f;
    module->process(first.data(), &untouched, 0);
    EXPECT_EQ(untouched, 7.0f);
    EXPECT_EQ(readMeters(*module), meters);

    // Back at the range of the running stream: had the empty call restarted it, this would restart again.
    module->setParameter("input", 1.0f);
    output = joined(output, processInBlocks(*module, second, 512));
    EXPECT_TRUE(identical(output, delayedBy(joined(first, second), kLatency48k[1])));
}

TEST(ZeroLengthBlock, ProcessOutputsPerformsThePendingRestartAndRewritesTheMeters) {
    ModulePtr module = dryModule();
    float untouched[2] = {7.0f, 7.0f};
    float* const outs[2] = {&untouched[0], &untouched[1]};
    // Gives the empty calls a valid input pointer; with a count of 0 its value never reaches the
    // output.
    const float silence = 0.0f;
    module->processOutputs(&silence, outs, 0);
    EXPECT_EQ(readMeters(*module), kResetMeters);

    processOutputsInBlocks(*module, voicedTone(1.0), 512);
    const Meters meters = readMeters(*module);
    module->setParameter("input", 0.0f);
    // The call renders nothing but still applies the new range. The meters show it at once, with
    // meter 1 kept from before the restart.
    module->processOutputs(&silence, outs, 0);
    EXPECT_EQ(untouched[0], 7.0f);
    EXPECT_EQ(untouched[1], 7.0f);
    EXPECT_EQ(readMeters(*module), (Meters{-1.0f, meters[1], -1.0f, 0.0f}));

    // The empty call restarted the stream at range 0, so going back to range 1 restarts it again.
    module->setParameter("input", 1.0f);
    // After the second restart the output must begin with 1132 zeros. Had the stream simply run
    // on, the end of the tone would appear there.
    const std::vector<float> input = noise(3000);
    EXPECT_TRUE(
        identical(processOutputsInBlocks(*module, input, 512).audio, delayedBy(input, kLatency48k[1])));
}

TEST(EntryPoints, ProcessAndProcessOutputsGiveIdenticalAudioAndMeters) {
    constexpr std::size_t kOddBlock = 317;
    // Tone, half a second of silence and a tone at another pitch, so the comparison covers a note
    // starting, stopping and changing.
    const std::vector<float> input = joined(joined(voicedTone(1.5, 1), std::vector<float>(24000, 0.0f)),
                                            signals::harmonicTone(330.0, 1.0, kRate));
    ModulePtr viaProcess = library().prepared(kRate);
    ModulePtr viaOutputs = library().prepared(kRate);
    ModulePtr viaSingleSamples = library().prepared(kRate);
    for (korvex::IModule* module : {viaProcess.get(), viaOutputs.get(), viaSingleSamples.get()})
        module->setParameter("mix", 0.7f);

    // The meters are collected during both runs through the callbacks, so the whole course of the
    // readings must agree, not just the last one.
    std::vector<Meters> processMeters;
    std::vector<Meters> outputsMeters;
    const std::vector<float> audio = processInBlocks(*viaProcess, input, kOddBlock, [&](std::size_t) {
        processMeters.push_back(readMeters(*viaProcess));
    });
    const ModuleOutputs outputs = processOutputsInBlocks(*viaOutputs, input, kOddBlock, [&](std::size_t) {
        outputsMeters.push_back(readMeters(*viaOutputs));
    });
    EXPECT_TRUE(identical(outputs.audio, audio));
    EXPECT_EQ(outputsMeters, processMeters);

    // "pitch_out" is a per-sample signal: the block boundaries do not show in it.
    const ModuleOutputs singles = processOutputsInBlocks(*viaSingleSamples, input, 1);
    EXPECT_TRUE(identical(singles.audio, audio));
    EXPECT_TRUE(identical(singles.pitch, outputs.pitch));
    // Works because the last callback runs after the last block, so back() is the state after the
    // whole input, the same point at which the single-sample run is read.
    EXPECT_EQ(readMeters(*viaSingleSamples), processMeters.back());
}

TEST(EntryPoints, InPlaceProcessingMatchesSeparateBuffers) {
    const std::vector<float> input = voicedTone(1.0);
    for (EntryPoint entry : kEntryPoints) {
        SCOPED_TRACE(nameOf(entry));
        ModulePtr separate = library().prepared(kRate);
        ModulePtr inPlace = library().prepared(kRate);
        for (korvex::IModule* module : {separate.get(), inPlace.get()}) module->setParameter("mix", 0.7f);
        // The reference uses processOutputs for both entry points, because the test above
        // establishes that their audio is identical. It also supplies the pitch to compare with.
        const ModuleOutputs expected = processOutputsInBlocks(*separate, input, 480);
        std::vector<float> buffer = input;
        std::vector<float> pitch(input.size());
        for (std::size_t start = 0; start < buffer.size(); start += 480) {
            // Shortens the last block so that it stays inside the buffer if the length is not a
            // multiple of 480.
            const auto count = static_cast<unsigned int>(std::min<std::size_t>(480, buffer.size() - start));
            // Input and output are the same memory, so the module has to read an input sample
            // before it overwrites it.
            runBlock(*inPlace, entry, buffer.data() + start, buffer.data() + start, pitch.data() + start,
                     count);
        }
        EXPECT_TRUE(identical(buffer, expected.audio));
        if (entry == EntryPoint::kProcessOutputs) {
            EXPECT_TRUE(identical(pitch, expected.pitch));
        }
    }
}

// A null entry of outs is an output the host does not want: the other is written as usual, and the
// stream runs on exactly as if both had been given.
TEST(EntryPoints, ProcessOutputsSkipsNullOutputs) {
    const std::vector<float> input = joined(voicedTone(1.0), noise(6000));
    ModulePtr reference = library().prepared(kRate);
    reference->setParameter("mix", 0.7f);
    const ModuleOutputs expected = processOutputsInBlocks(*reference, input, 512);

    // The outputs asked for in the first half of the run. `table` separates an outs array with
    // null entries from an outs pointer that is itself null.
    struct Wanted {
        const char* what;
        bool audio;
        bool pitch;
        bool table;  // false: outs itself is null
    };
    for (const Wanted wanted :
         {Wanted{"no pitch_out", true, false, true}, Wanted{"no audio_out", false, true, true},
          Wanted{"neither", false, false, true}, Wanted{"null outs", false, false, false}}) {
        SCOPED_TRACE(wanted.what);
        // An unprepared module writes silence, and that path has to respect null outputs too.
        for (bool prepared : {false, true}) {
            ModulePtr module = prepared ? library().prepared(kRate) : library().create();
            module->setParameter("mix", 0.7f);
            // Both buffers start at the marker 7, even where the module gets a null pointer, so a
            // write to an unwanted output can be found afterwards.
            std::vector<float> audio(input.size(), 7.0f);
            std::vector<float> pitch(input.size(), 7.0f);
            // The first half with the outputs asked for, the second with both, to show the stream ran on.
            const std::size_t half = input.size() / 2;
            for (std::size_t start = 0; start < input.size(); start += 512) {
                const auto count =
                    static_cast<unsigned int>(std::min<std::size_t>(512, input.size() - start));
                // Decided once for a whole block by its start, so the switch falls on a block
                // boundary, not on the exact middle.
                const bool both = start >= half;
                float* const outs[2] = {both || wanted.audio ? audio.data() + start : nullptr,
                                        both || wanted.pitch ? pitch.data() + start : nullptr};
                module->processOutputs(input.data() + start, both || wanted.table ? outs : nullptr, count);
            }
            // Rounds half up to a multiple of 512, which is the first block that got both outputs.
            // For 54000 samples half is 27000, and (27000 + 511) / 512 gives 53, so the switch is
            // at 27136.
            const std::size_t firstBoth = (half + 511) / 512 * 512;
            for (std::size_t i = 0; i < firstBoth; ++i) {
                if (!wanted.audio && audio[i] != 7.0f) {
                    ADD_FAILURE() << "audio_out written at " << i;
                    break;
                }
                if (!wanted.pitch && pitch[i] != 7.0f) {
                    ADD_FAILURE() << "pitch_out written at " << i;
                    break;
                }
            }
            // The reference was prepared, so its audio says nothing about a module that only
            // writes silence.
            if (!prepared) continue;
            // A wanted output must match from the first sample, an unwanted one from the switch
            // on. That second part shows that the stream advanced while its output was not being
            // written.
            const auto from = static_cast<std::ptrdiff_t>(wanted.audio ? 0 : firstBoth);
            EXPECT_TRUE(identical({audio.begin() + from, audio.end()},
                                  {expected.audio.begin() + from, expected.audio.end()}));
            const auto pitchFrom = static_cast<std::ptrdiff_t>(wanted.pitch ? 0 : firstBoth);
            EXPECT_TRUE(identical({pitch.begin() + pitchFrom, pitch.end()},
                                  {expected.pitch.begin() + pitchFrom, expected.pitch.end()}));
            EXPECT_EQ(readMeters(*module), readMeters(*reference));
        }
    }
}

// Silence holds no pitch, so a full second of it leaves the meters as they were, and neither the
// first nor a second prepare changes them.
TEST(Lifecycle, MetersReadResetValuesAfterPrepareAndSilence) {
    ModulePtr module = library().create();
    EXPECT_EQ(readMeters(*module), kResetMeters);
    module->prepare({kRate});
    EXPECT_EQ(readMeters(*module), kResetMeters);
    processInBlocks(*module, std::vector<float>(48000, 0.0f), 512);
    EXPECT_EQ(readMeters(*module), kResetMeters);
    module->prepare({96000.0});
    EXPECT_EQ(readMeters(*module), kResetMeters);
}

TEST(Lifecycle, SecondPrepareRebuildsForTheNewRateAndKeepsParametersAndMeters) {
    ModulePtr module = library().create();
    // By position in face::kParameters, as in setMiddleValues. The fourth value selects input
    // range 2, whose latencies are listed below, and the last sets "mix" to 0, so the output can
    // be predicted exactly.
    const float settings[face::kParameterCount] = {3.0f, 2.0f, -5.0f, 2.0f, 0.1f, 0.6f, 442.0f, 0.0f};
    for (int i = 0; i < face::kParameterCount; ++i)
        module->setParameter(face::kParameters[i].name, settings[i]);
    const std::vector<float> parameters = parameterValues(*module);

    // The last step repeats 44100, so preparing again at an unchanged rate must also start a new
    // stream.
    const struct {
        double sampleRate;
        std::size_t latency;  // input range 2
    } steps[] = {{48000.0, 1810}, {96000.0, 3556}, {44100.0, 1668}, {44100.0, 1668}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sampleRate);
        // From the second step on these come from the tone of the step before, so the comparison
        // after the prepare shows that it keeps readings, not just reset values.
        const Meters meters = readMeters(*module);
        module->prepare({step.sampleRate});
        EXPECT_EQ(parameterValues(*module), parameters);
        EXPECT_EQ(readMeters(*module), meters);
        // The noise is as long as the latency, so it pushes the whole tone out of the module and
        // remains inside it. In the next step it would show up in place of the expected zeros if
        // prepare did not clear the stream.
        const std::vector<float> input = joined(voicedTone(0.5), noise(step.latency));
        EXPECT_TRUE(identical(processInBlocks(*module, input, 512), delayedBy(input, step.latency)));
    }
}

TEST(Lifecycle, ModulesShareNoState) {
    ModulePtr low = dryModule(kRate, 0);
    ModulePtr high = dryModule(kRate, 2);
    high->setParameter("key", 7.0f);
    const std::vector<float> input = noise(6000);
    std::vector<float> lowOutput(input.size());
    std::vector<float> highOutput(input.size());
    // Alternates the two modules block by block, so a buffer or position shared between them would
    // mix their streams. The block size is fixed, so the input length must stay a multiple of 600.
    for (std::size_t start = 0; start < input.size(); start += 600) {
        low->process(input.data() + start, lowOutput.data() + start, 600);
        high->process(input.data() + start, highOutput.data() + start, 600);
    }
    EXPECT_TRUE(identical(lowOutput, delayedBy(input, kLatency48k[0])));
    EXPECT_TRUE(identical(highOutput, delayedBy(input, kLatency48k[2])));
    EXPECT_EQ(low->getParameter("key"), 0.0f);
}

TEST(UnusableInput, NonFiniteSamplesAreTakenAsZero) {
    std::vector<float> input = noise(6000);
    // Half-open ranges: {1000, 1010} covers samples 1000 to 1009. Some ranges touch, so one kind
    // of unusable value follows directly on another.
    const struct {
        std::size_t begin;
        std::size_t end;
        float value;
    } bursts[] = {
        {1000, 1010, kNaN}, {2000, 2001, kInf}, {2001, 2003, -kInf}, {3000, 3400, kNaN}, {3400, 3600, kInf}};
    // Copied before the bursts go in. It then gets zeros in the same places, which makes it the
    // input the module should appear to have received.
    std::vector<float> cleaned = input;
    for (const auto& burst : bursts) {
        const auto begin = static_cast<std::ptrdiff_t>(burst.begin);
        const auto end = static_cast<std::ptrdiff_t>(burst.end);
        std::fill(input.begin() + begin, input.begin() + end, burst.value);
        std::fill(cleaned.begin() + begin, cleaned.begin() + end, 0.0f);
    }
    for (EntryPoint entry : kEntryPoints) {
        SCOPED_TRACE(nameOf(entry));
        ModulePtr dry = dryModule();
        EXPECT_TRUE(identical(runAudio(*dry, input, 512, entry), delayedBy(cleaned, kLatency48k[1])));

        // "mix" keeps its default 1, so here the bursts go through the processing path. Its output
        // cannot be predicted sample by sample, so only finiteness is checked, for audio, pitch
        // and meters.
        ModulePtr wet = library().prepared(kRate);
        const ModuleOutputs outputs = processOutputsInBlocks(*wet, joined(voicedTone(0.5), input), 512);
        EXPECT_TRUE(allFinite(outputs.audio));
        EXPECT_TRUE(allFinite(outputs.pitch));
        for (float meter : readMeters(*wet)) EXPECT_TRUE(std::isfinite(meter));
    }
}

// A single NaN kept in a running sum or a filter state would spoil everything after it. Finding
// the right note after the bursts shows that none was kept.
TEST(UnusableInput, DetectionWorksAgainAfterNonFiniteSamples) {
    std::vector<float> burst = noise(9600);
    std::fill(burst.begin() + 100, burst.begin() + 300, kNaN);
    std::fill(burst.begin() + 4000, burst.begin() + 4100, kInf);
    std::fill(burst.begin() + 6000, burst.begin() + 6050, -kInf);
    ModulePtr module = library().prepared(kRate);
    const ModuleOutputs outputs = processOutputsInBlocks(*module, joined(burst, voicedTone(1.0)), 512);
    const Meters meters = readMeters(*module);
    // MIDI note 69 is 440 Hz, and 220 Hz lies an octave, or 12 semitones, lower: 57. A corrected
    // note of 57 would put (57 - 60) / 12 = -0.25 on "pitch_out".
    EXPECT_NEAR(meters[0], 57.0f, 0.1f) << "220 Hz after the burst";
    // "pitch_out" carries the corrected note, in octaves above MIDI note 60.
    EXPECT_NEAR(outputs.pitch.back(), (meters[2] - 60.0f) / 12.0f, 1e-5f);
}

// How a rate appears in a message: digits for whole numbers, else "nan", "inf", "-inf".
std::string spelledRate(double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", rate);
    return text;
}

std::string lowercase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(UnusableInput, PrepareRejectsUnusableRatesAndKeepsTheOldOne) {
    // The last two lie one beyond the accepted limits, 1000 and 1000000, which the latency test
    // prepares successfully.
    const double rates[] = {0.0, -48000.0, std::nan(""), HUGE_VAL, -HUGE_VAL, 999.0, 1000001.0};
    for (double rate : rates) {
        SCOPED_TRACE(spelledRate(rate));
        ModulePtr module = dryModule();
        const std::vector<float> first = noise(3000, 1);
        const std::vector<float> second = noise(3000, 2);
        std::vector<float> output = processInBlocks(*module, first, 512);
        try {
            module->prepare({rate});
            // Reached only if prepare did not throw. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            // The message has to name the rejected rate. It is lowercased first, so that a
            // spelling such as "NaN" is accepted too.
            EXPECT_NE(lowercase(error.what()).find(spelledRate(rate)), std::string::npos) << error.what();
        }
        // The refused prepare must leave the running stream alone: the second stretch continues
        // the first without new zeros between them.
        output = joined(output, processInBlocks(*module, second, 512));
        EXPECT_TRUE(identical(output, delayedBy(joined(first, second), kLatency48k[1])));
    }
}

TEST(UnusableInput, UnpreparedModuleWritesSilenceAndChangesNothing) {
    ModulePtr unprepared = library().create();
    // Gets the same parameters and prepare but no early audio, so it shows how the other module
    // should behave later.
    ModulePtr twin = library().create();
    for (korvex::IModule* module : {unprepared.get(), twin.get()}) {
        module->setParameter("mix", 0.5f);
        module->setParameter("input", 0.0f);
    }
    const std::vector<float> input = voicedTone(0.2);
    std::vector<float> audio(input.size(), 7.0f);
    std::vector<float> pitch(input.size(), 7.0f);
    unprepared->process(input.data(), audio.data(), static_cast<unsigned int>(input.size()));
    EXPECT_TRUE(identical(audio, std::vector<float>(input.size(), 0.0f)));
    // Puts the marker back, since the zeros from process would otherwise hide a processOutputs
    // that writes nothing.
    std::fill(audio.begin(), audio.end(), 7.0f);
    float* const outs[2] = {audio.data(), pitch.data()};
    unprepared->processOutputs(input.data(), outs, static_cast<unsigned int>(input.size()));
    EXPECT_TRUE(identical(audio, std::vector<float>(input.size(), 0.0f)));
    EXPECT_TRUE(identical(pitch, std::vector<float>(input.size(), 0.0f)));
    EXPECT_EQ(readMeters(*unprepared), kResetMeters);
    EXPECT_EQ(parameterValues(*unprepared), parameterValues(*twin));

    // Once prepared it behaves like a module that never saw those calls.
    const std::vector<float> later = voicedTone(1.0, 3);
    // Whatever the early calls left behind would now make the two modules differ in audio, pitch
    // or meters.
    for (korvex::IModule* module : {unprepared.get(), twin.get()}) module->prepare({kRate});
    const ModuleOutputs expected = processOutputsInBlocks(*twin, later, 512);
    const ModuleOutputs actual = processOutputsInBlocks(*unprepared, later, 512);
    EXPECT_TRUE(identical(actual.audio, expected.audio));
    EXPECT_TRUE(identical(actual.pitch, expected.pitch));
    EXPECT_EQ(readMeters(*unprepared), readMeters(*twin));
}

// Fails each allocation of a prepare in turn: the module is then unprepared (silent, unchanged), can be
// destroyed without a leak, and works again after a successful prepare.
TEST(UnusableInput, PrepareFailingPartWayLeavesAnUnpreparedModule) {
    int failures = 0;
    // Each round lets one more allocation succeed, so the failure moves step by step through
    // prepare. The limit of 10000 ends the loop if prepare never gets through.
    for (long long successes = 0; successes < 10000; ++successes) {
        SCOPED_TRACE(successes);
        ModulePtr module = dryModule();
        // Gives the module a running stream and meter readings, so the checks below compare
        // against real state.
        processInBlocks(*module, voicedTone(0.2), 512);
        const Meters meters = readMeters(*module);
        bool failed = false;
        {
            // Lives only around the prepare call. The vectors and modules allocated further down
            // must not be made to fail.
            AllocationCounter counter;
            counter.failAllocationsAfter(successes);
            try {
                module->prepare({96000.0});
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        // The first prepare that completes had all the allocations it needed, so every failure
        // point has been visited.
        if (!failed) break;
        ++failures;
        const std::vector<float> input = noise(2000);
        // Differs from a rejected rate, after which the old stream goes on. Here the old stream is
        // gone and the module writes silence, yet meters and parameters survive.
        EXPECT_TRUE(identical(processInBlocks(*module, input, 512), std::vector<float>(input.size(), 0.0f)));
        EXPECT_EQ(readMeters(*module), meters);
        EXPECT_EQ(module->getParameter("mix"), 0.0f);

        module->prepare({kRate});
        const std::vector<float> again = noise(3000, 2);
        // The delay is that of range 1 with a dry mix, so the settings made before the failure
        // still apply after the successful prepare.
        EXPECT_TRUE(identical(processInBlocks(*module, again, 512), delayedBy(again, kLatency48k[1])));
    }
    // Guards against a test that checks nothing: if no allocation was ever made to fail, the loop
    // would end in its first round with none of its checks run.
    EXPECT_GT(failures, 0) << "prepare at a higher rate allocated nothing through operator new";
}

}  // namespace
}  // namespace verinel::test
