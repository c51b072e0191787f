// verinel._verinel: the module library as Python sees it. Whole renders go through
// verinel::host::AlignedStream, the class the verinel CLI renders through, so both give the same
// bits; the streaming bank drives one module per channel directly. Audio work runs without the GIL.
#include "aligned_stream.h"
#include "audio_files.h"
#include "audio_input.h"
#include "cli_error.h"
#include "f0_files.h"
#include "formats.h"
#include "guide_follower.h"
#include "guide_notes.h"
#include "guide_rule.h"
#include "meter_recorder.h"
#include "module_memory.h"
#include "names.h"
#include "note_files.h"
#include "note_label_files.h"
#include "note_segments.h"
#include "pending_file.h"
#include "sample_rate_warning.h"

#include <cxxabi.h>
#include <korvex/module.h>
#include <module_library.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

namespace face = verinel::face;
using verinel::cli::kParameterCount;
using verinel::face::kParameters;

// Frames per module call of the streaming bank; longer blocks are taken in pieces, which changes
// neither the audio nor the meters after the whole block.
constexpr std::size_t kBankPieceFrames = 4096;

// ---- Parameter values, worded as the CLI words them -------------------------------------------

using verinel::cli::inQuotes;

int parameterIndexOrThrow(std::string_view name) {
    const std::optional<int> index = verinel::cli::parameterIndex(name);
    if (!index) {
        std::string known;
        for (const verinel::face::ParameterFacts& facts : kParameters)
            known += (known.empty() ? "" : ", ") + std::string(facts.name);
        throw py::value_error("unknown parameter " + inQuotes(name) + " (known: " + known + ")");
    }
    return *index;
}

// The value a parameter gets from text: a number, or a name of a key, scale or input range; for a
// key with its scale ("Am", "Eb major"), also the scale it names.
std::pair<float, std::optional<int>> parameterFromText(const std::string& name, const std::string& text) {
    const int parameter = parameterIndexOrThrow(name);
    std::string problem;
    const std::optional<verinel::cli::ParameterValue> parsed =
        verinel::cli::parameterValueFromText(parameter, text, problem);
    if (!parsed) throw py::value_error(problem);
    return {parsed->value, parsed->impliedScale};
}

std::vector<verinel::host::ParameterSetting> toSettings(
    const std::vector<std::pair<std::string, float>>& pairs) {
    std::vector<verinel::host::ParameterSetting> settings;
    settings.reserve(pairs.size());
    for (const auto& [name, value] : pairs) {
        parameterIndexOrThrow(name);
        settings.push_back({name, value});
    }
    return settings;
}

// The GIL released for a scope, as py::gil_scoped_release does, for a thread that may still be in
// that scope when the interpreter ends (a render on a Dask thread of a stopped run): a daemon
// thread taking the GIL back then is ended by pthread_exit, whose unwinding out of a noexcept
// destructor would abort the process. That thread waits here for the process to end instead.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() {
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            for (;;) pause();  // never leaves the handler: the unwinding is neither ended nor resumed
        }
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// ---- The loaded library -----------------------------------------------------------------------

struct Library {
    explicit Library(const std::string& path) : library(path) {}
    korvex::host::ModuleLibrary library;
};

// ---- Whole renders ----------------------------------------------------------------------------

struct MeterRow {
    std::int64_t endFrame;            // on the output's time axis, exclusive
    float meters[face::kMeterCount];  // detected, target, corrected note; correction cents
};

// Streams `frames` interleaved frames through an AlignedStream in blocks of blockFrames, as the CLI
// does: each block takes up to blockFrames of input, then the tail's zeros fill it; the first
// module's meters are read after every block that reaches past the output's start.
std::vector<MeterRow> streamBlocks(verinel::host::AlignedStream& stream, const float* input,
                                   std::size_t frames, std::size_t blockFrames, float* output, float* pitch) {
    const std::size_t channels = static_cast<std::size_t>(stream.channels());
    std::vector<MeterRow> rows;
    rows.reserve((frames + static_cast<std::size_t>(stream.tailFramesLeft())) / blockFrames + 2);
    korvex::IModule& first = stream.firstModule();
    std::size_t consumed = 0;
    std::size_t written = 0;
    for (;;) {
        const std::size_t count = std::min(blockFrames, frames - consumed);
        const verinel::host::AlignedStream::Block block =
            stream.pushBlock(input + consumed * channels, count, blockFrames, output + written * channels,
                             pitch != nullptr ? pitch + written : nullptr);
        consumed += count;
        written += block.framesWritten;
        if (block.endFrame == block.startFrame) break;
        if (block.endFrame > 0) {
            rows.push_back(
                {block.endFrame,
                 {first.takeMeter(face::kDetectedNoteMeter), first.takeMeter(face::kTargetNoteMeter),
                  first.takeMeter(face::kCorrectedNoteMeter), first.takeMeter(face::kCorrectionCentsMeter)}});
        }
    }
    return rows;
}

