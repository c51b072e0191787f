#include "render.h"

#include "audio_files.h"
#include "cli_error.h"
#include "declared_length.h"
#include "findings.h"
#include "formats.h"
#include "module_memory.h"
#include "names.h"
#include "pending_file.h"
#include "plot.h"
#include "sample_rate_warning.h"

#include <aligned_stream.h>
#include <guide_rule.h>
#include <input_range.h>
#include <key_finder.h>
#include <meter_recorder.h>
#include <note_files.h>
#include <note_label_files.h>
#include <note_segments.h>

#include <korvex/module.h>
#include <module_library.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

namespace verinel::cli {

namespace {

// The notes' readings and the plot's share one tap of the stream: the plot's hop is a multiple of theirs.
static_assert(kPlotHopSeconds == notes::kNotePointHopSeconds);

constexpr double kProgressMinimumSeconds = 5.0;

// A frame count beyond this, as a stream of unknown length may claim, is not believed.
constexpr sf_count_t kMostFramesBelieved = sf_count_t{1} << 40;

std::string defaultModulePath() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw CliError("cannot find the module library: /proc/self/exe: " + error.message());
    return (program.parent_path() / "Verinel.so").string();
}

bool sameFile(const std::string& a, const std::string& b) {
    const std::optional<std::filesystem::path> canonicalA = canonicalPath(a);
    if (!canonicalA) return a == b;
    const std::optional<std::filesystem::path> canonicalB = canonicalPath(b);
    if (!canonicalB) return a == b;
    return *canonicalA == *canonicalB;
}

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

// The --meters file, written to its temporary file as the rows come: the findings of
// --key/--scale/--input auto as "# found: ..." lines above the column names, then a row a block, its
// correction empty while unvoiced. With a guide, a last column: the guide's note at the row's time
// (-1 in its rests).
class MetersWriter {
public:
    MetersWriter(PendingFile& file, int sampleRate, const std::vector<std::string>& findings, bool guided)
        : file_(file), sampleRate_(sampleRate), guided_(guided) {
        pending_.reserve(kFlushBytes + kLongestRowBytes);
        for (const std::string& finding : findings) pending_ += "# found: " + finding + "\n";
        pending_ += "time_seconds,detected_note,target_note,corrected_note,correction_cents";
        pending_ += guided ? ",guide_note\n" : "\n";
    }

    void add(const MeterRow& row) {
        char line[kLongestRowBytes];
        int length = std::snprintf(line, sizeof line, "%.6f,%.9g,%.9g,%.9g,",
                                   static_cast<double>(row.endFrame) / sampleRate_, row.detectedNote,
                                   row.targetNote, row.correctedNote);
        pending_.append(line, static_cast<std::size_t>(length));
        if (face::isVoiced(row.detectedNote)) {
            length = std::snprintf(line, sizeof line, "%.9g", row.correctionCents);
            pending_.append(line, static_cast<std::size_t>(length));
        }
        if (guided_) {
            length = std::snprintf(line, sizeof line, ",%d", row.guideNote);
            pending_.append(line, static_cast<std::size_t>(length));
        }
        pending_ += '\n';
        if (pending_.size() >= kFlushBytes) flush();
    }

    void flush() {
        file_.write(pending_);
        pending_.clear();
    }

private:
    static constexpr std::size_t kFlushBytes = std::size_t{64} * 1024;
    static constexpr std::size_t kLongestRowBytes = 160;  // five %.9g numbers and a guide note fit

