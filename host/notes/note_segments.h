// Notes of a line, segmented from the module's meters read at a fine, steady step: what was sung
// (the detected note) and what it was corrected to (the target note).
#pragma once

#include <vector>

namespace verinel::notes {

// Seconds a new semitone must last before it counts as a note: shorter excursions (a scoop, a detector
// slip, a quick ornament) stay part of the note they interrupt, and a voiced blip shorter than this makes
// no note. 50 ms is shorter than any sung note.
inline constexpr double kNoteHoldSeconds = 0.05;
// Cents beyond the half-semitone boundary a reading must go before it leaves the sounding note: a
// reading stays on a note within 75 cents of it, so a wide vibrato on a note sung far off pitch (30
// cents flat with 40 cents of vibrato) is one note, not two alternating ones.
inline constexpr double kNoteHysteresisCents = 25.0;

// The first channel's meters read once the module has processed the stream up to timeSeconds (on the
// output's time axis, as the CLI's meters and plot points).
struct NotePoint {
    double timeSeconds;
    float detectedNote;   // MIDI note with fraction, -1 when unvoiced
    float targetNote;     // whole MIDI note, -1 before the first target
    float correctedNote;  // MIDI note with fraction, -1 when unvoiced
};

struct Note {
    double onsetSeconds;
    double durationSeconds;
    int midiNote;
    // Mean over the note's readings within 75 cents of midiNote of the detected and of the corrected
    // pitch, in cents from midiNote.
    double centsBefore;
    double centsAfter;
};

struct NoteTracks {
    std::vector<Note> sung;       // by the detected note rounded to a semitone
    std::vector<Note> corrected;  // by the target note
};

// Segments points (in time order, a steady step apart; each reading counts one step) into notes. A
// note starts when the voice becomes voiced, or when the track's pitch (the detected note, or the
// target) leaves the sounding note by more than kNoteHysteresisCents past the half semitone and settles
// on another semitone for at least holdSeconds; the new note then starts after the last reading on the
// previous note's own semitone (within 50 cents of it), so a glide between two notes belongs to the
// second. A note ends at the first unvoiced
// reading or where the next note starts; the last reading of the stream ends it one step later.
// Readings whose notes are not finite count as unvoiced. A note's cents average its readings within
// 75 cents of it.
NoteTracks segmentNotes(const std::vector<NotePoint>& points, double holdSeconds = kNoteHoldSeconds);

}  // namespace verinel::notes
