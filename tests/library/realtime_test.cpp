// The real-time path allocates nothing and takes no lock once the module is prepared; and the
// measuring tools of the test support do what the tests rely on.
#include <gtest/gtest.h>
#include <verinel_face.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "allocation_counter.h"
#include "loaded_module.h"
#include "pitch_estimator.h"
#include "signals.h"

namespace verinel::test {
namespace {

constexpr double kRate = 48000.0;

// Loaded on the first call and shared by the tests that follow in this process; the static keeps
// the library mapped until exit. A test that calls this for the first time after starting a
// counter also counts the allocations of the loading.
const LoadedModule& library() {
    static const LoadedModule loaded(VERINEL_MODULE_PATH);
    return loaded;
}

// Keeps the compiler from removing an allocation whose result is otherwise unused.
void escape(void* pointer) { asm volatile("" : : "g"(pointer) : "memory"); }

// The counts go into locals first and the expectations come at the end, so that nothing an
// assertion allocates can enter the figures.
TEST(AllocationCounterSelfTest, CountsAllocationsOnlyWhileActive) {
    long long idleAllocations = 0;
    {
        AllocationCounter idle;
        idleAllocations = idle.allocations();
    }
    // Two blocks made before counting starts: the vector object and its 100 elements. Neither
    // shows up in allocations().
    auto* outside = new std::vector<int>(100);
    escape(outside);
    AllocationCounter counter;
    {
        std::vector<int> inside(100);
        escape(inside.data());
    }
    const long long vectorAllocations = counter.allocations();
    const long long vectorDeallocations = counter.deallocations();
    // Releases are counted by call, whatever the age of the block: one from inside, then two from
    // outside, gives the 3 expected below.
    delete outside;
    const long long deallocationsWithOutside = counter.deallocations();
    long long cAllocations = 0;
    // With a sanitizer malloc is not replaced, so the expected difference is 0 there and 1
    // elsewhere.
    if (AllocationCounter::countsCAllocations()) {
        const long long before = counter.allocations();
        void* block = std::malloc(64);
        escape(block);
        std::free(block);
        cAllocations = counter.allocations() - before;
    }

    EXPECT_EQ(idleAllocations, 0);
    EXPECT_EQ(vectorAllocations, 1);
    EXPECT_EQ(vectorDeallocations, 1);
    EXPECT_EQ(deallocationsWithOutside, 3) << "the vector object and its elements";
    EXPECT_EQ(cAllocations, AllocationCounter::countsCAllocations() ? 1 : 0);
}

// Four acquisitions are expected: lock, try_lock, lock_shared and the exclusive lock. Unlocking
// adds nothing, and try_lock counts as an attempt whether or not it gets the mutex.
TEST(AllocationCounterSelfTest, CountsMutexAndReaderWriterLocks) {
    std::mutex mutex;
    std::shared_mutex shared;
    AllocationCounter counter;
    mutex.lock();
    mutex.unlock();
    if (mutex.try_lock()) mutex.unlock();
    shared.lock_shared();
    shared.unlock_shared();
    shared.lock();
    shared.unlock();
    const long long locks = counter.locks();
    EXPECT_EQ(locks, 4);
}

// Shows that calls made inside the dlopen'd library reach the counting definitions in the
// executable. Without this, the zeros expected in RealTimePath could also mean that the counter
// sees nothing. Only more than zero is asked for, since the exact number depends on the module.
TEST(AllocationCounterSelfTest, SeesAllocationsInsideTheLoadedLibrary) {
    AllocationCounter counter;
    korvex::host::ModulePtr module = library().create();
    module->prepare({kRate});
    const long long allocations = counter.allocations();
    module.reset();
    const long long deallocations = counter.deallocations();
    EXPECT_GT(allocations, 0);
    EXPECT_GT(deallocations, 0);
}

TEST(ByteCounterSelfTest, CountsLiveBytesByOriginAndForgetsReleasedBlocks) {
    if (!ByteCounter::available()) GTEST_SKIP() << "the sanitizer owns the allocation functions here";
    // Held from before the counter starts, so that its release below tests a pointer missing from
    // the table.
    void* heldBefore = std::malloc(1000);
    escape(heldBefore);
    ByteCounter counter;
    auto* fromNew = new char[300];
    escape(fromNew);
    void* fromMalloc = std::malloc(500);
    escape(fromMalloc);
    EXPECT_EQ(counter.liveCxxBytes(), 300);
    EXPECT_EQ(counter.liveCBytes(), 500);
    EXPECT_EQ(counter.liveBlocks(), 2);
    // The allocator's chunks: request and size word rounded up to 16 bytes, or a reused free chunk
    // up to 31 bytes larger, which is not split.
    EXPECT_GE(counter.liveHeapBytes(), 320 + 512);
    // With an 8-byte size word, 300 + 8 rounds up to 320 and 500 + 8 to 512, which makes 832. The
    // upper bound of 896 leaves 32 bytes of slack for each of the two blocks.
    EXPECT_LT(counter.liveHeapBytes(), 320 + 512 + 2 * 32);
    std::free(heldBefore);  // allocated before counting: not subtracted
    delete[] fromNew;
    std::free(fromMalloc);
    EXPECT_EQ(counter.liveBytes(), 0);
    EXPECT_EQ(counter.liveHeapBytes(), 0);
    EXPECT_EQ(counter.liveBlocks(), 0);
    // Counts successful allocations since the start, so unlike the live figures it does not fall
    // when blocks are released.
    EXPECT_EQ(counter.allocations(), 2);
    EXPECT_TRUE(counter.complete());
}

TEST(AllocationCounterSelfTest, InjectedFailureThrowsAfterTheGivenCount) {
    {
        AllocationCounter counter;
        // One success is granted: the first new uses it up and leaves 0, and the second finds 0
        // and throws.
        counter.failAllocationsAfter(1);
        auto* first = new int(1);
        escape(first);
        EXPECT_THROW(escape(new int(2)), std::bad_alloc);
        delete first;
    }
    // The guard's destructor has disarmed the failure, so the throwing operator new must work
    // again here.
    auto* after = new int(3);
    escape(after);
    delete after;
}

// At 440 Hz a hundredth of a cent is about 0.0025 Hz. The second tone lies about 47 cents above
// the first, so an estimator drawn to the nearest semitone would fail on it.
TEST(PitchEstimatorSelfTest, MeasuresSteadyHarmonicTonesToAHundredthOfACent) {
    for (double frequencyHz : {440.0, 452.0}) {
        SCOPED_TRACE(frequencyHz);
        const std::vector<float> tone = signals::harmonicTone(frequencyHz, 1.0, kRate);
        const double estimate = estimateFrequencyHz(tone.data(), tone.size(), kRate, 60.0, 1000.0);
        EXPECT_LT(std::fabs(centsBetween(frequencyHz, estimate)), 0.01) << estimate;
    }
}

TEST(PitchEstimatorSelfTest, FindsNoPitchInNoise) {
    const std::vector<float> noise = signals::whiteNoise(0.5, kRate, 0.3f);
    // Compared exactly, because 0.0 is the estimator's answer for no pitch and not a measured
    // value.
    EXPECT_EQ(estimateFrequencyHz(noise.data(), noise.size(), kRate, 60.0, 1000.0), 0.0);
}

// Voiced and silent passages: a tone with hiss, silence, a sung phrase, silence.
std::vector<float> mixedInput() {
    std::vector<float> input = signals::harmonicTone(220.0, 1.0, kRate, 0.5f);
    const std::vector<float> hiss = signals::whiteNoise(1.0, kRate, 0.005f);
    // Indexes hiss by the length of input, so both signals must be requested with the same
    // duration and rate.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] += hiss[i];
    // 24000 samples are half a second of silence at kRate.
    input.resize(input.size() + 24000, 0.0f);
    std::vector<signals::MelodyNote> phrase = signals::demoMelody();
    // Keeps the first three notes, which limits the length of the passage.
    phrase.resize(3);
    const std::vector<float> sung = signals::voiceMelody(phrase, kRate);
    input.insert(input.end(), sung.begin(), sung.end());
    input.resize(input.size() + 24000, 0.0f);
    return input;
}

// Every call a host may make between or around blocks, other than prepare.
float exerciseQueries(korvex::IModule& module, std::size_t block) {
    // The results are summed so that each call's return value is used; the sum itself has no
    // meaning.
    float sink = 0.0f;
    for (const face::ParameterFacts& facts : face::kParameters) sink += module.getParameter(facts.name);
    sink += module.getParameter("unknown");
    for (unsigned long long index = 0; index < 5; ++index) sink += module.takeMeter(index);
    // The null buffers go with a count of 0, so these two calls offer no room to write to.
    sink += static_cast<float>(module.meterCount() + module.controlOutputCount() +
                               module.controlInputCount() + module.scopeChannels() +
                               module.scopeRead(0, nullptr, 0) + module.takeNoteEvents(nullptr, 0));
    // Alternates between outputs 0 and 1 from block to block.
    sink += static_cast<float>(module.controlOutputInfo(block % 2).kind + module.controlInputInfo(0).kind);
    sink += static_cast<float>(module.usesAudioInput() + module.isGlobal() + module.followsInputs() +
                               module.sleepsWhenSilent() + module.emitsNotes() + module.isFinished() +
                               module.mixWhenUnpatched() + module.mixWhenFeedingMix());
    module.setSampleTime(block * 64);
    // The note is started, moved and released within one call, so each block ends with a note-off.
    module.noteOn(60, 1.0f);
    module.noteLegato(62, 1.0f);
    module.noteOff();
    return sink;
}

// Parameter values that change from block to block, in range and out of it.
void setParameters(korvex::IModule& module, std::size_t block) {
    const auto step = static_cast<float>(block);
    // Each fmod makes a sawtooth over the block number. Here the values run from -1 to 12: block
    // 13 gives 12 and block 14 starts again at -1. The periods differ between parameters, so their
    // combinations keep changing.
    module.setParameter("key", std::fmod(step, 14.0f) - 1.0f);
    module.setParameter("scale", std::fmod(step, 7.0f));
    module.setParameter("transpose", std::fmod(step, 27.0f) - 13.0f);
    module.setParameter("speed", std::fmod(step * 0.01f, 0.5f));
    module.setParameter("amount", std::fmod(step * 0.1f, 1.2f));
    module.setParameter("ref", 410.0f + std::fmod(step, 60.0f));
    module.setParameter("mix", 0.3f + std::fmod(step * 0.05f, 0.8f));
    // A name outside the parameter list must also pass without allocating or locking.
    module.setParameter("unknown", step);
}

// The parameters are the block size in samples and the value given to the "input" parameter.
class RealTimePath : public ::testing::TestWithParam<std::tuple<unsigned int, int>> {};

TEST_P(RealTimePath, AllocatesNothingAndTakesNoLock) {
    const auto [blockSize, inputRange] = GetParam();
    korvex::host::ModulePtr module = library().create();
    // Set before prepare, so that the module is prepared with the range under test.
    module->setParameter("input", static_cast<float>(inputRange));
    module->prepare({kRate});
    const std::vector<float> input = mixedInput();
    // The buffers are sized for the whole input before the counter starts; allocated inside the
    // loop they would be counted as the module's.
    std::vector<float> audio(input.size());
    std::vector<float> pitch(input.size());
    // Integer division: samples left over after the last whole block are not processed.
    const std::size_t blocks = input.size() / blockSize;
    const std::size_t changeBlock = blocks / 2;  // a few blocks at another input range, then back
    float sink = 0.0f;

    AllocationCounter counter;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t start = block * blockSize;
        setParameters(*module, block);
        // The range wraps, so 0 becomes 1, 1 becomes 2 and 2 becomes 0. Eight blocks later the
        // original comes back, which runs the switch in both directions while counting.
        if (block == changeBlock) module->setParameter("input", static_cast<float>((inputRange + 1) % 3));
        if (block == changeBlock + 8) module->setParameter("input", static_cast<float>(inputRange));
        // Even blocks use the single-output call and odd blocks the one with a pitch output, so
        // one instance goes back and forth between both entry points. Each is followed by a call
        // with zero samples.
        if (block % 2 == 0) {
            module->process(input.data() + start, audio.data() + start, blockSize);
            module->process(input.data() + start, audio.data() + start, 0);
        } else {
            float* const outs[2] = {audio.data() + start, pitch.data() + start};
            module->processOutputs(input.data() + start, outs, blockSize);
            module->processOutputs(input.data() + start, outs, 0);
        }
        sink += exerciseQueries(*module, block);
    }
    // Read before the expectations, because a failing one allocates for its message.
    const long long allocations = counter.allocations();
    const long long deallocations = counter.deallocations();
    const long long locks = counter.locks();

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(deallocations, 0);
    EXPECT_EQ(locks, 0);
    escape(&sink);
}

// Two block sizes times three input ranges give six cases, named like block64_input0.
INSTANTIATE_TEST_SUITE_P(BlocksAndInputRanges, RealTimePath,
                         ::testing::Combine(::testing::Values(64u, 512u), ::testing::Values(0, 1, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<unsigned int, int>>& paramInfo) {
                             return "block" + std::to_string(std::get<0>(paramInfo.param)) + "_input" +
                                    std::to_string(std::get<1>(paramInfo.param));
                         });

}  // namespace
}  // namespace verinel::test
