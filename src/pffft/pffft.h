/* Single-precision real FFT with the PFFFT interface, computed by FFTW3.
 *
 * Ordered real spectrum of N floats (what PFFFT_FORWARD writes and PFFFT_BACKWARD reads):
 *   entry 0          = real part of bin 0 (DC)
 *   entry 1          = real part of bin N/2 (Nyquist)
 *   entries 2k, 2k+1 = real and imaginary parts of bin k, for 1 <= k < N/2
 * The imaginary parts of bins 0 and N/2 are zero for real signals and are not stored.
 *
 * Scaling: forward is X[k] = sum_j x[j] e^{-2 pi i jk/N}; backward is unscaled, so
 * backward(forward(x)) = N x.
 */
#ifndef VERINEL_PFFFT_H
#define VERINEL_PFFFT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PFFFT_Setup PFFFT_Setup;

typedef enum { PFFFT_FORWARD, PFFFT_BACKWARD } pffft_direction_t;

typedef enum { PFFFT_REAL, PFFFT_COMPLEX } pffft_transform_t;

/* Returns null unless transform is PFFFT_REAL and N is a positive multiple of 32, or when resources
 * run out. Safe to call from several threads at once. */
PFFFT_Setup* pffft_new_setup(int N, pffft_transform_t transform);

/* Accepts null. Safe to call from several threads at once. */
void pffft_destroy_setup(PFFFT_Setup* setup);

/* Transforms N floats from input into N floats of output, using a set-up from pffft_new_setup.
 * input may equal output; otherwise input is left unchanged. Buffers of any float alignment work;
 * 64-byte aligned ones save a copy. work may be null or hold N floats and is not used. Allocates
 * nothing. The set-up holds scratch space: one set-up runs one transform at a time. */
void pffft_transform_ordered(PFFFT_Setup* setup, const float* input, float* output, float* work,
                             pffft_direction_t direction);

/* Memory aligned to 64 bytes, or null on failure. */
void* pffft_aligned_malloc(size_t nb_bytes);

/* Accepts null. */
void pffft_aligned_free(void* p);

#ifdef __cplusplus
}
#endif

#endif /* VERINEL_PFFFT_H */