    PendingFile& file_;
    int sampleRate_;
    bool guided_;
    std::string pending_;
};

// The first channel's meters read every 2.5 ms through one module on the widest input range, over
// the whole of INPUT (opened anew): what --key/--scale/--input auto and the below-range hint go by.
std::vector<notes::NotePoint> widestRangePass(const std::string& path, std::optional<float> refHz,
                                              const korvex::host::ModuleLibrary& library) {
    SF_INFO info{};
    const SndfilePtr input = openInput(path, info);
    std::vector<verinel::host::ParameterSetting> settings = {
        {face::kParameters[face::kInput].name, static_cast<float>(notes::kWidestInputRange)}};
    if (refHz) settings.push_back({face::kParameters[face::kRef].name, *refHz});
    std::optional<notes::MeterRecorder> recorder;
    try {
        recorder.emplace(library, static_cast<double>(info.samplerate), settings);
    } catch (const verinel::host::ModulePrepareError& error) {
        throw CliError(error.what());
    }
    constexpr sf_count_t kBlockFrames = 4096;
    std::vector<float> interleaved(static_cast<std::size_t>(kBlockFrames * info.channels));
    for (;;) {
        const sf_count_t count =
            readFrames(input.get(), interleaved.data(), kBlockFrames, info.channels, path);
        recorder->push(interleaved.data(), static_cast<std::size_t>(count),
                       static_cast<std::size_t>(info.channels));
        if (count < kBlockFrames) break;
    }
    return recorder->finish();
}

// ---- The steps of a render, in the order render() takes them ------------------------------------

// Every file written must differ from INPUT and from the others.
void refuseSharedPaths(const Options& options) {
    struct NamedPath {
        const char* name;
        const std::string& path;
    };
    std::vector<NamedPath> outputs = {{"OUTPUT", options.outputPath},
                                      {"--pitch-out", options.pitchOutPath},
                                      {"--meters", options.metersPath},
                                      {"--plot", options.plotPath},
                                      {"--plot-data", options.plotDataPath}};
    for (const std::string& path : options.notesOutPaths) outputs.push_back({"--notes-out", path});
    outputs.push_back({"--f0-out", options.f0OutPath});
    outputs.push_back({"--f0-out-corrected", options.f0CorrectedOutPath});
    // Standard output is no file to share, but it carries one output only.
    const NamedPath* standardOutputUser = nullptr;
    for (const NamedPath& output : outputs) {
        if (output.path != kStandardStreamName) continue;
        if (standardOutputUser != nullptr)
            throw CliError(std::string(output.name) + " and " + standardOutputUser->name +
                           " both name standard output ('-'); only one output may go there");
        standardOutputUser = &output;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].path.empty() || outputs[i].path == kStandardStreamName) continue;
        if (sameFile(outputs[i].path, options.inputPath)) {
            throw CliError(std::string(outputs[i].name) + " names the same file as INPUT");
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (!outputs[k].path.empty() && sameFile(outputs[i].path, outputs[k].path)) {
                throw CliError(std::string(outputs[i].name) + " names the same file as " + outputs[k].name);
            }
        }
    }
}

// The files one render writes, each a temporary file in the render's PendingFiles (the caller puts
// them in place together); nullptr for those not asked for.
struct RenderFiles {
    PendingFile* audio = nullptr;  // OUTPUT
    PendingFile* pitch = nullptr;
    PendingFile* meters = nullptr;
    PendingFile* plot = nullptr;
    PendingFile* plotData = nullptr;
    std::optional<PlotFormat> plotFormat;
    std::vector<std::pair<PendingFile*, notes::NotesFormat>> notes;
    // --f0-out and --f0-out-corrected, with the pitch each carries.
    struct F0File {
        PendingFile* file;
        notes::F0Format format;
        notes::F0Pitch pitch;
    };
    std::vector<F0File> f0;
};

// Creating the temporary files first checks every target before any work; so does OUTPUT's format.
RenderFiles createRenderFiles(const Options& options, PendingFiles& files) {
    RenderFiles created;
    if (!options.plotPath.empty()) {
        created.plotFormat = plotFormatForPath(options.plotPath);
        if (!created.plotFormat) throw CliError("the --plot file name must end in .png or .svg");
    }
    if (options.outputPath == kStandardStreamName && options.outputFormat == nullptr) {
        throw CliError(
            "OUTPUT '-' writes the audio to standard output; name its format with --format "
            "(e.g. --format wav)");
    }
    // OUTPUT, --pitch-out, --meters and --plot-data have one format each, so '-' may name standard
    // output for them; the other outputs take their format from the file name's extension.
    const auto add = [&](const std::string& path, PendingFile::StandardOutput standardOutput) {
        if (path.empty()) return static_cast<PendingFile*>(nullptr);
        if (path == kStandardStreamName) return &files.addStandardOutput(standardOutput);
        return &files.add(path, options.overwrite);
    };
    created.audio = add(options.outputPath, {});
    created.pitch = add(options.pitchOutPath, {"--pitch-out", "the pitch as WAV audio", false});
    created.meters = add(options.metersPath, {"--meters", "the meters", true});
    created.plot = add(options.plotPath, {});
    created.plotData = add(options.plotDataPath, {"--plot-data", "the graph's points", true});
    for (const std::string& path : options.notesOutPaths) {
        const std::optional<notes::NotesFormat> notesFormat = notes::notesFormatForPath(path);
        if (!notesFormat)
            throw CliError("the --notes-out file name must end in .mid (or .midi), .csv, .txt or .svl");
        created.notes.emplace_back(&files.add(path, options.overwrite), *notesFormat);
    }
    for (const auto& [path, pitch] : {std::pair{&options.f0OutPath, notes::F0Pitch::Detected},
                                      std::pair{&options.f0CorrectedOutPath, notes::F0Pitch::Corrected}}) {
        if (path->empty()) continue;
        const std::optional<notes::F0Format> f0Format = notes::f0FormatForPath(*path);
        if (!f0Format) throw CliError("the --f0-out file name must end in .csv, .svl or .PitchTier");
        created.f0.push_back({&files.add(*path, options.overwrite), *f0Format, pitch});
    }
    if (created.audio != nullptr) chosenOutputFormat(options.outputPath, options.outputFormat);
    return created;
}

