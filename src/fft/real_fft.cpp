// The real FFT of real_fft.h over FFTW3 single precision.
//
// Each set-up owns one out-of-place r2c plan and one out-of-place c2r plan, both made on the set-up's
// own 64-byte aligned arrays: a staging buffer of N real samples and a spectrum of N/2 + 1 complex bins.
// Transforms run on the caller's buffers through FFTW's new-array execute functions whenever the
// caller's real buffer has the plan's alignment, and through the staging buffer otherwise.

#include "real_fft.h"

#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr std::size_t kAlignmentBytes = 64;
constexpr int kSizeMultiple = 32;

// FFTW's planner keeps global state: plan creation and destruction from several threads must not overlap.
// The mutex orders this layer's own calls; FFTW's planner hook also orders them with any other user of
// the same FFTW in the process (another plugin in the same host, say), which this mutex cannot see.
std::mutex plannerMutex;
std::once_flag plannerMadeThreadSafe;

}  // namespace

struct RealFftSetup {
    int size = 0;
    float* realStaging = nullptr;       // size floats
    fftwf_complex* spectrum = nullptr;  // size / 2 + 1 bins
    int realAlignment = 0;              // fftwf_alignment_of(realStaging)
    fftwf_plan forwardPlan = nullptr;   // realStaging -> spectrum
    fftwf_plan backwardPlan = nullptr;  // spectrum -> realStaging
};

namespace {

void releaseSetup(RealFftSetup* setup) {
    {
        std::lock_guard<std::mutex> lock(plannerMutex);
        if (setup->forwardPlan != nullptr) fftwf_destroy_plan(setup->forwardPlan);
        if (setup->backwardPlan != nullptr) fftwf_destroy_plan(setup->backwardPlan);
    }
    fftAlignedFree(setup->realStaging);
    fftAlignedFree(setup->spectrum);
    delete setup;
}

}  // namespace

RealFftSetup* newRealFftSetup(int size) {
    if (size <= 0 || size % kSizeMultiple != 0) return nullptr;
    const std::size_t floats = static_cast<std::size_t>(size);

    auto* setup = new (std::nothrow) RealFftSetup{};
    if (setup == nullptr) return nullptr;
    setup->size = size;
    setup->realStaging = static_cast<float*>(fftAlignedMalloc(floats * sizeof(float)));
    setup->spectrum = static_cast<fftwf_complex*>(fftAlignedMalloc((floats / 2 + 1) * sizeof(fftwf_complex)));
    if (setup->realStaging == nullptr || setup->spectrum == nullptr) {
        releaseSetup(setup);
        return nullptr;
    }
    std::call_once(plannerMadeThreadSafe, fftwf_make_planner_thread_safe);
    {
        std::lock_guard<std::mutex> lock(plannerMutex);
        setup->forwardPlan = fftwf_plan_dft_r2c_1d(size, setup->realStaging, setup->spectrum, FFTW_ESTIMATE);
        setup->backwardPlan = fftwf_plan_dft_c2r_1d(size, setup->spectrum, setup->realStaging, FFTW_ESTIMATE);
    }
    if (setup->forwardPlan == nullptr || setup->backwardPlan == nullptr) {
        releaseSetup(setup);
        return nullptr;
    }
    setup->realAlignment = fftwf_alignment_of(setup->realStaging);
    return setup;
}

void destroyRealFftSetup(RealFftSetup* setup) {
    if (setup != nullptr) releaseSetup(setup);
}

float* realFftBins(RealFftSetup* setup) { return &setup->spectrum[0][0]; }

void forwardRealFftBins(RealFftSetup* setup, const float* input) {
    // An out-of-place r2c plan preserves its input, so the caller's samples are only read.
    float* samples = const_cast<float*>(input);
    if (fftwf_alignment_of(samples) != setup->realAlignment) {
        std::memcpy(setup->realStaging, input, static_cast<std::size_t>(setup->size) * sizeof(float));
        samples = setup->realStaging;
    }
    fftwf_execute_dft_r2c(setup->forwardPlan, samples, setup->spectrum);
}

void backwardRealFftBins(RealFftSetup* setup, float* output) {
    const bool outputMatchesPlan = fftwf_alignment_of(output) == setup->realAlignment;
    float* samples = outputMatchesPlan ? output : setup->realStaging;
    fftwf_execute_dft_c2r(setup->backwardPlan, setup->spectrum, samples);
    if (!outputMatchesPlan)
        std::memcpy(output, setup->realStaging, static_cast<std::size_t>(setup->size) * sizeof(float));
}

void* fftAlignedMalloc(std::size_t bytes) {
    if (bytes > SIZE_MAX - (kAlignmentBytes - 1)) return nullptr;
    // aligned_alloc needs a size that is a multiple of the alignment; a zero request still gets a block.
    std::size_t roundedBytes = (bytes + kAlignmentBytes - 1) / kAlignmentBytes * kAlignmentBytes;
    if (roundedBytes == 0) roundedBytes = kAlignmentBytes;
    return std::aligned_alloc(kAlignmentBytes, roundedBytes);
}

void fftAlignedFree(void* block) { std::free(block); }