// Rows of end frame, the four meters and a voiced flag (1 or 0); the correction is NaN while unvoiced.
py::array_t<double> meterArray(const std::vector<MeterRow>& rows) {
    constexpr py::ssize_t kVoicedColumn = 1 + face::kMeterCount;
    py::array_t<double> array({static_cast<py::ssize_t>(rows.size()), kVoicedColumn + 1});
    auto view = array.mutable_unchecked<2>();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto row = static_cast<py::ssize_t>(i);
        view(row, 0) = static_cast<double>(rows[i].endFrame);
        for (py::ssize_t k = 0; k < face::kMeterCount; ++k) view(row, k + 1) = rows[i].meters[k];
        const bool voiced = face::isVoiced(rows[i].meters[face::kDetectedNoteMeter]);
        if (!voiced) view(row, 1 + face::kCorrectionCentsMeter) = std::numeric_limits<double>::quiet_NaN();
        view(row, kVoicedColumn) = voiced ? 1.0 : 0.0;
    }
    return array;
}

// Renders (frames, channels) float32 audio. Returns the output audio, the first channel's
// "pitch_out", one meter table per channel asked for (rows as meterArray makes them), the latency in samples
// and the parameters as the first module holds them. Meters of channels after the first come from a mono
// stream of that channel: each channel's module sees only its own channel, in the same blocks.

// A guide as rows (onset seconds, duration seconds, MIDI note), overlaps resolved.
using GuideRows = std::vector<std::tuple<double, double, int>>;
// The same with each note's fine offset in cents.
using CentsGuideRows = std::vector<std::tuple<double, double, int, double>>;

std::vector<verinel::guide::GuideNote> guideNotesOf(const GuideRows& rows) {
    std::vector<verinel::guide::GuideNote> notes;
    notes.reserve(rows.size());
    for (const auto& [onset, duration, note] : rows) notes.push_back({onset, duration, note});
    return notes;
}

std::vector<verinel::guide::GuideNote> guideNotesOf(const CentsGuideRows& rows) {
    std::vector<verinel::guide::GuideNote> notes;
    notes.reserve(rows.size());
    for (const auto& [onset, duration, note, cents] : rows) notes.push_back({onset, duration, note, cents});
    return notes;
}

GuideRows guideRowsOf(const std::vector<verinel::guide::GuideNote>& notes) {
    GuideRows rows;
    rows.reserve(notes.size());
    for (const verinel::guide::GuideNote& note : notes)
        rows.emplace_back(note.onsetSeconds, note.durationSeconds, note.midiNote);
    return rows;
}

CentsGuideRows centsGuideRowsOf(const std::vector<verinel::guide::GuideNote>& notes) {
    CentsGuideRows rows;
    rows.reserve(notes.size());
    for (const verinel::guide::GuideNote& note : notes)
        rows.emplace_back(note.onsetSeconds, note.durationSeconds, note.midiNote, note.cents);
    return rows;
}

// Rows checked and resolved into a line; ValueError naming the row.
GuideRows guideLine(const GuideRows& rows) {
    try {
        return guideRowsOf(verinel::guide::guideFromRows(guideNotesOf(rows), "guide"));
    } catch (const verinel::guide::GuideError& error) {
        throw py::value_error(error.what());
    }
}

// A guide file's line (a MIDI file's track from 1, or a notes CSV), with a fourth column of cents when
// asked; ValueError with the problem.
py::object readGuide(const std::string& path, std::optional<int> track, bool withCents) {
    std::vector<verinel::guide::GuideNote> notes;
    std::string error;
    {
        const WithoutGil release;
        try {
            notes = verinel::guide::readGuideFile(path, track);
        } catch (const verinel::guide::GuideError& guideError) {
            error = guideError.what();
        }
    }
    if (!error.empty()) throw py::value_error(error);
    return withCents ? py::cast(centsGuideRowsOf(notes)) : py::cast(guideRowsOf(notes));
}

py::array_t<double> f0FrameArray(const std::vector<verinel::notes::F0Frame>& frames) {
    py::array_t<double> array({static_cast<py::ssize_t>(frames.size()), py::ssize_t{4}});
    auto view = array.mutable_unchecked<2>();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto row = static_cast<py::ssize_t>(i);
        view(row, 0) = static_cast<double>(frames[i].frame);
        view(row, 1) = frames[i].detectedNote;
        view(row, 2) = frames[i].targetNote;
        view(row, 3) = frames[i].correctedNote;
    }
    return array;
}

py::array_t<double> notePointArray(const std::vector<verinel::notes::NotePoint>& points) {
    py::array_t<double> array({static_cast<py::ssize_t>(points.size()), py::ssize_t{4}});
    auto view = array.mutable_unchecked<2>();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto row = static_cast<py::ssize_t>(i);
        view(row, 0) = points[i].timeSeconds;
        view(row, 1) = points[i].detectedNote;
        view(row, 2) = points[i].targetNote;
        view(row, 3) = points[i].correctedNote;
    }
    return array;
}

std::vector<verinel::notes::NotePoint> notePointsOf(const py::array_t<double, py::array::c_style>& points) {
    if (points.ndim() != 2 || points.shape(1) != 4) throw py::value_error("note points must be (points, 4)");
    const auto view = points.unchecked<2>();
    std::vector<verinel::notes::NotePoint> out;
    out.reserve(static_cast<std::size_t>(points.shape(0)));
    for (py::ssize_t i = 0; i < points.shape(0); ++i)
        out.push_back({view(i, 0), static_cast<float>(view(i, 1)), static_cast<float>(view(i, 2)),
                       static_cast<float>(view(i, 3))});
    return out;
}

