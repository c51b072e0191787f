#include "guide_rule.h"

#include <key_finder.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace verinel::guide {
namespace {

constexpr const char* kKeyName = face::kParameters[face::kKey].name;
constexpr const char* kScaleName = face::kParameters[face::kScale].name;
constexpr const char* kTransposeName = face::kParameters[face::kTranspose].name;
constexpr const char* kRefName = face::kParameters[face::kRef].name;

int wholeParameter(const korvex::IModule& module, const char* name) {
    return static_cast<int>(std::lround(module.getParameter(name)));
}

void setIfChanged(korvex::IModule& module, const char* name, int value) {
    if (module.getParameter(name) != static_cast<float>(value))
        module.setParameter(name, static_cast<float>(value));
}

// A meter's note as a whole MIDI note, or -1 when it shows none (unvoiced, no target yet, not finite).
int meterNote(float value) {
    return std::isfinite(value) && value >= 0.0f ? static_cast<int>(std::lround(value)) : -1;
}

bool inScale(int midiNote, const UserTuning& user) {
    const int scale = std::clamp(user.scale, 0, notes::kScaleCount - 1);
    const int key = ((user.key % 12) + 12) % 12;
    return ((notes::allowedPitchClasses(key, scale) >> (((midiNote % 12) + 12) % 12)) & 1) != 0;
}

// The note of the user's scale nearest a sung pitch (a MIDI note with fraction); the lower on a tie.
int nearestScaleNote(double sungNote, const UserTuning& user) {
    const int below = static_cast<int>(std::floor(sungNote));
    int nearest = below;
    double nearestDistance = std::numeric_limits<double>::infinity();
    for (int candidate = below - 6; candidate <= below + 7; ++candidate) {
        const double distance = std::fabs(sungNote - candidate);
        if (inScale(candidate, user) && distance < nearestDistance) {
            nearest = candidate;
            nearestDistance = distance;
        }
    }
    return nearest;
}

}  // namespace

UserTuning userTuningOf(const korvex::IModule& module) {
    return {wholeParameter(module, kKeyName), wholeParameter(module, kScaleName),
            wholeParameter(module, kTransposeName)};
}

void GuideFollower::reset() {
    lastGuided_ = false;
    leftoverTarget_ = -1;
    steeredNote_ = -1;
}

GuideStep GuideFollower::apply(korvex::IModule& module, int guideNote, const UserTuning& user) {
    const float detectedMeter = module.takeMeter(face::kDetectedNoteMeter);
    const int target = meterNote(module.takeMeter(face::kTargetNoteMeter));
    const bool voiced = meterNote(detectedMeter) >= 0;
    GuideStep step;
    step.guided = guideNote != kNoGuideNote;
    // The target now shown was chosen during the block before: under the guide's chromatic scale when
    // that block was guided.
    if (lastGuided_) {
        leftoverTarget_ = target;
        steeredNote_ = -1;
    } else if (target != leftoverTarget_) {
        leftoverTarget_ = -1;
    }
    lastGuided_ = step.guided;

    if (step.guided) {
        step.wantedTranspose = target >= 0 ? guideNote - target + user.transpose : user.transpose;
        step.outOfReach = voiced && std::abs(step.wantedTranspose) > kMaxTransposeSemitones;
        setIfChanged(module, kKeyName, target >= 0 ? target % 12 : user.key);
        setIfChanged(module, kScaleName, target >= 0 ? kGuidedScale : kChromaticScale);
    } else {
        step.wantedTranspose = user.transpose;
        if (voiced && leftoverTarget_ >= 0 && !inScale(leftoverTarget_, user)) {
            if (steeredNote_ < 0) steeredNote_ = nearestScaleNote(static_cast<double>(detectedMeter), user);
            step.wantedTranspose = steeredNote_ - leftoverTarget_ + user.transpose;
        }
        setIfChanged(module, kKeyName, user.key);
        setIfChanged(module, kScaleName, user.scale);
    }
    setIfChanged(module, kTransposeName,
                 std::clamp(step.wantedTranspose, -kMaxTransposeSemitones, kMaxTransposeSemitones));
    return step;
}

GuideTimeline::GuideTimeline(const std::vector<GuideNote>& notes, double sampleRate)
    : GuideTimeline(notes, sampleRate, {}) {}

GuideTimeline::GuideTimeline(const std::vector<GuideNote>& notes, double sampleRate,
                             const std::vector<double>& centsOfNotes) {
    spans_.reserve(notes.size());
    const auto frameOf = [sampleRate](double seconds) {
        const double frame = std::round(seconds * sampleRate);
        return static_cast<std::int64_t>(std::clamp(frame, 0.0, 9.0e18));
    };
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const GuideNote& note = notes[i];
        const std::int64_t start = frameOf(note.onsetSeconds);
        const std::int64_t end = frameOf(note.onsetSeconds + note.durationSeconds);
        if (end <= start) continue;
        if (!spans_.empty() && start < spans_.back().endFrame) continue;  // not in time order
        spans_.push_back({start, end, note.midiNote, i < centsOfNotes.size() ? centsOfNotes[i] : 0.0});
    }
}

