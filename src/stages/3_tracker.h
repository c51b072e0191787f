// Tracker: accepts reliable estimates, drops a single jump of more than 7 semitones, and holds the pitch
// through gaps of up to 30 ms. Its output is the followed note and period (PitchNow).
//
// Contract: prepare(rate) sets the period bounds; reset() stops following (the memory of the last note,
// its period and the counts of silent hops and jumps are kept); track() takes one analysis's estimate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "stages/common.h"

namespace {

// Estimates of this aperiodicity (the normalised difference at the period) or more are not accepted.
constexpr double kReliableAperiodicity = 0.2;
// The pitch is held through a gap without accepted estimates of up to this many seconds.
constexpr double kHoldSeconds = 0.03;
// A single estimate more than this many semitones from the followed pitch is dropped.
constexpr double kJumpSemitones = 7.0;
// The largest double below one half: adding it rounds a positive value half away from zero.
constexpr double kJustBelowHalf = 0.5 - 0x1p-54;
static_assert(kJustBelowHalf < 0.5 && kJustBelowHalf + 0x1p-54 == 0.5);

// An accepted estimate as the quantiser takes it.
struct AcceptedNote {
    double note = 0.0;     // MIDI note
    double logTerm = 0.0;  // semitones above the reference A4 (note - 69)
};

struct Tracker {
    // Coefficients, set in prepare.
    double sampleRate = 48000.0;                   // Hz
    std::int32_t longestPeriodInputSamples = 900;  // period of 55 Hz
    std::int32_t defaultPeriodInputSamples = 240;  // period of 200 Hz: mark and grain spacing while unvoiced
    // Cleared by reset.
    bool voiced = false;  // a pitch is being followed
    std::int32_t wholePeriodInputSamples =
        240;  // periodInputSamples rounded; defaultPeriodInputSamples after a reset
    // Kept across resets.
    double detectedNote = 60.0;         // MIDI note of the last accepted estimate
    double periodInputSamples = 240.0;  // pitch period of the last accepted estimate, input samples
    std::int32_t silentHops = 0;        // analyses in a row without a reliable estimate
    std::int32_t jumpCount = 0;         // jumping estimates dropped since the last acceptance

    void prepare(double rate) {
        sampleRate = rate;
        longestPeriodInputSamples = static_cast<std::int32_t>(face::longestPeriodSamples(rate));
        defaultPeriodInputSamples = roundToInt(rate * 0.005);
    }

    void reset() noexcept {
        voiced = false;
        wholePeriodInputSamples = defaultPeriodInputSamples;
    }

    // Takes one analysis's estimate (freq in Hz when found) against the reference A4 refHz; true when the
    // estimate is accepted, with its note in `accepted`.
    bool track(bool found, double freq, double aperiodicity, double hopSeconds, float refHz,
               AcceptedNote& accepted) noexcept {
        bool reliable = found && aperiodicity < kReliableAperiodicity;
        double logTerm = 0.0;
        double note = 0.0;
        if (reliable) {
            logTerm = 12.0 * std::log2(freq / static_cast<double>(refHz));
            note = logTerm + 69.0;
            reliable = std::isfinite(note);  // a NaN reference makes every note NaN
        }

        if (!reliable) {
            if (silentHops < std::numeric_limits<std::int32_t>::max()) silentHops += 1;
            if (static_cast<double>(silentHops) * hopSeconds > kHoldSeconds) voiced = false;
            return false;
        }

        silentHops = 0;  // a dropped jump still counts as a present pitch for the hold
        if (voiced && std::fabs(note - detectedNote) > kJumpSemitones) {
            jumpCount += 1;
            if (jumpCount < 2) return false;
        }

        voiced = true;
        jumpCount = 0;
        detectedNote = note;
        periodInputSamples =
            std::min(static_cast<double>(longestPeriodInputSamples), std::max(16.0, sampleRate / freq));
        // periodInputSamples > 0: rounds half away from zero.
        wholePeriodInputSamples = static_cast<std::int32_t>(periodInputSamples + kJustBelowHalf);
        accepted = {note, logTerm};
        return true;
    }
};

}  // namespace
