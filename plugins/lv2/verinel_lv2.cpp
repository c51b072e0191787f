// The LV2 plugins: an adapter that hosts the Verinel module library from its own bundle and drives it
// through the korvex interface. One binary, two descriptors with the same port numbers (verinel.ttl and
// verinel-cv.ttl): index 0 is the plugin every host loads, "pitch_out" a control output holding the pitch
// at the end of each run; index 1, for modular hosts, has "pitch_out" as an optional CV port that
// receives the pitch of every sample.
//
// Nothing here processes a sample: run() forwards changed controls, hands the port buffers to
// processOutputs and publishes the meters and the latency. Exceptions never leave these functions.
//
// The optional "guide" MIDI input: once a note has arrived, each run is cut at every guide change and
// at most every 64 frames, and before each piece the guide rule sets the module's transpose (and a
// chromatic scale) so the voice lands on the latest started of the held notes; between notes the
// user's key, scale and transpose apply. A guide change is applied one latency after its frame, so it
// is heard with the audio that arrived with it. Until a note arrives, the run is exactly as without it.
//
// With a URID map the run is also cut every kPitchRecordFrames frames of the stream, and after each such
// piece the meters are read: a pitch record for the window ("pitch_records") and a reading of the live
// note segmentation, whose notes go out as MIDI ("sung_notes"). Splitting changes no sample. A
// reading at frame F (since activation) describes the output heard at F, so the notes' times are the
// output's, latency included. Output events that do not fit the host's buffer are dropped.
//
// With the inline display extension's queue_draw feature, each run also hands the tuner's state (the
// window's tuner, fed with the meters) to the host's drawing thread through a sequence lock, and asks for
// a draw when it changed, at most every kDrawIntervalSeconds of frames; render() paints the window's
// compact tuner into a cairo image surface of the instance.
#include <cairo.h>
#include <fresh_module.h>
#include <guide_follower.h>
#include <korvex/module.h>
#include <live_notes.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <module_library.h>
#include <note_midi.h>
#include <window_view.h>

#include "inline_display.h"
#include "pitch_record.h"
#include "ports.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace {

using namespace verinel::lv2;
// Where the module writes the pitch when no CV buffer is connected, this many samples per call.
constexpr std::uint32_t kScratchSamples = 1024;
// Guide changes waiting for their frame (one latency ahead at most): more in one latency are dropped.
constexpr std::size_t kPendingGuideChanges = 512;
constexpr int kMidiNotes = 128;
constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kController = 0xB0;
constexpr std::uint8_t kPitchBend = 0xE0;
constexpr std::uint8_t kNotesChannel = 0;  // channel 1
// Least time between two draws asked of the host, in seconds of the stream.
constexpr double kDrawIntervalSeconds = 1.0 / 30.0;
// The inline picture: the size the instance allocates for at first, and the sizes it draws at all.
constexpr int kFirstDisplayWidthPx = 256;
constexpr int kFirstDisplayHeightPx = 128;
constexpr int kLeastDisplayPx = 12;
constexpr int kMostDisplayPx = 2048;

// The URIDs the adapter reads and writes; all 0 without a URID map, when no atom port is used.
struct Urids {
    LV2_URID sequence = 0;
    LV2_URID midiEvent = 0;
    LV2_URID pitchRecords = 0;
    LV2_URID object = 0;
    LV2_URID blank = 0;
    LV2_URID floatNumber = 0;
    LV2_URID doubleNumber = 0;
    LV2_URID position = 0;
    LV2_URID speed = 0;
};

// Writes an atom sequence into an output port's buffer, its capacity the sequence's size on entry, with
// copies only (the host's buffer may be only 4-byte aligned). What does not fit is dropped. Frames are
// the run's, never decreasing: an event stamped before the last one goes at its frame.
class SequenceWriter {
public:
    // Starts an empty sequence in port (may be null: everything is dropped).
    void begin(void* port, LV2_URID sequenceType) {
        buffer_ = static_cast<std::uint8_t*>(port);
        used_ = 0;
        lastFrame_ = 0;
        openEvent_ = kNoEvent;
        if (buffer_ == nullptr) return;
        LV2_Atom header;
        std::memcpy(&header, buffer_, sizeof header);
        capacity_ = header.size;
        header.type = sequenceType;
        header.size = 0;
        if (capacity_ >= sizeof(LV2_Atom_Sequence_Body)) {
            const LV2_Atom_Sequence_Body body{0, 0};
            std::memcpy(buffer_ + sizeof header, &body, sizeof body);
            used_ = sizeof body;
            header.size = used_;
        }
        std::memcpy(buffer_, &header, sizeof header);
    }

    // Appends an event whose body is bytes; false when it does not fit.
    bool add(std::int64_t frame, LV2_URID type, const void* bytes, std::uint32_t size) {
        if (!open(frame, type)) return false;
        if (!extend(bytes, size)) {
            openEvent_ = kNoEvent;
            return false;
        }
        close();
        return true;
    }

    // Whether size bytes more of events would fit.
    bool fits(std::uint32_t size) const {
        return buffer_ != nullptr && used_ > 0 && used_ + size <= capacity_;
    }

