// Single-precision real FFT over FFTW3, in the ordered real-spectrum layout the detector works in.
//
// Ordered real spectrum of N floats (what kForward writes and kBackward reads):
//   entry 0          = real part of bin 0 (DC)
//   entry 1          = real part of bin N/2 (Nyquist)
//   entries 2k, 2k+1 = real and imaginary parts of bin k, for 1 <= k < N/2
// The imaginary parts of bins 0 and N/2 are zero for real signals and are not stored.
//
// Scaling: forward is X[k] = sum_j x[j] e^{-2 pi i jk/N}; backward is unscaled, so
// backward(forward(x)) = N x.
#pragma once

#include <cstddef>

struct RealFftSetup;

enum class FftDirection { kForward, kBackward };

// Returns null unless size is a positive multiple of 32, or when resources run out. Safe to call from
// several threads at once.
RealFftSetup* newRealFftSetup(int size);

// Accepts null. Safe to call from several threads at once.
void destroyRealFftSetup(RealFftSetup* setup);

// Transforms N floats from input into N floats of output, using a set-up from newRealFftSetup. input may
// equal output; otherwise input is left unchanged. Buffers of any float alignment work; 64-byte aligned
// ones save a copy. Allocates nothing. The set-up holds scratch space: one set-up runs one transform at a
// time.
void transformRealFft(RealFftSetup* setup, const float* input, float* output, FftDirection direction);

// The same transforms on the set-up's own bins, N/2 + 1 interleaved (real, imaginary) pairs of floats (bin k
// at entries 2k and 2k + 1), for a caller that works on the spectrum in place of the ordered layout:
// forwardRealFftBins leaves the spectrum of input there; backwardRealFftBins transforms what is there into
// output, overwriting the bins. input must not be output. Allocate nothing.
float* realFftBins(RealFftSetup* setup);
void forwardRealFftBins(RealFftSetup* setup, const float* input);
void backwardRealFftBins(RealFftSetup* setup, float* output);

// Memory aligned to 64 bytes, or null on failure.
void* fftAlignedMalloc(std::size_t bytes);

// Accepts null.
void fftAlignedFree(void* block);
