// Verinel: real-time pitch correction for a monophonic voice or instrument, as a korvex module.
//
// One sample flows through the stages in the order of src/stages/:
//   front end -> detector -> tracker -> quantiser and glide -> analysis marks -> grains
// and the sample loop then mixes the overlap-added wet signal with the delayed dry input. Each stage is one
// type with its own state; this class holds the parameters, the stages and the wiring between them.
//
// Set-up and the real-time path are kept apart: all memory is sized in prepare(), resetStream() only
// clears, and everything reached from process()/processOutputs() works in place on those buffers.

#include <korvex/module.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "stages/1_front_end.h"
#include "stages/2_detector.h"
#include "stages/3_tracker.h"
#include "stages/4_quantiser.h"
#include "stages/5_marks.h"
#include "stages/6_grains.h"
#include "stages/common.h"
#include "stages/input_history.h"
#include "verinel_face.h"

namespace {

constexpr double kMinSampleRate = 1000.0;
constexpr double kMaxSampleRate = 1000000.0;
// Most samples one quiet span runs: the grain horizon moves on every kGrainChunkInputSamples anyway.
constexpr std::int32_t kSpanCapacity = kGrainChunkInputSamples;

constexpr std::int32_t wholeDefault(face::ParameterIndex parameter) {
    return static_cast<std::int32_t>(face::kParameters[parameter].defaultValue);
}
constexpr float numberDefault(face::ParameterIndex parameter) {
    return face::kParameters[parameter].defaultValue;
}

// The parameters as setParameter stores them, from their face::kParameters defaults.
struct Parameters {
    std::int32_t key = wholeDefault(face::kKey);                       // pitch class of the scale's root
    std::int32_t scale = wholeDefault(face::kScale);                   // row of face::kScales
    std::int32_t transposeSemitones = wholeDefault(face::kTranspose);  // added to the correction
    std::int32_t input = wholeDefault(face::kInput);                   // input range
    float speedSeconds = numberDefault(face::kSpeed);                  // glide time constant
    float amount = numberDefault(face::kAmount);  // share of the scale correction applied
    float refHz = numberDefault(face::kRef);      // Hz of MIDI note 69
    float mix = numberDefault(face::kMix);        // share of the wet signal
};

class Verinel final : public korvex::IModule {
public:
    Parameters parameters;
    std::int32_t activeInput = parameters.input;  // input range the stream was last reset for
    double sampleRate = 48000.0;                  // Hz
    bool prepared = false;                        // the last prepare() completed
    float meters[face::kMeterCount] = {-1.0f, -1.0f, -1.0f, 0.0f};  // by face::Meter

    // The stages, in the order a sample passes them; `input` is the history the marks and grains read.
    FrontEnd frontEnd;
    Detector detectors[face::kInputRangeCount];  // by input range
    Tracker tracker;
    Quantiser quantiser;
    InputHistory input;
    Marks marks;
    Grains grains;

    // ---- Host interface -------------------------------------------------------------------------
    void prepare(const korvex::ModuleContext& context) override;
    void process(const float* in, float* out, unsigned int count) noexcept override;
    void processOutputs(const float* in, float* const* outs, unsigned int count) noexcept override;
    bool isGlobal() const override { return true; }
    void setParameter(const char* name, float value) noexcept override;
    float getParameter(const char* name) const noexcept override;
    unsigned long long controlOutputCount() const override { return 2; }
    korvex::ControlInfo controlOutputInfo(unsigned long long index) const override {
        return index == 0 ? korvex::ControlInfo{"audio_out", 0} : korvex::ControlInfo{"pitch_out", 1};
    }
    unsigned long long meterCount() const override { return face::kMeterCount; }
    // An index past the last meter reads the last one (face::kMeterCount).
    float takeMeter(unsigned long long index) noexcept override {
        constexpr unsigned long long kLastMeter = face::kMeterCount - 1;
        return meters[index < kLastMeter ? index : kLastMeter];
    }

    // ---- Set-up (may allocate) ------------------------------------------------------------------
    void resetStream();