// The F0 file of frames (rows as f0FrameArray makes them) in the format its path's extension names.
std::string f0Text(const std::string& path, const py::array_t<double, py::array::c_style>& frames,
                   double sampleRate, std::int64_t inputFrames, double refHz, bool corrected,
                   const std::string& columns) {
    const std::optional<verinel::notes::F0Format> format = verinel::notes::f0FormatForPath(path);
    if (!format)
        throw py::value_error("the F0 file name must end in .csv, .svl or .PitchTier, got " + inQuotes(path));
    std::vector<verinel::notes::F0Column> chosen;
    if (!columns.empty()) {
        std::string problem;
        std::optional<std::vector<verinel::notes::F0Column>> named =
            verinel::notes::f0ColumnsNamed(columns, problem);
        if (!named) throw py::value_error("columns: " + problem);
        chosen = std::move(*named);
    }
    if (frames.ndim() != 2 || frames.shape(1) != 4) throw py::value_error("F0 frames must be (frames, 4)");
    verinel::notes::F0Line line;
    const auto view = frames.unchecked<2>();
    line.frames.reserve(static_cast<std::size_t>(frames.shape(0)));
    for (py::ssize_t i = 0; i < frames.shape(0); ++i)
        line.frames.push_back({static_cast<std::int64_t>(view(i, 0)), static_cast<float>(view(i, 1)),
                               static_cast<float>(view(i, 2)), static_cast<float>(view(i, 3))});
    line.sampleRate = sampleRate;
    line.hopFrames = face::analysisHopSamples(sampleRate);
    line.inputFrames = inputFrames;
    line.refHz = refHz;
    return verinel::notes::f0File(
        *format, line, corrected ? verinel::notes::F0Pitch::Corrected : verinel::notes::F0Pitch::Detected,
        chosen);
}

using NoteRow = std::tuple<std::string, double, double, int, std::string, double, double>;

// The notes segmented from note points: rows of the notes CSV (track, onset, duration, MIDI note, name,
// cents before, cents after), the sung notes then the corrected ones.
std::vector<NoteRow> noteRows(const py::array_t<double, py::array::c_style>& points, int key, int scale) {
    const verinel::notes::NoteTracks tracks = verinel::notes::segmentNotes(notePointsOf(points));
    const verinel::notes::Accidentals accidentals = verinel::notes::accidentalsFor(key, scale);
    std::vector<NoteRow> rows;
    for (const auto& [name, notes] :
         {std::pair{"sung", &tracks.sung}, std::pair{"corrected", &tracks.corrected}}) {
        for (const verinel::notes::Note& note : *notes)
            rows.emplace_back(name, note.onsetSeconds, note.durationSeconds, note.midiNote,
                              verinel::notes::midiNoteName(note.midiNote, accidentals), note.centsBefore,
                              note.centsAfter);
    }
    return rows;
}

// The notes file of note points in the format its path's extension names, as --notes-out writes it.
py::bytes notesBytes(const std::string& path, const py::array_t<double, py::array::c_style>& points,
                     double sampleRate, std::int64_t inputFrames, int key, int scale, double refHz,
                     bool bend) {
    const std::optional<verinel::notes::NotesFormat> format = verinel::notes::notesFormatForPath(path);
    if (!format)
        throw py::value_error("the notes file name must end in .mid (or .midi), .csv, .txt or .svl, got " +
                              inQuotes(path));
    const verinel::notes::NoteTracks tracks = verinel::notes::segmentNotes(notePointsOf(points));
    const verinel::notes::Accidentals accidentals = verinel::notes::accidentalsFor(key, scale);
    switch (*format) {
        case verinel::notes::NotesFormat::Csv:
            return py::bytes(
                verinel::notes::notesCsv(tracks, accidentals, verinel::notes::NotesTuning{key, scale}));
        case verinel::notes::NotesFormat::Midi:
            try {
                return py::bytes(verinel::notes::notesMidiFile(
                    tracks, bend ? verinel::notes::SungBend::NoteMean : verinel::notes::SungBend::None));
            } catch (const verinel::notes::MidiFileError& error) {
                throw std::runtime_error(error.what());
            }
        case verinel::notes::NotesFormat::Labels:
            return py::bytes(verinel::notes::notesAudacityLabels(tracks.sung, accidentals));
        case verinel::notes::NotesFormat::Svl:
            return py::bytes(
                verinel::notes::notesSvl(tracks.sung, sampleRate, inputFrames, accidentals, refHz));
    }
    return py::bytes();
}

