#include "key_finder.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <tuple>

namespace verinel::notes {
namespace {

// Probe-tone ratings of the twelve pitch classes above the tonic (Krumhansl and Kessler, 1982).
constexpr double kMajorProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr double kMinorProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

// Pearson correlation of the seconds with a profile rotated to the tonic; 0 when either is flat.
double correlation(const PitchClassSeconds& seconds, const double (&profile)[12], int tonic) {
    double meanSeconds = 0.0;
    double meanProfile = 0.0;
    for (int i = 0; i < 12; ++i) {
        meanSeconds += seconds[i] / 12.0;
        meanProfile += profile[i] / 12.0;
    }
    double product = 0.0;
    double secondsSquares = 0.0;
    double profileSquares = 0.0;
    for (int pitchClass = 0; pitchClass < 12; ++pitchClass) {
        const double s = seconds[pitchClass] - meanSeconds;
        const double p = profile[(pitchClass - tonic + 12) % 12] - meanProfile;
        product += s * p;
        secondsSquares += s * s;
        profileSquares += p * p;
    }
    const double denominator = std::sqrt(secondsSquares * profileSquares);
    return denominator > 0.0 ? product / denominator : 0.0;
}

double profileCorrelation(const PitchClassSeconds& seconds, int key, int scale) {
    const double major = correlation(seconds, kMajorProfile, key);
    const double minor = correlation(seconds, kMinorProfile, key);
    switch (scale) {
        case 1:
        case 3:
            return major;
        case 2:
        case 4:
        case 5:
            return minor;
        default:
            return std::max(major, minor);
    }
}

// Ordering of candidates: fit, then profile, then the lower scale and key (so ties resolve the same way
// on every machine).
bool better(const KeyCandidate& a, const KeyCandidate& b) {
    return std::make_tuple(a.fit, a.profileCorrelation, -a.scale, -a.key) >
           std::make_tuple(b.fit, b.profileCorrelation, -b.scale, -b.key);
}

// A scale of five to seven notes, as against the chromatic scale's twelve.
bool isScaleOfFiveToSeven(std::uint16_t notes) {
    const int count = std::popcount(notes);
    return count >= 5 && count <= 7;
}

}  // namespace

std::uint16_t allowedPitchClasses(int key, int scale) {
    const unsigned mask = face::kScales[scale].mask;
    const unsigned rotated = (mask << key) | (mask >> (12 - key));
    return static_cast<std::uint16_t>(rotated & 0x0fffu);
}

PitchClassSeconds pitchClassSeconds(const std::vector<Note>& sungNotes) {
    PitchClassSeconds seconds{};
    for (const Note& note : sungNotes) seconds[((note.midiNote % 12) + 12) % 12] += note.durationSeconds;
    return seconds;
}

std::optional<KeyChoice> findKey(const PitchClassSeconds& seconds, std::optional<int> fixedKey,
                                 std::optional<int> fixedScale) {
    double voicedSeconds = 0.0;
    for (double s : seconds) voicedSeconds += s;
    if (!(voicedSeconds > 0.0)) return std::nullopt;

    std::optional<KeyCandidate> best;
    std::vector<KeyCandidate> candidates;
    for (int scale = 0; scale < kScaleCount; ++scale) {
        if (fixedScale && *fixedScale != scale) continue;
        for (int key = 0; key < 12; ++key) {
            if (fixedKey && *fixedKey != key) continue;
            const std::uint16_t allowed = allowedPitchClasses(key, scale);
            // The same sum, in the same order, for every key and scale of one note set: equal fits tie.
            double allowedSeconds = 0.0;
            int allowedCount = 0;
            for (int pitchClass = 0; pitchClass < 12; ++pitchClass) {
                if ((allowed >> pitchClass & 1u) == 0) continue;
                allowedSeconds += seconds[pitchClass];
                allowedCount += 1;
            }
            const double allowedShare = allowedSeconds / voicedSeconds;
            const KeyCandidate candidate{key, scale, allowedShare,
                                         allowedShare - kAllowedNoteCost * allowedCount,
                                         profileCorrelation(seconds, key, scale)};
            candidates.push_back(candidate);
            if (!best || better(candidate, *best)) best = candidate;
        }
    }
    if (!best) return std::nullopt;  // a fixed key or scale outside the tables
    KeyChoice choice{*best, std::nullopt};
    const std::uint16_t bestNotes = allowedPitchClasses(best->key, best->scale);
    std::optional<KeyCandidate> bestScale;
    std::optional<KeyCandidate> chromatic;
    for (const KeyCandidate& candidate : candidates) {
        const std::uint16_t notes = allowedPitchClasses(candidate.key, candidate.scale);
        if (notes == bestNotes) continue;
        std::optional<KeyCandidate>& slot = isScaleOfFiveToSeven(notes) ? bestScale : chromatic;
        if (!slot || better(candidate, *slot)) slot = candidate;
    }
    const bool scaleHoldsEnough = bestScale && bestScale->allowedShare >= kRunnerUpLeastShare;
    choice.runnerUp = scaleHoldsEnough || !chromatic ? bestScale : chromatic;
    return choice;
}

}  // namespace verinel::notes
