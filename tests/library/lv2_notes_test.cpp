// The plugin's "sung_notes" MIDI output and its "pitch_records" output, run through lilv as hosts run
// them: the notes of a sung melody where the output plays them (latency included), the corrected note
// instead of the sung one, the pitch bend, no note left sounding (deactivate, a transport stop, a
// change of source), and the records of every 128 frames, dropped when the host's buffer is short.
#include <gtest/gtest.h>

#if defined(VERINEL_LV2_PLUGIN_PATH) && defined(VERINEL_HAVE_LILV)

#include <lilv/lilv.h>
#include <meter_recorder.h>
#include <module_library.h>
#include <note_midi.h>
#include <note_segments.h>
#include <signals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "melody_timing.h"
#include "pitch_record.h"
#include "ports.h"
#include "testing/lv2_atoms.h"

namespace verinel::test {
namespace {

using lv2::PitchRecord;
using lv2atoms::SequenceBuffer;

constexpr double kRate = 48000.0;
constexpr std::int64_t kHop = lv2::kPitchRecordFrames;
const std::int64_t kLatency = face::latencySamples(kRate, 1);
const auto kHoldFrames = static_cast<std::int64_t>(notes::kNoteHoldSeconds * kRate);

struct MidiMessage {
    std::int64_t frame;  // frames since activation
    std::vector<std::uint8_t> bytes;
};

// Three notes with gaps between them, sung off pitch; silence after.
const std::vector<signals::MelodyNote> kMelody = {
    {57, 0.45, +20, 0, 5.5, 0, 0.15}, {60, 0.40, -15, 0, 5.5, 0, 0.15}, {64, 0.45, +30, 0, 5.5, 0, 0.30}};

std::vector<float> melodyVoice() {
    std::vector<float> voice = signals::voiceMelody(kMelody, kRate);
    voice.resize(voice.size() + static_cast<std::size_t>(0.2 * kRate), 0.0f);
    return voice;
}

// The main plugin in lilv with every port connected: chromatic, instant correction, the notes'
// controls and the atom ports' capacities as set before each run.
class NotesHost {
public:
    explicit NotesHost(const lv2atoms::BundleWorld& world)
        : guide(urids),
          records(urids),
          notesOut(urids),
          midiEvent(urids.id(LV2_MIDI__MidiEvent)),
          recordsType(urids.id(lv2::kPitchRecordsUri)) {
        const LV2_Feature mapFeature{LV2_URID__map, urids.feature()};
        const LV2_Feature* features[] = {&mapFeature, nullptr};
        instance = lilv_plugin_instantiate(world.plugin(VERINEL_LV2_URI), kRate, features);
        if (instance == nullptr) return;
        // Key C, chromatic, no transpose, input range normal, speed 0, amount 1, A4 at 440 Hz, mix 1.
        const float parameters[lv2::kParameterCount] = {0, 0, 0, 1, 0, 1, 440, 1};
        std::copy(std::begin(parameters), std::end(parameters), controls + lv2::kFirstParameterPort);
        for (const std::uint32_t port : {static_cast<std::uint32_t>(lv2::kPitchOutPort),
                                         static_cast<std::uint32_t>(lv2::kNotesSourcePort),
                                         static_cast<std::uint32_t>(lv2::kNotesBendPort)})
            lilv_instance_connect_port(instance, port, &controls[port]);
        for (std::uint32_t port = lv2::kFirstParameterPort; port <= lv2::kLatencyPort; ++port)
            lilv_instance_connect_port(instance, port, &controls[port]);
        lilv_instance_connect_port(instance, lv2::kGuidePort, guide.data());
        lilv_instance_connect_port(instance, lv2::kPitchRecordsPort, records.data());
        lilv_instance_connect_port(instance, lv2::kSungNotesPort, notesOut.data());
    }
    ~NotesHost() {
        if (instance != nullptr) lilv_instance_free(instance);
    }
    NotesHost(const NotesHost&) = delete;
    NotesHost& operator=(const NotesHost&) = delete;

    void activate() {
        lilv_instance_activate(instance);
        streamFrame = 0;
    }
    void deactivate() const { lilv_instance_deactivate(instance); }

