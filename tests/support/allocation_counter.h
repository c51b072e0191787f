// Watches the heap and the lock calls of any code in this process, including a module library loaded with
// dlopen: operator new/delete (every form), the C allocation functions and the lock calls are replaced in
// the executable that links this file. AllocationCounter counts calls, for the real-time and failure tests;
// ByteCounter keeps the bytes still held, for the memory benchmark.
#pragma once

namespace verinel::test {

// Scope guard: counting is on from construction to destruction (guards may nest). The counts cover every
// thread. C allocations (malloc and friends) are counted only in builds without a sanitizer, which owns
// those functions there; operator new and the lock calls are counted in every build.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Counts since this guard was constructed.
    long long allocations() const;    // operator new (every form), malloc, calloc, realloc, aligned forms
    long long deallocations() const;  // operator delete (every form) and free, of non-null pointers
    long long locks() const;          // pthread mutex and rwlock locks (also try and timed), sem_wait

    // After `successes` more allocations through the throwing forms of operator new, every further one
    // throws std::bad_alloc, until this guard ends. For testing recovery from a failed allocation.
    void failAllocationsAfter(long long successes);

    // True when malloc and friends are replaced in this build, so that allocations() includes them.
    static bool countsCAllocations();

private:
    long long allocationsAtStart;
    long long deallocationsAtStart;
    long long locksAtStart;
    bool armsFailure = false;
};

// Scope guard over the heap bytes requested since construction and not yet released, from every thread.
// One at a time (a second one alive at once aborts). Blocks allocated before it started are not counted,
// and releasing them is not subtracted. The sizes are the requested ones, not the allocator's rounding.
class ByteCounter {
public:
    ByteCounter();
    ~ByteCounter();
    ByteCounter(const ByteCounter&) = delete;
    ByteCounter& operator=(const ByteCounter&) = delete;

    // Bytes still held, by origin.
    long long liveCxxBytes() const;  // operator new, every form
    long long liveCBytes() const;    // malloc, calloc, realloc, memalign, aligned_alloc, posix_memalign
    long long liveBytes() const { return liveCxxBytes() + liveCBytes(); }
    // What the allocator holds for those blocks: each one's chunk, its usable size (the request
    // rounded up) and its size word; at least liveBytes().
    long long liveHeapBytes() const;
    long long allocations() const;  // successful allocations since construction
    long long liveBlocks() const;   // of those, the blocks still held
    // False when more blocks were live at once than the counter can track; the figures are then low.
    bool complete() const;

    // False in sanitizer builds, where the sanitizer owns malloc and friends; nothing is counted there.
    static bool available();
};

}  // namespace verinel::test