    // An event left open for extend(); false when not even its header fits.
    bool open(std::int64_t frame, LV2_URID type) {
        if (!fits(sizeof(LV2_Atom_Event))) return false;
        lastFrame_ = std::max(lastFrame_, frame);
        const LV2_Atom_Event event{{lastFrame_}, {0, type}};
        openEvent_ = used_;
        std::memcpy(buffer_ + sizeof(LV2_Atom) + used_, &event, sizeof event);
        openSize_ = 0;
        return true;
    }

    // Appends bytes to the open event's body, all or nothing.
    bool extend(const void* bytes, std::uint32_t size) {
        if (openEvent_ == kNoEvent) return false;
        if (openEvent_ + sizeof(LV2_Atom_Event) + lv2_atom_pad_size(openSize_ + size) > capacity_)
            return false;
        std::memcpy(buffer_ + sizeof(LV2_Atom) + openEvent_ + sizeof(LV2_Atom_Event) + openSize_, bytes,
                    size);
        openSize_ += size;
        return true;
    }

    // Ends the open event (an empty one is left out) and the sequence's size with it.
    void close() {
        if (openEvent_ == kNoEvent) return;
        if (openSize_ > 0) {
            const std::uint32_t bodySizeAt = openEvent_ + offsetof(LV2_Atom_Event, body.size);
            std::memcpy(buffer_ + sizeof(LV2_Atom) + bodySizeAt, &openSize_, sizeof openSize_);
            used_ = openEvent_ + lv2_atom_pad_size(sizeof(LV2_Atom_Event) + openSize_);
            std::memcpy(buffer_ + offsetof(LV2_Atom, size), &used_, sizeof used_);
        }
        openEvent_ = kNoEvent;
    }

private:
    static constexpr std::uint32_t kNoEvent = UINT32_MAX;
    std::uint8_t* buffer_ = nullptr;
    std::uint32_t capacity_ = 0;  // bytes of the sequence's body
    std::uint32_t used_ = 0;      // bytes of the body written, the closed events'
    std::uint32_t openEvent_ = kNoEvent;
    std::uint32_t openSize_ = 0;
    std::int64_t lastFrame_ = 0;
};

// The MIDI side of the live notes: what was sent, so that every note-on sent is followed by its note-off
// before the next note-on, whatever ends it (the segmentation, a change of source, the transport
// stopping, a new stream after deactivate).
class NotesOut {
public:
    explicit NotesOut(double sampleRateHz) : live_(kPitchRecordFrames, sampleRateHz) {}

    // Starts the run's sequence in port (null: nothing is written, the notes are followed all the same);
    // a note-off still due goes first.
    void beginRun(void* port, const Urids& urids, std::uint32_t sampleCount) {
        writer_.begin(port, urids.sequence);
        midiEvent_ = urids.midiEvent;
        if (offDue_ && sampleCount > 0) noteOff(0);
    }

    // The next reading (frame relative to the run's start) of the chosen source: the note-off and
    // note-on it brings, stamped at their frames clamped into the run.
    void read(std::int64_t frameOfRun, std::int64_t sampleCount, std::int64_t streamFrame, double trackPitch,
              double measuredPitch, bool bend) {
        const verinel::notes::LiveNoteEvents events = live_.push(streamFrame, trackPitch, measuredPitch);
        for (int i = 0; i < events.count; ++i) {
            const verinel::notes::LiveNoteEvent& event = events.event[i];
            const std::int64_t frame =
                std::clamp<std::int64_t>(event.frame - (streamFrame - frameOfRun), 0, sampleCount - 1);
            if (event.on) {
                noteOn(frame, event.midiNote, event.cents, bend);
            } else {
                noteOff(frame);
            }
        }
    }

    // Ends the sounding note at frame of a run that has it and starts the segmentation afresh: a voice
    // still sounding makes a new note once it has held again.
    void endNote(std::int64_t frame) {
        live_.restart();
        noteOff(frame);
    }

    // A new stream (activate): there is no run to end the sounding note in, so its note-off goes first
    // in the next run that has a frame.
    void restartStream() {
        live_.restart();
        offDue_ = sounding_ >= 0;
    }

private:
    // A note-off that does not fit is tried again at the start of the next run, and no note-on goes out
    // before it.
    void noteOff(std::int64_t frame) {
        if (sounding_ < 0) return;
        const std::uint8_t off[3] = {kNoteOff | kNotesChannel, static_cast<std::uint8_t>(sounding_), 0};
        offDue_ = !writer_.add(frame, midiEvent_, off, sizeof off);
        if (!offDue_) sounding_ = -1;
    }

