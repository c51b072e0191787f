// Verinel: real-time pitch correction for a monophonic voice or instrument, as a korvex module.
//
// One sample flows through the stages in the order of this file:
//   front end (feedAnalysis)  ->  detector (yin)  ->  tracker (trackPitch)  ->  quantiser and glide
//   (updateCorrection)  ->  analysis marks (placeAnalysisMarks)  ->  grains (synthesizeGrains)
// and the sample loop then mixes the overlap-added wet signal with the delayed dry input.
//
// Set-up and the real-time path are kept apart: all memory is sized in prepare(), resetStream() only
// clears, and everything reached from process()/processOutputs() works in place on those buffers.
//
// Precision is part of the design: each expression below rounds in single or double precision exactly
// as written (the build forbids fused multiply-add and fast-math), so results are reproducible bit for bit.

#include <immintrin.h>
#include <korvex/module.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "pffft.h"
#include "verinel_face.h"

namespace {

// The parameters, meters, input ranges (their lowest frequencies size the detectors and set the latency)
// and scales the module publishes.
namespace face = verinel::face;

// Stage constants of the detector, the tracker, the quantiser and the output.
// Analysis windows of a lower RMS (full scale 1) are not searched for a pitch.
constexpr double kLevelGateRms = 0.003;
// The first dip of the cumulative mean normalised difference below this gives the period.
constexpr double kYinThreshold = 0.15;
// Estimates of this aperiodicity (the normalised difference at the period) or more are not accepted.
constexpr double kReliableAperiodicity = 0.2;
// The pitch is held through a gap without accepted estimates of up to this many seconds.
constexpr double kHoldSeconds = 0.03;
// A single estimate more than this many semitones from the followed pitch is dropped.
constexpr double kJumpSemitones = 7.0;
// Hysteresis of the quantiser, in semitones: a new nearest note is taken when it is this much nearer
// than the held target, or when the held target is more than kFarTargetSemitones away.
constexpr double kHysteresisSemitones = 0.15;
constexpr double kFarTargetSemitones = 1.5;
// The overlap-added wet sum is divided by at least this window weight, where grains overlap thinly.
constexpr float kWeightFloor = 0.25f;
// The detector's shortest lag in seconds, 1/1500 s (floored to whole analysis samples): the highest
// pitch it looks for is about 1.5 kHz.
constexpr double kShortestLagSeconds = 0.0006666666666666666;
static_assert(kShortestLagSeconds == 1.0 / 1500.0);

constexpr std::int32_t wholeDefault(face::ParameterIndex parameter) {
    return static_cast<std::int32_t>(face::kParameters[parameter].defaultValue);
}
constexpr float numberDefault(face::ParameterIndex parameter) {
    return face::kParameters[parameter].defaultValue;
}

constexpr std::int64_t kMarkCapacity = 1024;  // size of the mark rings, a power of two
constexpr int kMaxCandidates = 128;           // offsets scored by one correlation search
constexpr int kScoreLanes = 16;               // candidates scored side by side
// Groups of kScoreLanes candidates one search sums: those below and those at or above a power of two.
constexpr int kMaxSearchGroups = kMaxCandidates / kScoreLanes + 1;
// searchSums holds kScoreLanes running sums per group, then the scores of the candidates from here.
constexpr std::ptrdiff_t kSearchScoresAt = std::ptrdiff_t{kMaxSearchGroups} * kScoreLanes;
// Least pairs of reads a mark search sums per input sample for each of kScoreLanes candidates (one "step").
constexpr std::int32_t kLeastSearchStepsPerSample = 16;
constexpr std::int32_t kSearchMarginSamples = 64;   // a search ends this far ahead of the grains needing it
constexpr std::int32_t kPendingGrainCapacity = 32;  // grains whose taps are added as their times come
constexpr std::int32_t kGrainChunkSamples = 64;     // times added to the pending grains at once
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kSearchChunkPairs = 128;  // fewest pairs a slice sums, once enough steps are due
constexpr int kHopSamples = 64;                  // analysis samples between two pitch estimates
constexpr int kPreWorkEvery = 8;                 // analysis samples between two calls of the pre-work
// Least decimation at which a hop's window spectrum is taken before its analysis (176.4 kHz and up),
// where an analysis comes once in 6 or more blocks of 64 samples and stands far above them. At lower
// rates a transform of its own during the hop costs more over the run (up to 7 % at 48 kHz, input range
// 2) than it takes off the analysis's block.
constexpr std::int32_t kSpectrumPreWorkDecimation = 6;
constexpr int kDetectBufferSize = 4096;  // holds the longest analysis segment at any rate
constexpr double kMinSampleRate = 1000.0;
constexpr double kMaxSampleRate = 1000000.0;
constexpr double kPi = 3.141592653589793;

// Four lanes of single or double precision: each lane rounds exactly as the scalar operation would.
// (These helpers are internal and inlined, so the note that 32-byte vectors pass differently with and
// without AVX does not concern them.)
// GCC issues this note at the end of the translation unit, whatever a later pop restores, so it is
// ignored for the rest of the file rather than pushed and popped around the helpers.
#pragma GCC diagnostic ignored "-Wpsabi"
using Float4 = float __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));

inline Float4 loadFloat4(const float* from) {
    Float4 value;
    std::memcpy(&value, from, sizeof value);
    return value;
}
inline double widen(float value) { return value; }
inline Double4 widen(Float4 value) { return __builtin_convertvector(value, Double4); }
inline float narrow(double value) { return static_cast<float>(value); }
inline Float4 narrow(const Double4& value) { return __builtin_convertvector(value, Float4); }

// Grain window weights (1 + cos(pi x / P)) / 2, rounded to float, for taps x = x0, x0 + 1, ... in turn.
// Same bits as that formula evaluated with std::cos, at a fraction of the cost: a rotation by pi / P
// follows the cosine to well within kWindowMargin / 10 (it restarts from std::cos and std::sin every
// kWindowResync taps), and its weight is used only when every value within kWindowMargin of it rounds
// to the same float; a tap that lies nearer a rounding boundary calls std::cos.
class RaisedCosineWindow {
public:
    explicit RaisedCosineWindow(std::int32_t halfWidth)
        : halfWidth_(halfWidth), stepCos_(std::cos(kPi / halfWidth)), stepSin_(std::sin(kPi / halfWidth)) {}

    float weight(double x) {
        if (tapsToResync_ == 0) {
            const double angle = (kPi * x) / halfWidth_;
            cosine_ = std::cos(angle);
            sine_ = std::sin(angle);
            tapsToResync_ = kWindowResync;
            return static_cast<float>((1.0 + cosine_) / 2.0);
        }
        tapsToResync_ -= 1;
        const double rotatedCos = cosine_ * stepCos_ - sine_ * stepSin_;
        sine_ = sine_ * stepCos_ + cosine_ * stepSin_;
        cosine_ = rotatedCos;
        const double approximate = (1.0 + cosine_) / 2.0;
        const float rounded = static_cast<float>(approximate);
        if (static_cast<float>(approximate - kWindowMargin) == rounded &&
            static_cast<float>(approximate + kWindowMargin) == rounded) {
            return rounded;
        }
        return static_cast<float>((1.0 + std::cos((kPi * x) / halfWidth_)) / 2.0);
    }

private:
    static constexpr int kWindowResync = 64;
    static constexpr double kWindowMargin = 1e-12;
    double halfWidth_;
    double stepCos_;
    double stepSin_;
    double cosine_ = 0.0;
    double sine_ = 0.0;
    int tapsToResync_ = 0;
};

// A grain made and cut around its mark, whose taps j = nextTap .. halfWidth still wait to be added.
struct PendingGrain {
    double mark = 0.0;
    double centreOffset = 0.0;  // centre minus the clock when it was made
    std::int64_t centre = 0;
    std::int32_t halfWidth = 1;
    std::int64_t nextTap = 0;
    RaisedCosineWindow window{1};
};

class Verinel final : public korvex::IModule {
public:
    // Owns one real-FFT set-up and its three aligned transform buffers of `size` floats.
    struct FftPlan {
        std::int32_t size = 0;
        PFFFT_Setup* setup = nullptr;
        float* in = nullptr;
        float* out = nullptr;
        float* work = nullptr;

        FftPlan() = default;
        FftPlan(const FftPlan&) = delete;
        FftPlan& operator=(const FftPlan&) = delete;
        ~FftPlan() { release(); }

        void release() {
            if (setup != nullptr) pffft_destroy_setup(setup);
            setup = nullptr;
            pffft_aligned_free(in);
            in = nullptr;
            pffft_aligned_free(out);
            out = nullptr;
            pffft_aligned_free(work);
            work = nullptr;
        }
    };

    // Reads of a mark search, taken a chunk at a time as its sums come to need them: entry first + k of
    // `to` is interpolateInput(base + (baseOffset + stride * k)), for k below count. When every such sum
    // is exact (`exact`), they share one fraction and are taken as runs from start = base + baseOffset.
    struct SearchReads {
        float* to = nullptr;
        double base = 0.0;
        std::int32_t baseOffset = 0;
        double start = 0.0;
        std::int32_t stride = 1;
        std::int32_t first = 0;
        std::int32_t count = 0;
        bool exact = true;
        std::int32_t lead = 0;     // entries of `to` needed before the first pair is summed, and
        std::int32_t perPair = 1;  // more for every pair summed
        std::int32_t taken = 0;    // entries taken so far, from first
    };