py::tuple render(const Library& library, const py::array_t<float, py::array::c_style>& audio,
                 double sampleRate, const std::vector<std::pair<std::string, float>>& parameterPairs,
                 bool aligned, int blockFrames, bool allChannelMeters, const CentsGuideRows& guideRows) {
    if (audio.ndim() != 2) throw py::value_error("audio must be (frames, channels)");
    if (blockFrames < 1) throw py::value_error("block must be at least 1 frame");
    const std::size_t frames = static_cast<std::size_t>(audio.shape(0));
    const int channels = static_cast<int>(audio.shape(1));
    if (channels < 1) throw py::value_error("audio has no channels");
    const std::vector<verinel::host::ParameterSetting> settings = toSettings(parameterPairs);
    const std::size_t block = static_cast<std::size_t>(blockFrames);

    py::array_t<float> output({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(channels)});
    py::array_t<float> pitch(static_cast<py::ssize_t>(frames));
    const float* const input = audio.data();
    float* const outputData = output.mutable_data();
    float* const pitchData = pitch.mutable_data();
    std::vector<std::vector<MeterRow>> meterTables;
    std::vector<float> parametersUsed;
    int latency = 0;
    // The warning for guide notes the module could not reach, as the CLI's without "--guide: ", or empty.
    std::string outOfReach;
    const verinel::guide::GuideTimeline timeline(guideNotesOf(guideRows), sampleRate);
    const bool guided = !guideRows.empty();
    // The first module's readings at every analysis hop (the F0 files') and every note-point step (the
    // notes'), as the CLI takes them for --f0-out and --notes-out.
    std::vector<verinel::notes::F0Frame> f0Frames;
    std::vector<verinel::notes::NotePoint> notePoints;
    {
        const WithoutGil release;
        try {
            verinel::host::AlignedStream stream(library.library, sampleRate, channels, settings, aligned,
                                                block);
            latency = stream.latencySamples();
            for (const verinel::face::ParameterFacts& parameter : kParameters)
                parametersUsed.push_back(stream.firstModule().getParameter(parameter.name));
            std::optional<verinel::guide::GuideDriver> driver;
            if (guided) driver.emplace(stream, timeline);
            verinel::notes::FirstChannelTap tap(stream,
                                                {.notePoints = true, .f0Frames = true, .guided = guided});
            meterTables.push_back(streamBlocks(stream, input, frames, block, outputData, pitchData));
            tap.finish();
            f0Frames = std::move(tap.f0Frames());
            notePoints = std::move(tap.notePoints());
            if (driver) {
                // The note's name spelled for the key and scale the modules held, as the CLI's.
                const verinel::notes::Accidentals accidentals = verinel::notes::accidentalsFor(
                    static_cast<int>(std::lround(parametersUsed[verinel::face::kKey])),
                    static_cast<int>(std::lround(parametersUsed[verinel::face::kScale])));
                outOfReach = verinel::guide::outOfReachWarning(
                    verinel::guide::notesOutOfReach(*driver, timeline, sampleRate), accidentals);
            }
        } catch (const verinel::host::ModulePrepareError& error) {
            throw py::value_error(error.what());  // translated once the GIL is back
        }
        if (allChannelMeters) {
            std::vector<float> channelInput(frames);
            std::vector<float> channelOutput(frames);
            for (int channel = 1; channel < channels; ++channel) {
                for (std::size_t i = 0; i < frames; ++i) {
                    channelInput[i] =
                        input[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
                }
                verinel::host::AlignedStream stream(library.library, sampleRate, 1, settings, aligned, block);
                std::optional<verinel::guide::GuideDriver> driver;
                if (guided) driver.emplace(stream, timeline);
                meterTables.push_back(
                    streamBlocks(stream, channelInput.data(), frames, block, channelOutput.data(), nullptr));
            }
        }
    }
    py::list tables;
    for (const std::vector<MeterRow>& rows : meterTables) tables.append(meterArray(rows));
    return py::make_tuple(output, pitch, tables, latency, parametersUsed, outOfReach, f0FrameArray(f0Frames),
                          notePointArray(notePoints));
}

// ---- Streaming --------------------------------------------------------------------------------

// One module per channel (an AlignedStream in raw mode), fed block by block; the output is the modules'
// stream as it comes (delayed by the latency). Calls from several threads take turns.
class ModuleBank : private verinel::host::AlignedStream::SubBlockHook {
public:
    ModuleBank(std::shared_ptr<Library> library, double sampleRate, int channels,
               const std::vector<std::pair<std::string, float>>& parameterPairs)
        : library_(std::move(library)), sampleRate_(sampleRate) {
        if (channels < 1) throw py::value_error("channels must be at least 1");
        startStream(channels, toSettings(parameterPairs));
        followers_.resize(static_cast<std::size_t>(channels));
        user_ = verinel::guide::userTuningOf(stream_->firstModule());
    }

    int channels() const { return stream_->channels(); }
    double sampleRate() const { return sampleRate_; }

    // guideNote: the MIDI note the block should be corrected to, or nothing. Until a note is given
    // the modules run as without a guide; from then on a block without one is a rest of the guide.
    py::array_t<float> process(const py::array_t<float, py::array::c_style>& block,
                               std::optional<int> guideNote) {
        if (block.ndim() != 2 || block.shape(1) != channels()) {
            throw py::value_error("block must be (frames, " + std::to_string(channels()) + ")");
        }
        const std::size_t frames = static_cast<std::size_t>(block.shape(0));
        py::array_t<float> output({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(channels())});
        const float* const input = block.data();
        float* const out = output.mutable_data();
        {
            const WithoutGil release;
            std::lock_guard<std::mutex> lock(mutex_);
            if (guideNote) guideEngaged_ = true;
            if (guideEngaged_) {
                const int note = guideNote.value_or(verinel::guide::kNoGuideNote);
                // Heard with the audio of this block: one latency later on the stream.
                if (note != guideNotes_.lastScheduled())
                    guideNotes_.schedule(stream_->framesFed() + latencyUnlocked(), note);
                // The rule applies at each block's start too: a sub-block starts with it.
                stream_->setSubBlockHook(this);
            }
            stream_->push(input, frames, out);
        }
        return output;
    }

    void setParameter(const std::string& name, float value) {
        const int parameter = parameterIndexOrThrow(name);
        std::lock_guard<std::mutex> lock(mutex_);
        for (int channel = 0; channel < stream_->channels(); ++channel)
            stream_->module(channel).setParameter(name.c_str(), value);
        // What the module made of the user's key, scale or transpose: the guide's rests return to it.
        const int held = static_cast<int>(std::lround(stream_->firstModule().getParameter(name.c_str())));
        if (parameter == face::kKey) user_.key = held;
        if (parameter == face::kScale) user_.scale = held;
        if (parameter == face::kTranspose) user_.transpose = held;
    }

    // The user's key, scale and transpose while a guide steers the modules' own.
    float getParameter(const std::string& name) {
        const int parameter = parameterIndexOrThrow(name);
        std::lock_guard<std::mutex> lock(mutex_);
        return heldParameter(parameter);
    }

    // Detected, target, corrected note and correction cents of one channel after its last block.
    std::array<float, 4> meters(int channel) {
        if (channel < 0 || channel >= channels()) throw py::index_error("no such channel");
        std::lock_guard<std::mutex> lock(mutex_);
        korvex::IModule& module = stream_->module(channel);
        return {module.takeMeter(face::kDetectedNoteMeter), module.takeMeter(face::kTargetNoteMeter),
                module.takeMeter(face::kCorrectedNoteMeter), module.takeMeter(face::kCorrectionCentsMeter)};
    }

    int latency() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latencyUnlocked();
    }

    // Restarts at time zero as a fresh stream with the current parameters (the user's, under a guide).
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<verinel::host::ParameterSetting> settings;
        settings.reserve(face::kParameterCount);
        for (int parameter = 0; parameter < face::kParameterCount; ++parameter)
            settings.push_back({kParameters[parameter].name, heldParameter(parameter)});
        startStream(stream_->channels(), settings);
        guideEngaged_ = false;
        guideNotes_.reset();
        for (auto& follower : followers_) follower.reset();
    }