    // Runs input[from, to) in runs of runFrames; guideEvents (may be empty) fills each run's guide input
    // (stream frame of the run's start, its length). The MIDI and the records are collected.
    void run(const std::vector<float>& input, std::size_t from, std::size_t to, std::uint32_t runFrames,
             const std::function<void(SequenceBuffer&, std::int64_t, std::uint32_t)>& guideEvents = {}) {
        std::vector<float> out(runFrames);
        for (std::size_t start = from; start < to; start += runFrames) {
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(runFrames, to - start));
            guide.beginInput();
            if (guideEvents) guideEvents(guide, streamFrame, count);
            guide.endInput();
            records.prepareOutput(recordsCapacity);
            notesOut.prepareOutput(notesCapacity);
            lilv_instance_connect_port(instance, lv2::kAudioInPort, const_cast<float*>(input.data() + start));
            lilv_instance_connect_port(instance, lv2::kAudioOutPort, out.data());
            if (countAllocations) {
                const AllocationCounter counter;
                lilv_instance_run(instance, count);
                allocationsAndLocks += counter.allocations() + counter.locks();
            } else {
                lilv_instance_run(instance, count);
            }
            collect(count);
            streamFrame += count;
        }
    }

    lv2atoms::UridMap urids;
    LilvInstance* instance = nullptr;
    float controls[lv2::kPortCount] = {};
    SequenceBuffer guide;
    SequenceBuffer records;
    SequenceBuffer notesOut;
    std::uint32_t recordsCapacity = UINT32_MAX;
    std::uint32_t notesCapacity = UINT32_MAX;
    bool countAllocations = false;
    long long allocationsAndLocks = 0;
    std::vector<MidiMessage> midi;
    std::vector<PitchRecord> pitchRecords;
    std::vector<int> recordEventsPerRun;
    std::int64_t streamFrame = 0;
    LV2_URID midiEvent;
    LV2_URID recordsType;

private:
    void collect(std::uint32_t count) {
        std::int64_t lastFrame = 0;
        for (const lv2atoms::AtomEvent& event : notesOut.events()) {
            EXPECT_EQ(event.type, midiEvent);
            EXPECT_GE(event.frame, lastFrame) << "in time order";
            EXPECT_LT(event.frame, static_cast<std::int64_t>(count)) << "within the run";
            lastFrame = event.frame;
            midi.push_back({streamFrame + event.frame, event.body});
        }
        int recordEvents = 0;
        for (const lv2atoms::AtomEvent& event : records.events()) {
            EXPECT_EQ(event.type, recordsType);
            EXPECT_EQ(event.frame, 0);
            EXPECT_EQ(event.body.size() % sizeof(PitchRecord), 0u);
            for (std::size_t at = 0; at + sizeof(PitchRecord) <= event.body.size();
                 at += sizeof(PitchRecord)) {
                PitchRecord record;
                std::memcpy(&record, event.body.data() + at, sizeof record);
                pitchRecords.push_back(record);
            }
            ++recordEvents;
        }
        recordEventsPerRun.push_back(recordEvents);
    }
};

class Lv2NotesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lv2env::missingSchemaBundles().empty()) GTEST_SKIP() << "lv2-dev's schema bundles are missing";
        ASSERT_NE(world.plugin(VERINEL_LV2_URI), nullptr);
    }
    lv2atoms::BundleWorld world;
    const std::vector<float> voice = melodyVoice();
};

// Notes on and off, as (note-on?, note) in order, with their frames.
struct NoteEvent {
    bool on;
    int note;
    std::int64_t frame;
};

std::vector<NoteEvent> noteEvents(const std::vector<MidiMessage>& midi) {
    std::vector<NoteEvent> found;
    for (const MidiMessage& message : midi) {
        if (message.bytes.size() != 3) continue;
        const int status = message.bytes[0] & 0xF0;
        if (status == 0x90 && message.bytes[2] > 0) found.push_back({true, message.bytes[1], message.frame});
        if (status == 0x80 || (status == 0x90 && message.bytes[2] == 0))
            found.push_back({false, message.bytes[1], message.frame});
    }
    return found;
}

// Every note-on follows the note-off of the note before: no note is ever left sounding under another.
void expectOnOffInTurn(const std::vector<NoteEvent>& events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].on, i % 2 == 0) << "event " << i;
        if (i % 2 == 1) {
            EXPECT_EQ(events[i].note, events[i - 1].note) << "event " << i;
        }
    }
}