    // The correlation search of one voiced mark, summed a slice per input sample, every candidate's pairs
    // in order. Its inputs are fixed when it starts; its reads go to previousReads and candidateReads, its
    // sums to searchSums.
    struct MarkSearch {
        std::int64_t mark = -1;  // mark it positions; negative when there is none
        bool placed = false;     // the mark is counted in markCount and its position waits for this search
        double previous = 0.0;   // position of mark - 1
        double predicted = 0.0;  // previous plus the step
        std::int32_t halfWidth = 0;
        std::int32_t pairs = 0;        // reads around each mark multiplied and summed per candidate
        std::int32_t firstOffset = 0;  // offset of candidate 0 from the prediction
        std::int32_t candidates = 0;
        double earliestPosition = 0.0;                   // no outcome of the search lies below it
        std::int32_t groupCount = 0;                     // none when the scores were summed at the start
        std::int32_t groupFirst[kMaxSearchGroups] = {};  // first candidate of each group
        std::int32_t groupEnd[kMaxSearchGroups] = {};    // one past its last candidate
        const float* groupReads[kMaxSearchGroups] = {};  // its reads: entry c + 2p for lane c and pair p
        std::int32_t pair = 0;                           // pairs summed so far, for every group
        std::int32_t stepCredit = 0;                     // steps due at lastSlice but not summed then
        std::int32_t stepsPerSample = 0;                 // pace of the slices
        std::int64_t lastSlice = 0;                      // input count when the last slice was summed
        std::int64_t nextSlice = kNever;                 // input count from which the next one is due
        SearchReads reads[4];                            // around the previous mark, then the tables
        std::int32_t readsCount = 0;
    };

    // One YIN configuration (lags in analysis samples) with its scratch, sized for one input range.
    struct Detector {
        std::int32_t minLag = 2;    // smallest lag searched
        std::int32_t maxLag = 100;  // difference computed for lags 1..maxLag, searched up to maxLag - 1
        std::int32_t window = 256;  // products summed per lag
        std::int32_t length = 356;  // segment length, window + maxLag
        FftPlan fft;
        std::vector<std::complex<float>> windowSpectrum;  // fft.size / 2 + 1 bins
        std::vector<double> energy;                       // length + 1 prefix sums of squares
        std::vector<double> cmnd;  // maxLag + 2 cumulative-mean-normalised differences by lag
    };

    // Analysis marks: ring of the newest kMarkCapacity marks, mark k at index k & (kMarkCapacity - 1).
    double markPos[kMarkCapacity] = {};           // input time, samples
    std::int32_t markPeriod[kMarkCapacity] = {};  // whole-sample period the mark was placed with
    std::int64_t markCount = 0;                   // marks placed since the reset
    std::int64_t markCursor = 0;                  // mark last chosen by grain synthesis
    double sampleRate = 48000.0;                  // Hz
    double analysisRate = 24000.0;                // Hz, sampleRate / decimation
    std::int32_t decimation = 2;                  // input samples per analysis sample
    std::int32_t decimationPhase = 0;             // input samples since the last analysis sample
    double smoothing = 0.5;                       // coefficient of both one-pole stages
    double smoothState[2] = {0.0, 0.0};           // outputs of the two stages
    Detector detectors[face::kInputRangeCount];   // by input range
    std::vector<float> detectBuffer;              // analysis segment, oldest first
    float hopBuffer[kHopSamples] = {};            // analysis samples since the last analysis
    std::int32_t detectFill = 0;                  // segment entries written since the reset
    std::int32_t hopFill = 0;                     // entries in hopBuffer
    // Work of the next analysis already done during the hop (prepareNextAnalysis), on the active detector:
    std::int32_t energyTermsReady = 0;  // leading prefix sums of energy summed, beyond energy[0]
    std::int32_t levelTermsReady = 0;   // leading terms of the level gate's sum of squares
    double levelSumReady = 0.0;         // their sum
    bool windowSpectrumReady = false;   // the window spectrum is the next segment's
    std::int32_t silentHops = 0;        // analyses in a row without a reliable estimate
    std::int32_t jumpCount = 0;         // jumping estimates dropped since the last acceptance

    // The parameters as setParameter stores them, from their face::kParameters defaults.
    std::int32_t key = wholeDefault(face::kKey);              // pitch class of the scale's root
    std::int32_t scale = wholeDefault(face::kScale);          // row of face::kScales
    std::int32_t transpose = wholeDefault(face::kTranspose);  // semitones
    std::int32_t input = wholeDefault(face::kInput);          // input range
    std::int32_t activeInput = input;                         // input range the stream was last reset for
    float speed = numberDefault(face::kSpeed);                // glide time constant, seconds
    float amount = numberDefault(face::kAmount);              // share of the scale correction applied
    float ref = numberDefault(face::kRef);                    // Hz of MIDI note 69
    float mix = numberDefault(face::kMix);                    // share of the wet signal

    bool voiced = false;                            // a pitch is being followed
    double detectedNote = 60.0;                     // MIDI note of the last accepted estimate
    double shift = 0.0;                             // correction after the glide, semitones
    std::int32_t targetNote = -1;                   // MIDI note aimed at; negative before the first
    float pitchCv = 0.0f;                           // corrected pitch, octaves above MIDI note 60
    std::vector<float> inputRing;                   // raw input, time t at t & (ringSize - 1)
    std::vector<float> wetRing;                     // overlap-add sum of grain samples
    std::vector<float> weightRing;                  // overlap-add sum of grain window weights
    std::int64_t ringSize = 16384;                  // power of two
    std::int64_t inputCount = 0;                    // input samples since the reset
    double nextSynthesis = 0.0;                     // centre of the next grain, samples
    double period = 240.0;                          // pitch period of the last accepted estimate, samples
    std::int32_t periodSamples = 240;               // period rounded; defaultPeriod after a reset
    std::int32_t defaultPeriod = 240;               // mark and grain spacing while unvoiced, samples
    std::int32_t maxPeriod = 900;                   // longest period, samples
    float meters[4] = {-1.0f, -1.0f, -1.0f, 0.0f};  // detected, target, corrected note; correction cents
    bool prepared = false;                          // the last prepare() completed
    // Scratch of the mark search and the grains, sized in prepare: interpolated reads taken once each.
    std::vector<float> previousReads;   // maxPeriod entries
    bool useAvx = false;                // the processor runs the AVX copies of the reads and score sums
    std::vector<float> candidateReads;  // two tables of 2 * maxPeriod + kMaxCandidates + kScoreLanes
    std::vector<float> grainReads;      // 2 * maxPeriod: the input under one grain
    MarkSearch markSearch;              // the one search in progress, if any
    double earlySearchFrom = 0.0;       // input count from which a search may start before its mark is due
    bool dueMarksWait = false;          // marks already due wait for their turn (DueMarks::kMayWait)
    double dueMarksFrom = 0.0;          // input count from which the next of them is placed
    // Grains made but not yet wholly added, oldest first, from pendingGrainFirst on, in a ring of
    // kPendingGrainCapacity; every one has added its taps up to time grainHorizon and none beyond.
    std::vector<PendingGrain> pendingGrains;
    std::int32_t pendingGrainFirst = 0;
    std::int32_t pendingGrainCount = 0;
    std::int64_t grainHorizon = -1;
    // kMaxSearchGroups * kScoreLanes running sums, group after group, then kMaxCandidates final scores.
    std::vector<double> searchSums;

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
    float takeMeter(unsigned long long index) noexcept override {
        static_assert(sizeof meters / sizeof meters[0] == face::kMeterCount);
        constexpr unsigned long long kLastMeter = face::kMeterCount - 1;
        return meters[index < kLastMeter ? index : kLastMeter];
    }

    // ---- Set-up (may allocate) ------------------------------------------------------------------
    void sizeDetector(Detector& detector, double lowestHz) const;
    void resetStream();

    // ---- Real-time path (allocates nothing) -----------------------------------------------------
    std::int32_t checkInputRange() noexcept;
    float processSample(float x, std::int32_t latency, float wetShare) noexcept;
    float wetShareOfMix() const noexcept;
    void updateMeters() noexcept;
    void feedAnalysis(float x) noexcept;
    void prepareNextAnalysis(Detector& detector) noexcept;
    std::int32_t samplesToNextAnalysis() const noexcept;
    static void takeWindowSpectrum(Detector& detector) noexcept;
    bool yin(Detector& detector, double& freq, double& aperiodicity) noexcept;
    void trackPitch(bool found, double freq, double aperiodicity, double hopSeconds) noexcept;
    void updateCorrection(double note, double logTerm, double hopSeconds) noexcept;
    float interpolateInput(double position) const noexcept;
    void interpolateRun(double start, std::int32_t count, std::int32_t stride, float* out) const noexcept;
    // Whether marks already due may wait for the search of the mark before them to be summed in slices.
    enum class DueMarks { kPlaceAll, kMayWait };
    void placeAnalysisMarks(DueMarks dueMarks = DueMarks::kPlaceAll) noexcept;
    bool dueMarksFitTheRing(double received, double step, double after,
                            std::int32_t lowestOffset) const noexcept;
    double dueMarkPace(double position) const noexcept;
    void startMarkSearch(std::int64_t mark, double previous, double predicted, std::int32_t halfWidth,
                         std::int32_t pairs) noexcept;
    void advanceMarkSearch(std::int32_t steps) noexcept;
    void advanceMarkSearchSlice(std::int32_t latency) noexcept;
    void takeSearchReads(SearchReads& reads, std::int32_t pairs) const noexcept;
    double markSearchPosition() const noexcept;
    void completeMarkSearch() noexcept;
    void dropMarkSearch() noexcept;
    bool markSearchSummed() const noexcept;
    void considerEarlySearch(std::int64_t mark, double previous, double predicted,
                             std::int32_t halfWidth) noexcept;
    const float* readGrain(double mark, double centreOffset, std::int32_t firstTap,
                           std::int32_t taps) noexcept;
    void synthesizeGrains(std::int32_t latency) noexcept;
    void addGrainTaps(PendingGrain& grain, std::int64_t lastTime) noexcept;
    void advanceGrains(std::int64_t time) noexcept;
    void completeGrains() noexcept;
};