private:
    // A new raw stream of channels() modules; the one before stays when the module refuses the rate.
    void startStream(int channels, const std::vector<verinel::host::ParameterSetting>& settings) {
        try {
            stream_ = std::make_unique<verinel::host::AlignedStream>(library_->library, sampleRate_, channels,
                                                                     settings, false, kBankPieceFrames);
        } catch (const verinel::host::ModulePrepareError& error) {
            throw py::value_error(error.what());
        }
    }

    float heldParameter(int parameter) const {
        if (guideEngaged_ && parameter == face::kKey) return static_cast<float>(user_.key);
        if (guideEngaged_ && parameter == face::kScale) return static_cast<float>(user_.scale);
        if (guideEngaged_ && parameter == face::kTranspose) return static_cast<float>(user_.transpose);
        return stream_->firstModule().getParameter(kParameters[parameter].name);
    }

    int latencyUnlocked() const {
        const int inputRange = static_cast<int>(
            std::lround(stream_->firstModule().getParameter(kParameters[face::kInput].name)));
        return verinel::face::latencySamples(sampleRate_, inputRange);
    }

    // The guide rule before each sub-block, on every channel's module.
    std::int64_t startSubBlock(verinel::host::AlignedStream& stream, std::int64_t streamFrame) override {
        const int note = guideNotes_.noteAt(streamFrame);
        for (int channel = 0; channel < stream.channels(); ++channel)
            followers_[static_cast<std::size_t>(channel)].apply(stream.module(channel), note, user_);
        return verinel::guide::guidedSubBlockFrames(streamFrame, guideNotes_.framesToNextChange(streamFrame));
    }

    std::shared_ptr<Library> library_;
    double sampleRate_;
    std::unique_ptr<verinel::host::AlignedStream> stream_;
    std::mutex mutex_;
    // The guide: the rule per channel, the note changes one latency ahead (one a block at most, so
    // the longest latency's worth of one-frame blocks).
    bool guideEngaged_ = false;
    std::vector<verinel::guide::GuideFollower> followers_;
    verinel::guide::UserTuning user_;
    verinel::guide::GuideNoteQueue guideNotes_{
        static_cast<std::size_t>(verinel::face::latencySamples(sampleRate_, 2)) + 2};
};

// ---- Audio files, read and written as the CLI does --------------------------------------------