// The offline segmentation (--notes-out's rule) over the plugin's own readings, its pitch records, of
// the track the notes' source names.
std::vector<notes::Note> segmentedRecords(const std::vector<PitchRecord>& records, float source,
                                          float transpose) {
    std::vector<notes::NotePoint> points;
    for (const PitchRecord& record : records) {
        const float pulled = record.targetNote >= 0.0f ? record.targetNote + transpose : -1.0f;
        points.push_back(
            {static_cast<double>(record.frame) / kRate, record.detectedNote, pulled, record.correctedNote});
    }
    const notes::NoteTracks tracks = notes::segmentNotes(points);
    return source == static_cast<float>(lv2::kCorrectedNoteSource) ? tracks.corrected : tracks.sung;
}

std::int64_t frameOf(double seconds) { return std::llround(seconds * kRate); }

struct MelodyCase {
    const char* what;
    std::uint32_t runFrames;
    float source;     // notes_source
    float transpose;  // semitones
};

// The notes are those the offline rule finds in the same readings: in one long run at their very
// frames; in runs as hosts make them, a note-on goes where the note has held (at most a hold and a run
// after its start), at the first frame of that run, and a note-off at the reading that ends the note.
// Those readings' frames are the output's: the notes sit where the melody is heard, one latency late.
TEST_F(Lv2NotesTest, AMelodysNotesGoOutWhereTheOutputPlaysThem) {
    const std::vector<MelodyCase> cases = {
        {"the whole melody in one run", static_cast<std::uint32_t>(voice.size()), 0, 0},
        {"runs of 128 frames", 128, 0, 0},
        {"runs of 1000 frames", 1000, 0, 0},
        {"the corrected notes, transposed by 2, runs of 256", 256, lv2::kCorrectedNoteSource, 2},
    };
    const std::vector<double> heardOnsets = melodyHeardOnsetsSeconds(kMelody);
    const std::vector<double> onsets = melodyOnsetsSeconds(kMelody);
    for (const MelodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        NotesHost host(world);
        ASSERT_NE(host.instance, nullptr);
        host.controls[lv2::kNotesSourcePort] = c.source;
        host.controls[lv2::kFirstParameterPort + lv2::kTransposeParameter] = c.transpose;
        host.activate();
        host.run(voice, 0, voice.size(), c.runFrames);
        const std::vector<NoteEvent> events = noteEvents(host.midi);
        const std::vector<notes::Note> expected = segmentedRecords(host.pitchRecords, c.source, c.transpose);
        ASSERT_EQ(expected.size(), kMelody.size());
        ASSERT_EQ(events.size(), 2 * expected.size());
        expectOnOffInTurn(events);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("note " + std::to_string(i));
            const notes::Note& note = expected[i];
            EXPECT_EQ(note.midiNote, kMelody[i].midiNote + static_cast<int>(c.transpose));
            EXPECT_NEAR(note.onsetSeconds, heardOnsets[i] + static_cast<double>(kLatency) / kRate, 0.020);
            EXPECT_NEAR(note.onsetSeconds + note.durationSeconds,
                        onsets[i] + kMelody[i].seconds + static_cast<double>(kLatency) / kRate, 0.030);
            const NoteEvent& on = events[2 * i];
            const NoteEvent& off = events[2 * i + 1];
            EXPECT_EQ(on.note, note.midiNote);
            EXPECT_EQ(off.note, note.midiNote);
            const std::int64_t start = frameOf(note.onsetSeconds);
            if (on.frame != start) {
                EXPECT_EQ(on.frame % c.runFrames, 0) << "at a run's first frame";
                EXPECT_GT(on.frame, start);
                EXPECT_LE(on.frame, start + kHoldFrames + c.runFrames);
            }
            // A reading that falls on a run's end goes at its last frame.
            EXPECT_NEAR(static_cast<double>(off.frame),
                        static_cast<double>(frameOf(note.onsetSeconds + note.durationSeconds)), 1.0);
        }
        if (c.runFrames == voice.size()) {
            for (std::size_t i = 0; i < expected.size(); ++i)
                EXPECT_EQ(events[2 * i].frame, frameOf(expected[i].onsetSeconds)) << "note " << i;
        }
    }
}