// Rounds half away from zero; callers pass finite values of moderate size.
std::int32_t roundToInt(double value) { return static_cast<std::int32_t>(std::round(value)); }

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
    __builtin_cpu_init();
    useAvx = __builtin_cpu_supports("avx");

    decimation = roundToInt(rate * 4.1666666666666665e-05);  // nearest double to 1 / 24000
    decimation = std::max(decimation, 1);
    sampleRate = rate;
    analysisRate = rate / decimation;
    // -0.8 pi: both one-pole corners at 0.4 * analysisRate.
    smoothing = 1.0 - std::exp((analysisRate * -2.5132741228718345) / rate);

    for (int range = 0; range < face::kInputRangeCount; ++range)
        sizeDetector(detectors[range], face::kInputRanges[range].lowestHz);
    detectBuffer.assign(kDetectBufferSize, 0.0f);

    maxPeriod = static_cast<std::int32_t>(face::longestPeriodSamples(rate));  // period of 55 Hz
    ringSize = static_cast<std::int64_t>(face::ringSamples(rate));
    inputRing.assign(static_cast<std::size_t>(ringSize), 0.0f);
    wetRing.assign(static_cast<std::size_t>(ringSize), 0.0f);
    weightRing.assign(static_cast<std::size_t>(ringSize), 0.0f);
    defaultPeriod = roundToInt(rate * 0.005);  // period of 200 Hz
    previousReads.assign(static_cast<std::size_t>(maxPeriod), 0.0f);
    candidateReads.assign(2 * (2 * static_cast<std::size_t>(maxPeriod) + kMaxCandidates + kScoreLanes), 0.0f);
    grainReads.assign(2 * static_cast<std::size_t>(maxPeriod), 0.0f);
    searchSums.assign(kMaxSearchGroups * kScoreLanes + kMaxCandidates, 0.0);
    pendingGrains.resize(kPendingGrainCapacity);

    resetStream();
    prepared = true;
}

void Verinel::sizeDetector(Detector& detector, double lowestHz) const {
    const double rate = analysisRate;
    detector.maxLag = static_cast<std::int32_t>(std::ceil(rate / lowestHz)) + 2;
    detector.minLag = std::max(2, static_cast<std::int32_t>(std::floor(rate * kShortestLagSeconds)));
    detector.window = std::clamp(static_cast<std::int32_t>(std::floor(1.5 * detector.maxLag)), 192, 2048);
    detector.length = detector.maxLag + detector.window;
    std::int32_t size = 32;
    while (size < detector.length) size *= 2;

    FftPlan& fft = detector.fft;
    fft.release();
    fft.size = size;
    fft.setup = pffft_new_setup(size, PFFFT_REAL);
    if (fft.setup == nullptr) throw std::bad_alloc();
    const std::size_t bytes = static_cast<std::size_t>(size) * sizeof(float);
    for (float** buffer : {&fft.in, &fft.out, &fft.work}) {
        *buffer = static_cast<float*>(pffft_aligned_malloc(bytes));
        if (*buffer == nullptr) throw std::bad_alloc();
    }

    const std::size_t bins = static_cast<std::size_t>(size) / 2 + 1;
    detector.windowSpectrum.assign(bins, {0.0f, 0.0f});
    detector.energy.assign(static_cast<std::size_t>(detector.length) + 1, 0.0);
    detector.cmnd.assign(static_cast<std::size_t>(detector.maxLag) + 2, 1.0);
}

// Clears without resizing. The tracker's and quantiser's memory and the filter state survive it.
void Verinel::resetStream() {
    std::fill(inputRing.begin(), inputRing.end(), 0.0f);
    std::fill(wetRing.begin(), wetRing.end(), 0.0f);
    std::fill(weightRing.begin(), weightRing.end(), 0.0f);
    std::fill(detectBuffer.begin(), detectBuffer.end(), 0.0f);
    inputCount = 0;
    nextSynthesis = 0.0;
    detectFill = 0;
    hopFill = 0;
    energyTermsReady = 0;
    levelTermsReady = 0;
    levelSumReady = 0.0;
    windowSpectrumReady = false;
    voiced = false;
    periodSamples = defaultPeriod;
    shift = 0.0;
    markCount = 0;
    markCursor = 0;
    dropMarkSearch();
    earlySearchFrom = 0.0;
    dueMarksWait = false;
    dueMarksFrom = 0.0;
    pendingGrainCount = 0;
    grainHorizon = -1;
}

// ================================================================================================
// Parameters
// ================================================================================================

