// Correcting to a guide melody through the loaded module: notes sung nearer the wrong semitone land on
// the guide's, rests hand the voice back to the user's scale, the reach of ±12 semitones is reported,
// and the output does not depend on the blocks the stream is pushed in.
#include <aligned_stream.h>
#include <allocation_counter.h>
#include <audio_measures.h>
#include <cli_support.h>
#include <gtest/gtest.h>
#include <guide_rule.h>
#include <loaded_module.h>
#include <pitch_estimator.h>
#include <signals.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace verinel::test {
namespace {

using guide::GuideDriver;
using guide::GuideNote;
using guide::GuideTimeline;
using host::AlignedStream;
using host::ParameterSetting;

constexpr double kRate = 48000.0;
constexpr std::size_t kHostBlockFrames = 64;

struct GuidedRender {
    std::vector<float> audio;  // interleaved
    std::vector<std::int64_t> reachFrames;
    std::vector<int> wantedTranspose;
};

// Streams mono or interleaved input at sampleRate Hz through an aligned stream driven by the guide (no
// driver at all when guide is empty and useDriver is false), pushed in pieces of pieceFrames (cycled).
GuidedRender renderGuided(const LoadedModule& module, const std::vector<float>& interleaved, int channels,
                          const std::vector<ParameterSetting>& settings,
                          const std::vector<GuideNote>& guideNotes,
                          const std::vector<std::size_t>& pieceFrames = {kHostBlockFrames},
                          bool useDriver = true,
                          std::size_t maxBlockFrames = AlignedStream::kDefaultMaxBlockFrames,
                          const std::vector<double>& centsOfNotes = {}, double sampleRate = kRate) {
    AlignedStream stream(module.library(), sampleRate, channels, settings, true, maxBlockFrames);
    const GuideTimeline timeline(guideNotes, sampleRate, centsOfNotes);
    std::optional<GuideDriver> driver;
    if (useDriver) driver.emplace(stream, timeline);
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    GuidedRender rendered;
    rendered.audio.resize(interleaved.size());
    std::size_t written = 0;
    for (std::size_t done = 0, piece = 0; done < frames; ++piece) {
        const std::size_t count = std::min(pieceFrames[piece % pieceFrames.size()], frames - done);
        written += stream.push(interleaved.data() + done * static_cast<std::size_t>(channels), count,
                               rendered.audio.data() + written * static_cast<std::size_t>(channels));
        done += count;
    }
    written += stream.finish(rendered.audio.data() + written * static_cast<std::size_t>(channels));
    EXPECT_EQ(written, frames);
    if (driver) {
        for (const guide::ReachRecord& record : driver->reach()) {
            rendered.reachFrames.push_back(record.framesOutOfReach);
            rendered.wantedTranspose.push_back(record.wantedTranspose);
        }
    }
    return rendered;
}

// Cents from the note to the output's pitch over [fromSeconds, toSeconds) of a mono render at
// sampleRate Hz, searched from minHz to 1200 Hz.
double centsFrom(double midiNote, const std::vector<float>& audio, double fromSeconds, double toSeconds,
                 double minHz = 200.0, double refHz = 440.0, double sampleRate = kRate) {
    const auto from = static_cast<std::size_t>(fromSeconds * sampleRate);
    const auto to = static_cast<std::size_t>(toSeconds * sampleRate);
    const double hz = estimateFrequencyHz(audio.data() + from, to - from, sampleRate, minHz, 1200.0);
    return hz > 0.0 ? centsBetween(hzOfNote(midiNote, refHz), hz) : NAN;
}

// A channel of interleaved audio.
std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int channel) {
    std::vector<float> samples;
    for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
         i += static_cast<std::size_t>(channels))
        samples.push_back(interleaved[i]);
    return samples;
}

class GuideRuleTest : public ::testing::Test {
protected:
    LoadedModule module{VERINEL_MODULE_PATH};
};

