#include "render.h"

#include "cli_error.h"
#include "pending_file.h"
#include "plot.h"

#include <aligned_stream.h>

#include <korvex/module.h>
#include <module_library.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace verinel::cli {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

constexpr double kProgressMinimumSeconds = 5.0;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// libsndfile reports a failed open through one global error state: opens that may fail are taken
// one at a time, with their message.
std::mutex gSndfileOpenMutex;

std::string defaultModulePath() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw CliError("cannot find the module library: /proc/self/exe: " + error.message());
    return (program.parent_path() / "Verinel.so").string();
}

// Subtype for a container when the input's one does not fit it.
int fallbackSubtype(int container) {
    switch (container) {
        case SF_FORMAT_FLAC:
            return SF_FORMAT_PCM_24;
        case SF_FORMAT_OGG:
            return SF_FORMAT_VORBIS;
        default:
            return SF_FORMAT_FLOAT;
    }
}

bool formatWorks(int format, int sampleRate, int channels) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    return sf_format_check(&info) != 0;
}

// INPUT's container, sample format and byte order, unless --format or --subtype change them.
int outputFormat(const Options& options, int inputFormat, int sampleRate, int channels) {
    const int container = options.outputContainer.value_or(inputFormat & SF_FORMAT_TYPEMASK);
    const int endianness = options.outputContainer ? 0 : inputFormat & SF_FORMAT_ENDMASK;
    if (options.outputSubtype) {
        const int format = container | *options.outputSubtype;
        if (formatWorks(format | endianness, sampleRate, channels)) return format | endianness;
        if (formatWorks(format, sampleRate, channels)) return format;
        // 8-bit WAV is unsigned.
        if (*options.outputSubtype == SF_FORMAT_PCM_S8 &&
            formatWorks(container | SF_FORMAT_PCM_U8, sampleRate, channels)) {
            return container | SF_FORMAT_PCM_U8;
        }
        throw CliError("the --subtype is not available in the output format");
    }
    for (int format : {container | (inputFormat & SF_FORMAT_SUBMASK) | endianness,
                       container | (inputFormat & SF_FORMAT_SUBMASK), container | fallbackSubtype(container),
                       container | SF_FORMAT_PCM_24, container | SF_FORMAT_PCM_16}) {
        if (formatWorks(format, sampleRate, channels)) return format;
    }
    throw CliError("cannot write OUTPUT in the input's format at " + std::to_string(sampleRate) +
                   " Hz with " + std::to_string(channels) + " channels; choose one with --format");
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    const auto canonicalA = std::filesystem::weakly_canonical(a, error);
    if (error) return a == b;
    const auto canonicalB = std::filesystem::weakly_canonical(b, error);
    if (error) return a == b;
    return canonicalA == canonicalB;
}

// An audio file written through a PendingFile.
struct PendingAudio {
    PendingFile file;
    SndfilePtr handle;