enum class Interruption { kDeactivate, kTransportStop, kSourceChange };

struct InterruptionCase {
    const char* what;
    Interruption interruption;
};

// The first note sounds when the host deactivates and activates the plugin again, stops its transport
// (and goes on sending speed 0), or the notes' source changes: its note-off goes out where that
// happened (after a deactivate, at the first frame of the next run that has frames), and the voice,
// still sounding, starts a new note once it has held again.
TEST_F(Lv2NotesTest, NoNoteIsLeftSoundingWhenTheStreamOrTheSourceChanges) {
    constexpr std::uint32_t kRunFrames = 256;
    const std::int64_t interruptAt = std::int64_t{16} * kRunFrames + kLatency;  // 0.1 s into the first note
    constexpr std::int64_t kStopInRun = 77;
    const std::vector<InterruptionCase> cases = {{"deactivate", Interruption::kDeactivate},
                                                 {"transport stop", Interruption::kTransportStop},
                                                 {"source change", Interruption::kSourceChange}};
    for (const InterruptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        NotesHost host(world);
        ASSERT_NE(host.instance, nullptr);
        host.activate();
        const auto split = static_cast<std::size_t>(interruptAt / kRunFrames * kRunFrames);
        const bool stops = c.interruption == Interruption::kTransportStop;
        const auto transport = [&](SequenceBuffer& guide, std::int64_t runStart, std::uint32_t count) {
            if (runStart == 0) guide.addTransportSpeed(0, 1.0f, host.urids);
            if (stops && runStart + count > static_cast<std::int64_t>(split))
                guide.addTransportSpeed(runStart == static_cast<std::int64_t>(split) ? kStopInRun : 0, 0.0f,
                                        host.urids);
        };
        host.run(voice, 0, split, kRunFrames, transport);
        ASSERT_EQ(noteEvents(host.midi).size(), 1u) << "the first note sounds";
        std::int64_t expectedOff = static_cast<std::int64_t>(split);
        std::int64_t heldAgainAfter = kHoldFrames;
        if (c.interruption == Interruption::kDeactivate) {
            host.deactivate();
            host.activate();
            const float none = 0.0f;
            host.run({none}, 0, 0, kRunFrames);  // a run without frames has no place for the note-off
            expectedOff = 0;                     // the new stream's frames
            heldAgainAfter += kLatency;          // the new stream's output starts one latency late
        } else if (c.interruption == Interruption::kTransportStop) {
            expectedOff += kStopInRun;
        } else {
            host.controls[lv2::kNotesSourcePort] = lv2::kCorrectedNoteSource;
        }
        host.run(voice, split, voice.size(), kRunFrames, transport);
        const std::vector<NoteEvent> events = noteEvents(host.midi);
        expectOnOffInTurn(events);
        ASSERT_EQ(events.size(), 2 * kMelody.size() + 2);
        EXPECT_EQ(events[1].frame, expectedOff);
        EXPECT_EQ(events[2].note, events[0].note);
        EXPECT_NEAR(static_cast<double>(events[2].frame - expectedOff), static_cast<double>(heldAgainAfter),
                    2.0 * kHop)
            << "the voice held again";
    }
}

double centsOfBend(const std::vector<std::uint8_t>& message) {
    const int value = message[1] | (message[2] << 7);
    return (value - notes::kBendCentre) * 100.0 * notes::kBendRangeSemitones / notes::kBendCentre;
}

// With the bend on, the pitch-bend range is set once, before the first note, and every note-on is
// preceded by the bend of its cents over its hold: the melody's detuning.
TEST_F(Lv2NotesTest, TheBendCarriesEachNotesCentsAtItsStart) {
    NotesHost host(world);
    ASSERT_NE(host.instance, nullptr);
    host.controls[lv2::kNotesBendPort] = 1.0f;
    host.activate();
    host.run(voice, 0, voice.size(), 512);
    std::vector<std::vector<std::uint8_t>> expectedRange;
    for (const auto& [controller, value] : notes::kBendRangeControllers)
        expectedRange.push_back({0xB0, controller, value});
    ASSERT_GE(host.midi.size(), expectedRange.size());
    for (std::size_t i = 0; i < expectedRange.size(); ++i) EXPECT_EQ(host.midi[i].bytes, expectedRange[i]);
    std::vector<double> bends;
    for (std::size_t i = expectedRange.size(); i < host.midi.size(); ++i) {
        const std::vector<std::uint8_t>& bytes = host.midi[i].bytes;
        EXPECT_NE(bytes[0], 0xB0) << "the range is set once";
        if (bytes[0] != 0xE0) continue;
        ASSERT_LT(i + 1, host.midi.size());
        EXPECT_EQ(host.midi[i + 1].bytes[0], 0x90) << "a bend right before its note-on";
        EXPECT_EQ(host.midi[i + 1].frame, host.midi[i].frame);
        bends.push_back(centsOfBend(bytes));
    }
    ASSERT_EQ(bends.size(), kMelody.size());
    for (std::size_t i = 0; i < kMelody.size(); ++i) EXPECT_NEAR(bends[i], kMelody[i].detuneCents, 3.0) << i;
    expectOnOffInTurn(noteEvents(host.midi));
}