// INPUT, open for reading.
struct RenderInput {
    SndfilePtr file;
    SF_INFO info{};
    // A regular file, which gives the same samples again to a second reading (a first pass for
    // --key/--scale/--input auto, a pass for the below-range hint).
    bool rereadable = false;
};

// A regular file is checked before a FIFO's open would wait.
RenderInput openRenderInput(const Options& options) {
    std::error_code directoryError;
    if (std::filesystem::is_directory(options.inputPath, directoryError)) {
        throw CliError("cannot open input " + inQuotes(options.inputPath) + ": it is a directory");
    }
    RenderInput input;
    std::error_code regularError;
    input.rereadable = std::filesystem::is_regular_file(options.inputPath, regularError);
    if ((options.keyAuto || options.scaleAuto || options.inputAuto) && !input.rereadable) {
        throw CliError("--key, --scale and --input auto read INPUT twice; " + inQuotes(options.inputPath) +
                       " is not a regular file");
    }
    input.file = openInput(options.inputPath, input.info);
    return input;
}

// OUTPUT's SF_FORMAT_* code, 0 without OUTPUT.
int renderOutputFormat(const Options& options, const SF_INFO& inputInfo) {
    if (options.outputPath.empty()) return 0;
    return outputFormat(chosenOutputFormat(options.outputPath, options.outputFormat), options.outputSubtype,
                        inputInfo.format, inputInfo.samplerate, inputInfo.channels);
}

// OUTPUT and --pitch-out, written block by block.
struct AudioOutputs {
    int format;  // OUTPUT's SF_FORMAT_* code
    std::optional<PendingAudio> output;
    std::optional<PendingAudio> pitchOut;  // mono float WAV