    void noteOn(std::int64_t frame, int midiNote, double cents, bool bend) {
        noteOff(frame);
        if (sounding_ >= 0) return;  // its note-off did not fit: no note-on either
        constexpr std::uint32_t kMessageBytes = sizeof(LV2_Atom_Event) + 8;
        const int bendValue = bend ? verinel::notes::pitchBendValue(cents) : verinel::notes::kBendCentre;
        const bool setsRange = bend && !bendRangeSet_;
        const bool bends = bendValue != bendSent_;
        const std::uint32_t messages =
            1 + (bends ? 1 : 0) + (setsRange ? std::size(verinel::notes::kBendRangeControllers) : 0);
        if (!writer_.fits(messages * kMessageBytes)) return;
        if (setsRange) {
            for (const auto& [controller, value] : verinel::notes::kBendRangeControllers) {
                const std::uint8_t message[3] = {kController | kNotesChannel, controller, value};
                writer_.add(frame, midiEvent_, message, sizeof message);
            }
            bendRangeSet_ = true;
        }
        if (bends) {
            const std::uint8_t message[3] = {kPitchBend | kNotesChannel,
                                             static_cast<std::uint8_t>(bendValue & 0x7F),
                                             static_cast<std::uint8_t>(bendValue >> 7)};
            writer_.add(frame, midiEvent_, message, sizeof message);
            bendSent_ = bendValue;
        }
        const std::uint8_t on[3] = {kNoteOn | kNotesChannel,
                                    static_cast<std::uint8_t>(std::clamp(midiNote, 0, 127)),
                                    verinel::notes::kNoteVelocity};
        writer_.add(frame, midiEvent_, on, sizeof on);
        sounding_ = on[1];
    }

    verinel::notes::LiveNotes live_;
    SequenceWriter writer_;
    LV2_URID midiEvent_ = 0;
    int sounding_ = -1;    // the note whose note-on was sent and its note-off not yet
    bool offDue_ = false;  // sounding_'s note-off goes first in the next run
    bool bendRangeSet_ = false;
    int bendSent_ = verinel::notes::kBendCentre;
};

// What the inline display shows: the tuner and the user's key and scale, which spell its names.
struct TunerView {
    ui::TunerState tuner;
    int key = 0;
    int scale = 0;

    bool operator==(const TunerView& other) const {
        const auto& a = tuner.shown;
        const auto& b = other.tuner.shown;
        return std::bit_cast<std::uint32_t>(a.detectedNote) == std::bit_cast<std::uint32_t>(b.detectedNote) &&
               std::bit_cast<std::uint32_t>(a.targetNote) == std::bit_cast<std::uint32_t>(b.targetNote) &&
               std::bit_cast<std::uint32_t>(a.correctionCents) ==
                   std::bit_cast<std::uint32_t>(b.correctionCents) &&
               tuner.voiced == other.tuner.voiced && tuner.everVoiced == other.tuner.everVoiced &&
               key == other.key && scale == other.scale;
    }
};

// A TunerView from the audio thread (the only writer) to the drawing thread: a sequence lock over relaxed
// atomics. The writer never waits; a reader that overlapped a write (odd or changed sequence) reads again.
class TunerSnapshot {
public:
    void publish(const TunerView& view) noexcept {
        const std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        detectedNote_.store(view.tuner.shown.detectedNote, std::memory_order_relaxed);
        targetNote_.store(view.tuner.shown.targetNote, std::memory_order_relaxed);
        correctionCents_.store(view.tuner.shown.correctionCents, std::memory_order_relaxed);
        voiced_.store(view.tuner.voiced, std::memory_order_relaxed);
        everVoiced_.store(view.tuner.everVoiced, std::memory_order_relaxed);
        key_.store(view.key, std::memory_order_relaxed);
        scale_.store(view.scale, std::memory_order_relaxed);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    TunerView read() const noexcept {
        TunerView view;
        for (;;) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            view.tuner.shown.detectedNote = detectedNote_.load(std::memory_order_relaxed);
            view.tuner.shown.targetNote = targetNote_.load(std::memory_order_relaxed);
            view.tuner.shown.correctionCents = correctionCents_.load(std::memory_order_relaxed);
            view.tuner.voiced = voiced_.load(std::memory_order_relaxed);
            view.tuner.everVoiced = everVoiced_.load(std::memory_order_relaxed);
            view.key = key_.load(std::memory_order_relaxed);
            view.scale = scale_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && sequence_.load(std::memory_order_relaxed) == before) return view;
        }
    }

private:
    static_assert(std::atomic<float>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
    std::atomic<std::uint32_t> sequence_{0};  // odd while a write is under way
    std::atomic<float> detectedNote_{-1.0f};
    std::atomic<float> targetNote_{-1.0f};
    std::atomic<float> correctionCents_{0.0f};
    std::atomic<bool> voiced_{false};
    std::atomic<bool> everVoiced_{false};
    std::atomic<int> key_{0};
    std::atomic<int> scale_{0};
};

// The inline display's side of an instance: the tuner's state as run() leaves it, the draws asked of
// the host, and the picture render() paints. Only made with the host's queue_draw feature.
class InlineDisplay {
public:
    // Throws std::bad_alloc when the first picture cannot be allocated.
    InlineDisplay(const inline_display::QueueDraw& queueDraw, double sampleRateHz)
        : queueDraw_(queueDraw),
          drawIntervalFrames_(static_cast<std::int64_t>(std::ceil(kDrawIntervalSeconds * sampleRateHz))) {
        if (!allocate(kFirstDisplayWidthPx, kFirstDisplayHeightPx)) throw std::bad_alloc();
    }
    ~InlineDisplay() { release(); }
    InlineDisplay(const InlineDisplay&) = delete;
    InlineDisplay& operator=(const InlineDisplay&) = delete;

