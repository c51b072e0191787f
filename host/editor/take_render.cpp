/*
 * Reads a take into memory and renders it in one pass through an aligned stream, guided by the
 * edited notes when there are any. renderTake reserves memory, builds the stream, attaches the
 * guide driver and the meter tap, pushes the take in blocks, then finishes the stream and after it
 * the tap. Notes and warnings are drawn from what tap and driver gathered. Both are built on the
 * stream, so it is declared before them and outlives them.
 */
#include "take_render.h"

#include <aligned_stream.h>
#include <audio_files.h>
#include <cli_error.h>
#include <guide_rule.h>
#include <meter_recorder.h>
#include <module_memory.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

namespace verinel::editor {
namespace {

// Also the distance between two looks at the cancel flag: about 85 ms of audio at 48 kHz.
constexpr std::size_t kPushFrames = 4096;

// Notes in onset order without overlaps: a note still held at the next one's onset ends there.
std::vector<guide::GuideNote> guideOf(const std::vector<EditorNote>& notes) {
    // By onset; of equal onsets, the later in `notes` last.
    std::vector<EditorNote> sorted = notes;
    std::vector<std::size_t> order(notes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices, not notes: std::sort doesn't keep equal elements in order, so the index
    // decides between equal onsets.
    std::sort(order.begin(), order.end(), [&notes](std::size_t a, std::size_t b) {
        return notes[a].onsetSeconds < notes[b].onsetSeconds ||
               (notes[a].onsetSeconds == notes[b].onsetSeconds && a < b);
    });
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = notes[order[i]];
    std::vector<guide::GuideNote> guideNotes;
    guideNotes.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        double end = sorted[i].onsetSeconds + sorted[i].durationSeconds;
        // A note at 1.0 s lasting 2 s, followed by one at 2.5 s, ends at 2.5 and not 3.0, leaving
        // 1.5 s.
        if (i + 1 < sorted.size()) end = std::min(end, sorted[i + 1].onsetSeconds);
        // Of notes with the same onset, the earlier ones are cut to nothing and dropped here; the
        // last in the list stays.
        if (!(end > sorted[i].onsetSeconds)) continue;
        guideNotes.push_back(
            {sorted[i].onsetSeconds, end - sorted[i].onsetSeconds, sorted[i].midiNote, sorted[i].cents});
    }
    return guideNotes;
}

}  // namespace

notes::Accidentals accidentalsOf(const Settings& settings) {
    return notes::accidentalsFor(static_cast<int>(std::lround(settings[face::kKey])),
                                 static_cast<int>(std::lround(settings[face::kScale])));
}

TakeAudio readTake(const std::string& path) {
    std::error_code error;
    // With the error_code a path that can't be examined gives false instead of a filesystem
    // exception, so it ends in the same CliError as a directory.
    if (!std::filesystem::is_regular_file(path, error))
        throw cli::CliError("cannot open " + cli::inQuotes(path) + ": not a regular file");
    TakeAudio take;
    take.path = std::filesystem::absolute(path, error).lexically_normal().string();
    if (error) take.path = path;
    cli::InputAudio input = cli::readWholeInput(path);
    take.sampleRate = input.info.samplerate;
    take.channels = input.info.channels;
    take.fileFormat = input.info.format;
    take.interleaved = std::move(input.interleaved);
    const auto channels = static_cast<std::size_t>(take.channels);
    // Counted from the samples actually read, so frames * channels matches the buffer that
    // renderTake walks through.
    take.frames = static_cast<std::int64_t>(take.interleaved.size() / channels);
    return take;
}

TakeRender renderTake(const TakeAudio& take, const korvex::host::ModuleLibrary& library,
                      const Settings& settings, const std::vector<EditorNote>& notes,
                      const std::atomic<bool>& cancel) {
    const double sampleRate = take.sampleRate;
    // Named so that the reservation lasts until the function returns, and declared before the
    // stream so that it is released after the modules are gone.
    const cli::ModuleMemoryBudget::Reservation memory =
        cli::processModuleMemory().reserve(sampleRate, take.channels);
    std::vector<host::ParameterSetting> parameters;
    parameters.reserve(face::kParameterCount);
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter)
        parameters.push_back(
            {face::kParameters[parameter].name, settings[static_cast<std::size_t>(parameter)]});
    // An optional lets the stream be built inside the try block and still live after it.
    std::optional<host::AlignedStream> stream;
    try {
        stream.emplace(library, sampleRate, take.channels, parameters, true);
    } catch (const host::ModulePrepareError& error) {
        throw cli::CliError(error.what());
    } catch (const std::bad_alloc&) {
        throw cli::CliError("out of memory for the modules of " + std::to_string(take.channels) +
                            " channels");
    }
    TakeRender render;
    // Read back from a module before any block is pushed, because guiding changes key, scale and
    // transpose during the render.
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter)
        render.settings[static_cast<std::size_t>(parameter)] =
            stream->firstModule().getParameter(face::kParameters[parameter].name);
    render.guide = notes;

    // Declared before the driver, which is built on it, so it is destroyed after it. Without notes
    // no driver is made and the render is plain.
    const guide::GuideTimeline timeline(guideOf(notes), sampleRate);
    std::optional<guide::GuideDriver> driver;
    if (!notes.empty()) driver.emplace(*stream, timeline);

    // The meters every 2.5 ms, at output times after zero and up to the take's end.
    notes::FirstChannelTap tap(*stream, {});
    tap.reserve(take.frames + stream->latencySamples());

    const auto channels = static_cast<std::size_t>(take.channels);
    render.audio.resize(take.interleaved.size());
    std::size_t written = 0;
    for (std::size_t done = 0; done < static_cast<std::size_t>(take.frames);) {
        // Relaxed order is enough: no other data is read on the strength of this flag.
        if (cancel.load(std::memory_order_relaxed)) throw RenderCancelled();
        // A take of 10000 frames goes in as 4096, 4096 and 1808.
        const std::size_t count = std::min(kPushFrames, static_cast<std::size_t>(take.frames) - done);
        // done counts frames in and written counts frames out. They are kept apart because push
        // reports its own count, and the next output must follow the last frame written.
        written += stream->push(take.interleaved.data() + done * channels, count,
                                render.audio.data() + written * channels);
        done += count;
    }
    // Appends what the stream still holds after the last push; the tap is finished only after
    // this, so that it can cover these frames too.
    written += stream->finish(render.audio.data() + written * channels);
    tap.finish();
    render.points = std::move(tap.notePoints());
    // Works on render.points, since the tap's own list has just been moved from.
    render.tracks = notes::segmentNotes(render.points);
    if (driver) {
        // The note's name spelled for the key and scale the modules held, as the CLI's.
        std::string warning = guide::outOfReachWarning(guide::notesOutOfReach(*driver, timeline, sampleRate),
                                                       accidentalsOf(render.settings));
        if (!warning.empty()) render.warnings.push_back(std::move(warning));
    }
    driver.reset();
    return render;
}

}  // namespace verinel::editor