    // ---- Real-time path: the wiring (allocates nothing) -------------------------------------------
    std::int32_t checkInputRange() noexcept;
    void runBlock(const float* in, float* audio, float* pitch, unsigned int count) noexcept;
    std::int64_t quietSamples() const noexcept;
    void runQuietSpan(const float* in, float* audio, float* pitch, std::int32_t samples, std::int32_t latency,
                      float wetShare) noexcept;
    float processSample(float x, std::int32_t latency, float wetShare) noexcept;
    float wetShareOfMix() const noexcept;
    void updateMeters() noexcept;
    void feedAnalysis(float x) noexcept;
    void prepareNextAnalysis(Detector& detector) noexcept;
    void trackPitch(bool found, double freq, double aperiodicity, double hopSeconds) noexcept;
    PitchNow pitchNow() const noexcept;
    MarkInputs markInputs() const noexcept;
    std::int32_t samplesToNextAnalysis() const noexcept;
    void placeAnalysisMarks(DueMarks dueMarks = DueMarks::kPlaceAll) noexcept;
    void synthesizeGrains(std::int32_t latency) noexcept;
};

// ================================================================================================
// Lifecycle: prepare sizes everything for a sample rate; resetStream restarts the stream at time zero.
// ================================================================================================

void Verinel::prepare(const korvex::ModuleContext& context) {
    const double rate = context.sampleRate;
    // Outside this range the sizes below hang the mark placement or leave the integer range.
    if (!(rate >= kMinSampleRate && rate <= kMaxSampleRate)) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "Verinel: unsupported sample rate %.10g Hz (accepted: %.0f to %.0f Hz)", rate,
                      kMinSampleRate, kMaxSampleRate);
        throw std::invalid_argument(message);
    }
    prepared = false;
    const VectorUnits vectorUnits = processorVectorUnits();

    sampleRate = rate;
    frontEnd.prepare(rate);
    for (int range = 0; range < face::kInputRangeCount; ++range)
        detectors[range].prepare(frontEnd.analysisRate, face::kInputRanges[range].lowestHz, vectorUnits);
    tracker.prepare(rate);
    input.prepare(rate, vectorUnits);
    marks.prepare(rate, vectorUnits);
    grains.prepare(rate, vectorUnits);

    resetStream();
    prepared = true;
}

// Clears without resizing. The tracker's and quantiser's memory and the filter state survive it.
void Verinel::resetStream() {
    input.reset();
    grains.reset();
    frontEnd.reset();
    for (Detector& detector : detectors) detector.reset();
    tracker.reset();
    quantiser.reset();
    marks.reset();
}

// ================================================================================================
// Parameters
// ================================================================================================

// Index into face::kParameters of an exact, case-sensitive match: by length first, then byte by byte.
// A null name, or one the module does not know, matches nothing (-1).
inline int parameterNamed(const char* name) noexcept {
    if (name == nullptr) return -1;
    const std::size_t length = std::strlen(name);
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter) {
        const char* candidate = face::kParameters[parameter].name;
        if (std::strlen(candidate) == length && std::memcmp(name, candidate, length) == 0) return parameter;
    }
    return -1;
}

// Rounds half away from zero in single precision (0.49999997 is the largest float below 0.5), then
// clamps to the parameter's range. A NaN, whose rounding has no integer value, takes the bottom; a
// rounding beyond the 32-bit range takes the nearer bound.
inline std::int32_t integerParameter(float value, const face::ParameterFacts& facts) noexcept {
    const auto lowest = static_cast<std::int32_t>(facts.lowest);
    const auto highest = static_cast<std::int32_t>(facts.highest);
    const float rounded = std::trunc(value + std::copysign(0.49999997f, value));
    if (std::isnan(rounded)) return lowest;
    if (rounded >= 2147483648.0f) return highest;
    if (rounded < -2147483648.0f) return lowest;
    const std::int32_t whole = static_cast<std::int32_t>(rounded);
    return std::max(std::min(whole, highest), lowest);
}