// Index into face::kParameters of an exact, case-sensitive match: by length first, then byte by byte.
// A null name, or one the module does not know, matches nothing (-1).
int parameterNamed(const char* name) noexcept {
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
std::int32_t integerParameter(float value, const face::ParameterFacts& facts) noexcept {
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
float floatParameter(float value, const face::ParameterFacts& facts) noexcept {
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
            key = integerParameter(value, facts);
            break;
        case face::kScale:
            scale = integerParameter(value, facts);
            break;
        case face::kTranspose:
            transpose = integerParameter(value, facts);
            break;
        case face::kInput:
            input = integerParameter(value, facts);
            break;
        case face::kSpeed:
            speed = floatParameter(value, facts);
            break;
        case face::kAmount:
            amount = floatParameter(value, facts);
            break;
        case face::kRef:
            ref = floatParameter(value, facts);
            break;
        case face::kMix:
            mix = floatParameter(value, facts);
            break;
        default:
            break;
    }
}

float Verinel::getParameter(const char* name) const noexcept {
    switch (parameterNamed(name)) {
        case face::kKey:
            return static_cast<float>(key);
        case face::kScale:
            return static_cast<float>(scale);
        case face::kTranspose:
            return static_cast<float>(transpose);
        case face::kInput:
            return static_cast<float>(input);
        case face::kSpeed:
            return speed;
        case face::kAmount:
            return amount;
        case face::kRef:
            return ref;
        case face::kMix:
            return mix;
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
    // The host changes parameters only between calls, so of the checks before every sample only the
    // first can find the input range changed.
    const std::int32_t latency = checkInputRange();
    const float wetShare = wetShareOfMix();
    for (unsigned int i = 0; i < count; ++i) {
        out[i] = processSample(in[i], latency, wetShare);
        updateMeters();
    }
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
    const std::int32_t latency = checkInputRange();
    const float wetShare = wetShareOfMix();
    for (unsigned int i = 0; i < count; ++i) {
        const float y = processSample(in[i], latency, wetShare);
        if (audio != nullptr) audio[i] = y;
        if (pitch != nullptr) pitch[i] = pitchCv;
    }
    updateMeters();
}

// "mix" as the output formula uses it: a NaN (stored as it is, and read back so) counts as the default 1,
// so that it cannot turn every output sample into a NaN.
float Verinel::wetShareOfMix() const noexcept { return std::isnan(mix) ? 1.0f : mix; }

// Restarts the stream when the input range changed since the last reset; returns the latency, the delay
// of the dry path and the look-back of grain synthesis: twice the range's longest period plus 64.
std::int32_t Verinel::checkInputRange() noexcept {
    if (input != activeInput) {
        activeInput = input;
        resetStream();
    }
    return face::latencySamples(sampleRate, input);
}

float Verinel::processSample(float x, std::int32_t latency, float wetShare) noexcept {
    // A non-finite sample would stay in the smoothing state for good; it counts as silence.
    if (!std::isfinite(x)) x = 0.0f;

    // Marks due behind a search still summed are placed before an analysis may change their inputs.
    if (dueMarksWait && samplesToNextAnalysis() == 1) placeAnalysisMarks();
    feedAnalysis(x);

    const std::int64_t mask = ringSize - 1;
    const std::int64_t t = inputCount;
    inputRing[static_cast<std::size_t>(t & mask)] = x;
    inputCount = t + 1;

    placeAnalysisMarks(DueMarks::kMayWait);
    synthesizeGrains(latency);
    if (inputCount >= markSearch.nextSlice) advanceMarkSearchSlice(latency);
    if (grainHorizon < t) advanceGrains(t + (kGrainChunkSamples - 1));

    const std::size_t slot = static_cast<std::size_t>(t & mask);
    const float accumulated = wetRing[slot];
    const float weight = weightRing[slot];
    wetRing[slot] = 0.0f;
    weightRing[slot] = 0.0f;
    // Where grains overlap thinly, divide by the floor rather than by a small weight.
    const float wet = accumulated / (weight < kWeightFloor ? kWeightFloor : weight);
    const float dry = t >= latency ? inputRing[static_cast<std::size_t>((t - latency) & mask)] : 0.0f;
    return (1.0f - wetShare) * dry + wetShare * wet;
}

void Verinel::updateMeters() noexcept {
    meters[0] = voiced ? static_cast<float>(detectedNote) : -1.0f;
    meters[1] = static_cast<float>(targetNote);
    meters[2] = voiced ? static_cast<float>(detectedNote + shift) : -1.0f;
    meters[3] = static_cast<float>(shift * 100.0);
}

// ================================================================================================
// Front end: two one-pole low-passes, decimation to about 24000 Hz, a segment refreshed every
// kHopSamples analysis samples, and a level gate on its newest window.
// ================================================================================================

void Verinel::feedAnalysis(float x) noexcept {
    smoothState[0] = (static_cast<double>(x) - smoothState[0]) * smoothing + smoothState[0];
    smoothState[1] = (smoothState[0] - smoothState[1]) * smoothing + smoothState[1];

    decimationPhase += 1;
    if (decimationPhase < decimation) return;
    decimationPhase = 0;
    const float sample = static_cast<float>(smoothState[1]);

    Detector& detector = detectors[activeInput];
    const std::int32_t length = detector.length;
    if (detectFill < length) {
        detectBuffer[static_cast<std::size_t>(detectFill)] = sample;
        detectFill += 1;
        if (detectFill < length) {
            if (detectFill % kPreWorkEvery == 0) prepareNextAnalysis(detector);
            return;
        }
    } else {
        hopBuffer[hopFill] = sample;
        hopFill += 1;
        if (hopFill < kHopSamples) {
            if (hopFill % kPreWorkEvery == 0) prepareNextAnalysis(detector);
            return;
        }
        float* segment = detectBuffer.data();
        std::memmove(segment, segment + kHopSamples,
                     static_cast<std::size_t>(length - kHopSamples) * sizeof(float));
        std::memcpy(segment + (length - kHopSamples), hopBuffer, sizeof hopBuffer);
        hopFill = 0;
    }

    const std::int32_t window = detector.window;
    double sumOfSquares = levelSumReady;  // the first levelTermsReady terms, summed in order before
    for (std::int32_t i = length - window + levelTermsReady; i < length; ++i) {
        const double value = detectBuffer[static_cast<std::size_t>(i)];
        sumOfSquares += value * value;
    }
    const double rms = std::sqrt(sumOfSquares / window);
    double freq = 0.0;
    double aperiodicity = 1.0;
    bool found = false;
    if (rms > kLevelGateRms) found = yin(detector, freq, aperiodicity);
    energyTermsReady = 0;
    levelTermsReady = 0;
    levelSumReady = 0.0;
    windowSpectrumReady = false;
    trackPitch(found, freq, aperiodicity, kHopSamples / analysisRate);
}

// Before an analysis the segment already holds most of the next one's samples, and part of the
// analysis's work is done as they become known, so that the sample completing the segment has less to
// do: the level gate's sum of squares (during a hop, over its first kLevelHop analysis samples), then,
// once that partial sum alone opens the gate (sums of squares only grow, so the analysis will run), the
// prefix sums of energy (over the rest of the hop) and the spectrum of the next window, its oldest
// `window` samples (at mid-hop, at the highest rates). A gated, quiet input so costs nothing it did not cost
// before; while the segment first fills, everything is summed as it arrives. Called every kPreWorkEvery
// analysis samples, so that the bookkeeping stays small beside the sums. The arithmetic and its order are
// those of the analysis itself.
void Verinel::prepareNextAnalysis(Detector& detector) noexcept {
    constexpr std::int32_t kLevelHop = kHopSamples / 4;
    static_assert(kLevelHop % kPreWorkEvery == 0 && kHopSamples % kPreWorkEvery == 0);
    const bool filling = detectFill < detector.length;
    // next[i] is the next segment's x[i] for i < known.
    const float* next = filling ? detectBuffer.data() : detectBuffer.data() + kHopSamples;
    const std::int32_t known = filling ? detectFill : detector.length - kHopSamples;
    const std::int32_t levelFirst = detector.length - detector.window;  // the newest window's start
    const std::int32_t levelUpTo =
        filling ? known : levelFirst + (known - levelFirst) * std::min(hopFill, kLevelHop) / kLevelHop;
    for (std::int32_t i = levelFirst + levelTermsReady; i < levelUpTo; ++i) {
        const double value = next[i];
        levelSumReady += value * value;
    }
    levelTermsReady = std::max(levelTermsReady, levelUpTo - levelFirst);
    const bool gateOpens = std::sqrt(levelSumReady / detector.window) > kLevelGateRms;

    std::int32_t energyUpTo = known;
    if (!filling) {
        // All of them by the last call of the hop.
        constexpr std::int32_t kLastCall = kHopSamples - kPreWorkEvery;
        energyUpTo =
            gateOpens && hopFill > kLevelHop ? known * (hopFill - kLevelHop) / (kLastCall - kLevelHop) : 0;
    }
    double* energy = detector.energy.data();
    energy[0] = 0.0;
    for (std::int32_t i = energyTermsReady; i < energyUpTo; ++i) {
        const double value = next[i];
        energy[i + 1] = energy[i] + value * value;
    }
    energyTermsReady = std::max(energyTermsReady, energyUpTo);

    const bool spectrumDue =
        filling || (hopFill >= kHopSamples / 2 && decimation >= kSpectrumPreWorkDecimation);
    if (spectrumDue && gateOpens && !windowSpectrumReady && detector.window <= known) {
        FftPlan& fft = detector.fft;
        std::copy(next, next + detector.window, fft.in);
        std::fill(fft.in + detector.window, fft.in + fft.size, 0.0f);
        takeWindowSpectrum(detector);
        windowSpectrumReady = true;
    }
}

// Input samples from the current one to the one whose front end runs the next analysis.
std::int32_t Verinel::samplesToNextAnalysis() const noexcept {
    const std::int32_t length = detectors[activeInput].length;
    const std::int32_t analysisSamples = detectFill < length ? length - detectFill : kHopSamples - hopFill;
    return (analysisSamples - 1) * decimation + (decimation - decimationPhase);
}

// ================================================================================================
// Detector: YIN on the segment, with the difference function from an FFT cross-correlation and
// prefix sums of energy.
// ================================================================================================

// Window spectrum: fft.in holds the oldest `window` samples, zero-padded to fft.size (and keeps them);
// the spectrum is kept unpacked.
void Verinel::takeWindowSpectrum(Detector& detector) noexcept {
    FftPlan& fft = detector.fft;
    const std::int32_t bins = fft.size / 2;
    pffft_transform_ordered(fft.setup, fft.in, fft.out, fft.work, PFFFT_FORWARD);
    std::complex<float>* windowSpectrum = detector.windowSpectrum.data();
    windowSpectrum[0] = {fft.out[0], 0.0f};
    windowSpectrum[bins] = {fft.out[1], 0.0f};
    // A complex<float> array may be read as its interleaved floats; bins 1 .. bins - 1 copy as a block.
    float* windowFloats = reinterpret_cast<float*>(windowSpectrum);
    std::memcpy(windowFloats + 2, fft.out + 2, static_cast<std::size_t>(fft.size - 2) * sizeof(float));
}

bool Verinel::yin(Detector& detector, double& freq, double& aperiodicity) noexcept {
    const float* x = detectBuffer.data();
    const std::int32_t window = detector.window;
    const std::int32_t length = detector.length;
    const std::int32_t maxLag = detector.maxLag;
    const std::int32_t size = detector.fft.size;
    const std::int32_t bins = size / 2;
    double* energy = detector.energy.data();
    double* cmnd = detector.cmnd.data();
    FftPlan& fft = detector.fft;

    // What prepareNextAnalysis summed during the hop is the same sums of the same samples.
    energy[0] = 0.0;
    for (std::int32_t i = energyTermsReady; i < length; ++i) {
        const double value = x[i];
        energy[i + 1] = energy[i] + value * value;
    }
    const double windowEnergy = energy[window];
    if (windowEnergy < 1e-12) return false;

    if (!windowSpectrumReady) {
        std::copy(x, x + window, fft.in);
        std::fill(fft.in + window, fft.in + size, 0.0f);
        takeWindowSpectrum(detector);
    }
    const std::complex<float>* windowSpectrum = detector.windowSpectrum.data();

    // Segment spectrum: the whole segment, zero-padded (its first `window` samples are in place).
    std::copy(x + window, x + length, fft.in + window);
    pffft_transform_ordered(fft.setup, fft.in, fft.out, fft.work, PFFFT_FORWARD);

    // Segment spectrum times the conjugate window spectrum, in single precision, packed into fft.in in
    // the same ordered layout (the imaginary parts of the DC and Nyquist bins drop out).
    const auto crossBin = [&](std::complex<float> s, std::complex<float> w) {
        const float re = s.real() * w.real() + s.imag() * w.imag();
        const float im = s.imag() * w.real() - s.real() * w.imag();
        return std::complex<float>{re, im};
    };
    const float* segment = fft.out;
    fft.in[0] = crossBin({segment[0], 0.0f}, windowSpectrum[0]).real();
    fft.in[1] = crossBin({segment[1], 0.0f}, windowSpectrum[bins]).real();
    for (std::int32_t k = 1; k < bins; ++k) {
        const std::ptrdiff_t at = 2 * std::ptrdiff_t{k};
        const std::complex<float> product = crossBin({segment[at], segment[at + 1]}, windowSpectrum[k]);
        fft.in[at] = product.real();
        fft.in[at + 1] = product.imag();
    }
    pffft_transform_ordered(fft.setup, fft.in, fft.out, fft.work, PFFFT_BACKWARD);
    const float* correlation = fft.out;  // correlation[lag] = size * sum of x[j] * x[j + lag], j < window

    // The factor 2 of the difference function times the 1 / size the unscaled inverse leaves out.
    const double correlationScale = 2.0 / size;
    double sum = 0.0;
    cmnd[0] = 1.0;
    for (std::int32_t lag = 1; lag <= maxLag; ++lag) {
        double difference =
            (energy[window + lag] + windowEnergy) - (correlation[lag] * correlationScale + energy[lag]);
        if (difference > 0.0) {
            sum += difference;
        } else {
            difference = 0.0;
        }
        cmnd[lag] = sum > 0.0 ? (lag * difference) / sum : 1.0;
    }

    // First dip below the threshold, followed to its bottom; else the global minimum (shortest lag on ties).
    std::int32_t lag = -1;
    for (std::int32_t candidate = detector.minLag; candidate < maxLag; ++candidate) {
        if (cmnd[candidate] < kYinThreshold) {
            lag = candidate;
            break;
        }
    }
    if (lag >= 0) {
        while (lag + 1 < maxLag && cmnd[lag + 1] < cmnd[lag]) ++lag;
    } else {
        lag = detector.minLag;
        for (std::int32_t candidate = detector.minLag + 1; candidate < maxLag; ++candidate) {
            if (cmnd[candidate] < cmnd[lag]) lag = candidate;
        }
    }

    double refinedLag = lag;
    const double curvature = (cmnd[lag - 1] + cmnd[lag + 1]) - (cmnd[lag] + cmnd[lag]);
    if (curvature > 0.0) refinedLag = refinedLag + ((cmnd[lag - 1] - cmnd[lag + 1]) * 0.5) / curvature;
    // The refinement is unclamped; above the search range it can reach zero or below.
    if (!(refinedLag > 0.0)) return false;

    freq = analysisRate / refinedLag;
    aperiodicity = cmnd[lag];
    return true;
}

// ================================================================================================
// Tracker: accepts reliable estimates, drops a single jump of more than 7 semitones, and holds the
// pitch through gaps of up to 30 ms.
// ================================================================================================

void Verinel::trackPitch(bool found, double freq, double aperiodicity, double hopSeconds) noexcept {
    bool reliable = found && aperiodicity < kReliableAperiodicity;
    double logTerm = 0.0;
    double note = 0.0;
    if (reliable) {
        logTerm = 12.0 * std::log2(freq / static_cast<double>(ref));
        note = logTerm + 69.0;
        reliable = std::isfinite(note);  // a NaN reference makes every note NaN
    }

    if (!reliable) {
        if (silentHops < std::numeric_limits<std::int32_t>::max()) silentHops += 1;
        if (static_cast<double>(silentHops) * hopSeconds > kHoldSeconds) voiced = false;
        return;
    }

    silentHops = 0;  // a dropped jump still counts as a present pitch for the hold
    if (voiced && std::fabs(note - detectedNote) > kJumpSemitones) {
        jumpCount += 1;
        if (jumpCount < 2) return;
    }

    voiced = true;
    jumpCount = 0;
    detectedNote = note;
    period = std::min(static_cast<double>(maxPeriod), std::max(16.0, sampleRate / freq));
    periodSamples = static_cast<std::int32_t>(period + 0.49999999999999994);  // period > 0: half away from 0
    updateCorrection(note, logTerm, hopSeconds);
}

// ================================================================================================
// Quantiser and glide: nearest allowed note with hysteresis, then one glide step of the correction.
// ================================================================================================

void Verinel::updateCorrection(double note, double logTerm, double hopSeconds) noexcept {
    std::int32_t base = static_cast<std::int32_t>(note);
    if (base > note) base -= 1;
    const std::uint16_t mask = face::kScales[scale].mask;
    std::int32_t nearest = base;
    double nearestDistance = 1e9;
    for (std::int32_t candidate = base - 6; candidate <= base + 7; ++candidate) {
        const std::int32_t pitchClass = ((candidate - key) % 12 + 12) % 12;
        const double distance = std::fabs(note - candidate);
        if (((mask >> pitchClass) & 1) != 0 && distance < nearestDistance) {
            nearest = candidate;
            nearestDistance = distance;
        }
    }

    // Move to a nearer note only when it is clearly nearer, or when the held target is far off.
    if (targetNote < 0) {
        targetNote = nearest;
    } else {
        const double heldDistance = std::fabs(note - targetNote);
        if (std::fabs(note - nearest) + kHysteresisSemitones < heldDistance ||
            heldDistance > kFarTargetSemitones)
            targetNote = nearest;
    }
    const double target = targetNote;

    const double alpha = speed > 0.0f ? 1.0 - std::exp(-hopSeconds / static_cast<double>(speed)) : 1.0;
    const double glided = shift + alpha * ((static_cast<double>(transpose) - shift) +
                                           (target - note) * static_cast<double>(amount));
    // A NaN amount must not stick in the glide; keep the last correction until the value is valid.
    if (!std::isfinite(glided)) return;
    shift = glided;
    pitchCv = static_cast<float>(((logTerm + 9.0) + shift) * 0.08333333333333333);
}

// ================================================================================================
// Analysis marks: positions one period apart on the input, each aligned to its predecessor by
// correlation while voiced, evenly spaced while unvoiced.
// ================================================================================================

// Four-point Catmull-Rom spline through p1 (t = 0) and p2 (t = 1), for one sample or four side by side.
// The three sample differences round in single precision, everything else in double.
template <class Samples>
inline Samples catmullRom(Samples p0, Samples p1, Samples p2, Samples p3, double t) {
    const auto a3 = 0.5 * widen(p3 - p0) + 1.5 * widen(p1 - p2);
    const auto a2 = widen(p0) - 2.5 * widen(p1) + 2.0 * widen(p2) - 0.5 * widen(p3);
    const auto a1 = 0.5 * widen(p2 - p0);
    return narrow(((a3 * t + a2) * t + a1) * t + widen(p1));
}

// The input at a fractional time, read from inputRing.
float Verinel::interpolateInput(double position) const noexcept {
    std::int64_t whole = static_cast<std::int64_t>(position);
    if (static_cast<double>(whole) > position) whole -= 1;
    const double t = position - static_cast<double>(whole);
    const std::int64_t mask = ringSize - 1;
    const float* ring = inputRing.data();
    return catmullRom(ring[(whole - 1) & mask], ring[whole & mask], ring[(whole + 1) & mask],
                      ring[(whole + 2) & mask], t);
}

// out[k] = interpolateInput(start + stride * k) for k < count, for a caller that has made sure every
// such sum is exact: then all reads share start's fraction, and their samples lie at whole steps. Runs of
// stride 1 and 2 are interpolated four at a time; each lane rounds as the single read does.
__attribute__((always_inline)) inline void interpolateRunOf(const float* ring, std::int64_t ringSize,
                                                            double start, std::int32_t count,
                                                            std::int32_t stride, float* out) {
    std::int64_t whole = static_cast<std::int64_t>(start);
    if (static_cast<double>(whole) > start) whole -= 1;
    const double t = start - static_cast<double>(whole);
    const std::int64_t mask = ringSize - 1;
    const std::int64_t first = (whole - 1) & mask;
    const std::int64_t span = static_cast<std::int64_t>(stride) * (count - 1) + 3;
    if (first + span < ringSize) {
        const float* samples = ring + first;
        std::int32_t k = 0;
        if (stride == 1) {
            for (; k + 4 <= count; k += 4) {
                const Float4 values = catmullRom(loadFloat4(samples + k), loadFloat4(samples + k + 1),
                                                 loadFloat4(samples + k + 2), loadFloat4(samples + k + 3), t);
                std::memcpy(out + k, &values, sizeof values);
            }
        } else if (stride == 2) {
            for (; k + 4 <= count; k += 4) {
                // Samples 2k .. 2k + 9: the even and odd ones from 2k and from 2k + 2.
                const float* p = samples + 2 * static_cast<std::ptrdiff_t>(k);
                const Float4 from0 = loadFloat4(p);
                const Float4 from4 = loadFloat4(p + 4);
                const Float4 from2 = loadFloat4(p + 2);
                const Float4 from6 = loadFloat4(p + 6);
                const Float4 values = catmullRom(__builtin_shufflevector(from0, from4, 0, 2, 4, 6),
                                                 __builtin_shufflevector(from0, from4, 1, 3, 5, 7),
                                                 __builtin_shufflevector(from2, from6, 0, 2, 4, 6),
                                                 __builtin_shufflevector(from2, from6, 1, 3, 5, 7), t);
                std::memcpy(out + k, &values, sizeof values);
            }
        }
        for (; k < count; ++k) {
            const float* p = samples + static_cast<std::ptrdiff_t>(stride) * k;
            out[k] = catmullRom(p[0], p[1], p[2], p[3], t);
        }
        return;
    }
    for (std::int32_t k = 0; k < count; ++k) {
        const std::int64_t at = whole + static_cast<std::int64_t>(stride) * k;
        out[k] = catmullRom(ring[(at - 1) & mask], ring[at & mask], ring[(at + 1) & mask],
                            ring[(at + 2) & mask], t);
    }
}

// The same, compiled for processors with AVX, whose 32-byte registers hold the four double lanes.
__attribute__((target("avx"))) void interpolateRunAvx(const float* ring, std::int64_t ringSize, double start,
                                                      std::int32_t count, std::int32_t stride, float* out) {
    interpolateRunOf(ring, ringSize, start, count, stride, out);
}

void Verinel::interpolateRun(double start, std::int32_t count, std::int32_t stride,
                             float* out) const noexcept {
    if (useAvx) {
        interpolateRunAvx(inputRing.data(), ringSize, start, count, stride, out);
    } else {
        interpolateRunOf(inputRing.data(), ringSize, start, count, stride, out);
    }
}

// The power of two above a positive position: sums position + k stay exact for whole k while below it.
inline double binadeTopOf(double position) { return std::ldexp(1.0, std::ilogb(position) + 1); }

// Half the width of the grains around a mark placed with a whole-sample period, and the reach of its
// search either way.
inline std::int32_t markHalfWidth(std::int32_t periodSamples) {
    return periodSamples >= 16 ? periodSamples >> 3 : 1;
}

// The lowest of the kMaxCandidates offsets a search of this half-width scores (see markSearchPosition).
inline std::int32_t lowestCandidateOffset(std::int32_t halfWidth) {
    return halfWidth >= kMaxCandidates - 1 ? -(kMaxCandidates / 2) : -halfWidth;
}

// A voiced mark is positioned by a correlation search against its predecessor, summed a slice per input
// sample (advanceMarkSearchSlice) rather than all in the sample where the mark falls due: it starts as
// soon as every read it sums has been received and no analysis can change its inputs before the mark
// falls due (else when it falls due), and the mark is counted when due as before.
// Invariant: markPos of a mark is read only once its search is done. Whoever needs it earlier, the next
// mark's stop test or grain synthesis, first asks whether the search's earliest outcome already settles
// the question; when it does not, the rest of the search is summed at once (completeMarkSearch).
// When an analysis shortens the marks' lag behind the input (a voice starting, the pitch rising), several
// marks fall due at once, each searched against the one before. With DueMarks::kMayWait they are placed
// one after another (dueMarksWait), each once the search before it is summed and its turn (dueMarksFrom)
// has come, spread over the samples before the next analysis. That places the same marks with the same
// inputs: nothing changes those before the next analysis, and the next analysis and any grain synthesis
// that may choose among them first place every mark due (DueMarks::kPlaceAll).
void Verinel::placeAnalysisMarks(DueMarks dueMarks) noexcept {
    const bool voicedNow = voiced;
    const double received = static_cast<double>(inputCount);
    for (;;) {
        const std::int64_t k = markCount;
        const std::int32_t markPeriodSamples = voicedNow ? periodSamples : defaultPeriod;
        const double step = voicedNow ? period : static_cast<double>(defaultPeriod);
        const std::int32_t halfWidth = markHalfWidth(markPeriodSamples);
        // Wait until every sample the search (or a grain around the mark) reads has been received. The test
        // rises with the prediction (rounding keeps the order): if the earliest one must wait, so must all.
        const auto mustWait = [&](double predicted) {
            return voicedNow ? (markPeriodSamples + 4 + predicted) + halfWidth >= received
                             : markPeriodSamples + 4 + predicted >= received;
        };
        if (markSearch.placed) {  // mark k - 1 waits for its search
            if (mustWait(markSearch.earliestPosition + step)) {
                dueMarksWait = false;
                return;
            }
            if (dueMarks == DueMarks::kMayWait && !markSearchSummed() &&
                dueMarksFitTheRing(received, step, markSearch.earliestPosition, markSearch.firstOffset)) {
                if (!dueMarksWait) dueMarksFrom = received + dueMarkPace(markSearch.earliestPosition);
                dueMarksWait = true;
                return;
            }
            completeMarkSearch();
        }
        const double previous =
            k > 0 ? markPos[(k - 1) & (kMarkCapacity - 1)] : static_cast<double>(markPeriodSamples + 4);
        const double predicted = previous + step;
        const bool searched = voicedNow && k > 0;
        if (mustWait(predicted)) {
            dueMarksWait = false;
            if (searched && markSearch.mark != k && received >= earlySearchFrom)
                considerEarlySearch(k, previous, predicted, halfWidth);
            return;
        }
        if (dueMarks == DueMarks::kMayWait && dueMarksWait) {
            // A due mark behind others waits for its turn; placed, it sets the next one's.
            if (received < dueMarksFrom &&
                dueMarksFitTheRing(received, step, previous, lowestCandidateOffset(halfWidth)))
                return;
            if (searched) dueMarksFrom = received + dueMarkPace(previous);
        }
        if (searched) {
            const std::int32_t pairs = std::min(periodSamples, markPeriod[(k - 1) & (kMarkCapacity - 1)]);
            const bool sameSearch = markSearch.mark == k && markSearch.previous == previous &&
                                    markSearch.predicted == predicted && markSearch.halfWidth == halfWidth &&
                                    markSearch.pairs == pairs;
            if (!sameSearch) startMarkSearch(k, previous, predicted, halfWidth, pairs);
            markSearch.placed = true;
            // Not a position: nothing reads it before the search writes the outcome.
            markPos[k & (kMarkCapacity - 1)] = std::numeric_limits<double>::quiet_NaN();
            // A search already summed (early, or whole in startMarkSearch) stores the position now.
            if (markSearchSummed()) completeMarkSearch();
        } else {
            if (markSearch.mark >= 0) dropMarkSearch();
            markPos[k & (kMarkCapacity - 1)] = predicted;
        }
        markPeriod[k & (kMarkCapacity - 1)] = markPeriodSamples;
        markCount = k + 1;
        if (markCount - markCursor > kMarkCapacity - 1) markCursor = markCount - (kMarkCapacity - 1);
    }
}

// Whether every mark due after position `after` fits the mark ring beside those from the cursor on, so
// that placing them later raises the cursor nowhere placing them now would not. They lie between `after`
// and the received input, each at least step + lowestOffset - 0.5 after the one before (a voiced step is
// 16 samples or more, its lowest offset at most an eighth of it or 64 below the prediction).
bool Verinel::dueMarksFitTheRing(double received, double step, double after,
                                 std::int32_t lowestOffset) const noexcept {
    const double spacing = step + lowestOffset - 1.0;
    if (!(spacing >= 1.0)) return false;
    const double dueBound = (received - after) / spacing + 2.0;
    return static_cast<double>(markCount - markCursor) + dueBound < static_cast<double>(kMarkCapacity - 1);
}

// Samples between the turns of the marks due after a mark near `position`: an even share of those left
// before the next analysis, which places whatever still waits.
double Verinel::dueMarkPace(double position) const noexcept {
    const std::int32_t halfWidth = markHalfWidth(periodSamples);
    const double received = static_cast<double>(inputCount);
    const double waiting = std::floor((received - (periodSamples + 4 + halfWidth) - position) / period);
    return std::floor((samplesToNextAnalysis() - 1) / (std::max(waiting, 0.0) + 1.0));
}

// Starts the search of voiced mark `mark`, not yet due, once every read it sums has been received, and
// only when the mark falls due before the next analysis, which may change the search's inputs and so
// waste what was summed. Otherwise notes in earlySearchFrom when to look again.
void Verinel::considerEarlySearch(std::int64_t mark, double previous, double predicted,
                                  std::int32_t halfWidth) noexcept {
    const double received = static_cast<double>(inputCount);
    const std::int32_t pairs = std::min(periodSamples, markPeriod[(mark - 1) & (kMarkCapacity - 1)]);
    // The highest read: candidate offset candidates - 1 + firstOffset, pair pairs - 1, and the spline's
    // two samples after it.
    const std::int32_t candidates = std::min(2 * halfWidth + 1, kMaxCandidates);
    const std::int32_t firstOffset = lowestCandidateOffset(halfWidth);
    const double highestRead = predicted + ((candidates - 1 + firstOffset) + (pairs - 1));
    if (!(highestRead + 4.0 < received)) {
        earlySearchFrom = highestRead + 4.0;
        return;
    }
    const double samplesToDue = std::floor((periodSamples + 4 + predicted) + halfWidth) + 1.0 - received;
    const std::int32_t samplesToAnalysis = samplesToNextAnalysis();
    if (samplesToDue < samplesToAnalysis) {
        startMarkSearch(mark, previous, predicted, halfWidth, pairs);
    } else {
        earlySearchFrom = received + samplesToAnalysis;
    }
}

// Sums the rest of the search in progress at once and, when its mark is placed, stores the position.
void Verinel::completeMarkSearch() noexcept {
    if (markSearch.mark < 0) return;
    advanceMarkSearch(std::numeric_limits<std::int32_t>::max());
    if (markSearch.placed) markPos[markSearch.mark & (kMarkCapacity - 1)] = markSearchPosition();
    dropMarkSearch();
}

// Whether every score of the search in progress is final (summed in slices, or directly when started).
bool Verinel::markSearchSummed() const noexcept {
    return markSearch.groupCount == 0 || markSearch.pair >= markSearch.pairs;
}

// Leaves no search in progress.
void Verinel::dropMarkSearch() noexcept {
    markSearch.mark = -1;
    markSearch.placed = false;
    markSearch.groupCount = 0;
    markSearch.pair = 0;
    markSearch.pairs = 0;
    markSearch.nextSlice = kNever;
}

// sums[l] += reads[l + 2p] * around[p] in single precision, for p from firstPair below lastPair in order.
// The lanes are independent, so they run side by side in vector registers without reordering any one
// sum (no fused multiply-add either way). Processors with AVX take a copy written with its intrinsics
// (useAvx, set in prepare): one widening and one double add per four lanes, which the generic
// vectors do not compile to.
static_assert(kScoreLanes == 16, "the lanes are four groups of four");

void sumScoreLanes(const float* reads, const float* around, std::int32_t firstPair, std::int32_t lastPair,
                   double* sums) {
    Double4 lanes0;
    Double4 lanes1;
    Double4 lanes2;
    Double4 lanes3;
    std::memcpy(&lanes0, sums, sizeof lanes0);
    std::memcpy(&lanes1, sums + 4, sizeof lanes1);
    std::memcpy(&lanes2, sums + 8, sizeof lanes2);
    std::memcpy(&lanes3, sums + 12, sizeof lanes3);
    for (std::int32_t pair = firstPair; pair < lastPair; ++pair) {
        const float weight = around[pair];
        const Float4 previousRead = {weight, weight, weight, weight};
        const float* lane = reads + 2 * std::ptrdiff_t{pair};
        lanes0 += __builtin_convertvector(loadFloat4(lane) * previousRead, Double4);
        lanes1 += __builtin_convertvector(loadFloat4(lane + 4) * previousRead, Double4);
        lanes2 += __builtin_convertvector(loadFloat4(lane + 8) * previousRead, Double4);
        lanes3 += __builtin_convertvector(loadFloat4(lane + 12) * previousRead, Double4);
    }
    std::memcpy(sums, &lanes0, sizeof lanes0);
    std::memcpy(sums + 4, &lanes1, sizeof lanes1);
    std::memcpy(sums + 8, &lanes2, sizeof lanes2);
    std::memcpy(sums + 12, &lanes3, sizeof lanes3);
}

__attribute__((target("avx"))) void sumScoreLanesAvx(const float* reads, const float* around,
                                                     std::int32_t firstPair, std::int32_t lastPair,
                                                     double* sums) {
    __m256d lanes0 = _mm256_loadu_pd(sums);
    __m256d lanes1 = _mm256_loadu_pd(sums + 4);
    __m256d lanes2 = _mm256_loadu_pd(sums + 8);
    __m256d lanes3 = _mm256_loadu_pd(sums + 12);
    for (std::int32_t pair = firstPair; pair < lastPair; ++pair) {
        const __m128 previousRead = _mm_set1_ps(around[pair]);
        const float* lane = reads + 2 * std::ptrdiff_t{pair};
        lanes0 = _mm256_add_pd(lanes0, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane), previousRead)));
        lanes1 = _mm256_add_pd(lanes1, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane + 4), previousRead)));
        lanes2 = _mm256_add_pd(lanes2, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane + 8), previousRead)));
        lanes3 = _mm256_add_pd(lanes3, _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(lane + 12), previousRead)));
    }
    _mm256_storeu_pd(sums, lanes0);
    _mm256_storeu_pd(sums + 4, lanes1);
    _mm256_storeu_pd(sums + 8, lanes2);
    _mm256_storeu_pd(sums + 12, lanes3);
}

