/*
 * Turns pitch readings into note-off and note-on events while a stream runs. Each measured pitch
 * enters a ring indexed by reading number, the segmenter judges the track pitch, and a change it
 * reports is placed on an earlier frame, a starting note taking its cents from the ring.
 */
#include "live_notes.h"

#include <algorithm>
#include <cmath>

namespace verinel::notes {

LiveNotes::LiveNotes(std::int64_t stepFrames, double sampleRateHz, double holdSeconds)
    : stepFrames_(std::max<std::int64_t>(1, stepFrames)),
      sampleRateHz_(sampleRateHz),
      segmenter_(static_cast<double>(stepFrames_) / sampleRateHz, holdSeconds),
      // A hold spans at most this many readings, the reading that completes it included.
      measured_(
          static_cast<std::size_t>(std::ceil(holdSeconds * sampleRateHz / static_cast<double>(stepFrames_))) +
          2) {}

LiveNoteEvents LiveNotes::push(std::int64_t frame, double trackPitch, double measuredPitch) {
    const std::int64_t reading = segmenter_.readingCount();
    const auto slots = static_cast<std::int64_t>(measured_.size());
    // Stored before the averaging below, so the reading that completes a hold counts in its own
    // mean.
    measured_[static_cast<std::size_t>(reading % slots)] = measuredPitch;
    const NoteChange change = segmenter_.push(static_cast<double>(frame) / sampleRateHz_, trackPitch);
    // Readings are evenly spaced: at a step of 120, reading 7 seen from reading 10 lies 360 frames
    // back.
    const auto frameOf = [&](std::int64_t earlier) { return frame - (reading - earlier) * stepFrames_; };
    LiveNoteEvents events;
    if (change.ended) events.event[events.count++] = {false, frameOf(change.endedEnd), change.endedNote, 0.0};
    if (change.started) {
        double sum = 0.0;
        int counted = 0;
        // Readings older than the ring holds have been overwritten, so the sum starts no earlier
        // than reading - slots + 1.
        for (std::int64_t i = std::max(change.holdFirst, reading - slots + 1); i <= reading; ++i) {
            const double pitch = measured_[static_cast<std::size_t>(i % slots)];
            if (!std::isfinite(pitch) || pitch < 0.0 || !onNote(pitch, change.startedNote)) continue;
            sum += (pitch - change.startedNote) * 100.0;
            ++counted;
        }
        events.event[events.count++] = {true, frameOf(change.startedFirst), change.startedNote,
                                        counted > 0 ? sum / counted : 0.0};
    }
    return events;
}

}  // namespace verinel::notes
