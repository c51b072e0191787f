// The rule that cuts a track of readings into notes, taking one reading at a time: segmentNotes runs it
// over a whole take, the LV2 plugin as the readings arrive. Allocates nothing.
#pragma once

#include "note_segments.h"

#include <cmath>
#include <cstdint>

namespace verinel::notes {

// Semitones from a note within which a reading stays on it.
inline constexpr double kOnNoteSemitones = 0.5 + kNoteHysteresisCents / 100.0;

inline bool onNote(double pitch, int midiNote) { return std::abs(pitch - midiNote) <= kOnNoteSemitones; }

// The pitch a reading gives each track, in MIDI notes; negative when unvoiced (not finite counts as
// unvoiced). The corrected track follows the target note while the voice is voiced.
double sungTrackPitch(const NotePoint& point);
double correctedTrackPitch(const NotePoint& point);

// What one reading did: the sounding note ended, a note started, or both (the end first). Readings are
// numbered from 0 in the order they were given.
struct NoteChange {
    bool ended = false;
    int endedNote = -1;
    std::int64_t endedFirst = 0;  // the ended note's first reading
    std::int64_t endedEnd = 0;    // its end: the first reading not in it
    bool started = false;
    int startedNote = -1;
    std::int64_t startedFirst = 0;  // the new note's first reading, before this one: it had to hold
    std::int64_t holdFirst = 0;     // the first reading of the hold that made it a note
};

class NoteSegmenter {
public:
    // Readings stepSeconds apart, each counting one step: a semitone holds once its readings cover
    // holdSeconds.
    explicit NoteSegmenter(double stepSeconds, double holdSeconds = kNoteHoldSeconds);

    // The next reading, at timeSeconds, with the track's pitch in MIDI notes (negative: unvoiced).
    NoteChange push(double timeSeconds, double pitch);

    // The note sounding after the last reading, -1 when none.
    int soundingNote() const { return note_; }
    std::int64_t readingCount() const { return readings_; }

    // Forgets the sounding note and any candidate: the next voiced reading is taken as the voice setting
    // in. The readings' numbering goes on.
    void restart();

private:
    double heldSeconds_;  // what the span from a candidate's first reading to its last must reach
    std::int64_t readings_ = 0;
    bool previousVoiced_ = false;
    // The note sounding (-1: none), its first reading and its last reading on its own semitone.
    int note_ = -1;
    std::int64_t noteFirst_ = 0;
    std::int64_t noteLastOn_ = 0;
    // A semitone off the note (-1: none), its first reading and that reading's time; the first voiced
    // reading since the last unvoiced one.
    int candidate_ = -1;
    std::int64_t candidateFirst_ = 0;
    double candidateFirstSeconds_ = 0.0;
    std::int64_t voicedFirst_ = 0;
};

}  // namespace verinel::notes