    // A new stream: nothing heard yet.
    void restart(int key, int scale) {
        view_ = {{}, key, scale};
        snapshot_.publish(view_);
        drawDue_ = true;
        framesSinceDraw_ = drawIntervalFrames_;
    }

    // After each run (audio thread): the meters into the tuner, and a draw asked for when what it
    // shows changed and the last one was asked kDrawIntervalSeconds ago or more.
    void follow(const float* meters, int key, int scale, std::uint32_t sampleCount) noexcept {
        TunerView view = view_;
        view.tuner.update({meters[face::kDetectedNoteMeter], meters[face::kTargetNoteMeter],
                           meters[face::kCorrectionCentsMeter]});
        view.key = key;
        view.scale = scale;
        if (!(view == view_)) {
            view_ = view;
            snapshot_.publish(view_);
            drawDue_ = true;
        }
        framesSinceDraw_ = std::min(framesSinceDraw_ + sampleCount, drawIntervalFrames_);
        if (drawDue_ && framesSinceDraw_ >= drawIntervalFrames_) {
            queueDraw_.queueDraw(queueDraw_.handle);
            drawDue_ = false;
            framesSinceDraw_ = 0;
        }
    }

    // The host's drawing thread: the tuner at widthPx, as high as it asks for up to maxHeightPx; null
    // when too small to draw or when a larger picture cannot be allocated.
    inline_display::ImageSurface* render(std::uint32_t widthPx, std::uint32_t maxHeightPx) {
        const int width = static_cast<int>(std::min<std::uint32_t>(widthPx, kMostDisplayPx));
        const int height = std::min(static_cast<int>(std::min<std::uint32_t>(maxHeightPx, kMostDisplayPx)),
                                    static_cast<int>(std::lround(width * ui::kCompactTunerHeightPerWidth)));
        if (width < kLeastDisplayPx || height < kLeastDisplayPx) return nullptr;
        if (width > capacityWidthPx_ || height > capacityHeightPx_) {
            release();
            if (!allocate(std::max(width, capacityWidthPx_), std::max(height, capacityHeightPx_)))
                return nullptr;
        }
        const TunerView view = snapshot_.read();
        cairo_save(context_);
        cairo_rectangle(context_, 0.0, 0.0, width, height);
        cairo_clip(context_);
        cairo_set_operator(context_, CAIRO_OPERATOR_CLEAR);
        cairo_paint(context_);
        cairo_set_operator(context_, CAIRO_OPERATOR_OVER);
        ui::drawCompactTuner(context_, {0.0, 0.0, static_cast<double>(width), static_cast<double>(height)},
                             1.0, view.tuner, view.key, view.scale);
        cairo_restore(context_);
        cairo_surface_flush(surface_);
        image_ = {cairo_image_surface_get_data(surface_), width, height,
                  cairo_image_surface_get_stride(surface_)};
        return &image_;
    }

private:
    bool allocate(int widthPx, int heightPx) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, widthPx, heightPx);
        context_ = cairo_create(surface_);
        if (cairo_status(context_) != CAIRO_STATUS_SUCCESS) {
            release();
            return false;
        }
        capacityWidthPx_ = widthPx;
        capacityHeightPx_ = heightPx;
        return true;
    }

    void release() {
        if (context_ != nullptr) cairo_destroy(context_);
        if (surface_ != nullptr) cairo_surface_destroy(surface_);
        context_ = nullptr;
        surface_ = nullptr;
        capacityWidthPx_ = 0;
        capacityHeightPx_ = 0;
    }

    inline_display::QueueDraw queueDraw_;
    std::int64_t drawIntervalFrames_;

    // The audio thread's.
    TunerView view_;                    // as last published
    bool drawDue_ = true;               // view_ changed since the last draw asked for
    std::int64_t framesSinceDraw_ = 0;  // since the last draw asked for, at most drawIntervalFrames_

    TunerSnapshot snapshot_;

    // The drawing thread's (and the instance's set-up).
    cairo_surface_t* surface_ = nullptr;
    cairo_t* context_ = nullptr;
    int capacityWidthPx_ = 0;
    int capacityHeightPx_ = 0;
    inline_display::ImageSurface image_{};
};

enum class PitchPort { kControl, kCv };