// Brings a value into the parameter's range; a NaN satisfies neither test and is stored as it is.
inline float floatParameter(float value, const face::ParameterFacts& facts) noexcept {
    if (value < facts.lowest) return facts.lowest;
    if (value > facts.highest) return facts.highest;
    return value;
}

void Verinel::setParameter(const char* name, float value) noexcept {
    const int parameter = parameterNamed(name);
    if (parameter < 0) return;
    const face::ParameterFacts& facts = face::kParameters[parameter];
    switch (parameter) {
        case face::kKey:
            parameters.key = integerParameter(value, facts);
            break;
        case face::kScale:
            parameters.scale = integerParameter(value, facts);
            break;
        case face::kTranspose:
            parameters.transposeSemitones = integerParameter(value, facts);
            break;
        case face::kInput:
            parameters.input = integerParameter(value, facts);
            break;
        case face::kSpeed:
            parameters.speedSeconds = floatParameter(value, facts);
            break;
        case face::kAmount:
            parameters.amount = floatParameter(value, facts);
            break;
        case face::kRef:
            parameters.refHz = floatParameter(value, facts);
            break;
        case face::kMix:
            parameters.mix = floatParameter(value, facts);
            break;
        default:
            break;
    }
}

float Verinel::getParameter(const char* name) const noexcept {
    switch (parameterNamed(name)) {
        case face::kKey:
            return static_cast<float>(parameters.key);
        case face::kScale:
            return static_cast<float>(parameters.scale);
        case face::kTranspose:
            return static_cast<float>(parameters.transposeSemitones);
        case face::kInput:
            return static_cast<float>(parameters.input);
        case face::kSpeed:
            return parameters.speedSeconds;
        case face::kAmount:
            return parameters.amount;
        case face::kRef:
            return parameters.refHz;
        case face::kMix:
            return parameters.mix;
        default:
            break;
    }
    return 0.0f;
}

// ================================================================================================
// Sample loop
// ================================================================================================

void Verinel::process(const float* in, float* out, unsigned int count) noexcept {
    if (count == 0) return;
    if (!prepared) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    runBlock(in, out, nullptr, count);
    updateMeters();
}

// A null entry of outs (or a null outs) is an output the host does not want: it is not written, and
// everything else runs as usual.
void Verinel::processOutputs(const float* in, float* const* outs, unsigned int count) noexcept {
    float* const audio = outs != nullptr ? outs[0] : nullptr;
    float* const pitch = outs != nullptr ? outs[1] : nullptr;
    if (!prepared) {
        if (audio != nullptr) std::fill(audio, audio + count, 0.0f);
        if (pitch != nullptr) std::fill(pitch, pitch + count, 0.0f);
        return;
    }
    runBlock(in, audio, pitch, count);
    updateMeters();
}

// Most samples only filter, store, take the wet sample and mix: those run as spans (runQuietSpan); a
// sample on which any stage has an event runs whole (processSample). Null outputs are not written.
void Verinel::runBlock(const float* in, float* audio, float* pitch, unsigned int count) noexcept {
    // The host changes parameters only between calls, so of the checks before every sample only the
    // first can find the input range changed.
    const std::int32_t latency = checkInputRange();
    const float wetShare = wetShareOfMix();
    unsigned int i = 0;
    while (i < count) {
        const std::int64_t quiet = std::min<std::int64_t>(quietSamples(), count - i);
        if (quiet > 0) {
            const auto samples = static_cast<std::int32_t>(std::min<std::int64_t>(quiet, kSpanCapacity));
            runQuietSpan(in + i, audio != nullptr ? audio + i : nullptr,
                         pitch != nullptr ? pitch + i : nullptr, samples, latency, wetShare);
            i += static_cast<unsigned int>(samples);
            // A span cut short by its capacity or the block is followed by more quiet samples, perhaps.
            if (samples < quiet || i == count) continue;
        }
        const float y = processSample(in[i], latency, wetShare);
        if (audio != nullptr) audio[i] = y;
        if (pitch != nullptr) pitch[i] = quantiser.pitchOctaves;
        ++i;
    }
}