// Whole file as (frames, channels) float32, its sample rate and its SF_FORMAT_* code, read as the CLI
// reads INPUT.
py::tuple readAudio(const std::string& path) {
    verinel::cli::InputAudio input;
    std::string error;
    {
        const WithoutGil release;
        try {
            input = verinel::cli::readWholeInput(path);
        } catch (const verinel::cli::CliError& failure) {
            error = failure.what();
        }
    }
    if (!error.empty()) throw py::value_error(error);
    const auto channels = static_cast<py::ssize_t>(input.info.channels);
    py::array_t<float> array({static_cast<py::ssize_t>(input.interleaved.size()) / channels, channels});
    std::copy(input.interleaved.begin(), input.interleaved.end(), array.mutable_data());
    return py::make_tuple(array, input.info.samplerate, input.info.format);
}

// The SF_FORMAT_* code the CLI writes an OUTPUT named outputName in, for an input of inputFormat
// (the container by the name's extension); ValueError with the CLI's words when there is none.
int outputFormatFor(const std::string& outputName, int inputFormat, int sampleRate, int channels) {
    try {
        return verinel::cli::outputFormat(verinel::cli::chosenOutputFormat(outputName, nullptr), std::nullopt,
                                          inputFormat, sampleRate, channels);
    } catch (const verinel::cli::CliError& error) {
        throw py::value_error(error.what());
    }
}

// The bytes channels modules at sampleRate need, checked as the CLI checks them before it creates
// any; MemoryError with the CLI's message when the machine or the process's limits leave less.
double checkModuleMemory(double sampleRate, std::int64_t channels) {
    try {
        return verinel::cli::checkModuleMemory(sampleRate, channels);
    } catch (const verinel::cli::CliError& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
        throw py::error_already_set();
    }
}

// Writes (frames, channels) float32 audio to path in the SF_FORMAT_* code format, as the CLI writes
// OUTPUT (audio_files.h), replacing what is there: the file appears under its name only when complete.
void writeAudio(const std::string& path, const py::array_t<float, py::array::c_style>& audio, int sampleRate,
                int format) {
    if (audio.ndim() != 2 || audio.shape(1) < 1) throw py::value_error("audio must be (frames, channels)");
    const int channels = static_cast<int>(audio.shape(1));
    if (!verinel::cli::formatWorks(format, sampleRate, channels)) {
        throw py::value_error("cannot write audio in format " + std::to_string(format) + " at " +
                              std::to_string(sampleRate) + " Hz with " + std::to_string(channels) +
                              (channels == 1 ? " channel" : " channels"));
    }
    const float* const data = audio.data();
    const auto frames = static_cast<sf_count_t>(audio.shape(0));
    std::string error;
    {
        const WithoutGil release;
        try {
            verinel::cli::PendingFile file(path, true);
            verinel::cli::PendingAudio written(file, sampleRate, channels, format);
            written.writeFrames(data, frames, channels);
            written.finish();
            file.commit();
        } catch (const verinel::cli::CliError& failure) {
            error = failure.what();
        }
    }
    if (!error.empty()) throw py::value_error(error);
}

// Renders the file at inputPath to writePath (replaced when complete) block by block, as the CLI
// renders INPUT to OUTPUT: aligned, in the format the CLI gives outputName. Holds one block of audio
// and no pitch output. Returns the sample rate, the parameters as the first module holds them, and
// from the first channel's meters the voiced share of its blocks and the median |correction| over the
// voiced ones (NaN when none).
py::tuple renderFile(const Library& library, const std::string& inputPath, const std::string& outputName,
                     const std::string& writePath,
                     const std::vector<std::pair<std::string, float>>& parameterPairs, int blockFrames) {
    if (blockFrames < 1) throw py::value_error("block must be at least 1 frame");
    const std::vector<verinel::host::ParameterSetting> settings = toSettings(parameterPairs);
    const std::size_t block = static_cast<std::size_t>(blockFrames);
    std::string error;
    bool tooLarge = false;
    int sampleRate = 0;
    std::vector<float> parametersUsed;
    std::size_t rows = 0;
    std::vector<double> voicedCents;
    {
        const WithoutGil release;
        try {
            SF_INFO info{};
            const verinel::cli::SndfilePtr input = verinel::cli::openInput(inputPath, info);
            sampleRate = info.samplerate;
            const int channels = info.channels;
            const int format =
                verinel::cli::outputFormat(verinel::cli::chosenOutputFormat(outputName, nullptr),
                                           std::nullopt, info.format, sampleRate, channels);
            try {
                verinel::cli::checkModuleMemory(sampleRate, channels);
            } catch (const verinel::cli::CliError&) {
                tooLarge = true;
                throw;
            }
            verinel::host::AlignedStream stream(library.library, sampleRate, channels, settings, true, block);
            for (const verinel::face::ParameterFacts& parameter : kParameters)
                parametersUsed.push_back(stream.firstModule().getParameter(parameter.name));
            korvex::IModule& first = stream.firstModule();
            const std::size_t samples = block * static_cast<std::size_t>(channels);
            std::vector<float> in(samples);
            std::vector<float> out(samples);
            verinel::cli::PendingFile file(writePath, true);
            verinel::cli::PendingAudio written(file, sampleRate, channels, format);
            bool inputEnded = false;
            for (;;) {
                sf_count_t count = 0;
                if (!inputEnded) {
                    count = verinel::cli::readFrames(input.get(), in.data(), static_cast<sf_count_t>(block),
                                                     channels, inputPath);
                    inputEnded = count < static_cast<sf_count_t>(block);
                }
                const verinel::host::AlignedStream::Block done =
                    stream.pushBlock(in.data(), static_cast<std::size_t>(count), block, out.data());
                if (done.endFrame == done.startFrame) break;
                if (done.endFrame > 0) {
                    written.writeFrames(out.data(), static_cast<sf_count_t>(done.framesWritten), channels);
                    ++rows;
                    const float detected = first.takeMeter(face::kDetectedNoteMeter);
                    const float cents = first.takeMeter(face::kCorrectionCentsMeter);
                    if (face::isVoiced(detected)) voicedCents.push_back(std::abs(static_cast<double>(cents)));
                }
            }
            written.finish();
            file.commit();
        } catch (const verinel::cli::CliError& failure) {
            error = failure.what();
        } catch (const verinel::host::ModulePrepareError& failure) {
            error = failure.what();
        }
    }
    if (tooLarge) {
        PyErr_SetString(PyExc_MemoryError, error.c_str());
        throw py::error_already_set();
    }
    if (!error.empty()) throw py::value_error(error);
    const double voicedShare =
        rows == 0 ? 0.0 : static_cast<double>(voicedCents.size()) / static_cast<double>(rows);
    double median = std::numeric_limits<double>::quiet_NaN();
    if (!voicedCents.empty()) {
        const std::size_t middle = voicedCents.size() / 2;
        std::nth_element(voicedCents.begin(), voicedCents.begin() + static_cast<std::ptrdiff_t>(middle),
                         voicedCents.end());
        median = voicedCents[middle];
        if (voicedCents.size() % 2 == 0) {
            const double below = *std::max_element(voicedCents.begin(),
                                                   voicedCents.begin() + static_cast<std::ptrdiff_t>(middle));
            median = (below + median) / 2.0;
        }
    }
    return py::make_tuple(sampleRate, parametersUsed, voicedShare, median);
}