class VerinelPlugin {
public:
    // Throws when the module library cannot be loaded or rejects the sample rate.
    VerinelPlugin(const std::string& modulePath, double rateHz, PitchPort pitchPortKind,
                  const LV2_URID_Map* map, const inline_display::QueueDraw* queueDraw)
        : library(modulePath),
          module(verinel::host::freshModule(library, rateHz)),
          sampleRateHz(rateHz),
          pitchPort(pitchPortKind),
          notesOut(rateHz) {
        rememberModuleParameters();
        if (map != nullptr) {
            const auto id = [map](const char* uri) { return map->map(map->handle, uri); };
            urids = {id(LV2_ATOM__Sequence), id(LV2_MIDI__MidiEvent), id(kPitchRecordsUri),
                     id(LV2_ATOM__Object),   id(LV2_ATOM__Blank),     id(LV2_ATOM__Float),
                     id(LV2_ATOM__Double),   id(LV2_TIME__Position),  id(LV2_TIME__speed)};
        }
        if (queueDraw != nullptr) {
            inlineDisplay = std::make_unique<InlineDisplay>(*queueDraw, sampleRateHz);
            inlineDisplay->restart(userTuning.key, userTuning.scale);
        }
    }

    // The inline display's picture; null without the host's queue_draw feature.
    inline_display::ImageSurface* renderInlineDisplay(std::uint32_t widthPx, std::uint32_t maxHeightPx) {
        return inlineDisplay != nullptr ? inlineDisplay->render(widthPx, maxHeightPx) : nullptr;
    }

    void connect(std::uint32_t port, void* data) {
        float* buffer = static_cast<float*>(data);
        if (port == kAudioInPort) {
            audioIn = buffer;
        } else if (port == kAudioOutPort) {
            audioOut = buffer;
        } else if (port == kPitchOutPort) {
            pitchOut = buffer;
        } else if (port < kFirstMeterPort) {
            parameterPorts[port - kFirstParameterPort] = buffer;
        } else if (port < kLatencyPort) {
            meterPorts[port - kFirstMeterPort] = buffer;
        } else if (port == kLatencyPort) {
            latencyPort = buffer;
        } else if (port == kGuidePort) {
            guidePort = static_cast<const LV2_Atom_Sequence*>(data);
        } else if (port == kPitchRecordsPort) {
            pitchRecordsPort = data;
        } else if (port == kSungNotesPort) {
            sungNotesPort = data;
        } else if (port == kNotesSourcePort) {
            notesSourcePort = buffer;
        } else if (port == kNotesBendPort) {
            notesBendPort = buffer;
        }
    }

    // LV2 asks activate to forget the instance's history: a stream that has run gets a fresh module.
    void activate() {
        if (streamIsFresh) return;
        try {
            module = verinel::host::freshModule(library, sampleRateHz);
            rememberModuleParameters();
            prepared = true;
            forgetStream();
        } catch (...) {
            // Out of memory: restart the old module's stream instead; unprepared, it runs silent.
            try {
                module->prepare(korvex::ModuleContext{sampleRateHz});
                prepared = true;
                forgetStream();
            } catch (...) {
                prepared = false;
            }
        }
        streamIsFresh = true;
    }

    void run(std::uint32_t sampleCount) {
        beginAtomOutputs(sampleCount);
        if (!prepared || audioIn == nullptr || audioOut == nullptr) {
            runSilent(sampleCount);
            pitchRecords.close();
            return;
        }
        forwardChangedParameters();
        readGuide(sampleCount);
        followNotesControls(sampleCount);
        runPieces(sampleCount);
        if (transportStopFrame >= 0 && sampleCount > 0) endNoteAtTransportStop(sampleCount);
        pitchRecords.close();
        if (pitchPort == PitchPort::kControl && pitchOut != nullptr) *pitchOut = lastPitch;
        publishMeters(sampleCount);
        if (latencyPort != nullptr) *latencyPort = static_cast<float>(latencySamples());
        if (sampleCount > 0) streamIsFresh = false;
        framesRun += sampleCount;
    }

private:
    // The values the module holds now, so that only a differing port value is forwarded.
    void rememberModuleParameters() {
        for (int parameter = 0; parameter < kParameterCount; ++parameter) {
            forwarded[parameter] = module->getParameter(face::kParameters[parameter].name);
        }
        userTuning = verinel::guide::userTuningOf(*module);
    }

    // The meters after the run, to their ports and the inline display.
    void publishMeters(std::uint32_t sampleCount) {
        float meters[kMeterCount];
        for (int meter = 0; meter < kMeterCount; ++meter) {
            meters[meter] = module->takeMeter(meter);
            if (meterPorts[meter] != nullptr) *meterPorts[meter] = meters[meter];
        }
        if (inlineDisplay != nullptr)
            inlineDisplay->follow(meters, userTuning.key, userTuning.scale, sampleCount);
    }

    void forgetStream() {
        if (inlineDisplay != nullptr) inlineDisplay->restart(userTuning.key, userTuning.scale);
        lastPitch = 0.0f;
        std::fill(std::begin(heldSince), std::end(heldSince), 0);
        guideEngaged = false;
        guideNotes.reset();
        follower.reset();
        framesRun = 0;
        notesOut.restartStream();
        transportSpeed = NAN;
        transportStopFrame = -1;
    }