    AudioOutputs(const RenderFiles& files, int sampleRate, int channels, int outputFormatCode)
        : format(outputFormatCode) {
        if (files.audio != nullptr) output.emplace(*files.audio, sampleRate, channels, format);
        if (files.pitch != nullptr)
            pitchOut.emplace(*files.pitch, sampleRate, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    }
};

// The parameters the modules get: those given, and what --key/--scale/--input auto found.
struct ParameterChoice {
    std::vector<verinel::host::ParameterSetting> settings;
    double refHz = 0.0;  // A4 as the module will tune it: --ref clamped to its range, else the default
    std::optional<notes::InputRangeAdvice> rangeAdvice;  // from the first pass, when there was one
};

// With --key/--scale/--input auto, a first pass over the first channel on the widest range; its
// findings go to result.findings (or a warning when nothing was voiced).
ParameterChoice chooseParameters(const Options& options, const korvex::host::ModuleLibrary& library,
                                 RenderResult& result) {
    using face::kInput;
    using face::kKey;
    using face::kRef;
    using face::kScale;
    ParameterChoice choice;
    std::vector<verinel::host::ParameterSetting>& settings = choice.settings;
    for (int parameter = 0; parameter < kParameterCount; ++parameter) {
        const std::optional<float>& value = options.parameters[parameter];
        if (value) settings.push_back({face::kParameters[parameter].name, *value});
    }
    const face::ParameterFacts& refFacts = face::kParameters[kRef];
    const std::optional<float>& refValue = options.parameters[kRef];
    choice.refHz =
        refValue ? std::clamp<double>(*refValue, refFacts.lowest, refFacts.highest) : refFacts.defaultValue;
    if (!options.keyAuto && !options.scaleAuto && !options.inputAuto) return choice;
    std::vector<notes::NotePoint> points;
    try {
        points = widestRangePass(options.inputPath, options.parameters[kRef], library);
    } catch (const std::bad_alloc&) {
        throw CliError("out of memory for the first pass of --key, --scale or --input auto");
    }
    choice.rangeAdvice = notes::adviseInputRange(points, choice.refHz);
    if (options.keyAuto || options.scaleAuto) {
        const auto fixed = [&](int parameter, int last) -> std::optional<int> {
            if (!options.parameters[parameter])
                return parameter == kKey ? std::optional<int>(0) : std::nullopt;
            return std::clamp(static_cast<int>(std::lround(*options.parameters[parameter])), 0, last);
        };
        const std::optional<notes::KeyChoice> key =
            notes::findKey(notes::pitchClassSeconds(notes::segmentNotes(points).sung),
                           options.keyAuto ? std::nullopt : fixed(kKey, face::highestWhole(kKey)),
                           options.scaleAuto ? std::nullopt : fixed(kScale, face::highestWhole(kScale)));
        if (key) {
            result.findings.push_back(keyFinding(*key));
            if (options.keyAuto)
                settings.push_back({face::kParameters[kKey].name, static_cast<float>(key->best.key)});
            if (options.scaleAuto)
                settings.push_back({face::kParameters[kScale].name, static_cast<float>(key->best.scale)});
        } else {
            result.warnings.push_back(
                "nothing voiced to find the key or scale from; the module's defaults stay");
        }
    }
    if (options.inputAuto) {
        if (choice.rangeAdvice) {
            result.findings.push_back(inputFinding(*choice.rangeAdvice, choice.refHz));
            settings.push_back(
                {face::kParameters[kInput].name, static_cast<float>(choice.rangeAdvice->inputRange)});
        } else {
            result.warnings.push_back(
                "nothing voiced to find the input range from; the module's default stays");
        }
    }
    return choice;
}

// The modules (an aligned stream of one per channel), --guide's rule over them, and the buffers of
// one block: everything the block loop touches, allocated here. Fills in result's parameters as the
// first module holds them, the latency and the guide's figures.
struct RenderModules {
    std::size_t blockFrames;
    int channels;
    guide::GuideTimeline guideTimeline;
    std::unique_ptr<verinel::host::AlignedStream> stream;  // made by the constructor
    std::optional<guide::GuideDriver>
        guideDriver;  // with --guide: the rule between sub-blocks of at most 64 frames
    std::vector<float> interleavedIn;
    std::vector<float> interleavedOut;
    std::vector<float> firstPitch;

    RenderModules(const Options& options, const korvex::host::ModuleLibrary& library, int sampleRate,
                  int channelCount, const std::vector<verinel::host::ParameterSetting>& settings,
                  double neededBytes, RenderResult& result)
        : blockFrames(static_cast<std::size_t>(options.blockSize)),
          channels(channelCount),
          guideTimeline(options.guideNotes, static_cast<double>(sampleRate)) {
        try {
            stream = std::make_unique<verinel::host::AlignedStream>(
                library, static_cast<double>(sampleRate), channels, settings, result.aligned, blockFrames);
            interleavedIn.resize(blockFrames * static_cast<std::size_t>(channels));
            interleavedOut.resize(blockFrames * static_cast<std::size_t>(channels));
            firstPitch.resize(blockFrames);
        } catch (const verinel::host::ModulePrepareError& error) {
            throw CliError(error.what());
        } catch (const std::bad_alloc&) {
            throw CliError("out of memory: " + channelsAtRate(channels, sampleRate) + " need about " +
                           gigabytes(neededBytes) + " of memory for their modules");
        }
        korvex::IModule& first = stream->firstModule();
        for (int parameter = 0; parameter < kParameterCount; ++parameter) {
            result.parameters[parameter] = first.getParameter(face::kParameters[parameter].name);
        }
        result.guided = !options.guidePath.empty();
        if (result.guided) {
            guideDriver.emplace(*stream, guideTimeline);
            result.guideNoteCount = guideTimeline.spans().size();
            for (const guide::GuideTimeline::Span& span : guideTimeline.spans())
                result.guideSeconds += static_cast<double>(span.endFrame - span.startFrame) / sampleRate;
        }
        result.latencySamples = stream->latencySamples();
    }

