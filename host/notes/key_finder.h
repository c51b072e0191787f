// The key and scale that best fit a sung line: among the module's twelve keys and six scales, the set
// of allowed notes that fits the time the voice spends on each pitch class.
#pragma once

#include "note_segments.h"

#include <verinel_face.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace verinel::notes {

// The module's scales ("scale" parameter 0..5), with their masks in face::kScales.
inline constexpr int kScaleCount = face::kScaleCount;

// Pitch classes (bit 0 = C) a key and scale allow.
std::uint16_t allowedPitchClasses(int key, int scale);

// Seconds the line spends on each pitch class (0 = C), from its sung notes.
using PitchClassSeconds = std::array<double, 12>;
PitchClassSeconds pitchClassSeconds(const std::vector<Note>& sungNotes);

// What one more allowed note costs in the fit, as a share of the voiced time: a pitch class joins the
// chosen notes only when the voice spends more than 1/60 of its time there. A line of a pentatonic scale
// so gets the pentatonic rather than a seven-note scale around it; a few chromatic passing notes (under
// 5/60 of the time in all) do not make a seven-note line chromatic.
inline constexpr double kAllowedNoteCost = 1.0 / 60.0;

struct KeyCandidate {
    int key;    // 0..11
    int scale;  // 0..5
    // Share of the voiced time on allowed notes, and that less kAllowedNoteCost for each allowed note.
    double allowedShare;
    double fit;
    // Correlation of the pitch-class times with the key profile of the scale's mode at this tonic.
    double profileCorrelation;
};

// Share of the voiced time a scale of five to seven notes must hold to be named the runner-up; when none
// does, the chromatic scale is named instead (if it is a candidate and not the choice).
inline constexpr double kRunnerUpLeastShare = 0.5;

struct KeyChoice {
    KeyCandidate best;
    // The best candidate of a five- to seven-note scale allowing other notes than best, or the chromatic
    // scale when no such scale holds kRunnerUpLeastShare of the time; nothing when key and scale were
    // both fixed, or a fixed chromatic scale leaves a single note set.
    std::optional<KeyCandidate> runnerUp;
};

// The rule: the note set of highest fit wins; among the keys and scales that allow the same notes
// (A minor and C major, A minor pentatonic and C major pentatonic; any key of the chromatic scale) the
// tonic whose key profile correlates best with the pitch-class times (Krumhansl and Kessler's probe-tone
// profiles: the major one for major and major pentatonic, the minor one for minor, minor pentatonic and
// blues, the better of the two for chromatic). A fixed key or scale limits the candidates. Nothing when
// no time was voiced.
std::optional<KeyChoice> findKey(const PitchClassSeconds& seconds, std::optional<int> fixedKey = std::nullopt,
                                 std::optional<int> fixedScale = std::nullopt);

}  // namespace verinel::notes