    // Notes of this run's guide events, as changes of the sounding note one latency after their frame.
    // Read field by field (memcpy): some hosts hand in the sequence only 4-byte aligned, where the
    // 64-bit event times of the atom headers' structs may not be read in place.
    void readGuide(std::uint32_t sampleCount) {
        if (guidePort == nullptr || urids.sequence == 0) return;
        const auto* const sequence = reinterpret_cast<const std::uint8_t*>(guidePort);
        LV2_Atom header;
        std::memcpy(&header, sequence, sizeof header);
        if (header.type != urids.sequence) return;
        const std::uint8_t* const body = sequence + sizeof(LV2_Atom);
        const std::int64_t lead = latencySamples();
        for (std::uint64_t offset = sizeof(LV2_Atom_Sequence_Body);
             offset + sizeof(LV2_Atom_Event) <= header.size;) {
            LV2_Atom_Event event;
            std::memcpy(&event, body + offset, sizeof event);
            const std::uint8_t* const bytes = body + offset + sizeof event;
            const std::uint64_t end = offset + sizeof event + event.body.size;
            if (end > header.size) break;
            offset += lv2_atom_pad_size(static_cast<std::uint32_t>(sizeof event + event.body.size));
            const std::int64_t frame =
                std::clamp<std::int64_t>(event.time.frames, 0, static_cast<std::int64_t>(sampleCount));
            if (event.body.type == urids.object || event.body.type == urids.blank) {
                readTransport(bytes, event.body.size, frame);
                continue;
            }
            if (event.body.type != urids.midiEvent || event.body.size < 3) continue;
            const int status = bytes[0] & 0xF0;
            const int note = bytes[1] & 0x7F;
            if (status == 0x90 && (bytes[2] & 0x7F) > 0) {
                heldSince[note] = ++noteCount;
                guideEngaged = true;
            } else if (status == 0x80 || status == 0x90) {
                heldSince[note] = 0;
            } else if (status == 0xB0 && (bytes[1] == 123 || bytes[1] == 120)) {  // all notes / sound off
                std::fill(std::begin(heldSince), std::end(heldSince), 0);
            } else {
                continue;
            }
            int sounding = verinel::guide::kNoGuideNote;
            for (int candidate = 0; candidate < kMidiNotes; ++candidate) {
                if (heldSince[candidate] > 0 && (sounding < 0 || heldSince[candidate] > heldSince[sounding]))
                    sounding = candidate;
            }
            if (sounding == guideNotes.lastScheduled()) continue;
            guideNotes.schedule(framesRun + frame + lead, sounding);
        }
    }

    // A time:Position's speed: where it turns 0 (the transport stops; an unknown speed counts as
    // moving), the sounding note ends. A host that keeps sending speed 0 while stopped ends nothing
    // more, so live notes go on while the transport stands.
    void readTransport(const std::uint8_t* body, std::uint32_t size, std::int64_t frameOfRun) {
        LV2_Atom_Object_Body object;
        if (size < sizeof object) return;
        std::memcpy(&object, body, sizeof object);
        if (object.otype != urids.position) return;
        for (std::uint32_t offset = sizeof object; offset + sizeof(LV2_Atom_Property_Body) <= size;) {
            LV2_Atom_Property_Body property;
            std::memcpy(&property, body + offset, sizeof property);
            const std::uint8_t* const value = body + offset + sizeof property;
            if (offset + sizeof property + property.value.size > size) return;
            offset += lv2_atom_pad_size(static_cast<std::uint32_t>(sizeof property + property.value.size));
            if (property.key != urids.speed) continue;
            double speed = NAN;
            if (property.value.type == urids.floatNumber && property.value.size == sizeof(float)) {
                float number = 0.0f;
                std::memcpy(&number, value, sizeof number);
                speed = number;
            } else if (property.value.type == urids.doubleNumber && property.value.size == sizeof(double)) {
                std::memcpy(&speed, value, sizeof speed);
            } else {
                continue;
            }
            if (speed == 0.0 && transportSpeed != 0.0 && transportStopFrame < 0)
                transportStopFrame = framesRun + frameOfRun;
            transportSpeed = speed;
        }
    }

    void endNoteAtTransportStop(std::uint32_t sampleCount) {
        notesOut.endNote(std::clamp<std::int64_t>(transportStopFrame - framesRun, 0, sampleCount - 1));
        transportStopFrame = -1;
    }

    // The notes' controls; a change of source ends the sounding note at the run's start.
    void followNotesControls(std::uint32_t sampleCount) {
        if (sampleCount == 0) return;
        const NotesSource source =
            notesSourcePort != nullptr && *notesSourcePort >= 0.5f ? kCorrectedNoteSource : kSungNoteSource;
        if (source != notesSource) {
            notesSource = source;
            notesOut.endNote(0);
        }
        notesBend = notesBendPort != nullptr && *notesBendPort >= 0.5f;
    }

    // The pitch records and the notes are written only with a URID map, and then the run is read every
    // kPitchRecordFrames frames.
    bool readsPitch() const { return urids.sequence != 0; }

    void beginAtomOutputs(std::uint32_t sampleCount) {
        if (!readsPitch()) return;
        pitchRecords.begin(pitchRecordsPort, urids.sequence);
        pitchRecords.open(0, urids.pitchRecords);
        notesOut.beginRun(sungNotesPort, urids, sampleCount);
    }