std::size_t GuideTimeline::spanAt(std::int64_t frame) const {
    // The last span starting at or before frame.
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), frame,
                                        [](std::int64_t f, const Span& span) { return f < span.startFrame; });
    if (after == spans_.begin()) return kNoSpan;
    const Span& span = *(after - 1);
    return frame < span.endFrame ? static_cast<std::size_t>(after - 1 - spans_.begin()) : kNoSpan;
}

int GuideTimeline::noteAt(std::int64_t frame) const {
    const std::size_t span = spanAt(frame);
    return span == kNoSpan ? kNoGuideNote : spans_[span].midiNote;
}

std::int64_t GuideTimeline::nextChangeAfter(std::int64_t frame) const {
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), frame,
                                        [](std::int64_t f, const Span& span) { return f < span.startFrame; });
    if (after != spans_.begin() && frame < (after - 1)->endFrame) return (after - 1)->endFrame;
    return after == spans_.end() ? std::numeric_limits<std::int64_t>::max() : after->startFrame;
}

GuideNoteQueue::GuideNoteQueue(std::size_t capacity) : ring_(std::max<std::size_t>(1, capacity)) {}

void GuideNoteQueue::schedule(std::int64_t streamFrame, int midiNote) {
    if (count_ > 0) {
        Change& last = ring_[(first_ + count_ - 1) % ring_.size()];
        if (last.streamFrame >= streamFrame) {
            last = {streamFrame, midiNote};
            return;
        }
    }
    if (count_ == ring_.size()) return;
    ring_[(first_ + count_) % ring_.size()] = {streamFrame, midiNote};
    count_ += 1;
}

int GuideNoteQueue::noteAt(std::int64_t streamFrame) {
    while (count_ > 0 && ring_[first_].streamFrame <= streamFrame) {
        current_ = ring_[first_].midiNote;
        first_ = (first_ + 1) % ring_.size();
        count_ -= 1;
    }
    return current_;
}

std::int64_t GuideNoteQueue::framesToNextChange(std::int64_t streamFrame) const {
    return count_ > 0 ? ring_[first_].streamFrame - streamFrame : std::numeric_limits<std::int64_t>::max();
}

int GuideNoteQueue::lastScheduled() const {
    return count_ > 0 ? ring_[(first_ + count_ - 1) % ring_.size()].midiNote : current_;
}

void GuideNoteQueue::reset() {
    first_ = 0;
    count_ = 0;
    current_ = kNoGuideNote;
}

GuideDriver::GuideDriver(host::AlignedStream& stream, const GuideTimeline& timeline)
    : stream_(stream),
      timeline_(timeline),
      user_(userTuningOf(stream.firstModule())),
      userRefHz_(stream.firstModule().getParameter(kRefName)),
      leadFrames_(stream.latencySamples()),
      followers_(static_cast<std::size_t>(stream.channels())),
      reach_(timeline.spans().size()) {
    stream_.setSubBlockHook(this);
}

GuideDriver::~GuideDriver() { stream_.setSubBlockHook(nullptr); }

std::int64_t GuideDriver::startSubBlock(host::AlignedStream& stream, std::int64_t streamFrame) {
    std::int64_t length = kMaxSubBlockFrames - streamFrame % kMaxSubBlockFrames;
    const std::int64_t guideFrame = streamFrame - leadFrames_;
    const std::size_t span = timeline_.spanAt(guideFrame);
    const int note = span == GuideTimeline::kNoSpan ? kNoGuideNote : timeline_.spans()[span].midiNote;
    const double cents = span == GuideTimeline::kNoSpan ? 0.0 : timeline_.spans()[span].cents;
    // Without cents the user's ref stays exactly as set: only a note with an offset moves it.
    float refHz = userRefHz_;
    if (cents != 0.0) {
        const face::ParameterFacts& ref = face::kParameters[face::kRef];
        refHz =
            static_cast<float>(std::clamp(static_cast<double>(userRefHz_) * std::exp2(cents / 1200.0),
                                          static_cast<double>(ref.lowest), static_cast<double>(ref.highest)));
    }
    const std::int64_t next = timeline_.nextChangeAfter(guideFrame);
    if (next != std::numeric_limits<std::int64_t>::max())
        length = std::min(length, next + leadFrames_ - streamFrame);
    bool outOfReach = false;
    int wanted = 0;
    for (std::size_t channel = 0; channel < followers_.size(); ++channel) {
        korvex::IModule& module = stream.module(static_cast<int>(channel));
        if (module.getParameter(kRefName) != refHz) module.setParameter(kRefName, refHz);
        const GuideStep step = followers_[channel].apply(module, note, user_);
        if (step.outOfReach && (!outOfReach || std::abs(step.wantedTranspose) > std::abs(wanted))) {
            wanted = step.wantedTranspose;
        }
        outOfReach = outOfReach || step.outOfReach;
    }
    if (outOfReach && span != GuideTimeline::kNoSpan) {
        ReachRecord& record = reach_[span];
        if (record.firstFrame < 0) record.firstFrame = guideFrame;
        record.framesOutOfReach += length;
        if (std::abs(wanted) > std::abs(record.wantedTranspose)) record.wantedTranspose = wanted;
    }
    return length;
}

std::size_t GuideDriver::spansOutOfReach() const {
    return static_cast<std::size_t>(std::count_if(
        reach_.begin(), reach_.end(), [](const ReachRecord& r) { return r.framesOutOfReach > 0; }));
}

}  // namespace verinel::guide