// Samples from the next one on in which no stage has an event but the detector's pre-work, the state
// staying as it is: no analysis, no mark placed or searched early, no grain made, no search slice due and
// the grain horizon ahead. processSample would change nothing else in them.
std::int64_t Verinel::quietSamples() const noexcept {
    const std::int64_t next = input.inputCount;  // time of the next sample
    std::int64_t quiet = samplesToNextAnalysis() - 1;
    // The marks and the slices compare the count received, one past the sample's time.
    quiet = std::min(quiet, marks.quietThrough(pitchNow()) - next);
    quiet = std::min(quiet, marks.search.nextSlice - 1 - next);
    quiet = std::min(quiet, grains.clockQuietThrough(tracker.wholePeriodInputSamples) - next + 1);
    quiet = std::min(quiet, grains.grainHorizon - next + 1);
    return quiet;
}

// processSample for samples that quietSamples counted, stage by stage: each stage's state in one loop.
// The pre-work reads only the front end's segment, so it runs as the front end reaches it.
void Verinel::runQuietSpan(const float* in, float* audio, float* pitch, std::int32_t samples,
                           std::int32_t latency, float wetShare) noexcept {
    float x[kSpanCapacity];
    float wet[kSpanCapacity];
    float dry[kSpanCapacity];
    // A non-finite sample would stay in the smoothing state for good; it counts as silence.
    copyFinite(in, samples, x);
    const std::int32_t segmentAnalysisSamples = detectors[activeInput].segmentAnalysisSamples;
    for (std::int32_t done = 0; done < samples;) {
        const std::int32_t run = std::min(samples - done, frontEnd.samplesToNextStep(segmentAnalysisSamples));
        if (frontEnd.filterQuiet(x + done, run, segmentAnalysisSamples))
            prepareNextAnalysis(detectors[activeInput]);
        done += run;
    }
    const std::int64_t first = input.inputCount;
    input.pushRun(x, samples);
    grains.takeWetRun(first, samples, wet);
    if (audio != nullptr) {
        input.readRun(first - latency, samples, dry);
        const float dryShare = 1.0f - wetShare;
        for (std::int32_t k = 0; k < samples; ++k) audio[k] = dryShare * dry[k] + wetShare * wet[k];
    }
    if (pitch != nullptr) std::fill(pitch, pitch + samples, quantiser.pitchOctaves);
}

// "mix" as the output formula uses it: a NaN (stored as it is, and read back so) counts as the default 1,
// so that it cannot turn every output sample into a NaN.
float Verinel::wetShareOfMix() const noexcept { return std::isnan(parameters.mix) ? 1.0f : parameters.mix; }

// Restarts the stream when the input range changed since the last reset; returns the latency, the delay
// of the dry path and the look-back of grain synthesis: twice the range's longest period plus 64.
std::int32_t Verinel::checkInputRange() noexcept {
    if (parameters.input != activeInput) {
        activeInput = parameters.input;
        resetStream();
    }
    return face::latencySamples(sampleRate, parameters.input);
}

float Verinel::processSample(float x, std::int32_t latency, float wetShare) noexcept {
    // A non-finite sample would stay in the smoothing state for good; it counts as silence.
    if (!std::isfinite(x)) x = 0.0f;

    // Marks due behind a search still summed are placed before an analysis may change their inputs.
    if (marks.dueMarksWait && samplesToNextAnalysis() == 1) placeAnalysisMarks();
    feedAnalysis(x);

    const std::int64_t t = input.inputCount;
    input.push(x);

    placeAnalysisMarks(DueMarks::kMayWait);
    synthesizeGrains(latency);
    if (input.inputCount >= marks.search.nextSlice)
        marks.advanceSlice(markInputs(), grains.nextSynthesis, latency);
    if (grains.grainHorizon < t) grains.advance(input, t + (kGrainChunkInputSamples - 1));

    const float wet = grains.takeWet(t);
    const float dry = t >= latency ? input.at(t - latency) : 0.0f;
    return (1.0f - wetShare) * dry + wetShare * wet;
}