    korvex::IModule& first() const { return stream->firstModule(); }
};

// What the first module's meters give the analysis outputs: a row after every block for --meters and
// --report, and points every notes::kNotePointHopSeconds of its stream for --notes-out and --plot
// (the plot keeps those at multiples of its own hop), with INPUT's waveform for the plot.
class FirstChannelAnalysis {
public:
    FirstChannelAnalysis(const Options& options, const RenderFiles& files, RenderModules& modules,
                         const SF_INFO& inputInfo, RenderResult& result)
        : modules_(modules),
          result_(result),
          sampleRate_(inputInfo.samplerate),
          flushFrames_(modules.stream->tailFramesLeft()),
          keepMeterRows_(options.report),
          plotting_(files.plot != nullptr || files.plotData != nullptr),
          tap_(*modules.stream,
               {.notePoints = plotting_ || !files.notes.empty(),
                .f0Frames = !files.f0.empty(),
                .guided = result.guided},
               [this](std::int64_t streamFrame, const notes::NotePoint& point) {
                   if (plotting_ && streamFrame % plotHop_ == 0)
                       plotInput_.points.push_back(plotPoint(streamFrame, point));
               }) {
        // A stream of unknown length may claim any count; then nothing is sized by it.
        const std::int64_t knownFrames =
            inputInfo.frames > 0 && inputInfo.frames < kMostFramesBelieved ? inputInfo.frames : 0;
        const std::int64_t streamFrames = knownFrames + flushFrames_;
        if (files.meters != nullptr)
            meters_.emplace(*files.meters, sampleRate_, result.findings, result.guided);
        if (keepMeterRows_) {
            result.meterRows.reserve(
                static_cast<std::size_t>(streamFrames / static_cast<std::int64_t>(modules.blockFrames) + 2));
        }
        plotHop_ = plotHopFrames(inputInfo.samplerate, knownFrames);
        tap_.reserve(streamFrames);
        if (plotting_) {
            plotInput_.fileName = std::filesystem::path(options.inputPath).filename().string();
            plotInput_.sampleRate = inputInfo.samplerate;
            plotInput_.hopFrames = plotHop_;
            plotInput_.key = std::clamp(static_cast<int>(std::lround(result.parameters[face::kKey])), 0,
                                        face::highestWhole(face::kKey));
            plotInput_.scale = std::clamp(static_cast<int>(std::lround(result.parameters[face::kScale])), 0,
                                          face::highestWhole(face::kScale));
            plotInput_.transposeSemitones = result.parameters[face::kTranspose];
            plotInput_.speedSeconds = result.parameters[face::kSpeed];
            plotInput_.amount = result.parameters[face::kAmount];
            plotInput_.points.reserve(static_cast<std::size_t>(streamFrames / plotHop_ + 2));
            plotInput_.envelope = WaveformEnvelope(plotColumns(), knownFrames);
        }
    }

    // frames: count interleaved frames of INPUT read after startFrame others.
    // The meter tap holds this object's address.
    FirstChannelAnalysis(const FirstChannelAnalysis&) = delete;
    FirstChannelAnalysis& operator=(const FirstChannelAnalysis&) = delete;

    void addInput(const float* frames, sf_count_t count, int channels, std::int64_t startFrame) {
        if (plotting_) plotInput_.envelope.add(frames, count, channels, startFrame);
    }

    // After a block that reached [blockStart, blockEnd) of the output's time axis (blockEnd > 0).
    void addBlock(std::int64_t blockStart, std::int64_t blockEnd) {
        korvex::IModule& first = modules_.first();
        const std::int64_t frames = blockEnd - std::max<std::int64_t>(blockStart, 0);
        blockFrames_ += frames;
        const MeterRow row{
            std::max<std::int64_t>(blockStart, 0),
            blockEnd,
            first.takeMeter(face::kDetectedNoteMeter),
            first.takeMeter(face::kTargetNoteMeter),
            first.takeMeter(face::kCorrectedNoteMeter),
            first.takeMeter(face::kCorrectionCentsMeter),
            modules_.guideTimeline.noteAt(blockEnd - 1 - (result_.aligned ? 0 : result_.latencySamples))};
        if (face::isVoiced(row.detectedNote)) voicedBlockFrames_ += frames;
        if (meters_) meters_->add(row);
        if (keepMeterRows_) result_.meterRows.push_back(row);
    }

    // The rest of --meters written to its temporary file.
    void finishMeters() {
        if (meters_) meters_->flush();
    }

