// The pitch tracker (reliability, hold, jump test, period), the scale quantiser with its hysteresis, the
// retune glide and the meters, driven by calling the module's stages with chosen estimates.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "embedded_module.h"
#include "pitch_estimator.h"
#include "signals.h"

namespace {

using verinel::test::hzOfNote;
using verinel::test::preparedModule;
using verinel::test::updateCorrection;

// Checks pitch tracking and correction mostly by handing a prepared module chosen estimates
// instead of audio, then reading its tracker, quantiser and meter fields. Estimates go through
// trackPitch, which applies the reliability, hold and jump rules before the quantiser picks a
// target and the shift glides towards it; the quantiser and glide tests enter later, at
// updateCorrection. Tests build up state call by call, so the order of estimates, silent analyses,
// parameter changes and resets is part of what they check. Two tests near the end run a
// synthesised tone through the sample loop to cover the stages together.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything an analysis without a usable estimate must leave alone.
struct HeldState {
    // silentHops is left out on purpose: it counts up on a rejected analysis, so including it
    // would make the before and after snapshots differ even when everything else held. The
    // comparison is exact, doubles included, because held values must not be recomputed.
    bool voiced;
    double detectedNote;
    double period;
    std::int32_t periodInputSamples;
    std::int32_t jumpCount;
    std::int32_t targetNote;
    double shift;
    float pitchCv;
    bool operator==(const HeldState&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// HeldState. Without it a failed comparison would print raw bytes instead of the fields.
void PrintTo(const HeldState& state, std::ostream* out) {
    *out << "{voiced " << state.voiced << ", note " << state.detectedNote << ", period " << state.period
         << "/" << state.periodInputSamples << ", jumps " << state.jumpCount << ", target "
         << state.targetNote << ", shift " << state.shift << ", cv " << state.pitchCv << "}";
}

// The values are matched to the HeldState fields by position, not by name. Here period takes the
// tracker's fractional periodInputSamples, while the field called periodInputSamples takes
// wholePeriodInputSamples. Reordering either list could still compile, for instance with jumpCount
// and targetNote swapped, as both are 32-bit integers.
HeldState heldState(const Verinel& module) {
    return {module.tracker.voiced,
            module.tracker.detectedNote,
            module.tracker.periodInputSamples,
            module.tracker.wholePeriodInputSamples,
            module.tracker.jumpCount,
            module.quantiser.targetNote,
            module.quantiser.shiftSemitones,
            module.quantiser.pitchOctaves};
}

// A module at 48000 Hz (analysisRate 24000) fed estimates directly, one analysis per call.
struct TrackerDriver {
    std::unique_ptr<Verinel> module;
    // Must stay declared after module, since members are initialised in declaration order and this
    // one is computed from the module's analysisRate. At 24000 Hz a hop of 64 samples lasts about
    // 2.667 ms.
    double hopSeconds;

    explicit TrackerDriver(double sampleRate = 48000.0)
        : module(preparedModule(sampleRate)), hopSeconds(64.0 / module->frontEnd.analysisRate) {}
    // Callable on a const driver although it changes the module, because constness does not pass
    // through the unique_ptr. The default aperiodicity of 0.05 lies well below the 0.2 limit, so a
    // test that gives only a frequency gets a reliable estimate.
    void estimateHz(double hz, double aperiodicity = 0.05) const {
        module->trackPitch(true, hz, aperiodicity, hopSeconds);
    }
    void estimate(double note, double aperiodicity = 0.05) const { estimateHz(hzOfNote(note), aperiodicity); }
    void noEstimate(int count = 1) const {
        for (int i = 0; i < count; ++i) module->trackPitch(false, 0.0, 1.0, hopSeconds);
    }
    // Reads the speed at the moment of the call, so it must be called after the setParameter it is
    // meant to reflect. At speed 0 the quotient is minus infinity, the exponential becomes 0 and
    // the share is 1, a full step.
    double alpha() const {
        return 1.0 - std::exp(-hopSeconds / static_cast<double>(module->parameters.speedSeconds));
    }
    float meter(int index) const { return module->meters[index]; }
};

// GoogleTest constructs a new fixture for each test, so every test starts from its own freshly
// prepared module and no voicing, target or glide carries over.
class TrackerTest : public ::testing::Test, public TrackerDriver {};

// ---- Tracker ----------------------------------------------------------------------------------------

struct ReliabilityCase {
    bool found;
    double aperiodicity;
    bool reliable;
};

class TrackerReliability : public ::testing::TestWithParam<ReliabilityCase>, public TrackerDriver {};

// The first estimate makes the module voiced at note 69, so there is a state to hold. A reliable
// 70 then replaces it and resets silentHops to 0; a rejected one may change nothing but
// silentHops, which goes to 1.
TEST_P(TrackerReliability, OnlyAFoundEstimateBelowTwoTenthsCounts) {
    const ReliabilityCase& outcome = GetParam();
    estimate(69.0);
    const HeldState before = heldState(*module);
    module->trackPitch(outcome.found, hzOfNote(70.0), outcome.aperiodicity, hopSeconds);
    if (outcome.reliable) {
        EXPECT_EQ(module->tracker.silentHops, 0);
        EXPECT_NEAR(module->tracker.detectedNote, 70.0, 1e-9);
        EXPECT_EQ(module->quantiser.targetNote, 70);
    } else {
        EXPECT_EQ(module->tracker.silentHops, 1);
        EXPECT_EQ(heldState(*module), before);
    }
}

// The limit is strict: 0.2 itself fails and the next double below it passes. The NaN case needs
// the test to be of the form "below 0.2 accepts", as a NaN fails every ordered comparison; "0.2 or
// more rejects" would let it through. The last rejection shows that a low aperiodicity does not
// count when nothing was found.
INSTANTIATE_TEST_SUITE_P(Outcomes, TrackerReliability,
                         ::testing::Values(ReliabilityCase{true, 0.2, false},
                                           ReliabilityCase{true, kNaN, false},
                                           ReliabilityCase{false, 0.01, false},
                                           ReliabilityCase{true, std::nextafter(0.2, 0.0), true}));

struct HoldCase {
    double sampleRate;
    int analysesToRelease;  // first count whose total time exceeds 30 ms
};

// Does not inherit the driver like the other fixtures, because the sample rate differs from case
// to case and the test body passes it to the driver's constructor.
class TrackerHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(TrackerHold, VoicedFallsOnTheFirstGapLongerThan30Milliseconds) {
    TrackerDriver tracker(GetParam().sampleRate);
    tracker.estimate(64.0);
    tracker.noEstimate(GetParam().analysesToRelease - 1);
    EXPECT_TRUE(tracker.module->tracker.voiced);
    tracker.noEstimate();
    EXPECT_FALSE(tracker.module->tracker.voiced);
    EXPECT_EQ(tracker.module->tracker.silentHops, GetParam().analysesToRelease);
}

// The counts follow from 64 samples per hop. At 48000 Hz the analysis runs at 24000 Hz, so 11 hops
// last 29.3 ms and 12 last 32 ms. At 44100 Hz a hop is 2.90 ms, giving 29.0 ms for 10 and 31.9 ms
// for 11. At 11025 Hz the count of 6 corresponds to hops of 5.8 ms, with no halving of the rate.
INSTANTIATE_TEST_SUITE_P(Rates, TrackerHold,
                         ::testing::Values(HoldCase{48000.0, 12}, HoldCase{44100.0, 11},
                                           HoldCase{11025.0, 6}));

// Ten silent hops are followed by a reliable estimate 7.9 semitones away. Its pitch is dropped,
// yet it restarts the gap, so the full 12 hops are needed again before voiced falls. Had the count
// run on from 10, voicing would have ended on the second silent hop after the jump.
TEST_F(TrackerTest, DroppedJumpStillCountsAsPitchForTheHold) {
    estimate(60.0);
    noEstimate(10);
    estimate(67.9);
    EXPECT_EQ(module->tracker.silentHops, 0);
    EXPECT_EQ(module->tracker.jumpCount, 1);
    noEstimate(11);
    EXPECT_TRUE(module->tracker.voiced);
    noEstimate();
    EXPECT_FALSE(module->tracker.voiced);
}

struct JumpCase {
    double nextNote;
    bool silentBetween;
};

class TrackerJump : public ::testing::TestWithParam<JumpCase>, public TrackerDriver {};

TEST_P(TrackerJump, SingleJumpIsDroppedAndTheNextEstimateAccepted) {
    estimate(60.0);
    const HeldState before = heldState(*module);
    estimate(67.9);
    // Comparing with a copy that differs only in jumpCount proves that the dropped estimate left
    // note, period, target, shift and control value exactly as they were.
    HeldState dropped = before;
    dropped.jumpCount = 1;
    EXPECT_EQ(heldState(*module), dropped);
    EXPECT_EQ(module->tracker.silentHops, 0);

    // Measured from 60 again, whether close or another jump; a silent analysis keeps the count.
    if (GetParam().silentBetween) noEstimate();
    estimate(GetParam().nextNote);
    EXPECT_TRUE(module->tracker.voiced);
    EXPECT_EQ(module->tracker.jumpCount, 0);
    EXPECT_NEAR(module->tracker.detectedNote, GetParam().nextNote, 1e-9);
}

// The 60.2 case is back near the held 60 and passes the distance test. 50.0 is 10 semitones from
// 60, so it is a second jump and is accepted for that reason, even though it lies on the other
// side of 60 from the dropped 67.9.
INSTANTIATE_TEST_SUITE_P(Next, TrackerJump,
                         ::testing::Values(JumpCase{60.2, false}, JumpCase{50.0, false},
                                           JumpCase{50.0, true}));

struct DistanceCase {
    double heldNote;
    double hz;  // octaves of 440 Hz give exact notes
    bool accepted;
};

class TrackerJumpDistance : public ::testing::TestWithParam<DistanceCase>, public TrackerDriver {};

TEST_P(TrackerJumpDistance, ExactlySevenSemitonesIsNotAJump) {
    const DistanceCase& jump = GetParam();
    // The held note is written straight into the tracker because a note converted to hertz and
    // back may be off in the last bits, and this test turns on a single one.
    module->tracker.voiced = true;
    module->tracker.detectedNote = jump.heldNote;
    estimateHz(jump.hz);
    EXPECT_EQ(module->tracker.jumpCount, jump.accepted ? 0 : 1);
    EXPECT_EQ(module->tracker.detectedNote,
              jump.accepted ? 12.0 * std::log2(jump.hz / 440.0) + 69.0 : jump.heldNote);
}

// 880 Hz is note 81, exactly 7 above 74, and 220 Hz is note 57, exactly 7 below 64; both are
// accepted. Moving the held note by one representable step away from the estimate makes the
// distance just over 7 and the estimate is dropped.
INSTANTIATE_TEST_SUITE_P(Distances, TrackerJumpDistance,
                         ::testing::Values(DistanceCase{74.0, 880.0, true}, DistanceCase{64.0, 220.0, true},
                                           DistanceCase{std::nextafter(74.0, 0.0), 880.0, false},
                                           DistanceCase{std::nextafter(64.0, 100.0), 220.0, false}));

TEST_F(TrackerTest, FirstEstimateAfterResetIsAcceptedWhateverItsNote) {
    estimate(60.0);
    const double period = module->tracker.periodInputSamples;
    // A reset ends voicing and returns the whole period to its default, but the fractional period
    // and the detected note stay. The old 60 therefore must not be used for the jump test: 80 is
    // 20 semitones away and is still taken at once, since an unvoiced tracker accepts whatever
    // reliable note comes first.
    module->resetStream();
    EXPECT_FALSE(module->tracker.voiced);
    EXPECT_EQ(module->tracker.wholePeriodInputSamples, module->tracker.defaultPeriodInputSamples);
    EXPECT_EQ(module->tracker.periodInputSamples, period);
    EXPECT_NEAR(module->tracker.detectedNote, 60.0, 1e-9);

    estimate(80.0);
    EXPECT_TRUE(module->tracker.voiced);
    EXPECT_NEAR(module->tracker.detectedNote, 80.0, 1e-9);
}

TEST_F(TrackerTest, JumpCountCarriedIntoUnvoicedIsClearedByTheNextEstimate) {
    estimate(60.0);
    estimate(67.9);
    noEstimate(12);
    ASSERT_FALSE(module->tracker.voiced);
    EXPECT_EQ(module->tracker.jumpCount, 1);
    estimate(40.0);
    EXPECT_TRUE(module->tracker.voiced);
    // If the count stayed at 1, the next isolated jump would look like the second in a row and be
    // accepted instead of dropped.
    EXPECT_EQ(module->tracker.jumpCount, 0);
    EXPECT_NEAR(module->tracker.detectedNote, 40.0, 1e-9);
}

struct PeriodCase {
    double hz;
    double period;
    std::int32_t periodInputSamples;
};

class TrackerPeriod : public ::testing::TestWithParam<PeriodCase>, public TrackerDriver {};

// One estimate is enough, because a new module is unvoiced and so applies no jump test. The two
// assertions fix the limits for 48000 Hz that the expected values below rely on.
TEST_P(TrackerPeriod, PeriodIsClampedAndRoundedHalfUp) {
    ASSERT_EQ(module->tracker.longestPeriodInputSamples, 873);
    ASSERT_EQ(module->tracker.defaultPeriodInputSamples, 240);
    const PeriodCase& expected = GetParam();
    estimateHz(expected.hz);
    EXPECT_EQ(module->tracker.periodInputSamples, expected.period);
    EXPECT_EQ(module->tracker.wholePeriodInputSamples, expected.periodInputSamples);
}

// 4000 Hz has a period of 12 samples and is raised to 16; 50 Hz has 960 and is cut to 873. 440 Hz
// gives 109.09, kept as a fraction but rounded to 109, and 100.5 rounds up to 101.
INSTANTIATE_TEST_SUITE_P(Frequencies, TrackerPeriod,
                         ::testing::Values(PeriodCase{440.0, 48000.0 / 440.0, 109},
                                           PeriodCase{4000.0, 16.0, 16}, PeriodCase{50.0, 873.0, 873},
                                           // 48000 / (48000 / 100.5) is exactly 100.5 again.
                                           PeriodCase{48000.0 / 100.5, 100.5, 101}));

// ---- Quantiser ----------------------------------------------------------------------------------------

struct TargetCase {
    int key;
    int scale;
    std::int32_t heldTarget;  // negative: none chosen yet
    double note;
    std::int32_t target;
};

class QuantiserTest : public ::testing::TestWithParam<TargetCase>, public TrackerDriver {};

// Calls the correction stage directly, so the tracker's jump test has no say and the held target
// can be any note, even one outside the scale.
TEST_P(QuantiserTest, NearestAllowedNoteWithHysteresis) {
    const TargetCase& example = GetParam();
    module->setParameter("key", static_cast<float>(example.key));
    module->setParameter("scale", static_cast<float>(example.scale));
    module->quantiser.targetNote = example.heldTarget;
    updateCorrection(*module, example.note, example.note - 69.0, hopSeconds);
    EXPECT_EQ(module->quantiser.targetNote, example.target);
}

// A new note wins if its distance plus 0.15 is less than the held note's distance, or if the held
// note is more than 1.5 away. At 60.55 with 60 held, 0.45 + 0.15 is not below 0.55, so 60 stays.
// For 61.5 + 1e-9 the margin alone would keep 60, but the second rule releases it to 63. In the
// last case 0 is not in B major, and 1 at 0.6 beats the B below at 1.4.
INSTANTIATE_TEST_SUITE_P(
    Examples, QuantiserTest,
    ::testing::Values(TargetCase{2, 1, -1, 60.3, 61},  // D major: C is out, C sharp in
                      TargetCase{0, 0, -1, 60.5, 60},  // halfway: the lower note
                      TargetCase{0, 0, 60, 60.5, 60},  // 0.5 + 0.15 is not below 0.5
                      TargetCase{0, 0, 60, 60.6, 61},  // 0.4 + 0.15 < 0.6
                      TargetCase{0, 0, 60, 60.55, 60},
                      // Minor pentatonic: 63 is not clearly nearer, but 60 is over 1.5 away.
                      TargetCase{0, 4, 60, 61.5 + 1e-9, 63}, TargetCase{0, 4, 60, 61.5, 60},
                      // C major after a chromatic 61: judged by distance alone until it is far off.
                      TargetCase{0, 1, 61, 61.0, 61}, TargetCase{0, 1, 61, 62.6, 62},
                      // Major pentatonic, 64 and 67 equally near 65.5: the held 67 is exactly 1.5 away.
                      TargetCase{0, 3, 67, 65.5, 67}, TargetCase{0, 3, 67, 65.5 - 1e-9, 64},
                      // B major near note 0: candidates below the key wrap to their pitch class.
                      TargetCase{11, 1, -1, 4.6, 4}, TargetCase{11, 1, -1, 0.4, 1}));

TEST_F(TrackerTest, HysteresisMarginIsStrict) {
    // 0.425 is 0.15 nearer to 0 than to the held 1 to the last bit; near note 60 the grid of the
    // distances admits no exact tie.
    const double note = 0.425;
    // Guards the premise of the test: both sides must be the same double, about 0.575. If rounding
    // separated them, the next check would no longer tell a strict comparison from a non-strict
    // one.
    ASSERT_EQ((note - 0.0) + 0.15, 1.0 - note);
    module->quantiser.targetNote = 1;
    updateCorrection(*module, note, note - 69.0, hopSeconds);
    EXPECT_EQ(module->quantiser.targetNote, 1);
    const double nearer = std::nextafter(note, 0.0);
    updateCorrection(*module, nearer, nearer - 69.0, hopSeconds);
    EXPECT_EQ(module->quantiser.targetNote, 0);
}

// ---- Glide and control value ------------------------------------------------------------------------

TEST_F(TrackerTest, SpeedZeroReachesTheTargetAtOnce) {
    module->setParameter("speed", 0.0f);
    updateCorrection(*module, 60.3, 60.3 - 69.0, hopSeconds);
    EXPECT_EQ(module->quantiser.targetNote, 60);
    // The full step puts the shift at -0.3, so the corrected note is 60. The control value counts
    // octaves from note 60 and is therefore 0.
    EXPECT_NEAR(60.3 + module->quantiser.shiftSemitones, 60.0, 1e-12);
    EXPECT_NEAR(module->quantiser.pitchOctaves, 0.0f, 1e-7f);
}

struct GlideCase {
    float speed;
    double alpha;  // approximate share of the distance closed per step at 24000 Hz
};

class Glide : public ::testing::TestWithParam<GlideCase>, public TrackerDriver {};

// The estimate stays at 60.3, so the wanted shift stays at -0.3 and the remainder shrinks by the
// factor 1 - alpha per call. At speed 0.05 the first step gives about -0.0156 and ten steps about
// -0.124. The literal alphas in the cases check the helper itself, which the loop then relies on.
TEST_P(Glide, EachAcceptedEstimateClosesTheShareAlphaOfTheDistance) {
    module->setParameter("speed", GetParam().speed);
    EXPECT_NEAR(alpha(), GetParam().alpha, GetParam().alpha * 0.01);
    const double wanted = 60.0 - 60.3;
    for (int step = 1; step <= 10; ++step) {
        updateCorrection(*module, 60.3, 60.3 - 69.0, hopSeconds);
        EXPECT_NEAR(module->quantiser.shiftSemitones, wanted * (1.0 - std::pow(1.0 - alpha(), step)), 1e-12)
            << "step " << step;
    }
    EXPECT_NEAR(module->quantiser.pitchOctaves, (0.3 + module->quantiser.shiftSemitones) / 12.0, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Speeds, Glide,
                         ::testing::Values(GlideCase{0.05f, 0.0519}, GlideCase{0.4f, 1.0 / 150.0}));

// The notes differ in their distance from the scale, yet the shift must follow one smooth curve
// towards 5. Any share of the quantiser's correction leaking in would break that curve, while the
// control value still moves with the sung note.
TEST_F(TrackerTest, AmountZeroOnlyTransposes) {
    module->setParameter("amount", 0.0f);
    module->setParameter("transpose", 5.0f);
    const std::vector<double> notes = {60.3, 62.8, 57.1, 64.45, 59.9};
    for (std::size_t step = 1; step <= notes.size(); ++step) {
        const double note = notes[step - 1];
        updateCorrection(*module, note, note - 69.0, hopSeconds);
        EXPECT_NEAR(module->quantiser.shiftSemitones,
                    5.0 * (1.0 - std::pow(1.0 - alpha(), static_cast<double>(step))), 1e-12);
        EXPECT_NEAR(module->quantiser.pitchOctaves, (note - 60.0 + module->quantiser.shiftSemitones) / 12.0,
                    1e-6);
    }
}

struct ControlCase {
    float refHz;
    float transpose;
    float speed;
    float pitchCv;
};

class ControlValue : public ::testing::TestWithParam<ControlCase>, public TrackerDriver {};

// At the reference frequency the logarithm is exactly 0, which allows an exact comparison with 69.
TEST_P(ControlValue, EstimateAtTheReferenceIsNote69) {
    const ControlCase& example = GetParam();
    module->setParameter("ref", example.refHz);
    module->setParameter("transpose", example.transpose);
    module->setParameter("speed", example.speed);
    estimateHz(example.refHz);
    EXPECT_EQ(module->tracker.detectedNote, 69.0);
    EXPECT_EQ(module->quantiser.targetNote, 69);
    EXPECT_FLOAT_EQ(module->quantiser.pitchOctaves, example.pitchCv);
}

// Note 69 is 9 semitones above 60, so 9 / 12 gives 0.75 for either reference. A transposition of
// 12 adds one octave, and speed 0 makes it arrive within the single estimate.
INSTANTIATE_TEST_SUITE_P(Examples, ControlValue,
                         ::testing::Values(ControlCase{440.0f, 0.0f, 0.05f, 0.75f},
                                           ControlCase{432.0f, 0.0f, 0.05f, 0.75f},
                                           ControlCase{440.0f, 12.0f, 0.0f, 1.75f}));

// ---- Meters -------------------------------------------------------------------------------------------

TEST_F(TrackerTest, MetersFollowVoicingAndHoldTargetAndCorrection) {
    // Before any estimate, -1 stands for no value in the first three meters: detected note, target
    // and corrected note. The fourth is the shift in hundredths of a semitone, where 0 is a normal
    // reading.
    module->updateMeters();
    EXPECT_EQ((std::vector<float>{meter(0), meter(1), meter(2), meter(3)}),
              (std::vector<float>{-1.0f, -1.0f, -1.0f, 0.0f}));

    estimate(60.3);
    module->updateMeters();
    const double shift = module->quantiser.shiftSemitones;
    // With a zero shift, meter 2 would equal meter 0 and meter 3 its starting value, and the
    // checks below would pass without showing anything.
    ASSERT_NE(shift, 0.0);
    EXPECT_EQ(meter(0), static_cast<float>(module->tracker.detectedNote));
    EXPECT_EQ(meter(1), 60.0f);
    EXPECT_EQ(meter(2), static_cast<float>(module->tracker.detectedNote + shift));
    EXPECT_EQ(meter(3), static_cast<float>(shift * 100.0));

    // Twelve silent hops end voicing. The detected and corrected notes go back to -1, while the
    // target and the shift keep their last values.
    noEstimate(12);
    module->updateMeters();
    EXPECT_EQ((std::vector<float>{meter(0), meter(1), meter(2), meter(3)}),
              (std::vector<float>{-1.0f, 60.0f, -1.0f, static_cast<float>(shift * 100.0)}));

    // A reset clears the correction but not the target, which the next estimate is judged against.
    module->resetStream();
    module->updateMeters();
    EXPECT_EQ(meter(1), 60.0f);
    EXPECT_EQ(meter(3), 0.0f);
    // With 60 kept, 0.45 + 0.15 is not below 0.55 and the target stays. The shift starts again
    // from 0, so one step gives alpha times -0.55.
    estimate(60.55);  // a fresh quantiser would pick 61
    EXPECT_EQ(module->quantiser.targetNote, 60);
    EXPECT_NEAR(module->quantiser.shiftSemitones, alpha() * (60.0 - 60.55), 1e-12);
}

// ---- Values that are not a number -------------------------------------------------------------------

TEST_F(TrackerTest, NanReferenceMakesEveryEstimateUnreliable) {
    estimate(69.0);
    const HeldState before = heldState(*module);
    module->setParameter("ref", std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(std::isnan(module->getParameter("ref")));
    // Eleven hops stay within the 30 ms hold, so the whole state must equal the snapshot. The
    // twelfth estimate below ends voicing.
    for (int analysis = 1; analysis <= 11; ++analysis) {
        estimateHz(440.0);
        EXPECT_EQ(module->tracker.silentHops, analysis);
    }
    EXPECT_EQ(heldState(*module), before);
    estimateHz(440.0);
    EXPECT_FALSE(module->tracker.voiced);  // held like any other gap

    module->setParameter("ref", 440.0f);
    estimateHz(440.0);
    EXPECT_TRUE(module->tracker.voiced);
    EXPECT_EQ(module->tracker.detectedNote, 69.0);
}

// The target stays at -1 and the control value at 0, their starting values, so the NaN does not
// get past the tracker.
TEST(NanReferenceThroughTheSampleLoop, NothingIsEverAccepted) {
    auto module = preparedModule(48000.0);
    module->setParameter("ref", std::numeric_limits<float>::quiet_NaN());
    verinel::test::run(*module, verinel::signals::harmonicTone(440.0, 0.5, 48000.0));
    EXPECT_FALSE(module->tracker.voiced);
    EXPECT_EQ(module->quantiser.targetNote, -1);
    EXPECT_EQ(module->quantiser.pitchOctaves, 0.0f);
    // Half a second is 12000 samples at the analysis rate. One analysis at 672 and one per 64
    // samples after that make 1 + 177 = 178, which also shows that the counter keeps rising long
    // after the hold has run out.
    EXPECT_EQ(module->tracker.silentHops, 1 + (12000 - 672) / 64);  // every analysis of the half second
    for (int index = 0; index < 4; ++index) EXPECT_FALSE(std::isnan(module->takeMeter(index)));
}

TEST_F(TrackerTest, NanAmountHoldsTheCorrectionUntilItIsValidAgain) {
    module->setParameter("speed", 0.0f);
    estimate(60.3);
    const double heldShift = module->quantiser.shiftSemitones;
    const float heldCv = module->quantiser.pitchOctaves;

    // Only the glide uses the amount, so the new note and target go through while shift and
    // control value keep their old bits. A NaN let into the shift would stay, because each step
    // builds on the shift before it.
    module->setParameter("amount", std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(std::isnan(module->getParameter("amount")));
    estimate(62.7);
    EXPECT_NEAR(module->tracker.detectedNote, 62.7, 1e-9);  // the tracker still accepts
    EXPECT_EQ(module->quantiser.targetNote, 63);            // and the quantiser still chooses
    EXPECT_EQ(module->quantiser.shiftSemitones, heldShift);
    EXPECT_EQ(module->quantiser.pitchOctaves, heldCv);
    module->updateMeters();
    for (int index = 0; index < 4; ++index) EXPECT_TRUE(std::isfinite(module->takeMeter(index)));

    module->setParameter("amount", 1.0f);
    module->setParameter("speed", 0.05f);
    estimate(62.7);
    const double note = module->tracker.detectedNote;
    // The glide resumes from the held shift of about -0.3, not from 0. The wanted shift is now 63
    // - 62.7 = 0.3, so the first step covers about 0.0519 of 0.6 and ends near -0.269.
    EXPECT_NEAR(module->quantiser.shiftSemitones, heldShift + alpha() * ((0.0 - heldShift) + (63.0 - note)),
                1e-12);
    EXPECT_NEAR(module->quantiser.pitchOctaves, (note - 60.0 + module->quantiser.shiftSemitones) / 12.0,
                1e-6);
}

// ---- Through the sample loop --------------------------------------------------------------------------

TEST(CorrectionThroughTheSampleLoop, SteadyA440IsFollowedAndNeedsNoCorrection) {
    auto module = preparedModule(48000.0);
    verinel::test::run(*module, verinel::signals::harmonicTone(440.0, 1.0, 48000.0));
    EXPECT_TRUE(module->tracker.voiced);
    // The tolerances here allow for a pitch measured from audio. An error of 0.02 semitones moves
    // the period of 109.09 samples by about 0.13, so it still rounds to 109 and that check can be
    // exact.
    EXPECT_NEAR(module->tracker.detectedNote, 69.0, 0.02);
    EXPECT_EQ(module->quantiser.targetNote, 69);
    EXPECT_NEAR(module->quantiser.pitchOctaves, 0.75f, 0.002f);
    EXPECT_EQ(module->tracker.wholePeriodInputSamples, 109);
    EXPECT_NEAR(module->takeMeter(0), 69.0f, 0.02f);
    EXPECT_EQ(module->takeMeter(1), 69.0f);
    EXPECT_NEAR(module->takeMeter(2), 69.0f, 0.02f);
}

}  // namespace