void Verinel::updateMeters() noexcept {
    const bool voiced = tracker.voiced;
    const double shift = quantiser.shiftSemitones;
    meters[face::kDetectedNoteMeter] = voiced ? static_cast<float>(tracker.detectedNote) : -1.0f;
    meters[face::kTargetNoteMeter] = static_cast<float>(quantiser.targetNote);
    meters[face::kCorrectedNoteMeter] = voiced ? static_cast<float>(tracker.detectedNote + shift) : -1.0f;
    meters[face::kCorrectionCentsMeter] = static_cast<float>(shift * 100.0);
}

// Front end and detector: the active input range's detector analyses the front end's segment.
void Verinel::feedAnalysis(float x) noexcept {
    if (!frontEnd.filter(x)) return;
    Detector& detector = detectors[activeInput];
    const FrontEndStep step = frontEnd.appendAnalysisSample(detector.segmentAnalysisSamples);
    if (step == FrontEndStep::kNone) return;
    if (step == FrontEndStep::kPreWork) {
        prepareNextAnalysis(detector);
        return;
    }
    double freq = 0.0;
    double aperiodicity = 1.0;
    bool found = false;
    if (frontEnd.levelGateOpen(detector.segmentAnalysisSamples, detector.windowAnalysisSamples))
        found = detector.estimate(frontEnd.detectBuffer.data(), freq, aperiodicity);
    frontEnd.analysisDone();
    detector.reset();
    trackPitch(found, freq, aperiodicity, frontEnd.hopSeconds());
}

// The pre-work on the next segment, every few analysis samples: kept out of the per-sample path.
[[gnu::noinline]] void Verinel::prepareNextAnalysis(Detector& detector) noexcept {
    detector.prepareAhead(
        frontEnd.prepareAhead(detector.segmentAnalysisSamples, detector.windowAnalysisSamples));
}

// Tracker and quantiser: an accepted estimate moves the correction one glide step.
void Verinel::trackPitch(bool found, double freq, double aperiodicity, double hopSeconds) noexcept {
    AcceptedNote accepted;
    if (!tracker.track(found, freq, aperiodicity, hopSeconds, parameters.refHz, accepted)) return;
    quantiser.update(accepted, hopSeconds,
                     {parameters.key, parameters.scale, parameters.transposeSemitones,
                      parameters.speedSeconds, parameters.amount});
}

// The pitch the marks and the grains follow.
PitchNow Verinel::pitchNow() const noexcept {
    return {tracker.voiced, tracker.periodInputSamples, tracker.wholePeriodInputSamples,
            tracker.defaultPeriodInputSamples, quantiser.shiftSemitones};
}

MarkInputs Verinel::markInputs() const noexcept {
    return {input, pitchNow(), {&frontEnd, detectors[activeInput].segmentAnalysisSamples}};
}

std::int32_t Verinel::samplesToNextAnalysis() const noexcept {
    return frontEnd.samplesToNextAnalysis(detectors[activeInput].segmentAnalysisSamples);
}

[[gnu::always_inline]] inline void Verinel::placeAnalysisMarks(DueMarks dueMarks) noexcept {
    marks.place(markInputs(), dueMarks);
}

void Verinel::synthesizeGrains(std::int32_t latency) noexcept {
    if (!grains.clockDue(input.inputCount - 1, tracker.wholePeriodInputSamples)) return;
    grains.synthesize(markInputs(), marks, latency);
}

}  // namespace

// ================================================================================================
// Exports. Test binaries that compile this file in to reach the internals define VERINEL_EMBEDDED.
// ================================================================================================

#ifndef VERINEL_EMBEDDED
extern "C" __attribute__((visibility("default"))) korvex::IModule* createModule() { return new Verinel(); }

extern "C" __attribute__((visibility("default"))) void destroyModule(korvex::IModule* module) {
    delete module;
}

extern "C" __attribute__((visibility("default"))) const char* moduleDisplayName() { return "Verinel"; }
#endif