struct RecordsCase {
    const char* what;
    std::uint32_t runFrames;
    std::uint32_t capacity;         // the records port's room for its sequence's body
    std::size_t recordsKeptPerRun;  // 0: all
};

// One record every 128 frames of the stream, on frames since activation, the records of a run in one
// event at its frame 0; what does not fit the host's buffer is dropped, later records first.
TEST_F(Lv2NotesTest, PitchRecordsComeEvery128FramesAndWhatDoesNotFitIsDropped) {
    constexpr std::uint32_t kEventRoom = sizeof(LV2_Atom_Sequence_Body) + sizeof(LV2_Atom_Event);
    const std::vector<RecordsCase> cases = {
        {"runs of 64", 64, UINT32_MAX, 0},
        {"runs of 128", 128, UINT32_MAX, 0},
        {"runs of 300", 300, UINT32_MAX, 0},
        {"runs of 1024, room for two records", 1024, kEventRoom + 2 * sizeof(PitchRecord), 2},
        {"runs of 1024, no room for an event", 1024, kEventRoom - 1, 0},
    };
    const std::size_t frames = 48000;
    for (const RecordsCase& c : cases) {
        SCOPED_TRACE(c.what);
        NotesHost host(world);
        ASSERT_NE(host.instance, nullptr);
        host.recordsCapacity = c.capacity;
        host.activate();
        host.run(voice, 0, frames, c.runFrames);
        EXPECT_EQ(host.records.sequenceType(), host.urids.id(LV2_ATOM__Sequence));
        if (c.capacity < kEventRoom) {
            EXPECT_TRUE(host.pitchRecords.empty());
            continue;
        }
        std::vector<std::int64_t> expectedFrames;
        for (std::size_t start = 0; start < frames; start += c.runFrames) {
            std::size_t kept = 0;
            for (std::size_t frame = (start / kHop + 1) * kHop;
                 frame <= start + c.runFrames && frame <= frames; frame += kHop) {
                if (c.recordsKeptPerRun == 0 || kept++ < c.recordsKeptPerRun)
                    expectedFrames.push_back(static_cast<std::int64_t>(frame));
            }
        }
        std::vector<std::int64_t> recordFrames;
        for (const PitchRecord& record : host.pitchRecords) {
            recordFrames.push_back(record.frame);
            EXPECT_EQ(record.voiced, record.detectedNote >= 0.0f ? 1u : 0u);
            EXPECT_EQ(record.guideNote, -1.0f) << "no guide";
        }
        EXPECT_EQ(recordFrames, expectedFrames);
        for (const int events : host.recordEventsPerRun) EXPECT_LE(events, 1);
        if (c.recordsKeptPerRun == 0 && frames % kHop == 0 && frames % c.runFrames == 0) {
            // The last record is read where the run ends: what the meters show.
            const PitchRecord& last = host.pitchRecords.back();
            const float* meters = host.controls + lv2::kFirstMeterPort;
            EXPECT_EQ(last.detectedNote, meters[face::kDetectedNoteMeter]);
            EXPECT_EQ(last.targetNote, meters[face::kTargetNoteMeter]);
            EXPECT_EQ(last.correctedNote, meters[face::kCorrectedNoteMeter]);
            EXPECT_EQ(last.correctionCents, meters[face::kCorrectionCentsMeter]);
        }
    }
}

}  // namespace
}  // namespace verinel::test

#endif