    // The stream's end is read too; plotHop being a multiple of noteHop, it is a plot point of its own
    // whenever it is not a multiple of plotHop.
    void finishStream(std::int64_t streamFrames) {
        tap_.finish();
        if (plotting_ && streamFrames % plotHop_ != 0 && streamFrames - flushFrames_ > 0)
            plotInput_.points.push_back(plotPoint(streamFrames, tap_.pointAt(streamFrames)));
    }

    // The share of the output's frames after whose blocks the first module was voiced (1 without any):
    // what the below-range hint goes by.
    double voicedShare() const {
        return blockFrames_ > 0 ? static_cast<double>(voicedBlockFrames_) / static_cast<double>(blockFrames_)
                                : 1.0;
    }

    bool plotting() const { return plotting_; }
    const std::vector<notes::NotePoint>& notePoints() const { return tap_.notePoints(); }
    std::vector<notes::F0Frame>& f0Frames() { return tap_.f0Frames(); }
    std::int64_t f0HopFrames() const { return tap_.f0HopFrames(); }
    PlotInput& plotInput() { return plotInput_; }

private:
    // A note point at stream time streamFrame as the plot takes it, on the output's time axis.
    PlotPoint plotPoint(std::int64_t streamFrame, const notes::NotePoint& point) const {
        return PlotPoint{streamFrame - flushFrames_, point.detectedNote, point.targetNote,
                         point.correctedNote};
    }

    RenderModules& modules_;
    RenderResult& result_;
    int sampleRate_;
    std::int64_t flushFrames_;  // the tail the stream flushes after INPUT: the output's time lags by it
    bool keepMeterRows_;        // for --report
    bool plotting_;
    std::int64_t plotHop_ = 1;
    std::optional<MetersWriter> meters_;
    PlotInput plotInput_;
    notes::FirstChannelTap tap_;  // after what its listener writes
    std::int64_t blockFrames_ = 0;
    std::int64_t voicedBlockFrames_ = 0;
};

// INPUT through the modules block by block, OUTPUT and --pitch-out written as they come, then the
// tail flushed; returns INPUT's frames.
std::int64_t runBlocks(const Options& options, RenderInput& input, RenderModules& modules,
                       AudioOutputs& audio, FirstChannelAnalysis& analysis) {
    const std::size_t block = modules.blockFrames;
    const int channels = modules.channels;
    verinel::host::AlignedStream& stream = *modules.stream;
    ProgressBar progress(
        !options.quiet && isatty(STDERR_FILENO) != 0 &&
            static_cast<double>(input.info.frames) > kProgressMinimumSeconds * input.info.samplerate,
        input.info.frames);
    std::int64_t inputFrames = 0;
    bool inputEnded = false;
    float* const pitchTarget = audio.pitchOut ? modules.firstPitch.data() : nullptr;
    for (;;) {
        sf_count_t count = 0;
        if (!inputEnded) {
            count = readFrames(input.file.get(), modules.interleavedIn.data(), static_cast<sf_count_t>(block),
                               channels, options.inputPath);
            analysis.addInput(modules.interleavedIn.data(), count, channels, inputFrames);
            inputFrames += count;
            inputEnded = count < static_cast<sf_count_t>(block);
        }
        // In aligned mode the part before the latency is cut; after the input, the tail's zeros fill
        // the block.
        const verinel::host::AlignedStream::Block done =
            stream.pushBlock(modules.interleavedIn.data(), static_cast<std::size_t>(count), block,
                             modules.interleavedOut.data(), pitchTarget);
        if (done.endFrame == done.startFrame) break;
        if (done.endFrame > 0) {
            const auto written = static_cast<sf_count_t>(done.framesWritten);
            if (audio.output) audio.output->writeFrames(modules.interleavedOut.data(), written, channels);
            if (audio.pitchOut) audio.pitchOut->writeFrames(modules.firstPitch.data(), written, 1);
            analysis.addBlock(done.startFrame, done.endFrame);
        }
        progress.update(inputFrames);
    }
    return inputFrames;
}

// Note names spelled for the key and scale the module holds.
notes::Accidentals heldAccidentals(const RenderResult& result) {
    return notes::accidentalsFor(static_cast<int>(std::lround(result.parameters[face::kKey])),
                                 static_cast<int>(std::lround(result.parameters[face::kScale])));
}

// The guide's notes the module could not reach, and one warning line for them; the rule taken off.
void finishGuide(RenderModules& modules, int sampleRate, RenderResult& result) {
    if (!modules.guideDriver) return;
    result.guideOutOfReach = guide::notesOutOfReach(*modules.guideDriver, modules.guideTimeline, sampleRate);
    const std::string warning = guide::outOfReachWarning(result.guideOutOfReach, heldAccidentals(result));
    if (!warning.empty()) result.warnings.push_back("--guide: " + warning);
    modules.guideDriver.reset();
}

// OUTPUT and --pitch-out completed, with the warning for samples beyond full scale.
void finishAudio(AudioOutputs& audio, int sampleRate, int channels, RenderResult& result) {
    if (audio.output) {
        audio.output->finish();
        if (std::optional<std::string> warning = clippingWarning(
                *audio.output, isFloatSubtype(audio.format),
                formatWorks((audio.format & SF_FORMAT_TYPEMASK) | SF_FORMAT_FLOAT, sampleRate, channels))) {
            result.warnings.push_back(std::move(*warning));
        }
    }
    if (audio.pitchOut) audio.pitchOut->finish();
}

// The hint when much of the voice lies below the chosen range: from the first pass when there was
// one, else from a pass on the widest range when little of the render was voiced.
void addBelowRangeHint(const Options& options, const korvex::host::ModuleLibrary& library,
                       bool inputRereadable, const ParameterChoice& choice, double voicedShare,
                       RenderResult& result) {
    using face::kInput;
    const int chosenRange =
        std::clamp(static_cast<int>(std::lround(result.parameters[kInput])), 0, face::highestWhole(kInput));
    if (options.inputAuto || chosenRange >= notes::kWidestInputRange) return;
    std::optional<notes::InputRangeAdvice> rangeAdvice = choice.rangeAdvice;
    if (!rangeAdvice && inputRereadable && voicedShare < kBelowRangeCheckVoicedShare) {
        try {
            rangeAdvice = notes::adviseInputRange(
                widestRangePass(options.inputPath, options.parameters[face::kRef], library), choice.refHz);
        } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch)
            // The hint is a courtesy: a render that fitted is not failed for the lack of it.
        }
    }
    if (rangeAdvice && notes::voiceBelowRange(*rangeAdvice, chosenRange))
        result.belowRangeHint = belowRangeHint(*rangeAdvice, chosenRange);
}

