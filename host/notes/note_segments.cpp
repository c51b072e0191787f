#include "note_segments.h"

#include <cmath>
#include <cstddef>

namespace verinel::notes {
namespace {

constexpr int kUnvoiced = -1;
// Semitones from a note within which a reading stays on it.
constexpr double kOnNoteSemitones = 0.5 + kNoteHysteresisCents / 100.0;

// The pitch a reading gives the track, in MIDI notes; negative when unvoiced.
using PitchOf = double (*)(const NotePoint&);

double sungPitch(const NotePoint& point) {
    return std::isfinite(point.detectedNote) && point.detectedNote >= 0.0f ? point.detectedNote : -1.0;
}

double targetPitch(const NotePoint& point) {
    if (sungPitch(point) < 0.0 || !std::isfinite(point.targetNote) || point.targetNote < 0.0f) return -1.0;
    return point.targetNote;
}

bool onNote(double pitch, int midiNote) { return std::abs(pitch - midiNote) <= kOnNoteSemitones; }

// The note of readings [first, end), ending at endSeconds; its cents are the mean over the readings on
// it (a glide into it or a slip out of it does not count).
Note makeNote(const std::vector<NotePoint>& points, std::size_t first, std::size_t end, int midiNote,
              double endSeconds, PitchOf pitchOf) {
    double beforeSum = 0.0;
    double afterSum = 0.0;
    std::size_t counted = 0;
    for (std::size_t i = first; i < end; ++i) {
        if (!onNote(pitchOf(points[i]), midiNote)) continue;
        const double corrected = points[i].correctedNote;
        beforeSum += (points[i].detectedNote - static_cast<float>(midiNote)) * 100.0;
        afterSum += (std::isfinite(corrected) && corrected >= 0.0 ? corrected - midiNote : 0.0) * 100.0;
        counted += 1;
    }
    const double readings = counted > 0 ? static_cast<double>(counted) : 1.0;
    return {points[first].timeSeconds, endSeconds - points[first].timeSeconds, midiNote, beforeSum / readings,
            afterSum / readings};
}

std::vector<Note> segmentTrack(const std::vector<NotePoint>& points, double holdSeconds, PitchOf pitchOf) {
    std::vector<Note> notes;
    if (points.empty()) return notes;
    // Each reading counts one step; a semitone holds once its readings cover holdSeconds.
    const double stepSeconds = points.size() > 1 ? (points.back().timeSeconds - points.front().timeSeconds) /
                                                       static_cast<double>(points.size() - 1)
                                                 : 0.0;
    const double heldSeconds = holdSeconds - stepSeconds - 1e-9;
    // The note sounding (kUnvoiced: none), its first reading and its last reading on its own semitone.
    int note = kUnvoiced;
    std::size_t noteFirst = 0;
    std::size_t noteLastOn = 0;
    // A semitone off the note (kUnvoiced: none) and its first reading; the first voiced reading since the
    // last unvoiced one.
    int candidate = kUnvoiced;
    std::size_t candidateFirst = 0;
    std::size_t voicedFirst = 0;
    const auto endNote = [&](std::size_t end, double endSeconds) {
        notes.push_back(makeNote(points, noteFirst, end, note, endSeconds, pitchOf));
    };

    for (std::size_t i = 0; i < points.size(); ++i) {
        const double pitch = pitchOf(points[i]);
        if (pitch < 0.0) {
            if (note != kUnvoiced) endNote(i, points[i].timeSeconds);
            note = kUnvoiced;
            candidate = kUnvoiced;
            continue;
        }
        if (i == 0 || pitchOf(points[i - 1]) < 0.0) voicedFirst = i;
        const int semitone = static_cast<int>(std::lround(pitch));
        if (semitone == note) noteLastOn = i;
        if (note != kUnvoiced && onNote(pitch, note)) {
            candidate = kUnvoiced;  // an excursion shorter than the hold stays in the note
            continue;
        }
        if (semitone != candidate) {
            candidate = semitone;
            candidateFirst = i;
        }
        if (points[i].timeSeconds - points[candidateFirst].timeSeconds < heldSeconds) continue;
        // The candidate held: its note starts where the voice left the previous note's semitone, or where
        // the voice began after silence.
        const bool follows = note != kUnvoiced;
        const std::size_t first = follows ? noteLastOn + 1 : voicedFirst;
        if (follows) endNote(first, points[first].timeSeconds);
        note = candidate;
        noteFirst = first;
        noteLastOn = i;
        candidate = kUnvoiced;
    }
    if (note != kUnvoiced) endNote(points.size(), points.back().timeSeconds + stepSeconds);
    return notes;
}

}  // namespace

NoteTracks segmentNotes(const std::vector<NotePoint>& points, double holdSeconds) {
    return {segmentTrack(points, holdSeconds, sungPitch), segmentTrack(points, holdSeconds, targetPitch)};
}

}  // namespace verinel::notes
