/*
 * Turns a melody into frame spans and steers the module of each channel towards the note sounding
 * at the moment. GuideTimeline answers which span covers a frame and when that next changes.
 * GuideDriver hooks itself into the stream: at the start of a sub-block it looks up the span, sets
 * the ref, lets each channel's follower apply the note and returns how long the sub-block is. It
 * also tallies the frames out of reach per span, which notesOutOfReach turns into seconds and
 * outOfReachWarning into one line of text.
 */
#include "guide_rule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace verinel::guide {
namespace {

constexpr const char* kRefName = face::kParameters[face::kRef].name;

}  // namespace

GuideTimeline::GuideTimeline(const std::vector<GuideNote>& notes, double sampleRate)
    : GuideTimeline(notes, sampleRate, {}) {}

GuideTimeline::GuideTimeline(const std::vector<GuideNote>& notes, double sampleRate,
                             const std::vector<double>& centsOfNotes) {
    spans_.reserve(notes.size());
    const auto frameOf = [sampleRate](double seconds) {
        const double frame = std::round(seconds * sampleRate);
        // Negative times land on frame 0, and the upper bound stays below the largest int64, so
        // the cast cannot overflow.
        return static_cast<std::int64_t>(std::clamp(frame, 0.0, 9.0e18));
    };
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const GuideNote& note = notes[i];
        const std::int64_t start = frameOf(note.onsetSeconds);
        // The end is rounded from the summed seconds, not from a rounded duration, so a note
        // ending exactly where the next begins shares its boundary frame. At 48000 Hz an onset of
        // 0.5 and a duration of 0.25 give [24000, 36000).
        const std::int64_t end = frameOf(note.onsetSeconds + note.durationSeconds);
        if (end <= start) continue;
        if (!spans_.empty() && start < spans_.back().endFrame) continue;  // not in time order
        // i counts the notes given, not the spans kept, so a skipped note does not shift the
        // offsets of those after it.
        spans_.push_back({start, end, note.midiNote, i < centsOfNotes.size() ? centsOfNotes[i] : note.cents});
    }
}

std::size_t GuideTimeline::spanAt(std::int64_t frame) const {
    // The last span starting at or before frame.
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), frame,
                                        [](std::int64_t f, const Span& span) { return f < span.startFrame; });
    // Also the answer for negative frames, which the driver asks about until the stream has passed
    // its latency.
    if (after == spans_.begin()) return kNoSpan;
    const Span& span = *(after - 1);
    return frame < span.endFrame ? static_cast<std::size_t>(after - 1 - spans_.begin()) : kNoSpan;
}

int GuideTimeline::noteAt(std::int64_t frame) const {
    const std::size_t span = spanAt(frame);
    return span == kNoSpan ? kNoGuideNote : spans_[span].midiNote;
}

// With spans [100, 200) and [300, 400), frame 150 gives 200, frame 200 gives 300 and frame 400
// gives INT64_MAX.
std::int64_t GuideTimeline::nextChangeAfter(std::int64_t frame) const {
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), frame,
                                        [](std::int64_t f, const Span& span) { return f < span.startFrame; });
    if (after != spans_.begin() && frame < (after - 1)->endFrame) return (after - 1)->endFrame;
    return after == spans_.end() ? std::numeric_limits<std::int64_t>::max() : after->startFrame;
}

GuideDriver::GuideDriver(host::AlignedStream& stream, const GuideTimeline& timeline)
    : stream_(stream),
      timeline_(timeline),
      user_(userTuningOf(stream.firstModule())),
      userRefHz_(stream.firstModule().getParameter(kRefName)),
      leadFrames_(stream.latencySamples()),
      followers_(static_cast<std::size_t>(stream.channels())),
      reach_(timeline.spans().size()) {
    // The tuning and ref were captured above, before the hook can change any module. A ref set on
    // a module later is overwritten at the next sub-block.
    stream_.setSubBlockHook(this);
}

GuideDriver::~GuideDriver() { stream_.setSubBlockHook(nullptr); }