// Where the finished search moves its predicted mark: to the offset whose surroundings correlate best with
// the previous mark's, refined by a parabola. The kMaxCandidates offsets scored: all
// of [-halfWidth, halfWidth] when they fit, from -halfWidth upwards for half-widths 64 to 126 (which still
// reach the prediction and its right neighbour), and -64 to 63 around the prediction for longer periods,
// where a window from -halfWidth would end before the prediction and lay every mark early.
double Verinel::markSearchPosition() const noexcept {
    const double* scores = searchSums.data() + kSearchScoresAt;
    const std::int32_t candidates = markSearch.candidates;
    const std::int32_t firstOffset = markSearch.firstOffset;
    double bestScore = -1e30;
    std::int32_t bestIndex = -firstOffset;  // offset 0 when no score beats the floor (all NaN)
    for (std::int32_t index = 0; index < candidates; ++index) {
        if (scores[index] > bestScore) {
            bestScore = scores[index];
            bestIndex = index;
        }
    }
    double position = markSearch.predicted + (bestIndex + firstOffset);
    if (bestIndex > 0 && bestIndex + 1 < candidates) {
        const double below = scores[bestIndex - 1];
        const double above = scores[bestIndex + 1];
        const double best = scores[bestIndex];
        const double curvature = below + above - 2.0 * best;
        if (curvature < 0.0) {
            const double step = std::clamp(0.5 * (below - above) / curvature, -0.5, 0.5);
            // Scores that overflowed to infinity give a NaN step; a NaN position would never be passed.
            if (!std::isnan(step)) position = position + step;
        }
    }
    return position;
}

