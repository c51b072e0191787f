/*
 * Turns a stream of pitch readings into note starts and ends. push keeps one sounding note and one
 * candidate semitone: a reading near the note clears the candidate, one beyond it begins or
 * extends a candidate, and an unvoiced reading drops both. Readings must arrive in time order,
 * because the hold is measured from the candidate's first time.
 */
#include "note_segmenter.h"

namespace verinel::notes {

double sungTrackPitch(const NotePoint& point) {
    return std::isfinite(point.detectedNote) && point.detectedNote >= 0.0f ? point.detectedNote : -1.0;
}

double correctedTrackPitch(const NotePoint& point) {
    if (sungTrackPitch(point) < 0.0 || !std::isfinite(point.targetNote) || point.targetNote < 0.0f)
        return -1.0;
    return point.targetNote;
}

// N readings cover N steps but span only N - 1 from first to last, so one step comes off: a 0.05 s
// hold at 0.01 s steps needs a span of 0.04 s, five readings. The 1e-9 absorbs rounding in the
// times.
NoteSegmenter::NoteSegmenter(double stepSeconds, double holdSeconds)
    : heldSeconds_(holdSeconds - stepSeconds - 1e-9) {}

NoteChange NoteSegmenter::push(double timeSeconds, double pitch) {
    NoteChange change;
    const std::int64_t i = readings_++;
    const bool voiced = pitch >= 0.0;
    const bool previousVoiced = previousVoiced_;
    previousVoiced_ = voiced;
    if (!voiced) {
        if (note_ >= 0) change = {true, note_, noteFirst_, i};
        note_ = -1;
        candidate_ = -1;
        return change;
    }
    if (!previousVoiced) voicedFirst_ = i;
    const int semitone = static_cast<int>(std::lround(pitch));
    if (semitone == note_) noteLastOn_ = i;
    if (note_ >= 0 && onNote(pitch, note_)) {
        candidate_ = -1;  // an excursion shorter than the hold stays in the note
        return change;
    }
    if (semitone != candidate_) {
        candidate_ = semitone;
        candidateFirst_ = i;
        candidateFirstSeconds_ = timeSeconds;
    }
    if (timeSeconds - candidateFirstSeconds_ < heldSeconds_) return change;
    // The candidate held: its note starts where the voice left the previous note's semitone, or where the
    // voice began after silence.
    const bool follows = note_ >= 0;
    // If note 60 was last read on its own semitone at reading 9 and 62 held from 13, the new note
    // starts at 10, taking in the glide.
    const std::int64_t first = follows ? noteLastOn_ + 1 : voicedFirst_;
    if (follows) {
        change.ended = true;
        change.endedNote = note_;
        change.endedFirst = noteFirst_;
        change.endedEnd = first;
    }
    change.started = true;
    change.startedNote = candidate_;
    change.startedFirst = first;
    change.holdFirst = candidateFirst_;
    note_ = candidate_;
    noteFirst_ = first;
    noteLastOn_ = i;
    candidate_ = -1;
    return change;
}

void NoteSegmenter::restart() {
    note_ = -1;
    candidate_ = -1;
    previousVoiced_ = false;
}

}  // namespace verinel::notes
