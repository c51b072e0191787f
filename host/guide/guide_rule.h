// The guide on a whole stream: a timeline of notes driven through an aligned stream, sub-block by
// sub-block (the rule itself, and what it reads and sets, in guide_follower.h).
#pragma once

#include "guide_follower.h"
#include "guide_notes.h"

#include <aligned_stream.h>
#include <korvex/module.h>
#include <note_spelling.h>
#include <verinel_face.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace verinel::guide {

// A guide on a stream's frames at a sample rate: note i sounds over [startFrame, endFrame), the
// seconds rounded to the nearest frame; notes that round to no frames are left out.
class GuideTimeline {
public:
    struct Span {
        std::int64_t startFrame;
        std::int64_t endFrame;
        int midiNote;
        double cents = 0.0;  // fine offset while held, through "ref"
    };
    static constexpr std::size_t kNoSpan = static_cast<std::size_t>(-1);

    GuideTimeline() = default;
    // notes in time order, without overlaps (as the guide readers return them), each with its cents.
    GuideTimeline(const std::vector<GuideNote>& notes, double sampleRate);
    // The same, note i with the fine offset centsOfNotes[i] instead (its own cents past the end).
    GuideTimeline(const std::vector<GuideNote>& notes, double sampleRate,
                  const std::vector<double>& centsOfNotes);

    const std::vector<Span>& spans() const { return spans_; }
    // The span sounding at frame, or kNoSpan in a rest.
    std::size_t spanAt(std::int64_t frame) const;
    // The guide note at frame, or kNoGuideNote.
    int noteAt(std::int64_t frame) const;
    // The first frame after `frame` where a span starts or ends; INT64_MAX when none does.
    std::int64_t nextChangeAfter(std::int64_t frame) const;

private:
    std::vector<Span> spans_;
};

// Where a guide asked for more than the module's ±12 semitones of the sung pitch, for one span.
struct ReachRecord {
    std::int64_t framesOutOfReach = 0;  // frames of sub-blocks where a channel was out of reach
    std::int64_t firstFrame = -1;       // where that first happened (guide time axis), -1 if never
    int wantedTranspose = 0;            // the wanted transpose farthest beyond the limit
};

// Drives the rule on every channel of an aligned stream from a guide timeline, in sub-blocks of at most
// kMaxSubBlockFrames frames on the stream's time axis, cut also at each guide note's start and end, so the
// output is the same whatever blocks the stream is pushed in.
//
// Guide times are on the input's time axis, the one the aligned output shares. The module decides the
// correction of the output it synthesises one delay (latencySamples) ahead of it: a correction set
// when the stream has been fed to frame f is heard from about output frame f - latency on. So the rule
// applies at stream frame f the guide note of time f - latency, and a guide change at time t is heard
// at t (within an analysis hop and a grain), not one delay early.
class GuideDriver final : public host::AlignedStream::SubBlockHook {
public:
    // The timeline must outlive the driver. The user's tuning and ref are read from the stream's first
    // module, as the caller set it up. Sets itself as the stream's hook; the stream must outlive the driver,
    // which removes the hook when destroyed.
    GuideDriver(host::AlignedStream& stream, const GuideTimeline& timeline);
    ~GuideDriver() override;
    GuideDriver(const GuideDriver&) = delete;
    GuideDriver& operator=(const GuideDriver&) = delete;

    std::int64_t startSubBlock(host::AlignedStream& stream, std::int64_t streamFrame) override;

    // Per span of the timeline (frames on the guide's time axis).
    const std::vector<ReachRecord>& reach() const { return reach_; }

private:
    host::AlignedStream& stream_;
    const GuideTimeline& timeline_;
    UserTuning user_;
    float userRefHz_;
    std::int64_t leadFrames_;
    std::vector<GuideFollower> followers_;  // one per channel
    std::vector<ReachRecord> reach_;
};

// A guide note the module could not reach, in seconds on the guide's time axis.
struct NoteOutOfReach {
    double firstSeconds;
    double seconds;  // out of reach in all
    int midiNote;
    int wantedTranspose;  // semitones the guide asked for
};

// The timeline's notes the driver found out of reach, in time order.
std::vector<NoteOutOfReach> notesOutOfReach(const GuideDriver& driver, const GuideTimeline& timeline,
                                            double sampleRate);

// The one warning for notes out of reach, without a prefix: "2 notes beyond the +-12 semitones the
// module shifts the sung pitch by (the first C6 at 0.01 s, +23 semitones); corrected to the nearest
// reachable note", the name spelled with accidentals. Empty when there are none.
std::string outOfReachWarning(const std::vector<NoteOutOfReach>& outOfReach, notes::Accidentals accidentals);

}  // namespace verinel::guide