// The rest of --meters, and --notes-out, --plot and --plot-data, written to their temporary files.
void writeAnalysisFiles(const Options& options, const RenderFiles& files, FirstChannelAnalysis& analysis,
                        const RenderResult& result, std::int64_t inputFrames) {
    analysis.finishMeters();
    if (!files.notes.empty()) {
        const notes::NoteTracks tracks = notes::segmentNotes(analysis.notePoints());
        // The CSV's first line: the key and scale the modules hold, which --guide takes back.
        const notes::NotesTuning tuning{static_cast<int>(std::lround(result.parameters[face::kKey])),
                                        static_cast<int>(std::lround(result.parameters[face::kScale]))};
        for (const auto& [file, notesFormat] : files.notes) {
            try {
                switch (notesFormat) {
                    case notes::NotesFormat::Csv:
                        file->write(notes::notesCsv(tracks, heldAccidentals(result), tuning));
                        break;
                    case notes::NotesFormat::Midi:
                        file->write(notes::notesMidiFile(
                            tracks, options.notesBend ? notes::SungBend::NoteMean : notes::SungBend::None));
                        break;
                    case notes::NotesFormat::Labels:
                        file->write(notes::notesAudacityLabels(tracks.sung, heldAccidentals(result)));
                        break;
                    case notes::NotesFormat::Svl:
                        file->write(notes::notesSvl(tracks.sung, result.sampleRate, inputFrames,
                                                    heldAccidentals(result), result.parameters[face::kRef]));
                        break;
                }
            } catch (const notes::MidiFileError& error) {
                throw CliError("cannot write " + inQuotes(file->targetPath()) + ": " + error.what());
            }
        }
        if (analysis.plotting()) analysis.plotInput().notes = tracks.sung;
    }
    if (!files.f0.empty()) {
        notes::F0Line line;
        line.frames = std::move(analysis.f0Frames());
        line.sampleRate = result.sampleRate;
        line.hopFrames = analysis.f0HopFrames();
        line.inputFrames = inputFrames;
        line.refHz = result.parameters[face::kRef];
        for (const RenderFiles::F0File& f0 : files.f0)
            f0.file->write(notes::f0File(f0.format, line, f0.pitch, options.f0Columns));
    }
    if (analysis.plotting()) {
        PlotInput& plotInput = analysis.plotInput();
        plotInput.frames = inputFrames;
        plotInput.guide = options.guideNotes;
        if (files.plot != nullptr && files.plotFormat)
            files.plot->write(drawPlot(plotInput, *files.plotFormat));
        if (files.plotData != nullptr) files.plotData->write(plotDataCsv(plotInput));
    }
}

