// How notes are spelled as MIDI messages, in the notes' MIDI file and on the LV2 plugin's MIDI output.
#pragma once

#include <algorithm>
#include <cmath>

namespace verinel::notes {

inline constexpr int kNoteVelocity = 96;
// Pitch-bend range the bent notes assume and set (registered parameter 0): ±2 semitones, every
// synthesizer's default.
inline constexpr int kBendRangeSemitones = 2;
inline constexpr int kBendCentre = 8192;

// Controller number and value of the messages that set the pitch-bend range to kBendRangeSemitones and
// then deselect the registered parameter, in order.
inline constexpr unsigned char kBendRangeControllers[6][2] = {{101, 0}, {100, 0},   {6, kBendRangeSemitones},
                                                              {38, 0},  {101, 127}, {100, 127}};

// 14-bit pitch-bend value (kBendCentre = none) for a deviation in cents within ±kBendRangeSemitones.
inline int pitchBendValue(double cents) {
    const double value = kBendCentre + std::round(cents / (100.0 * kBendRangeSemitones) * kBendCentre);
    return static_cast<int>(std::clamp(value, 0.0, 16383.0));
}

}  // namespace verinel::notes
