#include "note_segments.h"

#include "note_segmenter.h"

#include <cmath>
#include <cstddef>

namespace verinel::notes {
namespace {

// The pitch a reading gives the track, in MIDI notes; negative when unvoiced.
using PitchOf = double (*)(const NotePoint&);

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
    // Each reading counts one step.
    const double stepSeconds = points.size() > 1 ? (points.back().timeSeconds - points.front().timeSeconds) /
                                                       static_cast<double>(points.size() - 1)
                                                 : 0.0;
    NoteSegmenter segmenter(stepSeconds, holdSeconds);
    std::size_t noteFirst = 0;
    for (const NotePoint& point : points) {
        const NoteChange change = segmenter.push(point.timeSeconds, pitchOf(point));
        if (change.ended) {
            const auto end = static_cast<std::size_t>(change.endedEnd);
            notes.push_back(
                makeNote(points, noteFirst, end, change.endedNote, points[end].timeSeconds, pitchOf));
        }
        if (change.started) noteFirst = static_cast<std::size_t>(change.startedFirst);
    }
    if (segmenter.soundingNote() >= 0) {
        notes.push_back(makeNote(points, noteFirst, points.size(), segmenter.soundingNote(),
                                 points.back().timeSeconds + stepSeconds, pitchOf));
    }
    return notes;
}

}  // namespace

NoteTracks segmentNotes(const std::vector<NotePoint>& points, double holdSeconds) {
    return {segmentTrack(points, holdSeconds, sungTrackPitch),
            segmentTrack(points, holdSeconds, correctedTrackPitch)};
}

}  // namespace verinel::notes
