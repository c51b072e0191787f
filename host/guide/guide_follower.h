// Correcting to a guide melody through the module's parameters alone. After each block the target meter
// (meter 1) says which note the quantiser chose for the sung pitch; before the next block the host sets
// "transpose" = guide note - target note + the user's own transpose, so the corrected note (target +
// transpose) is the guide note whatever semitone the singer was nearest to. Where the guide rests, the
// module gets the user's key, scale and transpose back. A note may carry a fine offset in cents, applied
// through "ref" (the user's ref times 2^(cents/1200)) while the note is held; the rests and the notes
// without one keep the user's ref.
//
// Each change of the target is answered one analysis late (the rule sees it only after the block in
// which it happened), so the output leaves the guide note for about an analysis hop at every change.
// The scale while guided keeps such changes rare: the major pentatonic rooted on the held target has
// no note within a semitone of it, so the quantiser's hysteresis holds the target until the sung pitch
// is more than a semitone (1.075 up, 1.5 down) away from it; a vibrato or scoop around a semitone's
// midpoint, which flips a chromatic target at every swing, leaves it in place. Before the first target
// (nothing sung yet) the scale is chromatic.
//
// The rule's real-time part: nothing here reads files or, once constructed, allocates; what a live host
// (the LV2 adapter) links.
#pragma once

#include <korvex/module.h>
#include <verinel_face.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace verinel::guide {

inline constexpr int kNoGuideNote = -1;
// Longest run of frames between two applications of the rule: the quantiser may pick a new target at
// each analysis (every 128 frames at 48 kHz), and the rule answers it at the next sub-block.
inline constexpr std::int64_t kMaxSubBlockFrames = 64;
// The module's "transpose" range, semitones either way.
inline constexpr int kMaxTransposeSemitones = face::highestWhole(face::kTranspose);
inline constexpr int kChromaticScale = 0;
// The scale while a guide note is held, rooted on the target: every note of it has its neighbours out.
inline constexpr int kGuidedScale = 3;  // major pentatonic
static_assert(face::kScales[kChromaticScale].mask == 0x0fff && face::kScales[kGuidedScale].mask == 0x0295,
              "the guide rule needs the chromatic and the major pentatonic scale");

// What the user chose: the module holds it wherever the guide rests.
struct UserTuning {
    int key = 0;
    int scale = 0;
    int transpose = 0;
};

// The key, scale and transpose a module holds.
UserTuning userTuningOf(const korvex::IModule& module);

// What one application of the rule did.
struct GuideStep {
    bool guided = false;      // a guide note was held
    bool outOfReach = false;  // voiced, and the transpose the guide needs is beyond ±12
    int wantedTranspose = 0;  // semitones the rule asked for, before the module's limit
};

// Frames from streamFrame (on the stream's frame count) to the end of its guided sub-block: the next
// multiple of kMaxSubBlockFrames, or the next guide change when that comes first (framesToNextChange;
// INT64_MAX when none is known). Every guided host cuts its module calls there.
std::int64_t guidedSubBlockFrames(std::int64_t streamFrame, std::int64_t framesToNextChange);

// The rule for one module, applied before each of its blocks. Only parameters whose value changes are
// set; without a guide note ever held, the module is left exactly as the user set it.
class GuideFollower {
public:
    // guideNote is a MIDI note, or kNoGuideNote in a rest. Reads meters 0 and 1 (what the module chose
    // in the blocks before) and sets "key", "scale" and "transpose" for the next block. Beyond ±12 the
    // module holds the nearer end and the step says so. In a rest, a target the quantiser still holds
    // from the guided stretch (its hysteresis keeps a held target across scale changes) and that is off
    // the user's scale is steered onto the user's scale note nearest the sung pitch until the quantiser
    // leaves it. Allocates nothing.
    GuideStep apply(korvex::IModule& module, int guideNote, const UserTuning& user);

    // Forgets what it followed (a stream that starts again).
    void reset();

private:
    bool lastGuided_ = false;
    int leftoverTarget_ = -1;  // target held since the last guided block, while the quantiser keeps it
    int steeredNote_ = -1;     // the user's scale note a leftover target is steered to
};

// Guide notes handed in one at a time, each to apply from a stream frame on (a note's time plus the
// lead of GuideDriver): the changes not yet due, oldest first, in a ring sized at construction.
class GuideNoteQueue {
public:
    explicit GuideNoteQueue(std::size_t capacity);
    // The note (or kNoGuideNote) from streamFrame on, frames never decreasing. A change at or before
    // the last one queued replaces it; one more than the ring holds is dropped. Allocates nothing.
    void schedule(std::int64_t streamFrame, int midiNote);
    // The note in effect at streamFrame, the changes due taken (frames never decreasing).
    int noteAt(std::int64_t streamFrame);
    // Frames from streamFrame to the next change not yet taken; INT64_MAX when none.
    std::int64_t framesToNextChange(std::int64_t streamFrame) const;
    // The note of the last change queued (or in effect when none is).
    int lastScheduled() const;
    void reset();

private:
    struct Change {
        std::int64_t streamFrame;
        int midiNote;
    };
    std::vector<Change> ring_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    int current_ = kNoGuideNote;
};

}  // namespace verinel::guide
