// Quantiser and glide: the nearest note of the key and scale with hysteresis, then one glide step of
// the correction towards it (with the transposition and the share "amount"), once per accepted estimate.
//
// Contract: reset() zeroes the correction (the target note and the pitch output are kept); update()
// takes one accepted note and the parameters it reads.
#pragma once

#include <cmath>
#include <cstdint>

#include "stages/3_tracker.h"
#include "stages/common.h"

namespace {

// Hysteresis of the quantiser, in semitones: a new nearest note is taken when it is this much nearer
// than the held target, or when the held target is more than kFarTargetSemitones away.
constexpr double kHysteresisSemitones = 0.15;
constexpr double kFarTargetSemitones = 1.5;

// The parameters the quantiser reads, as setParameter stores them.
struct QuantiserParameters {
    std::int32_t key;                 // pitch class of the scale's root
    std::int32_t scale;               // row of face::kScales
    std::int32_t transposeSemitones;  // added to the correction
    float speedSeconds;               // glide time constant; 0 = instant
    float amount;                     // share of the scale correction applied
};

struct Quantiser {
    // Cleared by reset.
    double shiftSemitones = 0.0;  // correction after the glide
    // Kept across resets.
    std::int32_t targetNote = -1;  // MIDI note aimed at; negative before the first
    float pitchOctaves = 0.0f;     // corrected pitch, octaves above MIDI note 60 (the pitch output)

    void reset() noexcept { shiftSemitones = 0.0; }

    void update(const AcceptedNote& accepted, double hopSeconds,
                const QuantiserParameters& parameters) noexcept {
        const double note = accepted.note;
        std::int32_t base = static_cast<std::int32_t>(note);
        if (base > note) base -= 1;
        const std::uint16_t mask = face::kScales[parameters.scale].mask;
        std::int32_t nearest = base;
        double nearestDistance = 1e9;
        for (std::int32_t candidate = base - 6; candidate <= base + 7; ++candidate) {
            const std::int32_t pitchClass = ((candidate - parameters.key) % 12 + 12) % 12;
            const double distance = std::fabs(note - candidate);
            if (((mask >> pitchClass) & 1) != 0 && distance < nearestDistance) {
                nearest = candidate;
                nearestDistance = distance;
            }
        }

        // Move to a nearer note only when it is clearly nearer, or when the held target is far off.
        if (targetNote < 0) {
            targetNote = nearest;
        } else {
            const double heldDistance = std::fabs(note - targetNote);
            if (std::fabs(note - nearest) + kHysteresisSemitones < heldDistance ||
                heldDistance > kFarTargetSemitones)
                targetNote = nearest;
        }
        const double target = targetNote;

        const float speed = parameters.speedSeconds;
        const double alpha = speed > 0.0f ? 1.0 - std::exp(-hopSeconds / static_cast<double>(speed)) : 1.0;
        const double glided =
            shiftSemitones + alpha * ((static_cast<double>(parameters.transposeSemitones) - shiftSemitones) +
                                      (target - note) * static_cast<double>(parameters.amount));
        // A NaN amount must not stick in the glide; keep the last correction until the value is valid.
        if (!std::isfinite(glided)) return;
        shiftSemitones = glided;
        pitchOctaves = static_cast<float>(((accepted.logTerm + 9.0) + shiftSemitones) * kOctavesPerSemitone);
    }
};

}  // namespace