// Eight notes, each sung 60 to 80 cents towards the wrong neighbour (so plain chromatic correction
// takes every one there), half after a gap and half joined to the note before, hard-tuned (speed 0)
// in 64-sample blocks: the guided render puts every note on its guide note from 20 ms after its onset.
TEST_F(GuideRuleTest, EightNotesSungNearerTheWrongSemitoneLandOnTheGuide) {
    struct SungNote {
        int guideNote;
        double detuneCents;  // towards the wrong neighbour
        double glideInSeconds;
        double gapSeconds;
    };
    const std::vector<SungNote> sung = {
        {60, 70, 0.0, 0.0}, {62, -65, 0.01, 0.08}, {64, 80, 0.0, 0.0}, {65, -75, 0.01, 0.1},
        {67, 60, 0.0, 0.0}, {69, -80, 0.01, 0.06}, {71, 72, 0.0, 0.0}, {72, -62, 0.01, 0.0},
    };
    constexpr double kNoteSeconds = 0.35;
    constexpr double kSettleSeconds = 0.02;
    constexpr double kWindowSeconds = 0.0125;  // two periods of the lowest note searched
    std::vector<signals::MelodyNote> melody;
    std::vector<GuideNote> guideNotes;
    std::vector<double> onsets;
    double seconds = 0.0;
    for (const SungNote& note : sung) {
        melody.push_back({static_cast<double>(note.guideNote), kNoteSeconds, note.detuneCents, 0.0, 5.5,
                          note.glideInSeconds, note.gapSeconds});
        onsets.push_back(seconds);
        guideNotes.push_back({seconds, kNoteSeconds, note.guideNote});
        seconds += kNoteSeconds + note.gapSeconds;
    }
    const std::vector<float> input = signals::voiceMelody(melody, kRate);
    const std::vector<ParameterSetting> settings = {{"speed", 0.0f}};

    const GuidedRender guided = renderGuided(module, input, 1, settings, guideNotes);
    const GuidedRender plain = renderGuided(module, input, 1, settings, {}, {kHostBlockFrames}, false);
    for (std::size_t i = 0; i < sung.size(); ++i) {
        SCOPED_TRACE(i);
        const double begin = onsets[i] + kSettleSeconds;
        const double end = onsets[i] + kNoteSeconds - 0.02;
        const int wrong = sung[i].guideNote + (sung[i].detuneCents > 0 ? 1 : -1);
        EXPECT_NEAR(centsFrom(wrong, plain.audio, begin, end), 0.0, 3.0) << "plain correction";
        EXPECT_NEAR(centsFrom(sung[i].guideNote, guided.audio, begin, end), 0.0, 3.0);
        // Settled: every short stretch from 20 ms on is on the note (short windows of a resynthesised
        // voice scatter by a few cents).
        for (double t = begin; t + kWindowSeconds <= end; t += 0.0025) {
            ASSERT_NEAR(centsFrom(sung[i].guideNote, guided.audio, t, t + kWindowSeconds), 0.0, 5.0)
                << "at " << t - onsets[i] << " s into the note";
        }
    }
}

// Where the guide rests the user's key and scale correct the voice again, also when the voice goes
// on from a guided note whose target is off the user's scale (the quantiser would hold it).
TEST_F(GuideRuleTest, RestsHandTheVoiceBackToTheUserScale) {
    // C major, hard-tuned. The voice: D4 + 35 cents in a rest, then F#4 + 30 cents, guided to F#4 for
    // its first half and in a rest after it, then E4 + 40 cents in a rest.
    const std::vector<signals::MelodyNote> melody = {
        {62, 0.4, 35, 0, 5.5, 0, 0.1},
        {66, 0.9, 30, 0, 5.5, 0, 0.1},
        {64, 0.4, 40, 0, 5.5, 0, 0},
    };
    const std::vector<GuideNote> guideNotes = {{0.5, 0.45, 66}};
    const std::vector<ParameterSetting> settings = {{"key", 0}, {"scale", 1}, {"speed", 0.0f}};
    const std::vector<float> input = signals::voiceMelody(melody, kRate);
    const GuidedRender guided = renderGuided(module, input, 1, settings, guideNotes);

    struct Stretch {
        double fromSeconds;
        double toSeconds;
        int expectedNote;
        const char* what;
    };
    const std::vector<Stretch> stretches = {
        {0.05, 0.38, 62, "rest before the guide: D4, in C major"},
        {0.55, 0.93, 66, "guided: F#4, off the scale"},
        {1.0, 1.38, 67, "rest, the same sung F#4 + 30 cents: C major's nearest, G4"},
        {1.55, 1.88, 64, "rest after a gap: E4"},
    };
    for (const Stretch& stretch : stretches) {
        SCOPED_TRACE(stretch.what);
        EXPECT_NEAR(centsFrom(stretch.expectedNote, guided.audio, stretch.fromSeconds, stretch.toSeconds),
                    0.0, 3.0);
    }
}