std::int64_t GuideDriver::startSubBlock(host::AlignedStream& stream, std::int64_t streamFrame) {
    const std::int64_t guideFrame = streamFrame - leadFrames_;
    const std::size_t span = timeline_.spanAt(guideFrame);
    const int note = span == GuideTimeline::kNoSpan ? kNoGuideNote : timeline_.spans()[span].midiNote;
    const double cents = span == GuideTimeline::kNoSpan ? 0.0 : timeline_.spans()[span].cents;
    // Without cents the user's ref stays exactly as set: only a note with an offset moves it.
    float refHz = userRefHz_;
    // A note of +50 cents raises a ref of 440 Hz to about 452.9 Hz, held within the range the
    // parameter allows.
    if (cents != 0.0) {
        const face::ParameterFacts& ref = face::kParameters[face::kRef];
        refHz =
            static_cast<float>(std::clamp(static_cast<double>(userRefHz_) * std::exp2(cents / 1200.0),
                                          static_cast<double>(ref.lowest), static_cast<double>(ref.highest)));
    }
    const std::int64_t next = timeline_.nextChangeAfter(guideFrame);
    // The distance to the change, brought back to the stream's axis: with a lead of 1000, stream
    // frame 1500 is guide frame 500, and a change at 800 leaves 300 frames. INT64_MAX goes through
    // untouched, since adding the lead to it would overflow.
    const std::int64_t length = guidedSubBlockFrames(
        streamFrame,
        next == std::numeric_limits<std::int64_t>::max() ? next : next + leadFrames_ - streamFrame);
    bool outOfReach = false;
    int wanted = 0;
    for (std::size_t channel = 0; channel < followers_.size(); ++channel) {
        korvex::IModule& module = stream.module(static_cast<int>(channel));
        // Written only on a difference. This is also what restores the user's ref once a note with
        // an offset has ended.
        if (module.getParameter(kRefName) != refHz) module.setParameter(kRefName, refHz);
        const GuideStep step = followers_[channel].apply(module, note, user_);
        // Of the channels out of reach, the one asking for the largest shift is reported,
        // whichever its direction.
        if (step.outOfReach && (!outOfReach || std::abs(step.wantedTranspose) > std::abs(wanted))) {
            wanted = step.wantedTranspose;
        }
        outOfReach = outOfReach || step.outOfReach;
    }
    if (outOfReach && span != GuideTimeline::kNoSpan) {
        ReachRecord& record = reach_[span];
        if (record.firstFrame < 0) record.firstFrame = guideFrame;
        // The sub-block's whole length counts once, however many channels were out of reach in it.
        record.framesOutOfReach += length;
        if (std::abs(wanted) > std::abs(record.wantedTranspose)) record.wantedTranspose = wanted;
    }
    return length;
}

std::vector<NoteOutOfReach> notesOutOfReach(const GuideDriver& driver, const GuideTimeline& timeline,
                                            double sampleRate) {
    std::vector<NoteOutOfReach> outOfReach;
    const std::vector<ReachRecord>& reach = driver.reach();
    for (std::size_t span = 0; span < reach.size() && span < timeline.spans().size(); ++span) {
        if (reach[span].framesOutOfReach == 0) continue;
        outOfReach.push_back({static_cast<double>(reach[span].firstFrame) / sampleRate,
                              static_cast<double>(reach[span].framesOutOfReach) / sampleRate,
                              timeline.spans()[span].midiNote, reach[span].wantedTranspose});
    }
    return outOfReach;
}

std::string outOfReachWarning(const std::vector<NoteOutOfReach>& outOfReach, notes::Accidentals accidentals) {
    if (outOfReach.empty()) return {};
    const NoteOutOfReach& first = outOfReach.front();
    const std::size_t count = outOfReach.size();
    char line[256];
    std::snprintf(line, sizeof line,
                  "%zu note%s beyond the +-12 semitones the module shifts the sung pitch by "
                  "(the first %s at %.2f s, %+d semitones); corrected to the nearest reachable note",
                  count, count == 1 ? "" : "s", notes::midiNoteName(first.midiNote, accidentals).c_str(),
                  first.firstSeconds, first.wantedTranspose);
    return line;
}

}  // namespace verinel::guide
