/*
 * Steers a module onto guide notes through its key, scale and transpose. A host takes the note
 * from GuideNoteQueue::noteAt, calls GuideFollower::apply before the block, and cuts the block
 * with guidedSubBlockFrames. apply answers the meters of the block before and remembers the target
 * across calls, so each module needs its own follower. The user's tuning must be read with
 * userTuningOf before guiding starts, since apply overwrites those parameters.
 */
#include "guide_follower.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace verinel::guide {
namespace {

constexpr const char* kKeyName = face::kParameters[face::kKey].name;
constexpr const char* kScaleName = face::kParameters[face::kScale].name;
constexpr const char* kTransposeName = face::kParameters[face::kTranspose].name;

int wholeParameter(const korvex::IModule& module, const char* name) {
    return static_cast<int>(std::lround(module.getParameter(name)));
}

// The exact float comparison works because small whole numbers are exact in a float.
void setIfChanged(korvex::IModule& module, const char* name, int value) {
    if (module.getParameter(name) != static_cast<float>(value))
        module.setParameter(name, static_cast<float>(value));
}

// A meter's note as a whole MIDI note, or -1 when it shows none (unvoiced, no target yet, not finite).
int meterNote(float value) {
    return std::isfinite(value) && value >= 0.0f ? static_cast<int>(std::lround(value)) : -1;
}

bool inScale(int midiNote, const UserTuning& user) {
    const int scale = std::clamp(user.scale, 0, face::kScaleCount - 1);
    // The remainder of a negative number is negative in C++: note 3 with key 10 gives -7, and the
    // added 12 makes it degree 5.
    const int degree = (((midiNote - user.key) % 12) + 12) % 12;  // semitones above the key
    return ((face::kScales[scale].mask >> degree) & 1u) != 0;
}

// The note of the user's scale nearest a sung pitch (a MIDI note with fraction); the lower on a tie.
int nearestScaleNote(double sungNote, const UserTuning& user) {
    const int below = static_cast<int>(std::floor(sungNote));
    int nearest = below;
    double nearestDistance = std::numeric_limits<double>::infinity();
    // The window spans more than an octave, so any scale with a note in it yields a candidate.
    // Going upwards with a strict < keeps the lower on a tie: 61.0 in C major gives 60, not 62.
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

std::int64_t guidedSubBlockFrames(std::int64_t streamFrame, std::int64_t framesToNextChange) {
    // At frame 100 the next multiple of 64 is 28 frames away; a guide change in 10 frames makes it
    // 10. On a multiple the full 64 remain.
    return std::min(kMaxSubBlockFrames - streamFrame % kMaxSubBlockFrames, framesToNextChange);
}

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
    // Kept unrounded, because steering in a rest needs the fraction of the sung pitch.
    const float detectedMeter = module.takeMeter(face::kDetectedNoteMeter);
    const int target = meterNote(module.takeMeter(face::kTargetNoteMeter));
    const bool voiced = meterNote(detectedMeter) >= 0;
    GuideStep step;
    step.guided = guideNote != kNoGuideNote;
    // The target now shown was chosen during the block before: under the guide's chromatic scale when
    // that block was guided.
    if (lastGuided_) {
        // Noted after every guided block, so that the first step of a rest knows the target it
        // inherits. Clearing the steered note makes each rest choose afresh.
        leftoverTarget_ = target;
        steeredNote_ = -1;
    } else if (target != leftoverTarget_) {
        // The quantiser has moved to a target of its own under the user's scale, so steering ends.
        leftoverTarget_ = -1;
    }
    lastGuided_ = step.guided;

    if (step.guided) {
        // Guide 64 on target 62 asks for +2, plus the user's transpose. Before the first target
        // there is nothing to measure from, so the user's transpose stands.
        step.wantedTranspose = target >= 0 ? guideNote - target + user.transpose : user.transpose;
        step.outOfReach = voiced && std::abs(step.wantedTranspose) > kMaxTransposeSemitones;
        setIfChanged(module, kKeyName, target >= 0 ? target % 12 : user.key);
        setIfChanged(module, kScaleName, target >= 0 ? kGuidedScale : kChromaticScale);
    } else {
        step.wantedTranspose = user.transpose;
        if (voiced && leftoverTarget_ >= 0 && !inScale(leftoverTarget_, user)) {
            // Chosen once and then held, so a pitch wavering between two scale notes doesn't flip
            // it. In C major, leftover target 61 sung at 61.2 goes to 62, a transpose of +1.
            if (steeredNote_ < 0) steeredNote_ = nearestScaleNote(static_cast<double>(detectedMeter), user);
            step.wantedTranspose = steeredNote_ - leftoverTarget_ + user.transpose;
        }
        setIfChanged(module, kKeyName, user.key);
        setIfChanged(module, kScaleName, user.scale);
    }
    // Only the module's value is limited; the step keeps the full wish, so 14 is reported while 12
    // is set.
    setIfChanged(module, kTransposeName,
                 std::clamp(step.wantedTranspose, -kMaxTransposeSemitones, kMaxTransposeSemitones));
    return step;
}

// At least one slot, because the positions are taken modulo the ring's size.
GuideNoteQueue::GuideNoteQueue(std::size_t capacity) : ring_(std::max<std::size_t>(1, capacity)) {}

void GuideNoteQueue::schedule(std::int64_t streamFrame, int midiNote) {
    if (count_ > 0) {
        Change& last = ring_[(first_ + count_ - 1) % ring_.size()];
        // Tested before the full-ring check, so a change for the last queued frame still gets in
        // when the ring is full.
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
    // Takes all the changes that are due, so after a long step the latest of them counts and the
    // earlier ones are skipped.
    while (count_ > 0 && ring_[first_].streamFrame <= streamFrame) {
        current_ = ring_[first_].midiNote;
        first_ = (first_ + 1) % ring_.size();
        count_ -= 1;
    }
    return current_;
}

std::int64_t GuideNoteQueue::framesToNextChange(std::int64_t streamFrame) const {
    // Call noteAt for the same frame first: a change already due would otherwise give zero or a
    // negative count.
    return count_ > 0 ? ring_[first_].streamFrame - streamFrame : std::numeric_limits<std::int64_t>::max();
}

int GuideNoteQueue::lastScheduled() const {
    return count_ > 0 ? ring_[(first_ + count_ - 1) % ring_.size()].midiNote : current_;
}

void GuideNoteQueue::reset() {
    // The old entries stay in the ring, but with count_ at zero they are not read again.
    first_ = 0;
    count_ = 0;
    current_ = kNoGuideNote;
}

}  // namespace verinel::guide
