// Notes of a stream as its readings arrive, for a host that sends them as they happen (the LV2 plugin's
// MIDI output): the rule of segmentNotes, applied causally. A note is known once its semitone has held
// for the hold, so its start lies in readings already passed; its cents are measured over that hold
// (the mean over the whole note is known only at its end).
#pragma once

#include "note_segmenter.h"

#include <cstdint>
#include <vector>

namespace verinel::notes {

struct LiveNoteEvent {
    bool on = false;         // a note-on, else a note-off
    std::int64_t frame = 0;  // where the note starts or ends, on the readings' frames
    int midiNote = -1;
    double cents = 0.0;  // note-ons: the measured pitch's mean over the hold, in cents from midiNote
};

// What one reading brought: at most a note-off, then a note-on.
struct LiveNoteEvents {
    LiveNoteEvent event[2];
    int count = 0;
};

class LiveNotes {
public:
    // Readings every stepFrames frames at sampleRateHz. Allocates here, never after.
    LiveNotes(std::int64_t stepFrames, double sampleRateHz, double holdSeconds = kNoteHoldSeconds);

    // The next reading, stepFrames after the last, at frame: the track's pitch (segments the notes;
    // negative when unvoiced) and the pitch the cents are measured on, both in MIDI notes.
    LiveNoteEvents push(std::int64_t frame, double trackPitch, double measuredPitch);

    // The note sounding, -1 when none.
    int soundingNote() const { return segmenter_.soundingNote(); }
    // Forgets the sounding note (its note-off is the caller's): the next note starts as a voice
    // setting in.
    void restart() { segmenter_.restart(); }

private:
    std::int64_t stepFrames_;
    double sampleRateHz_;
    NoteSegmenter segmenter_;
    std::vector<double> measured_;  // the last readings' measured pitch, by reading number modulo size
};

}  // namespace verinel::notes