    // The run in pieces: at most kScratchSamples when the pitch goes to the scratch buffer, with the
    // guide at most 64 frames (on the stream's frame count since activation) and cut at each guide
    // change, the rule applied before each; and cut where a reading is due.
    void runPieces(std::uint32_t sampleCount) {
        const bool cvPitch = pitchPort == PitchPort::kCv && pitchOut != nullptr;
        if (sampleCount == 0) {  // an empty run reaches the module too, as every run does
            float* const outs[2] = {audioOut, cvPitch ? pitchOut : pitchScratch};
            module->processOutputs(audioIn, outs, 0);
            return;
        }
        for (std::uint32_t done = 0; done < sampleCount;) {
            const std::int64_t frame = framesRun + done;
            std::int64_t piece = sampleCount - done;
            if (!cvPitch) piece = std::min<std::int64_t>(piece, kScratchSamples);
            int guideNote = verinel::guide::kNoGuideNote;
            if (guideEngaged) {
                guideNote = guideNotes.noteAt(frame);
                follower.apply(*module, guideNote, userTuning);
                piece = std::min(
                    piece, verinel::guide::guidedSubBlockFrames(frame, guideNotes.framesToNextChange(frame)));
            }
            if (readsPitch())
                piece = std::min<std::int64_t>(piece, kPitchRecordFrames - frame % kPitchRecordFrames);
            const auto count = static_cast<std::uint32_t>(piece);
            float* const outs[2] = {audioOut + done, cvPitch ? pitchOut + done : pitchScratch};
            module->processOutputs(audioIn + done, outs, count);
            if (!cvPitch) lastPitch = pitchScratch[count - 1];
            done += count;
            if (readsPitch() && (frame + count) % kPitchRecordFrames == 0)
                takeReading(frame + count, done, sampleCount, guideNote);
        }
    }

    // The meters after the piece that ends at streamFrame (frameOfRun in this run): a pitch record and a
    // reading of the notes. A transport stop within the piece ends the sounding note first.
    void takeReading(std::int64_t streamFrame, std::uint32_t frameOfRun, std::uint32_t sampleCount,
                     int guideNote) {
        const float detected = module->takeMeter(face::kDetectedNoteMeter);
        const float target = module->takeMeter(face::kTargetNoteMeter);
        const float corrected = module->takeMeter(face::kCorrectedNoteMeter);
        const PitchRecord record{streamFrame,
                                 detected,
                                 target,
                                 corrected,
                                 module->takeMeter(face::kCorrectionCentsMeter),
                                 static_cast<float>(guideNote),
                                 detected >= 0.0f ? 1u : 0u};
        pitchRecords.extend(&record, sizeof record);
        if (transportStopFrame >= 0 && transportStopFrame < streamFrame) endNoteAtTransportStop(sampleCount);
        double trackPitch = verinel::notes::sungTrackPitch({0.0, detected, target, corrected});
        double measuredPitch = detected;
        if (notesSource == kCorrectedNoteSource) {
            // The note the voice is pulled to: the target plus the transpose (the guide's, when guided).
            const float transpose = module->getParameter(face::kParameters[kTransposeParameter].name);
            const float pulled = target >= 0.0f ? target + transpose : -1.0f;
            trackPitch = verinel::notes::correctedTrackPitch({0.0, detected, pulled, corrected});
            measuredPitch = corrected;
        }
        notesOut.read(frameOfRun, sampleCount, streamFrame, trackPitch, measuredPitch, notesBend);
    }

    // Compared bit for bit, so that a NaN is forwarded once rather than on every run.
    void forwardChangedParameters() {
        for (int parameter = 0; parameter < kParameterCount; ++parameter) {
            const float* port = parameterPorts[parameter];
            if (port == nullptr) continue;
            const float value = *port;
            if (std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(forwarded[parameter])) {
                continue;
            }
            module->setParameter(face::kParameters[parameter].name, value);
            forwarded[parameter] = value;
            // What the module made of the user's key, scale or transpose: the guide's rests return to it.
            const int held =
                static_cast<int>(std::lround(module->getParameter(face::kParameters[parameter].name)));
            if (parameter == kKeyParameter) userTuning.key = held;
            if (parameter == kScaleParameter) userTuning.scale = held;
            if (parameter == kTransposeParameter) userTuning.transpose = held;
        }
    }

    // The module's delay for the range it uses in this run; the module itself does not report it.
    int latencySamples() const {
        const float range = module->getParameter(face::kParameters[kInputParameter].name);
        return face::latencySamples(sampleRateHz, static_cast<int>(std::lround(range)));
    }

    void runSilent(std::uint32_t sampleCount) {
        if (sampleCount > 0) notesOut.endNote(0);
        if (audioOut != nullptr) std::fill(audioOut, audioOut + sampleCount, 0.0f);
        if (pitchOut != nullptr) {
            if (pitchPort == PitchPort::kCv) {
                std::fill(pitchOut, pitchOut + sampleCount, 0.0f);
            } else {
                *pitchOut = 0.0f;
            }
        }
        if (latencyPort != nullptr) *latencyPort = 0.0f;
    }

