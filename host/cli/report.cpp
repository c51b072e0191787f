/*
 * Turns one finished render into the plain-text summary for the user. The settings, latency and
 * guide lines are formatted straight from the result, while the voice statistics are gathered in
 * one pass over the meter rows, which describe the first channel only. That pass weights time by
 * frames, so rows of unequal length count by their duration in the shares and note times. The text
 * grows in a single string, and a render without voiced rows ends early with fixed lines.
 */
#include "report.h"

#include <note_spelling.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace verinel::cli {

namespace {

// Linear interpolation between the order statistics of sorted values; fraction in 0..1.
double percentile(const std::vector<double>& sorted, double fraction) {
    // The values must be in ascending order and not empty, since size() - 1 would wrap around for
    // zero elements. With four values and fraction 0.9 the position is 2.7, so the result lies 0.7
    // of the way from the third value to the fourth.
    const double position = fraction * static_cast<double>(sorted.size() - 1);
    const std::size_t below = static_cast<std::size_t>(position);
    // At fraction 1 there is no element above the last one, so both neighbours become the last
    // element.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double weight = position - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * weight;
}

// Rounds before clamping, so 3.6 becomes 4, and keeps the result within 0..last for the name
// lookups.
int clampedIndex(float value, int last) { return std::clamp(static_cast<int>(std::lround(value)), 0, last); }

// printf onto the end of text.
__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format, ...) {
    // The text is formatted twice: once without a buffer to learn the length, then into place. The
    // first pass uses up its argument list, so it works on a copy.
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A length of zero or an encoding error (negative) leaves the text as it was.
    if (length > 0) {
        const std::size_t start = text.size();
        // The extra character is room for the terminator vsnprintf writes; the second resize takes
        // it off again, so the next append continues right after the text.
        text.resize(start + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data() + start, static_cast<std::size_t>(length) + 1, format, arguments);
        text.resize(start + static_cast<std::size_t>(length));
    }
    va_end(arguments);
}

}  // namespace

std::string reportText(const RenderResult& result) {
    std::string out;
    const auto& p = result.parameters;
    const int key = clampedIndex(p[face::kKey], face::highestWhole(face::kKey));
    const int scale = clampedIndex(p[face::kScale], face::highestWhole(face::kScale));
    const int inputRange = clampedIndex(p[face::kInput], face::highestWhole(face::kInput));
    // Key and scale decide the spelling once, so guide notes and hit notes are named alike.
    const notes::Accidentals accidentals = notes::accidentalsFor(key, scale);
    append(out,
           "settings: key %d (%s), scale %d (%s), transpose %g, input %d (%s), speed %g s, amount %g, "
           "ref %g Hz, mix %g\n",
           key, keyName(key), scale, scaleName(scale), p[face::kTranspose], inputRange,
           inputRangeName(inputRange), p[face::kSpeed], p[face::kAmount], p[face::kRef], p[face::kMix]);
    const double rate = result.sampleRate;
    append(out, "latency: %d samples (%.1f ms), %s\n", result.latencySamples,
           1000.0 * result.latencySamples / rate, result.aligned ? "removed" : "kept (--raw)");
    for (const std::string& finding : result.findings) append(out, "found: %s\n", finding.c_str());
    if (!result.belowRangeHint.empty()) append(out, "hint: %s\n", result.belowRangeHint.c_str());

    if (result.guided) {
        if (!result.guideTuning.empty()) append(out, "guide: %s\n", result.guideTuning.c_str());
        append(out, "guide: %zu note%s, %.2f s held; %zu beyond the +-12 semitones of the sung pitch\n",
               result.guideNoteCount, result.guideNoteCount == 1 ? "" : "s", result.guideSeconds,
               result.guideOutOfReach.size());
        for (const GuideReach& reach : result.guideOutOfReach) {
            append(out, "guide: %s at %.2f s out of reach (%+d semitones wanted, %.2f s)\n",
                   notes::midiNoteName(reach.midiNote, accidentals).c_str(), reach.firstSeconds,
                   reach.wantedTranspose, reach.seconds);
        }
    }

    std::int64_t totalFrames = 0;
    std::int64_t voicedFrames = 0;
    // One entry per voiced row whatever its length, so the percentiles are over blocks and not
    // over time.
    std::vector<double> voicedCents;
    std::map<int, std::int64_t> framesPerTarget;
    for (const MeterRow& row : result.meterRows) {
        const std::int64_t frames = row.endFrame - row.startFrame;
        totalFrames += frames;
        // Unvoiced rows have already been added to totalFrames, which makes them lower the voiced
        // share.
        if (!face::isVoiced(row.detectedNote)) continue;
        voicedFrames += frames;
        voicedCents.push_back(std::fabs(static_cast<double>(row.correctionCents)));
        // With a guide the target meter is the quantiser's chromatic note; the note heard is the corrected
        // one.
        const float heard = result.guided ? row.correctedNote : row.targetNote;
        // A row with no note yet (-1) is left out here but stays in voicedFrames, so the note
        // percentages can add up to less than 100. A heard pitch of 68.6 counts towards note 69.
        if (heard >= 0.0f) framesPerTarget[static_cast<int>(std::lround(heard))] += frames;
    }
    const double seconds = static_cast<double>(totalFrames) / rate;
    const double voicedShare =
        totalFrames > 0 ? static_cast<double>(voicedFrames) / static_cast<double>(totalFrames) : 0.0;
    append(out, "voiced: %.1f%% of %.2f s (first channel)\n", 100.0 * voicedShare, seconds);
    // Returning here also keeps percentile() from being called with an empty vector.
    if (voicedCents.empty()) {
        out += "correction: none (no voiced blocks)\n";
        out += "notes hit: none\n";
        return out;
    }
    std::sort(voicedCents.begin(), voicedCents.end());
    append(out, "correction: median %.1f cents, 90th percentile %.1f cents (|cents| over voiced blocks)\n",
           percentile(voicedCents, 0.5), percentile(voicedCents, 0.9));
    // Notes held for under 1% of the voiced time (passed on a glide) are only counted.
    constexpr double kBriefShare = 0.01;
    std::string notes;
    int briefNotes = 0;
    // The map iterates by ascending MIDI note, so the list runs from low to high and not by time
    // held. With 441000 voiced frames, a note needs at least 4410 to be listed by name.
    for (const auto& [note, frames] : framesPerTarget) {
        if (static_cast<double>(frames) < kBriefShare * static_cast<double>(voicedFrames)) {
            ++briefNotes;
            continue;
        }
        char entry[64];
        std::snprintf(entry, sizeof entry, "%s%s %.2f s (%.0f%%)", notes.empty() ? "" : ", ",
                      notes::midiNoteName(note, accidentals).c_str(), static_cast<double>(frames) / rate,
                      100.0 * static_cast<double>(frames) / static_cast<double>(voicedFrames));
        notes += entry;
    }
    if (briefNotes > 0) {
        notes += (notes.empty() ? "" : ", ") + std::to_string(briefNotes) + " more under 1%";
    }
    // Voiced rows that never had a target leave the map empty, which is also reported as "none".
    append(out, "notes hit: %s\n", notes.empty() ? "none" : notes.c_str());
    return out;
}

}  // namespace verinel::cli