    PendingAudio(const std::string& path, int sampleRate, int channels, int format) : file(path) {
        SF_INFO info{};
        info.samplerate = sampleRate;
        info.channels = channels;
        info.format = format;
        std::lock_guard<std::mutex> lock(gSndfileOpenMutex);
        handle.reset(sf_open_fd(file.descriptor(), SFM_WRITE, &info, SF_FALSE));
        if (!handle) throw CliError("cannot write " + quoted(path) + ": " + sf_strerror(nullptr));
        // Integer formats clip rather than wrap samples beyond full scale.
        sf_command(handle.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
        // No PEAK chunk: it carries the time of writing, and a render is to give the same bytes
        // whenever it runs.
        sf_command(handle.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }

    void writeFrames(const float* frames, sf_count_t count) {
        if (count > 0 && sf_writef_float(handle.get(), frames, count) != count) {
            throw CliError("cannot write " + quoted(file.targetPath()) + ": " + sf_strerror(handle.get()));
        }
    }

    void finish() {
        const int status = sf_close(handle.release());
        if (status != 0) {
            throw CliError("cannot write " + quoted(file.targetPath()) + ": " + sf_error_number(status));
        }
    }
};

// A bar on stderr for long renders on a terminal.
class ProgressBar {
public:
    ProgressBar(bool enabled, std::int64_t totalFrames) : enabled_(enabled), totalFrames_(totalFrames) {}
    ~ProgressBar() {
        if (shown_) std::fputs("\r\033[K", stderr);
    }
    void update(std::int64_t doneFrames) {
        if (!enabled_ || totalFrames_ <= 0) return;
        const int percent = static_cast<int>(std::min<std::int64_t>(100, doneFrames * 100 / totalFrames_));
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        constexpr int kWidth = 40;
        char bar[kWidth + 1];
        const int filled = percent * kWidth / 100;
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        std::fprintf(stderr, "\rverinel: [%s] %3d%%", bar, percent);
        std::fflush(stderr);
        shown_ = true;
    }

private:
    bool enabled_;
    std::int64_t totalFrames_;
    int lastPercent_ = -1;
    bool shown_ = false;
};

std::string metersCsv(const std::vector<MeterRow>& rows, int sampleRate) {
    std::string text = "time_seconds,detected_note,target_note,corrected_note,correction_cents\n";
    char line[160];
    for (const MeterRow& row : rows) {
        std::snprintf(line, sizeof line, "%.6f,%.9g,%.9g,%.9g,%.9g\n",
                      static_cast<double>(row.endFrame) / sampleRate, row.detectedNote, row.targetNote,
                      row.correctedNote, row.correctionCents);
        text += line;
    }
    return text;
}

// Fills frames[0 .. count * channels) from the file; fewer frames only at the end of the file.
sf_count_t readFrames(SNDFILE* file, float* frames, sf_count_t count, int channels, const std::string& path) {
    sf_count_t total = 0;
    while (total < count) {
        const sf_count_t got = sf_readf_float(file, frames + total * channels, count - total);
        if (got <= 0) break;
        total += got;
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) {
        throw CliError("cannot read input " + quoted(path) + ": " + sf_strerror(file));
    }
    return total;
}

}  // namespace

korvex::host::ModuleLibrary loadModuleLibrary(const Options& options) {
    const std::string modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
    try {
        return korvex::host::ModuleLibrary(modulePath);
    } catch (const korvex::host::ModuleLoadError& error) {
        throw CliError(error.what());
    }
}

RenderResult render(const Options& options, const korvex::host::ModuleLibrary& library) {
    // Every file written must differ from INPUT and from the others.
    struct NamedPath {
        const char* name;
        const std::string& path;
    };
    const NamedPath outputs[] = {{"OUTPUT", options.outputPath},
                                 {"--pitch-out", options.pitchOutPath},
                                 {"--meters", options.metersPath},
                                 {"--plot", options.plotPath},
                                 {"--plot-data", options.plotDataPath}};
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        if (outputs[i].path.empty()) continue;
        if (sameFile(outputs[i].path, options.inputPath)) {
            throw CliError(std::string(outputs[i].name) + " names the same file as INPUT");
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (!outputs[k].path.empty() && sameFile(outputs[i].path, outputs[k].path)) {
                throw CliError(std::string(outputs[i].name) + " names the same file as " + outputs[k].name);
            }
        }
    }
    std::optional<PlotFormat> plotFormat;
    if (!options.plotPath.empty()) {
        plotFormat = plotFormatForPath(options.plotPath);
        if (!plotFormat) throw CliError("the --plot file name must end in .png or .svg");
    }

    SF_INFO inputInfo{};
    SndfilePtr input;
    {
        std::lock_guard<std::mutex> lock(gSndfileOpenMutex);
        input.reset(sf_open(options.inputPath.c_str(), SFM_READ, &inputInfo));
        if (!input) {
            throw CliError("cannot open input " + quoted(options.inputPath) + ": " + sf_strerror(nullptr));
        }
    }
    RenderResult result;
    result.sampleRate = inputInfo.samplerate;
    result.aligned = !options.raw;
    const int channels = inputInfo.channels;
    const int format = outputFormat(options, inputInfo.format, inputInfo.samplerate, channels);

    std::vector<verinel::host::ParameterSetting> settings;
    for (int parameter = 0; parameter < kParameterCount; ++parameter) {
        if (options.parameters[parameter]) {
            settings.push_back({kParameterNames[parameter], *options.parameters[parameter]});
        }
    }
    const std::size_t block = static_cast<std::size_t>(options.blockSize);
    std::optional<verinel::host::AlignedStream> stream;
    try {
        stream.emplace(library, static_cast<double>(inputInfo.samplerate), channels, settings, result.aligned,
                       block);
    } catch (const verinel::host::ModulePrepareError& error) {
        throw CliError(error.what());
    }
    korvex::IModule& first = stream->firstModule();
    for (int parameter = 0; parameter < kParameterCount; ++parameter) {
        result.parameters[parameter] = first.getParameter(kParameterNames[parameter]);
    }
    result.latencySamples = stream->latencySamples();
    const std::int64_t flushFrames = stream->tailFramesLeft();