// A note's cents go through "ref" while it is held: each lands within 3 cents of its note plus its
// offset (the ref clamped to the module's 466 Hz at the top), the rests keep the user's ref, and a
// guide whose offsets are all zero gives the bits of one without offsets.
TEST_F(GuideRuleTest, ANotesCentsMoveItThroughRefAndRestsKeepTheUserRef) {
    struct Case {
        float userRefHz;
        double cents;
    };
    const std::vector<Case> cases = {
        {440.0f, 30.0}, {440.0f, -45.0}, {440.0f, 50.0}, {452.0f, -20.0}, {460.0f, 50.0}};
    constexpr double kNoteSeconds = 0.4;
    constexpr double kGapSeconds = 0.1;
    // Each case: a guided A4 sung 35 cents flat, then E4 sung 20 cents sharp in a rest (chromatic).
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ref " << c.userRefHz << " Hz, cents " << c.cents);
        const std::vector<float> input = signals::voiceMelody(
            {{69, kNoteSeconds, -35, 0, 5.5, 0, kGapSeconds}, {64, kNoteSeconds, 20, 0, 5.5, 0, 0}}, kRate);
        const std::vector<ParameterSetting> settings = {{"speed", 0.0f}, {"ref", c.userRefHz}};
        const std::vector<GuideNote> guideNotes = {{0.0, kNoteSeconds, 69}};
        const GuidedRender tuned = renderGuided(module, input, 1, settings, guideNotes, {kHostBlockFrames},
                                                true, AlignedStream::kDefaultMaxBlockFrames, {c.cents});
        const double heldRefHz = std::min(466.0, c.userRefHz * std::exp2(c.cents / 1200.0));
        EXPECT_NEAR(centsFrom(69, tuned.audio, 0.03, kNoteSeconds - 0.02, 200.0, heldRefHz), 0.0, 3.0);
        const double restFrom = kNoteSeconds + kGapSeconds + 0.03;
        EXPECT_NEAR(centsFrom(64, tuned.audio, restFrom, restFrom + kNoteSeconds - 0.05, 200.0, c.userRefHz),
                    0.0, 3.0);
        const GuidedRender zero = renderGuided(module, input, 1, settings, guideNotes, {kHostBlockFrames},
                                               true, AlignedStream::kDefaultMaxBlockFrames, {0.0});
        const GuidedRender none = renderGuided(module, input, 1, settings, guideNotes);
        EXPECT_TRUE(sameBits(zero.audio, none.audio));
    }
}

// The same offsets at the high rates: the note held through "ref" lands within 3 cents of its note
// plus its offset at 48, 96 and 192 kHz alike.
TEST_F(GuideRuleTest, ANotesCentsLandAtHighSampleRates) {
    constexpr double kNoteSeconds = 0.4;
    for (const double rate : {48000.0, 96000.0, 192000.0}) {
        for (const double cents : {20.0, -30.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, cents " << cents);
            const std::vector<float> input =
                signals::voiceMelody({{69, kNoteSeconds, -35, 0, 5.5, 0, 0}}, rate);
            const GuidedRender tuned =
                renderGuided(module, input, 1, {{"speed", 0.0f}}, {{0.0, kNoteSeconds, 69}},
                             {kHostBlockFrames}, true, AlignedStream::kDefaultMaxBlockFrames, {cents}, rate);
            const double heldRefHz = 440.0 * std::exp2(cents / 1200.0);
            EXPECT_NEAR(centsFrom(69, tuned.audio, 0.03, kNoteSeconds - 0.02, 200.0, heldRefHz, rate), 0.0,
                        3.0);
        }
    }
}

// A guide that jumps by octaves over one sung note: the output follows it within the module's ±12
// semitones, and a note beyond them is held at the limit and reported, not silently lost.
TEST_F(GuideRuleTest, OctaveJumpsFollowAndBeyondTwelveSemitonesIsReported) {
    // A3 + 20 cents held for 1.6 s.
    const std::vector<float> input = signals::voiceMelody({{57, 1.6, 20, 0, 5.5, 0, 0}}, kRate);
    struct Span {
        int guideNote;
        int expectedNote;
        bool outOfReach;
        int wantedTranspose;
    };
    const std::vector<Span> spans = {
        {57, 57, false, 0},
        {69, 69, false, 12},
        {45, 45, false, -12},
        {81, 69, true, 24},
    };
    constexpr double kSpanSeconds = 0.4;
    std::vector<GuideNote> guideNotes;
    guideNotes.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i)
        guideNotes.push_back({static_cast<double>(i) * kSpanSeconds, kSpanSeconds, spans[i].guideNote});
    const GuidedRender guided = renderGuided(module, input, 1, {{"speed", 0.0f}}, guideNotes);
    ASSERT_EQ(guided.reachFrames.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(spans[i].guideNote);
        const double begin = static_cast<double>(i) * kSpanSeconds + 0.03;
        EXPECT_NEAR(centsFrom(spans[i].expectedNote, guided.audio, begin, begin + kSpanSeconds - 0.06, 80.0),
                    0.0, 3.0);
        EXPECT_EQ(guided.reachFrames[i] > 0, spans[i].outOfReach);
        if (spans[i].outOfReach) {
            EXPECT_EQ(guided.wantedTranspose[i], spans[i].wantedTranspose);
            // Out of reach over the whole span but the first analyses of the new note.
            EXPECT_GT(guided.reachFrames[i], static_cast<std::int64_t>(0.9 * kSpanSeconds * kRate));
        }
    }
}