// Writes data to path as the CLI writes its outputs (pending_file.h): the file appears under its name only
// when complete, and an existing one (or a symbolic link) is replaced only with overwrite
// (FileExistsError); ValueError with the CLI's words for the other refusals and failures.
void writeFile(const std::string& path, const py::bytes& data, bool overwrite) {
    const std::string text = data;
    std::string error;
    bool exists = false;
    {
        const WithoutGil release;
        try {
            verinel::cli::PendingFile file(path, overwrite);
            file.write(text);
            file.commit();
        } catch (const verinel::cli::OutputExistsError&) {
            exists = true;
        } catch (const verinel::cli::CliError& failure) {
            error = failure.what();
        }
    }
    if (exists) {
        PyErr_SetString(PyExc_FileExistsError,
                        (inQuotes(path) + " exists; pass overwrite=True to replace it").c_str());
        throw py::error_already_set();
    }
    if (!error.empty()) throw py::value_error(error);
}

// Descriptor 2 held for lines of Python's own while threads of this process may be reading inputs
// (which send it to /dev/null around an MP3's decoder); entering waits, without the GIL, until no
// such read is under way. Not reentrant.
class StderrHold {
public:
    void enter() {
        if (held_) throw py::value_error("stderr is already held");
        const WithoutGil release;
        held_.emplace();
    }
    void exit() { held_.reset(); }

private:
    std::optional<verinel::cli::StderrForMessages> held_;
};

}  // namespace