// Sums up to about `steps` more steps of the search in progress (a step is one pair for all lanes of a
// group): the next pairs for every group, each candidate's in order, taking the reads they need first.
// Copies the scores out when the last pair is summed.
void Verinel::advanceMarkSearch(std::int32_t steps) noexcept {
    MarkSearch& search = markSearch;
    while (steps > 0 && search.pair < search.pairs && search.groupCount > 0) {
        const std::int32_t chunk =
            std::min(search.pairs - search.pair, std::max(1, steps / search.groupCount));
        const std::int32_t lastPair = search.pair + chunk;
        for (std::int32_t r = 0; r < search.readsCount; ++r) takeSearchReads(search.reads[r], lastPair);
        for (std::int32_t group = 0; group < search.groupCount; ++group) {
            (useAvx ? sumScoreLanesAvx : sumScoreLanes)(
                search.groupReads[group], previousReads.data(), search.pair, lastPair,
                searchSums.data() + std::ptrdiff_t{group} * kScoreLanes);
        }
        search.pair = lastPair;
        const std::int32_t done = chunk * search.groupCount;
        steps = done >= steps ? 0 : steps - done;
        if (lastPair < search.pairs) continue;
        double* scores = searchSums.data() + kSearchScoresAt;
        for (std::int32_t group = 0; group < search.groupCount; ++group) {
            const double* sums = searchSums.data() + std::ptrdiff_t{group} * kScoreLanes;
            const std::int32_t first = search.groupFirst[group];
            std::copy(sums, sums + (search.groupEnd[group] - first), scores + first);
        }
    }
}

