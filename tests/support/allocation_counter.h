// Counts heap allocations and lock calls made by any code in the test process, including a module library
// loaded with dlopen, while an AllocationCounter is alive.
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

}  // namespace verinel::test
