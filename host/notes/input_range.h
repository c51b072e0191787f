// The module's input range that follows a voice: from the voice's own low notes, read in a pass on the
// lowest range (which follows it down to 55 Hz).
#pragma once

#include "note_segments.h"

#include <verinel_face.h>

#include <array>
#include <optional>
#include <vector>

namespace verinel::notes {

inline constexpr int kInputRangeCount = face::kInputRangeCount;
// The input range a first pass reads the voice on: "low", from 55 Hz, follows every range's notes.
inline constexpr int kWidestInputRange = 2;

// The voice's low notes: the pitch that this share of its voiced time lies below (its 5th percentile),
// so that a few scooped onsets and low slips do not count.
inline constexpr double kLowNotesShare = 0.05;
// How far the voice's low notes must lie above a range's lowest frequency: two semitones leave room for
// vibrato and for the detector losing the pitch just above its nominal floor (about 5 % lower).
inline constexpr double kInputRangeMarginSemitones = 2.0;
// A hint that the voice lies below the chosen range is given when more than this share of its voiced
// time does.
inline constexpr double kBelowRangeHintShare = 0.10;

struct InputRangeAdvice {
    int inputRange;        // 0..2: the highest whose floor lies safely below the voice's low notes
    double lowNote;        // MIDI note with fraction, kLowNotesShare of the voiced time below it
    double voicedSeconds;  // of the points read
    // For each range, the share of the voiced time below its lowest frequency.
    std::array<double, kInputRangeCount> shareBelow;
};

// MIDI note (with fraction) of a frequency, with A4 at refHz.
double midiNoteOfHz(double hz, double refHz = 440.0);

// From points read on kWidestInputRange at a steady step (each voiced reading counts one step);
// refHz as the module's "ref". Nothing when no reading is voiced.
std::optional<InputRangeAdvice> adviseInputRange(const std::vector<NotePoint>& points, double refHz = 440.0);

// Whether to say that the voice lies below the chosen range: more than kBelowRangeHintShare of it
// does, and a lower range was advised.
bool voiceBelowRange(const InputRangeAdvice& advice, int chosenInputRange);

}  // namespace verinel::notes