// One sample's slice of the search in progress: the rest spread evenly over the samples until grain
// synthesis next runs, when that run may choose the searched mark (else a period later, or when the mark
// falls due), and at least kLeastSearchStepsPerSample steps.
void Verinel::advanceMarkSearchSlice(std::int32_t latency) noexcept {
    MarkSearch& search = markSearch;
    // Summed in chunks of at least kSearchChunkPairs pairs, which keep the per-call work small; the pace
    // is set again after each.
    advanceMarkSearch(search.stepCredit +
                      search.stepsPerSample * static_cast<std::int32_t>(inputCount - search.lastSlice));
    search.stepCredit = 0;
    search.lastSlice = inputCount;
    search.nextSlice = kNever;
    if (search.pair >= search.pairs) {
        // A due mark's position is stored at once, so that the next mark's search may start early.
        if (search.placed) completeMarkSearch();
        return;
    }
    const double now = static_cast<double>(inputCount - 1);
    // Grain synthesis runs on the first sample whose horizon, periodSamples + now, reaches its clock.
    double samplesLeft = std::ceil(nextSynthesis - static_cast<double>(periodSamples) - now);
    if (search.placed) {
        const double target = std::floor(nextSynthesis) - latency;
        const double previousDistance = std::fabs(markPos[(search.mark - 1) & (kMarkCapacity - 1)] - target);
        if (search.earliestPosition - target > previousDistance) samplesLeft += periodSamples;
        // Marks due behind this one wait for it: it is done by the next one's turn.
        if (dueMarksWait) samplesLeft = std::min(samplesLeft, std::max(dueMarksFrom - (now + 1.0), 1.0));
    } else {
        const double due = (search.predicted + search.halfWidth) + (periodSamples + 4);
        if (samplesLeft < due - now) {
            // That run comes before the mark is due and so cannot choose it, and before the next analysis
            // (an early search is due before that): it moves the clock on by the present synthesis period,
            // and the run after it comes no earlier than that clock less the longest period.
            const double synthesisPeriod =
                voiced ? period / std::exp2(shift * 0.08333333333333333) : static_cast<double>(defaultPeriod);
            const double clockStep = synthesisPeriod > 8.0 ? synthesisPeriod : 8.0;
            samplesLeft = std::max(due - now, std::ceil(nextSynthesis + clockStep - maxPeriod - now));
        }
    }
    // Done a block of kSearchMarginSamples ahead, so that the run of grain synthesis, itself costly, does
    // not share its block with the end of the search.
    if (samplesLeft > 2 * kSearchMarginSamples) samplesLeft -= kSearchMarginSamples;
    const std::int32_t left = (search.pairs - search.pair) * search.groupCount;
    search.stepsPerSample = kLeastSearchStepsPerSample;
    if (samplesLeft < 1.0) {
        search.stepsPerSample = std::max(left, 1);
    } else if (left / samplesLeft > kLeastSearchStepsPerSample) {
        search.stepsPerSample = static_cast<std::int32_t>(std::ceil(left / samplesLeft));
    }
    const std::int32_t chunk = std::min(left, kSearchChunkPairs * search.groupCount);
    search.nextSlice = inputCount + (chunk + search.stepsPerSample - 1) / search.stepsPerSample;
}

// Takes the entries of `reads` that summing the first `pairs` pairs needs and that are not taken yet.
void Verinel::takeSearchReads(SearchReads& reads, std::int32_t pairs) const noexcept {
    const std::int32_t needed = std::min(reads.count, reads.lead + reads.perPair * pairs - reads.first);
    if (needed <= reads.taken) return;
    const std::int32_t from = reads.taken;
    float* to = reads.to + reads.first;
    if (reads.exact) {
        interpolateRun(reads.start + static_cast<double>(reads.stride * from), needed - from, reads.stride,
                       to + from);
    } else {
        for (std::int32_t k = from; k < needed; ++k)
            to[k] = interpolateInput(reads.base + (reads.baseOffset + reads.stride * k));
    }
    reads.taken = needed;
}

// Takes the inputs of a search and lays out its reads and groups. Score of candidate `index` (offset index
// + firstOffset): the sum, in double and in order of j, of the single-precision products
// interpolateInput(predicted + offset + j) * interpolateInput(previous + j) for j = 1 - pairs, 3 - pairs,
// ... below pairs.
//
// Fast form, same bits. The reads around the previous mark are shared by every candidate. The reads
// around the predicted mark are shared too, once the rounding of (predicted + offset) + j is known: with
// B the power of two above predicted, a candidate whose predicted + offset stays below B adds exactly
// and reads at predicted + (offset + j), rounded once; a candidate at or above B has a sum that is a
// multiple of the coarser grid, which its own + j never leaves, so it reads at b + (candidate - first
// such candidate + j), b being the first such sum. Each of the two tables is read once per position,
// and the candidates are summed side by side, each in its own order. Near the stream's start, where
// the reads may span more than one power of two, the scores are summed directly, here.
void Verinel::startMarkSearch(std::int64_t mark, double previous, double predicted, std::int32_t halfWidth,
                              std::int32_t pairs) noexcept {
    MarkSearch& search = markSearch;
    const std::int32_t candidates = std::min(2 * halfWidth + 1, kMaxCandidates);
    const std::int32_t firstOffset = lowestCandidateOffset(halfWidth);
    search.mark = mark;
    search.placed = false;
    search.previous = previous;
    search.predicted = predicted;
    search.halfWidth = halfWidth;
    search.pairs = pairs;
    search.firstOffset = firstOffset;
    search.candidates = candidates;
    // The lowest offset, less the largest refinement step: every outcome lies at or after this sum.
    search.earliestPosition = (predicted + firstOffset) - 0.5;
    search.groupCount = 0;
    search.pair = 0;
    search.stepCredit = 0;
    search.stepsPerSample = kLeastSearchStepsPerSample;
    search.readsCount = 0;
    double* scores = searchSums.data() + kSearchScoresAt;

    if (pairs <= 0) {
        std::fill(scores, scores + candidates, 0.0);
        return;
    }
    const std::int32_t lowestStep = 1 - pairs + firstOffset;
    const std::int32_t highestStep = (candidates - 1 + firstOffset) + (pairs - 1);
    const double binadeTop = binadeTopOf(predicted);
    const bool sharedReads =
        predicted > 0.0 && predicted < 0x1p50 && predicted + highestStep < 2.0 * binadeTop;
    if (!sharedReads) {
        for (std::int32_t index = 0; index < candidates; ++index) {
            const std::int32_t offset = index + firstOffset;
            double score = 0.0;
            for (std::int32_t j = 1 - pairs; j < pairs; j += 2) {
                const float product =
                    interpolateInput(predicted + offset + j) * interpolateInput(previous + j);
                score += product;
            }
            scores[index] = score;
        }
        return;
    }

    const auto addReads = [&](float* to, double base, std::int32_t baseOffset, std::int32_t stride,
                              std::int32_t first, std::int32_t count, bool exact, std::int32_t lead,
                              std::int32_t perPair) {
        SearchReads& reads = search.reads[search.readsCount];
        reads.to = to;
        reads.base = base;
        reads.baseOffset = baseOffset;
        reads.start = base + baseOffset;
        reads.stride = stride;
        reads.first = first;
        reads.count = count;
        reads.exact = exact;
        reads.lead = lead;
        reads.perPair = perPair;
        reads.taken = 0;
        search.readsCount += 1;
    };
    // Around the previous mark: entry p for pair p.
    addReads(previousReads.data(), previous, 1 - pairs, 2, 0, pairs,
             previous > 0.0 && previous < 0x1p50 && previous + (pairs - 1) < binadeTopOf(previous), 0, 1);

    std::int32_t firstCoarse = 0;  // first candidate whose predicted + offset reaches binadeTop
    while (firstCoarse < candidates && predicted + (firstCoarse + firstOffset) < binadeTop) ++firstCoarse;

    // Groups of candidates [first, last) summed from a table whose entry c + 2p is the read for candidate
    // first + c and pair p; each table is padded so that the unused lanes of its last group stay inside.
    // Summing pairs below p reads the table up to its last group's offset + kScoreLanes + 2p.
    const auto addGroups = [&](std::int32_t first, std::int32_t last, const float* table) {
        for (std::int32_t index = first; index < last; index += kScoreLanes) {
            const std::int32_t group = search.groupCount;
            search.groupFirst[group] = index;
            search.groupEnd[group] = std::min(index + kScoreLanes, last);
            search.groupReads[group] = table + (index - first);
            std::fill_n(searchSums.data() + std::ptrdiff_t{group} * kScoreLanes, kScoreLanes, 0.0);
            search.groupCount = group + 1;
        }
        return (last - 1 - first) / kScoreLanes * kScoreLanes + kScoreLanes;
    };
    float* reads = candidateReads.data();
    const std::size_t tableSize = candidateReads.size() / 2;
    if (firstCoarse > 0) {
        // predicted + step rounds once: exact below binadeTop, and from there on whole steps of the first
        // rounded sum at or above it.
        const std::int32_t count = (firstCoarse - 1) + 2 * (pairs - 1) + 1;
        const double stepsBelowTop = std::ceil(binadeTop - predicted) - lowestStep;
        const std::int32_t exactCount =
            stepsBelowTop < count ? static_cast<std::int32_t>(stepsBelowTop) : count;
        std::fill(reads + count, reads + count + kScoreLanes, 0.0f);
        const std::int32_t lead = addGroups(0, firstCoarse, reads);
        addReads(reads, predicted, lowestStep, 1, 0, exactCount, true, lead, 2);
        if (exactCount < count)
            addReads(reads, predicted, lowestStep + exactCount, 1, exactCount, count - exactCount, true, lead,
                     2);
    }
    if (firstCoarse < candidates) {
        float* coarseReads = reads + tableSize;
        const double coarseBase = predicted + (firstCoarse + firstOffset);
        const std::int32_t count = (candidates - 1 - firstCoarse) + 2 * (pairs - 1) + 1;
        std::fill(coarseReads + count, coarseReads + count + kScoreLanes, 0.0f);
        const std::int32_t lead = addGroups(firstCoarse, candidates, coarseReads);
        addReads(coarseReads, coarseBase, 1 - pairs, 1, 0, count, true, lead, 2);
    }
    // The first slice, in this sample, sums a chunk and sets the pace.
    search.stepCredit = kSearchChunkPairs * search.groupCount;
    search.lastSlice = inputCount;
    search.nextSlice = search.groupCount > 0 ? inputCount : kNever;
}

