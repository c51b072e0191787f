// Where the notes of a generated melody (verinel::signals::voiceMelody) lie in time.
#pragma once

#include <signals.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace verinel::test {

// Seconds from the melody's first sample to the start of each note (gaps included).
inline std::vector<double> melodyOnsetsSeconds(const std::vector<signals::MelodyNote>& notes) {
    std::vector<double> onsets;
    double seconds = 0.0;
    for (const signals::MelodyNote& note : notes) {
        onsets.push_back(seconds);
        seconds += note.seconds + note.gapSeconds;
    }
    return onsets;
}

// Seconds from the melody's first sample to where each note is heard to start: its start, or for a note
// gliding in from the previous one (no gap between), where the glide leaves the previous note's
// semitone (more than half a semitone from it). voiceMelody's glide is a raised-cosine ramp.
inline std::vector<double> melodyHeardOnsetsSeconds(const std::vector<signals::MelodyNote>& notes) {
    std::vector<double> onsets = melodyOnsetsSeconds(notes);
    for (std::size_t j = 1; j < notes.size(); ++j) {
        const signals::MelodyNote& note = notes[j];
        const signals::MelodyNote& previous = notes[j - 1];
        if (note.glideInSeconds <= 0.0 || previous.gapSeconds > 0.0) continue;
        const double from = previous.midiNote + previous.detuneCents / 100.0;
        const double to = note.midiNote + note.detuneCents / 100.0;
        for (double t = 0.0; t < note.glideInSeconds; t += 1e-4) {
            const double ramp = 0.5 - 0.5 * std::cos(std::numbers::pi * t / note.glideInSeconds);
            if (std::abs(from + (to - from) * ramp - previous.midiNote) > 0.5) {
                onsets[j] += t;
                break;
            }
        }
    }
    return onsets;
}

}  // namespace verinel::test
