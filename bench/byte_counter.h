// Counts the heap bytes requested and not yet released by any code in this process, including a module
// library loaded with dlopen, while a ByteCounter is alive. The C++ allocation operators and the C
// allocation functions (malloc and its kin) of this executable replace the library's, so calls from the
// module, from the FFT layer and from FFTW all pass through them.
#pragma once

namespace verinel::bench {

// One counter at a time, used from one thread. Blocks allocated before the counter started are not
// counted, and releasing them is not subtracted.
class ByteCounter {
public:
    ByteCounter();
    ~ByteCounter();
    ByteCounter(const ByteCounter&) = delete;
    ByteCounter& operator=(const ByteCounter&) = delete;

    // Bytes requested since construction and still held, by origin.
    long long liveCxxBytes() const;  // operator new, every form
    long long liveCBytes() const;    // malloc, calloc, realloc, memalign, aligned_alloc, posix_memalign
    long long liveBytes() const { return liveCxxBytes() + liveCBytes(); }
    long long allocations() const;  // successful allocations since construction
    long long liveBlocks() const;   // of those, the blocks still held
    // False when more blocks were live at once than the counter can track; the figures are then low.
    bool complete() const;

    // False in sanitizer builds, where the sanitizer owns the allocation functions; nothing is counted.
    static bool available();
};

}  // namespace verinel::bench