// ================================================================================================
// Grains: a synthesis clock at the corrected period overlap-adds raised-cosine grains, cut around the
// mark nearest to each grain's time minus the latency, into wetRing and their weights into weightRing.
// ================================================================================================

// The input around a mark for the taps j = firstTap .. firstTap + taps - 1 of one grain: entry j - firstTap
// is interpolateInput(mark + (j + centreOffset)). When those positions are exactly one sample apart
// (checked, not assumed), they are read as one run sharing its fraction.
const float* Verinel::readGrain(double mark, double centreOffset, std::int32_t firstTap,
                                std::int32_t taps) noexcept {
    float* values = grainReads.data();
    const double first = mark + (static_cast<double>(firstTap) + centreOffset);
    bool evenlySpaced = first > 0.0 && first < 0x1p50 && first + (taps - 1) < binadeTopOf(first);
    for (std::int32_t k = 0; evenlySpaced && k < taps; ++k) {
        const double position = mark + (static_cast<double>(firstTap + k) + centreOffset);
        evenlySpaced = position == first + k;
    }
    if (evenlySpaced) {
        interpolateRun(first, taps, 1, values);
    } else {
        for (std::int32_t k = 0; k < taps; ++k)
            values[k] = interpolateInput(mark + (static_cast<double>(firstTap + k) + centreOffset));
    }
    return values;
}

// Each grain is added to the rings a chunk of times at a time (advanceGrains), not all in the sample that
// makes it: the taps for times up to grainHorizon are added by every pending grain, oldest first, before
// that horizon moves on, and a new grain adds its own up to the horizon at once. So every entry still sums
// its grains' taps in the order the grains were made, each tap as it would be added whole, and an entry
// is complete before the sample loop reads it (the horizon is past the current sample by then).
void Verinel::synthesizeGrains(std::int32_t latency) noexcept {
    const std::int64_t now = inputCount - 1;
    const double horizon = static_cast<double>(periodSamples + now);
    if (nextSynthesis > horizon) return;
    const bool voicedNow = voiced;
    do {
        const double synthesisPeriod =
            voicedNow ? period / std::exp2(shift * 0.08333333333333333) : static_cast<double>(defaultPeriod);
        std::int64_t centre = static_cast<std::int64_t>(nextSynthesis);
        if (static_cast<double>(centre) > nextSynthesis) centre -= 1;
        const auto targetTime = static_cast<double>(centre - latency);

        // Nearest mark from the cursor on; the later of two equally near marks. Never moves backwards.
        // A mark still searched lies at its earliestPosition or later: when that is already farther than
        // the mark before it, the search need not be completed for this choice.
        std::int64_t chosen = markCursor;
        for (;;) {
            if (chosen + 1 >= markCount) {
                // Marks due but waiting for the search before them are placed now: the choice may need them.
                if (!dueMarksWait) break;
                placeAnalysisMarks();
                if (chosen + 1 >= markCount) break;
            }
            const double chosenDistance = std::fabs(markPos[chosen & (kMarkCapacity - 1)] - targetTime);
            if (markSearch.placed && markSearch.mark == chosen + 1) {
                if (markSearch.earliestPosition - targetTime > chosenDistance) break;
                completeMarkSearch();
            }
            if (!(chosenDistance >= std::fabs(markPos[(chosen + 1) & (kMarkCapacity - 1)] - targetTime)))
                break;
            chosen += 1;
            markCursor = chosen;
        }
        // (The cursor reaches a searched mark only through the comparison above, which completes it.)

        if (chosen < markCount) {
            const double mark = markPos[chosen & (kMarkCapacity - 1)];
            const std::int32_t halfWidth = markPeriod[chosen & (kMarkCapacity - 1)];
            // Every read must have been received and still be held in inputRing.
            const bool readable =
                (mark - 3) - halfWidth >= 0.0 && (mark + 3) + halfWidth < static_cast<double>(inputCount) &&
                (halfWidth - mark) + static_cast<double>(inputCount + 3) < static_cast<double>(ringSize) &&
                halfWidth >= 1;
            if (readable) {
                if (pendingGrainCount == kPendingGrainCapacity) {
                    // No room: the oldest is added whole, which keeps the order of every entry's taps.
                    PendingGrain& oldest = pendingGrains[static_cast<std::size_t>(pendingGrainFirst)];
                    addGrainTaps(oldest, oldest.centre + oldest.halfWidth);
                    pendingGrainFirst = (pendingGrainFirst + 1) % kPendingGrainCapacity;
                    pendingGrainCount -= 1;
                }
                PendingGrain& grain = pendingGrains[static_cast<std::size_t>(
                    (pendingGrainFirst + pendingGrainCount) % kPendingGrainCapacity)];
                grain.mark = mark;
                grain.centreOffset = static_cast<double>(centre) - nextSynthesis;
                grain.centre = centre;
                grain.halfWidth = halfWidth;
                // Taps before the current sample would land in entries already read and cleared, to be
                // heard one ring length later: they are left out.
                grain.nextTap = std::max<std::int64_t>(1 - halfWidth, now - centre);
                grain.window = RaisedCosineWindow(halfWidth);
                pendingGrainCount += 1;
                // When its last reads could leave the input ring before their time comes, it is added
                // whole now, after every grain before it.
                const bool heldLongEnough =
                    static_cast<double>(centre + halfWidth + kGrainChunkSamples) + 3.0 <
                    (mark - halfWidth) + static_cast<double>(ringSize);
                if (heldLongEnough) {
                    addGrainTaps(grain, grainHorizon);
                } else {
                    completeGrains();
                }
            }
        }

        nextSynthesis = synthesisPeriod > 8.0 ? nextSynthesis + synthesisPeriod : nextSynthesis + 8.0;
    } while (nextSynthesis <= horizon);
}

// Adds the taps of `grain` for times up to lastTime, in order.
void Verinel::addGrainTaps(PendingGrain& grain, std::int64_t lastTime) noexcept {
    const std::int32_t halfWidth = grain.halfWidth;
    const std::int64_t lastTap = std::min<std::int64_t>(halfWidth, lastTime - grain.centre);
    if (lastTap < grain.nextTap) return;
    const auto firstTap = static_cast<std::int32_t>(grain.nextTap);
    const float* values = readGrain(grain.mark, grain.centreOffset, firstTap,
                                    static_cast<std::int32_t>(lastTap) - firstTap + 1);
    const std::int64_t mask = ringSize - 1;
    // Locals, so that the window's state and the rings' addresses stay in registers through the loop.
    RaisedCosineWindow window = grain.window;
    const double centreOffset = grain.centreOffset;
    const std::int64_t centre = grain.centre;
    float* const wet = wetRing.data();
    float* const weights = weightRing.data();
    for (std::int64_t j = firstTap; j <= lastTap; ++j) {
        const double x = static_cast<double>(j) + centreOffset;  // distance from the grain centre
        // Only the last tap can fall outside, so the window sees consecutive taps.
        if (x <= -halfWidth || x >= halfWidth) continue;
        const float weight = window.weight(x);
        const float value = values[j - firstTap];
        const std::size_t slot = static_cast<std::size_t>((centre + j) & mask);
        wet[slot] += value * weight;
        weights[slot] += weight;
    }
    grain.window = window;
    grain.nextTap = lastTap + 1;
}

// Adds every tap of every pending grain now, oldest first, and empties the queue.
void Verinel::completeGrains() noexcept {
    for (std::int32_t i = 0; i < pendingGrainCount; ++i) {
        PendingGrain& grain =
            pendingGrains[static_cast<std::size_t>((pendingGrainFirst + i) % kPendingGrainCapacity)];
        addGrainTaps(grain, grain.centre + grain.halfWidth);
    }
    pendingGrainCount = 0;
}

// Moves grainHorizon on to `time`: every pending grain, oldest first, adds its taps up to it, and those
// added whole leave the queue.
void Verinel::advanceGrains(std::int64_t time) noexcept {
    grainHorizon = time;
    std::int32_t finished = 0;  // leading grains added whole; a finished one behind an unfinished one waits
    for (std::int32_t i = 0; i < pendingGrainCount; ++i) {
        PendingGrain& grain =
            pendingGrains[static_cast<std::size_t>((pendingGrainFirst + i) % kPendingGrainCapacity)];
        addGrainTaps(grain, time);
        if (finished == i && grain.nextTap > grain.halfWidth) finished = i + 1;
    }
    pendingGrainFirst = (pendingGrainFirst + finished) % kPendingGrainCapacity;
    pendingGrainCount -= finished;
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