// Sub-blocks lie on the stream's time axis (every 64 frames and at each guide note's edges), so the
// audio is the same bits whatever pieces the stream is pushed in and whatever its longest module call;
// both channels follow the guide.
TEST_F(GuideRuleTest, OutputDoesNotDependOnTheHostBlocks) {
    const std::vector<float> left =
        signals::voiceMelody({{60, 0.5, 70, 0, 5.5, 0, 0.05}, {64, 0.5, -70}}, kRate);
    const std::vector<float> right =
        signals::voiceMelody({{60, 0.5, -70, 0, 5.5, 0, 0.05}, {64, 0.5, 65}}, kRate, 0.3f, 2);
    std::vector<float> interleaved(2 * std::min(left.size(), right.size()));
    for (std::size_t i = 0; i < interleaved.size() / 2; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    // Edges off the 64-frame grid.
    const std::vector<GuideNote> guideNotes = {{0.0123, 0.48, 60}, {0.5511, 0.43, 64}};
    const std::vector<ParameterSetting> settings = {{"speed", 0.0f}};
    const GuidedRender reference = renderGuided(module, interleaved, 2, settings, guideNotes, {64});
    struct Blocks {
        std::vector<std::size_t> pieceFrames;
        std::size_t maxBlockFrames;
    };
    const std::vector<Blocks> blocks = {
        {{1}, 4096}, {{37, 500, 3}, 4096}, {{4096}, 4096}, {{4096}, 100}, {{512}, 64}, {{333}, 1},
    };
    for (const Blocks& b : blocks) {
        SCOPED_TRACE(b.pieceFrames.front());
        SCOPED_TRACE(b.maxBlockFrames);
        const GuidedRender rendered =
            renderGuided(module, interleaved, 2, settings, guideNotes, b.pieceFrames, true, b.maxBlockFrames);
        EXPECT_TRUE(sameBits(rendered.audio, reference.audio));
    }
    for (int channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        const std::vector<float> audio = channelOf(reference.audio, 2, channel);
        EXPECT_NEAR(centsFrom(60, audio, 0.05, 0.45), 0.0, 3.0);
        EXPECT_NEAR(centsFrom(64, audio, 0.6, 0.95), 0.0, 3.0);
    }
}

// A guide that never holds a note leaves the stream as it is without one: the same bits, and the
// same meters read by the tap at the same points.
TEST_F(GuideRuleTest, AGuideWithoutNotesChangesNothing) {
    const std::vector<float> input = signals::voiceMelody(signals::demoMelody(), kRate);
    const std::vector<float> excerpt(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(2.0 * kRate));
    const std::vector<ParameterSetting> settings = {{"key", 9}, {"scale", 2}, {"speed", 0.02f}};
    struct Run {
        std::vector<float> audio;
        std::vector<float> meters;
    };
    const auto run = [&](bool withDriver) {
        AlignedStream stream(module.library(), kRate, 1, settings, true, 512);
        const GuideTimeline timeline({}, kRate);
        std::optional<GuideDriver> driver;
        if (withDriver) driver.emplace(stream, timeline);
        Run result{std::vector<float>(excerpt.size()), {}};
        stream.setMeterTap(120, [&](std::int64_t) {
            for (unsigned long long m = 0; m < 4; ++m)
                result.meters.push_back(stream.firstModule().takeMeter(m));
        });
        std::size_t written = 0;
        for (std::size_t done = 0; done < excerpt.size(); done += 500) {
            const std::size_t count = std::min<std::size_t>(500, excerpt.size() - done);
            written += stream.push(excerpt.data() + done, count, result.audio.data() + written);
        }
        stream.finish(result.audio.data() + written);
        return result;
    };
    const Run without = run(false);
    const Run with = run(true);
    EXPECT_TRUE(sameBits(with.audio, without.audio));
    EXPECT_TRUE(sameBits(with.meters, without.meters));
    EXPECT_FALSE(without.meters.empty());
}

// A guide note change takes effect on the output within a few milliseconds of the event, on the
// output's time axis (aligned: the module's delay removed), hard-tuned.
TEST_F(GuideRuleTest, AGuideChangeTakesEffectPromptly) {
    const std::vector<float> input = signals::voiceMelody({{60, 1.0, 30, 0, 5.5, 0, 0}}, kRate);
    const std::int64_t changeFrame = 24019;  // 0.5004 s, off the 64-frame grid
    const double changeSeconds = static_cast<double>(changeFrame) / kRate;
    const std::vector<GuideNote> guideNotes = {{0.0, changeSeconds, 60},
                                               {changeSeconds, 1.0 - changeSeconds, 62}};
    const GuidedRender guided = renderGuided(module, input, 1, {{"speed", 0.0f}}, guideNotes);
    // Windows of two periods of 250 Hz: the output is still on C4 in the one ending at the change, and
    // on D4 in one starting within 5 ms after it.
    const std::size_t window = 2 * static_cast<std::size_t>(std::ceil(kRate / 250.0)) + 6;
    const auto centsAt = [&](std::int64_t start, int note) {
        const double hz = estimateFrequencyHz(guided.audio.data() + start, window, kRate, 250.0, 400.0);
        return hz > 0.0 ? centsBetween(hzOfNote(note), hz) : 1e9;
    };
    EXPECT_NEAR(centsAt(changeFrame - static_cast<std::int64_t>(window), 60), 0.0, 10.0);
    std::int64_t firstNewStart = -1;
    for (std::int64_t start = changeFrame - 2000; start < changeFrame + 2000 && firstNewStart < 0; ++start) {
        if (std::fabs(centsAt(start, 62)) < 10.0) firstNewStart = start;
    }
    std::printf("new from %lld samples after the change\n",
                static_cast<long long>(firstNewStart - changeFrame));
    EXPECT_GE(firstNewStart, changeFrame - static_cast<std::int64_t>(window));
    EXPECT_LE(firstNewStart, changeFrame + static_cast<std::int64_t>(0.005 * kRate));
}

// A sung pitch gliding over more than a semitone within one guided note: where the quantiser's target
// moves on (once here: the guided scale holds it within a semitone), it does so one analysis before the
// rule answers, so the output leaves the guide note for about one analysis hop (128 samples at 48 kHz),
// without a step in the waveform much larger than the steady note's (1.26 times, measured).
TEST_F(GuideRuleTest, SemitoneCrossingsWithinAGuidedNote) {
    // C4 + 30 cents, then a 0.6 s glide up to C#4 + 70 cents: the target C4 moves on past 61.075, to D4.
    const std::vector<float> input =
        signals::voiceMelody({{60, 0.4, 30, 0, 5.5, 0, 0}, {61, 0.9, 70, 0, 5.5, 0.6, 0}}, kRate);
    const std::vector<GuideNote> guideNotes = {{0.0, 1.3, 61}};
    const GuidedRender guided = renderGuided(module, input, 1, {{"speed", 0.0f}}, guideNotes);
    const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
    EXPECT_NEAR(centsFrom(61, guided.audio, 0.05, 1.25), 0.0, 3.0);

    const double steadyStep = largestStep(guided.audio, at(0.05), at(0.38));
    constexpr std::size_t kWindowStep = 24;
    const std::size_t window = 2 * static_cast<std::size_t>(std::ceil(kRate / 250.0)) + 6;
    std::size_t offWindows = 0;
    double offStep = 0.0;
    for (std::size_t start = at(0.05); start + window < at(1.25); start += kWindowStep) {
        const double hz = estimateFrequencyHz(guided.audio.data() + start, window, kRate, 250.0, 400.0);
        const double cents = hz > 0.0 ? centsBetween(hzOfNote(61), hz) : 1e9;
        if (std::fabs(cents) <= 50.0) continue;
        offWindows += 1;
        offStep = std::max(offStep, largestStep(guided.audio, start, start + window));
    }
    // Off the note only in the windows that overlap one hop.
    EXPECT_GT(offWindows, 0u);
    EXPECT_LE(offWindows * kWindowStep, window + 128);
    EXPECT_LE(offStep, 1.5 * steadyStep);
}

// A vibrato around the midpoint between two semitones within one guided note: the output stays on the
// guide note, without the one-hop excursions a flipping target would give at every vibrato cycle.
TEST_F(GuideRuleTest, AVibratoAcrossASemitoneBoundaryStaysOnTheGuideNote) {
    // A4 - 50 cents with 40 cents of 5.5 Hz vibrato: the pitch swings from 68.1 to 68.9.
    const std::vector<float> input = signals::voiceMelody({{69, 1.5, -50, 40, 5.5, 0, 0}}, kRate);
    const GuidedRender guided = renderGuided(module, input, 1, {{"speed", 0.0f}}, {{0.0, 1.5, 69}});
    const std::size_t window = 2 * static_cast<std::size_t>(std::ceil(kRate / 250.0)) + 6;
    std::size_t offWindows = 0;
    for (std::size_t start = static_cast<std::size_t>(0.3 * kRate);
         start + window < static_cast<std::size_t>(1.45 * kRate); start += 24) {
        const double hz = estimateFrequencyHz(guided.audio.data() + start, window, kRate, 250.0, 600.0);
        // The output keeps the vibrato: within its 40 cents of the note, not a semitone off.
        if (!(hz > 0.0) || std::fabs(centsBetween(hzOfNote(69), hz)) > 60.0) offWindows += 1;
    }
    EXPECT_EQ(offWindows, 0u);
}

// Pushing a guided stream, across note changes and rests, allocates and locks nothing.
TEST_F(GuideRuleTest, GuidedPushesAllocateNothing) {
    const std::vector<float> input =
        signals::voiceMelody({{60, 0.5, 70, 0, 5.5, 0, 0.1}, {64, 0.5, -70}}, kRate);
    const std::vector<GuideNote> guideNotes = {{0.0, 0.3, 60}, {0.3, 0.2, 72}, {0.65, 0.3, 64}};
    AlignedStream stream(module.library(), kRate, 2, {{"speed", 0.0f}}, true, 512);
    const GuideTimeline timeline(guideNotes, kRate);
    GuideDriver driver(stream, timeline);
    std::vector<float> interleaved(2 * input.size());
    for (std::size_t i = 0; i < input.size(); ++i) interleaved[2 * i] = interleaved[2 * i + 1] = input[i];
    std::vector<float> output(interleaved.size());
    std::vector<float> pitch(input.size());
    long long allocationsAndLocks = 0;
    std::size_t written = 0;
    for (std::size_t done = 0; done < input.size(); done += 300) {
        const std::size_t count = std::min<std::size_t>(300, input.size() - done);
        const AllocationCounter counter;
        written += stream.push(interleaved.data() + 2 * done, count, output.data() + 2 * written,
                               pitch.data() + written);
        allocationsAndLocks += counter.allocations() + counter.locks();
    }
    EXPECT_EQ(allocationsAndLocks, 0);
}

// The one warning for notes out of reach, shared by the CLI, the editor and the Python package: the count,
// the first note's name in the key's spelling, its time and the transpose it asked for.
TEST(GuideReachWarningTest, CountsTheNotesAndNamesTheFirst) {
    using guide::NoteOutOfReach;
    using notes::Accidentals;
    EXPECT_EQ(guide::outOfReachWarning({}, Accidentals::Sharps), "");
    EXPECT_EQ(guide::outOfReachWarning({{0.0104, 0.39, 84, 23}}, Accidentals::Sharps),
              "1 note beyond the +-12 semitones the module shifts the sung pitch by (the first C6 at 0.01 s, "
              "+23 semitones); corrected to the nearest reachable note");
    const std::vector<NoteOutOfReach> several = {
        {1.204, 0.2, 39, -18}, {2.5, 0.4, 90, 14}, {3.0, 0.1, 20, -30}};
    EXPECT_EQ(
        guide::outOfReachWarning(several, Accidentals::Sharps),
        "3 notes beyond the +-12 semitones the module shifts the sung pitch by (the first D#2 at 1.20 s, "
        "-18 semitones); corrected to the nearest reachable note");
    // Eb major spells the same note with a flat.
    EXPECT_EQ(
        guide::outOfReachWarning(several, notes::accidentalsFor(3, 1)),
        "3 notes beyond the +-12 semitones the module shifts the sung pitch by (the first Eb2 at 1.20 s, "
        "-18 semitones); corrected to the nearest reachable note");
}

}  // namespace
}  // namespace verinel::test
