/*
 * Weighs each voiced reading by its time step, finds the voice's low note from the sorted readings
 * and compares it with the floor of each input range. voiceBelowRange then judges a chosen range
 * from the advice, without the points.
 */
#include "input_range.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace verinel::notes {

double midiNoteOfHz(double hz, double refHz) { return 69.0 + 12.0 * std::log2(hz / refHz); }

std::optional<InputRangeAdvice> adviseInputRange(const std::vector<NotePoint>& points, double refHz) {
    // (note, seconds) of every voiced reading; a reading counts the step before it (the first, the next).
    std::vector<std::pair<double, double>> voiced;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float note = points[i].detectedNote;
        if (!std::isfinite(note) || note < 0.0f) continue;
        double stepSeconds = 0.0;
        if (i > 0)
            stepSeconds = points[i].timeSeconds - points[i - 1].timeSeconds;
        else if (points.size() > 1)
            stepSeconds = points[1].timeSeconds - points[0].timeSeconds;
        voiced.emplace_back(note, std::max(stepSeconds, 0.0));
    }
    double voicedSeconds = 0.0;
    for (const auto& reading : voiced) voicedSeconds += reading.second;
    // A lone voiced point has no step and so no time; it too gives nothing.
    if (voiced.empty() || !(voicedSeconds > 0.0)) return std::nullopt;

    std::sort(voiced.begin(), voiced.end());
    double below = 0.0;
    double lowNote = voiced.back().first;
    for (const auto& [note, seconds] : voiced) {
        // With 30 readings of 1 s the limit is 1.5 s: the lowest reaches 1 and is passed, the
        // second reaches 2 and becomes lowNote.
        if (below + seconds > kLowNotesShare * voicedSeconds) {
            lowNote = note;
            break;
        }
        below += seconds;
    }

    // Starts at the widest range, which stands if no floor leaves the margin.
    InputRangeAdvice advice{kWidestInputRange, lowNote, voicedSeconds, {}};
    for (int range = 0; range < kInputRangeCount; ++range) {
        const double floorNote = midiNoteOfHz(face::kInputRanges[range].lowestHz, refHz);
        double seconds = 0.0;
        for (const auto& reading : voiced)
            if (reading.first < floorNote) seconds += reading.second;
        advice.shareBelow[range] = seconds / voicedSeconds;
    }
    for (int range = 0; range < kInputRangeCount; ++range) {
        if (lowNote >= midiNoteOfHz(face::kInputRanges[range].lowestHz, refHz) + kInputRangeMarginSemitones) {
            advice.inputRange = range;
            break;
        }
    }
    return advice;
}

bool voiceBelowRange(const InputRangeAdvice& advice, int chosenInputRange) {
    // Keeps the index within shareBelow for an out-of-range choice.
    const int chosen = std::clamp(chosenInputRange, 0, kInputRangeCount - 1);
    // A larger index is a lower range: chosen 0, advised 1 and a share of 0.12 give true.
    return advice.inputRange > chosen && advice.shareBelow[chosen] > kBelowRangeHintShare;
}

}  // namespace verinel::notes