    korvex::host::ModuleLibrary library;
    korvex::host::ModulePtr module;
    double sampleRateHz;
    PitchPort pitchPort;
    bool prepared = true;
    bool streamIsFresh = true;  // no sample processed since the module was prepared

    const float* audioIn = nullptr;
    float* audioOut = nullptr;
    float* pitchOut = nullptr;  // one value (control port) or one per sample (CV port)
    const float* parameterPorts[kParameterCount] = {};
    float* meterPorts[kMeterCount] = {};
    float* latencyPort = nullptr;

    float forwarded[kParameterCount] = {};  // last value handed to the module, per parameter
    float pitchScratch[kScratchSamples] = {};
    float lastPitch = 0.0f;  // the module's pitch output after the last sample run, octaves above C4

    // The guide.
    const LV2_Atom_Sequence* guidePort = nullptr;
    Urids urids;  // all 0 without a URID map: the guide is not read, the atom outputs not written
    bool guideEngaged = false;                // a note has arrived since activation
    std::int64_t heldSince[kMidiNotes] = {};  // note-on count when held, 0 when not
    std::int64_t noteCount = 0;
    // Changes of the sounding note, on frames since activation; allocated with the instance.
    verinel::guide::GuideNoteQueue guideNotes{kPendingGuideChanges};
    std::int64_t framesRun = 0;  // frames run since activation
    verinel::guide::GuideFollower follower;
    verinel::guide::UserTuning userTuning;
    double transportSpeed = NAN;           // the last time:speed received, NaN before any
    std::int64_t transportStopFrame = -1;  // where the transport stopped, on frames since activation

    // The atom outputs.
    void* pitchRecordsPort = nullptr;
    void* sungNotesPort = nullptr;
    const float* notesSourcePort = nullptr;
    const float* notesBendPort = nullptr;
    SequenceWriter pitchRecords;
    NotesOut notesOut;
    NotesSource notesSource = kSungNoteSource;
    bool notesBend = false;

    std::unique_ptr<InlineDisplay> inlineDisplay;  // with the host's queue_draw feature only
};

VerinelPlugin* asPlugin(LV2_Handle instance) { return static_cast<VerinelPlugin*>(instance); }

template <PitchPort pitchPort>
LV2_Handle instantiate(const LV2_Descriptor*, double sampleRateHz, const char* bundlePath,
                       const LV2_Feature* const* features) noexcept {
    try {
        const LV2_URID_Map* map = nullptr;
        const inline_display::QueueDraw* queueDraw = nullptr;
        for (const LV2_Feature* const* feature = features; feature != nullptr && *feature != nullptr;
             ++feature) {
            const std::string uri = (*feature)->URI;
            if (uri == LV2_URID__map) map = static_cast<const LV2_URID_Map*>((*feature)->data);
            if (uri == inline_display::kQueueDrawUri && (*feature)->data != nullptr)
                queueDraw = static_cast<const inline_display::QueueDraw*>((*feature)->data);
        }
        std::string modulePath = bundlePath != nullptr ? bundlePath : "";
        if (!modulePath.empty() && modulePath.back() != '/') modulePath += '/';
        modulePath += VERINEL_LV2_MODULE_FILE;
        return new VerinelPlugin(modulePath, sampleRateHz, pitchPort, map, queueDraw);
    } catch (...) {
        // A missing module library, an unsupported rate or no memory: the host sees a failed instance.
        return nullptr;
    }
}

void connectPort(LV2_Handle instance, std::uint32_t port, void* data) noexcept {
    asPlugin(instance)->connect(port, data);
}

void activate(LV2_Handle instance) noexcept { asPlugin(instance)->activate(); }

void run(LV2_Handle instance, std::uint32_t sampleCount) noexcept { asPlugin(instance)->run(sampleCount); }

void deactivate(LV2_Handle) noexcept {}

void cleanup(LV2_Handle instance) noexcept { delete asPlugin(instance); }

inline_display::ImageSurface* renderInlineDisplay(LV2_Handle instance, std::uint32_t widthPx,
                                                  std::uint32_t maxHeightPx) noexcept {
    try {
        return asPlugin(instance)->renderInlineDisplay(widthPx, maxHeightPx);
    } catch (...) {
        return nullptr;  // no memory for the names: no picture this time
    }
}

constexpr inline_display::Interface kInlineDisplayInterface{renderInlineDisplay};

const void* extensionData(const char* uri) noexcept {
    if (uri != nullptr && std::strcmp(uri, inline_display::kInterfaceUri) == 0)
        return &kInlineDisplayInterface;
    return nullptr;
}

constexpr LV2_Descriptor kDescriptors[] = {
    {VERINEL_LV2_URI, instantiate<PitchPort::kControl>, connectPort, activate, run, deactivate, cleanup,
     extensionData},
    {VERINEL_LV2_CV_URI, instantiate<PitchPort::kCv>, connectPort, activate, run, deactivate, cleanup,
     extensionData},
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index < std::size(kDescriptors) ? &kDescriptors[index] : nullptr;
}