// A file that ended before the frames its header promised (cut short, or shortened while it was
// read) renders as short: one warning line with both counts. A stream's header may promise any
// count, so only a regular file is held to it.
void warnIfShort(const std::string& path, const RenderInput& input, std::int64_t framesRead,
                 RenderResult& result) {
    if (!input.rereadable) return;
    std::int64_t promised = input.info.frames < kMostFramesBelieved ? input.info.frames : 0;
    promised = std::max(promised, declaredFrames(path).value_or(0));
    if (framesRead >= promised) return;
    result.warnings.push_back(inQuotes(path) + " ended after " + std::to_string(framesRead) + " of the " +
                              std::to_string(promised) +
                              " frames its header promises (cut short, or shortened while it was read); "
                              "the output is as short");
}

}  // namespace

bool writesStandardOutput(const Options& options) {
    return options.outputPath == kStandardStreamName || options.pitchOutPath == kStandardStreamName ||
           options.metersPath == kStandardStreamName || options.plotDataPath == kStandardStreamName;
}

korvex::host::ModuleLibrary loadModuleLibrary(const Options& options) {
    const std::string modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
    try {
        return korvex::host::ModuleLibrary(modulePath);
    } catch (const korvex::host::ModuleLoadError& error) {
        throw CliError(error.what());
    }
}

RenderResult render(const Options& options, const korvex::host::ModuleLibrary& library) {
    // The checks, before any work: every target free, INPUT open, OUTPUT's format, the modules' memory.
    refuseSharedPaths(options);
    RenderResult result;
    const RenderFiles files = createRenderFiles(options, result.files);
    RenderInput input = openRenderInput(options);
    const int sampleRate = input.info.samplerate;
    const int channels = input.info.channels;
    result.sampleRate = sampleRate;
    result.aligned = !options.raw;
    result.guideTuning = options.guideTuning;
    const int format = renderOutputFormat(options, input.info);
    // Held until the modules are gone; beside other files of a batch, it may wait for their memory.
    const ModuleMemoryBudget::Reservation moduleMemory = processModuleMemory().reserve(sampleRate, channels);
    const double neededBytes = moduleMemory.bytes();
    AudioOutputs audio(files, sampleRate, channels, format);
    if (std::optional<std::string> warning = lowSampleRateWarning(sampleRate))
        result.warnings.push_back(inQuotes(options.inputPath) + ": " + *warning);
    const ParameterChoice choice = chooseParameters(options, library, result);

    // The modules set up, and INPUT through them block by block.
    RenderModules modules(options, library, sampleRate, channels, choice.settings, neededBytes, result);
    FirstChannelAnalysis analysis(options, files, modules, input.info, result);
    const std::int64_t inputFrames = runBlocks(options, input, modules, audio, analysis);
    analysis.finishStream(modules.stream->framesFed());
    result.frames = inputFrames;
    input.file.reset();
    warnIfShort(options.inputPath, input, inputFrames, result);

    // Every output completed under its temporary name; the caller puts them in place.
    finishGuide(modules, sampleRate, result);
    finishAudio(audio, sampleRate, channels, result);
    addBelowRangeHint(options, library, input.rereadable, choice, analysis.voicedShare(), result);
    writeAnalysisFiles(options, files, analysis, result, inputFrames);
    return result;
}

std::vector<std::string> parameterWarnings(const Options& options,
                                           const korvex::host::ModuleLibrary& library) {
    std::vector<std::string> warnings;
    const korvex::host::ModulePtr module = library.createModule();
    for (int parameter = 0; parameter < kParameterCount; ++parameter) {
        const std::optional<float>& given = options.parameters[parameter];
        if (!given) continue;
        const float value = *given;
        const char* const name = face::kParameters[parameter].name;
        module->setParameter(name, value);
        std::optional<std::string> warning = valueChangedWarning(
            parameter, options.parameterSpellings[parameter], value, module->getParameter(name));
        if (warning) warnings.push_back(std::move(*warning));
    }
    return warnings;
}

}  // namespace verinel::cli