PYBIND11_MODULE(_verinel, m) {
    m.doc() = "The Verinel module library, loaded through its korvex interface.";

    py::register_exception<korvex::host::ModuleLoadError>(m, "ModuleLoadError", PyExc_OSError);

    py::class_<Library, std::shared_ptr<Library>>(m, "Library")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def_property_readonly("path", [](const Library& self) { return self.library.path(); })
        .def_property_readonly("display_name",
                               [](const Library& self) { return self.library.displayName(); });

    std::vector<std::string> parameterNames;
    for (const verinel::face::ParameterFacts& parameter : kParameters)
        parameterNames.emplace_back(parameter.name);
    m.attr("parameter_names") = py::cast(parameterNames);
    m.def(
        "_parameters",
        [] {
            // The module's bounds and defaults are single precision; each is given as the double it is
            // exactly (0.4f as 0.4000000059604645), so that comparisons in Python are the module's.
            py::list table;
            for (const verinel::face::ParameterFacts& parameter : kParameters) {
                table.append(py::make_tuple(parameter.name, static_cast<double>(parameter.lowest),
                                            static_cast<double>(parameter.highest),
                                            static_cast<double>(parameter.defaultValue),
                                            parameter.wholeNumber, parameter.unit));
            }
            return table;
        },
        "The module's parameters: (name, lowest, highest, default, whole number, unit) each");
    m.def("parameter_from_text", &parameterFromText, py::arg("name"), py::arg("text"),
          "(value, scale named along with a key, or None); ValueError with the CLI's words");
    m.def("latency_samples", &verinel::face::latencySamples, py::arg("sample_rate"), py::arg("input_range"));
    m.def("pre_roll_frames", &verinel::host::alignedPreRollFrames, py::arg("sample_rate"),
          py::arg("input_range"));
    m.def("key_name", [](int pitchClass) { return verinel::cli::keyName(((pitchClass % 12) + 12) % 12); });
    m.def("scale_name", [](int scale) { return verinel::cli::scaleName(std::clamp(scale, 0, 5)); });
    m.def("input_range_name",
          [](int range) { return verinel::cli::inputRangeName(std::clamp(range, 0, 2)); });
    m.def("note_name", &verinel::cli::noteName, py::arg("midi_note"));
    m.def("low_sample_rate_warning", &verinel::cli::lowSampleRateWarning, py::arg("sample_rate"),
          "The CLI's warning for a sample rate where notes are corrected less exactly, or None.");
    m.def(
        "value_changed_warning",
        [](const std::string& name, const std::string& spelling, float value, float used) {
            return verinel::cli::valueChangedWarning(parameterIndexOrThrow(name), spelling, value, used);
        },
        py::arg("name"), py::arg("spelling"), py::arg("value"), py::arg("used"),
        "The CLI's warning for a value the module holds differently from how it was given, or None.");
    m.def("check_module_memory", &checkModuleMemory, py::arg("sample_rate"), py::arg("channels"),
          "The bytes the modules need; MemoryError with the CLI's message when they would not fit");

    m.def("render", &render, py::arg("library"), py::arg("audio"), py::arg("sample_rate"),
          py::arg("parameters"), py::arg("aligned"), py::arg("block"), py::arg("all_channel_meters"),
          py::arg("guide") = CentsGuideRows{});
    m.def("f0_text", &f0Text, py::arg("path"), py::arg("frames"), py::arg("sample_rate"),
          py::arg("input_frames"), py::arg("ref"), py::arg("corrected"), py::arg("columns"),
          "The F0 file (.csv, .svl, .PitchTier by the path) of frames as render returns them, as --f0-out "
          "writes it");
    m.def("note_rows", &noteRows, py::arg("points"), py::arg("key"), py::arg("scale"),
          "The notes segmented from note points, as the rows of the notes CSV");
    m.def("notes_bytes", &notesBytes, py::arg("path"), py::arg("points"), py::arg("sample_rate"),
          py::arg("input_frames"), py::arg("key"), py::arg("scale"), py::arg("ref"), py::arg("bend"),
          "The notes file (.csv, .mid, .txt, .svl by the path) of note points, as --notes-out writes it");
    m.def("guide_line", &guideLine, py::arg("rows"),
          "(onset, duration, note) rows checked (ValueError naming the row) and overlaps resolved: the "
          "latest started note wins");
    m.def("read_guide", &readGuide, py::arg("path"), py::arg("track") = std::nullopt,
          py::arg("cents") = false,
          "A MIDI file's (track from 1) or a notes CSV's guide as (onset, duration, note) rows, with cents "
          "(onset, duration, note, cents)");

    py::class_<ModuleBank>(m, "ModuleBank")
        .def(py::init<std::shared_ptr<Library>, double, int,
                      const std::vector<std::pair<std::string, float>>&>(),
             py::arg("library"), py::arg("sample_rate"), py::arg("channels"), py::arg("parameters"))
        .def("process", &ModuleBank::process, py::arg("block"), py::arg("guide_note") = std::nullopt)
        .def("set_parameter", &ModuleBank::setParameter, py::arg("name"), py::arg("value"))
        .def("get_parameter", &ModuleBank::getParameter, py::arg("name"))
        .def("meters", &ModuleBank::meters, py::arg("channel"))
        .def("reset", &ModuleBank::reset)
        .def_property_readonly("latency", &ModuleBank::latency)
        .def_property_readonly("channels", &ModuleBank::channels)
        .def_property_readonly("sample_rate", &ModuleBank::sampleRate);

    m.def("read_audio", &readAudio, py::arg("path"));
    m.def("output_format", &outputFormatFor, py::arg("output_name"), py::arg("input_format"),
          py::arg("sample_rate"), py::arg("channels"),
          "The SF_FORMAT_* code the CLI writes OUTPUT output_name in for an input of input_format");
    m.def("write_audio", &writeAudio, py::arg("path"), py::arg("audio"), py::arg("sample_rate"),
          py::arg("format"));
    py::class_<StderrHold>(m, "StderrForMessages",
                           "with StderrForMessages(): write to sys.stderr and flush, seen even while "
                           "other threads read MP3 inputs")
        .def(py::init<>())
        .def("__enter__", &StderrHold::enter)
        .def("__exit__", [](StderrHold& self, const py::args&) { self.exit(); });
    m.def("remove_temporary_files", &verinel::cli::removeTemporaryFiles,
          "Unlinks the temporary files of the renders still under way in this process, for a program "
          "ending without waiting for them");
    m.def("render_file", &renderFile, py::arg("library"), py::arg("input_path"), py::arg("output_name"),
          py::arg("write_path"), py::arg("parameters"), py::arg("block"),
          "Renders a file to write_path block by block as the CLI renders INPUT to OUTPUT named output_name; "
          "(sample_rate, parameters held, voiced share, median |correction| cents)");
    m.def(
        "write_file", &writeFile, py::arg("path"), py::arg("data"), py::arg("overwrite"),
        "Writes data to path as the CLI writes its outputs; FileExistsError when it exists and overwrite is "
        "false");
}
