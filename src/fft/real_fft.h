// Single-precision real FFT over FFTW3, on a set-up's own spectrum of N/2 + 1 bins.
//
// The bins are interleaved (real, imaginary) pairs of floats, bin k at entries 2k and 2k + 1; for real
// signals the imaginary parts of bins 0 (DC) and N/2 (Nyquist) are zero.
// Scaling: forward is X[k] = sum_j x[j] e^{-2 pi i jk/N}; backward is unscaled, so
// backward(forward(x)) = N x.
#pragma once

#include <cstddef>

struct RealFftSetup;

// Returns null unless size is a positive multiple of 32, or when resources run out. Safe to call from
// several threads at once.
RealFftSetup* newRealFftSetup(int size);

// Accepts null. Safe to call from several threads at once.
void destroyRealFftSetup(RealFftSetup* setup);

// The set-up's bins. forwardRealFftBins leaves there the spectrum of the N floats of input (which it only
// reads); backwardRealFftBins transforms what the caller left there into the N floats of output,
// overwriting the bins. Buffers of any float alignment work; 64-byte aligned ones save a copy. Neither
// allocates. The set-up holds the bins and scratch space: one set-up runs one transform at a time.
float* realFftBins(RealFftSetup* setup);
void forwardRealFftBins(RealFftSetup* setup, const float* input);
void backwardRealFftBins(RealFftSetup* setup, float* output);

// Memory aligned to 64 bytes, or null on failure.
void* fftAlignedMalloc(std::size_t bytes);

// Accepts null.
void fftAlignedFree(void* block);