    PendingAudio output(options.outputPath, inputInfo.samplerate, channels, format);
    std::optional<PendingAudio> pitchOut;
    if (!options.pitchOutPath.empty()) {
        pitchOut.emplace(options.pitchOutPath, inputInfo.samplerate, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    }
    std::optional<PendingFile> meters;
    if (!options.metersPath.empty()) meters.emplace(options.metersPath);
    std::optional<PendingFile> plot;
    if (plotFormat) plot.emplace(options.plotPath);
    std::optional<PendingFile> plotData;
    if (!options.plotDataPath.empty()) plotData.emplace(options.plotDataPath);

    // Everything the loop touches is allocated here.
    std::vector<float> interleavedIn(block * channels);
    std::vector<float> interleavedOut(block * channels);
    std::vector<float> firstPitch(block);
    // A stream of unknown length may claim any count; then nothing is sized by it.
    constexpr sf_count_t kMostFramesBelieved = sf_count_t{1} << 40;
    const std::int64_t knownFrames =
        inputInfo.frames > 0 && inputInfo.frames < kMostFramesBelieved ? inputInfo.frames : 0;
    const bool keepMeters = options.report || meters.has_value();
    if (keepMeters) {
        const std::int64_t expectedBlocks =
            (knownFrames + flushFrames) / static_cast<std::int64_t>(block) + 2;
        result.meterRows.reserve(static_cast<std::size_t>(expectedBlocks));
    }
    // The plot reads the first module's meters at every multiple of plotHop frames of its stream
    // (and at the stream's end).
    const bool plotting = plot.has_value() || plotData.has_value();
    const std::int64_t plotHop = plotHopFrames(inputInfo.samplerate, knownFrames);
    PlotInput plotInput;
    if (plotting) {
        plotInput.fileName = std::filesystem::path(options.inputPath).filename().string();
        plotInput.sampleRate = inputInfo.samplerate;
        plotInput.hopFrames = plotHop;
        plotInput.key = std::clamp(static_cast<int>(std::lround(result.parameters[0])), 0, 11);
        plotInput.scale = std::clamp(static_cast<int>(std::lround(result.parameters[1])), 0, 5);
        plotInput.transposeSemitones = result.parameters[2];
        plotInput.speedSeconds = result.parameters[4];
        plotInput.amount = result.parameters[5];
        plotInput.points.reserve(static_cast<std::size_t>((knownFrames + flushFrames) / plotHop + 2));
        plotInput.envelope = WaveformEnvelope(plotColumns(), knownFrames);
    }
    // Output time of a point at stream time streamEnd; points inside the dropped latency are left out.
    const auto takePlotPoint = [&](std::int64_t streamEnd) {
        const std::int64_t frame = streamEnd - flushFrames;
        if (frame <= 0) return;
        plotInput.points.push_back({frame, first.takeMeter(0), first.takeMeter(1), first.takeMeter(2)});
    };
    if (plotting) stream->setMeterTap(plotHop, takePlotPoint);
    ProgressBar progress(!options.quiet && isatty(STDERR_FILENO) != 0 &&
                             inputInfo.frames > kProgressMinimumSeconds * inputInfo.samplerate,
                         inputInfo.frames);

    std::int64_t inputFrames = 0;
    bool inputEnded = false;
    float* const pitchTarget = pitchOut ? firstPitch.data() : nullptr;
    for (;;) {
        sf_count_t count = 0;
        if (!inputEnded) {
            count = readFrames(input.get(), interleavedIn.data(), static_cast<sf_count_t>(block), channels,
                               options.inputPath);
            if (plotting) plotInput.envelope.add(interleavedIn.data(), count, channels, inputFrames);
            inputFrames += count;
            inputEnded = count < static_cast<sf_count_t>(block);
        }
        // Output time of this block; in aligned mode the part before the latency is cut. After the
        // input, the tail's zeros fill the block.
        const std::int64_t blockStart = stream->outputPosition();
        std::size_t written = stream->push(interleavedIn.data(), static_cast<std::size_t>(count),
                                           interleavedOut.data(), pitchTarget);
        written +=
            stream->flush(block - static_cast<std::size_t>(count), interleavedOut.data() + written * channels,
                          pitchTarget ? pitchTarget + written : nullptr);
        const std::int64_t blockEnd = stream->outputPosition();
        if (blockEnd == blockStart) break;
        if (blockEnd > 0) {
            output.writeFrames(interleavedOut.data(), static_cast<sf_count_t>(written));
            if (pitchOut) pitchOut->writeFrames(firstPitch.data(), static_cast<sf_count_t>(written));
            if (keepMeters) {
                result.meterRows.push_back({std::max<std::int64_t>(blockStart, 0), blockEnd,
                                            first.takeMeter(0), first.takeMeter(1), first.takeMeter(2),
                                            first.takeMeter(3)});
            }
        }
        progress.update(inputFrames);
    }
    const std::int64_t streamFrames = stream->framesFed();
    if (plotting && streamFrames % plotHop != 0) takePlotPoint(streamFrames);
    result.frames = inputFrames;
    input.reset();

    output.finish();
    if (pitchOut) pitchOut->finish();
    if (meters) meters->write(metersCsv(result.meterRows, result.sampleRate));
    if (plotting) {
        plotInput.frames = inputFrames;
        if (plot) plot->write(drawPlot(plotInput, *plotFormat));
        if (plotData) plotData->write(plotDataCsv(plotInput));
    }
    output.file.commit();
    if (pitchOut) pitchOut->file.commit();
    if (meters) meters->commit();
    if (plot) plot->commit();
    if (plotData) plotData->commit();
    return result;
}

}  // namespace verinel::cli
