// This file defines operator new/delete (every form), the C allocation functions (forwarded to glibc's
// __libc_* entry points) and the lock calls (forwarded via dlsym(RTLD_NEXT)) in the test executable, which
// comes first in symbol lookup: a dlopen'd module library binds its calls to these definitions too.
#include "allocation_counter.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VERINEL_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VERINEL_SANITIZER_OWNS_MALLOC 1
#endif
#endif
#ifndef VERINEL_SANITIZER_OWNS_MALLOC
#define VERINEL_SANITIZER_OWNS_MALLOC 0
#endif

#if !VERINEL_SANITIZER_OWNS_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}
#endif

namespace {

// The allocator underneath, reached without passing through the counting definitions below.
void* rawMalloc(std::size_t size) {
#if VERINEL_SANITIZER_OWNS_MALLOC
    return std::malloc(size);
#else
    return __libc_malloc(size);
#endif
}

void* rawMemalign(std::size_t alignment, std::size_t size) {
#if VERINEL_SANITIZER_OWNS_MALLOC
    void* pointer = nullptr;
    return posix_memalign(&pointer, alignment, size) == 0 ? pointer : nullptr;
#else
    return __libc_memalign(alignment, size);
#endif
}

void rawFree(void* pointer) {
#if VERINEL_SANITIZER_OWNS_MALLOC
    std::free(pointer);
#else
    __libc_free(pointer);
#endif
}

std::atomic<int> activeGuards{0};
std::atomic<long long> allocationCount{0};
std::atomic<long long> deallocationCount{0};
std::atomic<long long> lockCount{0};
// Successful throwing allocations left before operator new starts failing; negative: never fails.
std::atomic<long long> allocationsBeforeFailure{-1};

bool counting() { return activeGuards.load(std::memory_order_relaxed) > 0; }

void noteAllocation() {
    if (counting()) allocationCount.fetch_add(1, std::memory_order_relaxed);
}

void noteDeallocation(void* pointer) {
    if (pointer != nullptr && counting()) deallocationCount.fetch_add(1, std::memory_order_relaxed);
}

void noteLock() {
    if (counting()) lockCount.fetch_add(1, std::memory_order_relaxed);
}

void throwIfFailureDue() {
    if (!counting()) return;
    const long long remaining = allocationsBeforeFailure.load(std::memory_order_relaxed);
    if (remaining == 0) throw std::bad_alloc();
    if (remaining > 0) allocationsBeforeFailure.store(remaining - 1, std::memory_order_relaxed);
}

void* allocateOrNull(std::size_t size) {
    noteAllocation();
    return rawMalloc(size == 0 ? 1 : size);
}

void* allocateAlignedOrNull(std::size_t size, std::align_val_t alignment) {
    noteAllocation();
    return rawMemalign(std::max(static_cast<std::size_t>(alignment), sizeof(void*)), size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    throwIfFailureDue();
    void* pointer = allocateOrNull(size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    throwIfFailureDue();
    void* pointer = allocateAlignedOrNull(size, alignment);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

void release(void* pointer) {
    noteDeallocation(pointer);
    rawFree(pointer);
}

// The next definition of a function after this executable's own, found on first use.
template <typename Function>
Function nextDefinition(std::atomic<void*>& slot, const char* name) {
    void* found = slot.load(std::memory_order_acquire);
    if (found == nullptr) {
        found = dlsym(RTLD_NEXT, name);
        if (found == nullptr) std::abort();
        slot.store(found, std::memory_order_release);
    }
    return reinterpret_cast<Function>(found);
}

#define VERINEL_FORWARD_LOCK(name, Argument) \
    static std::atomic<void*> slot{nullptr}; \
    noteLock();                              \
    return nextDefinition<int (*)(Argument*)>(slot, name)(argument)

#define VERINEL_FORWARD_TIMED_LOCK(name, Argument) \
    static std::atomic<void*> slot{nullptr};       \
    noteLock();                                    \
    return nextDefinition<int (*)(Argument*, const timespec*)>(slot, name)(argument, timeout)

}  // namespace

namespace verinel::test {

AllocationCounter::AllocationCounter()
    : allocationsAtStart(allocationCount.load()),
      deallocationsAtStart(deallocationCount.load()),
      locksAtStart(lockCount.load()) {
    activeGuards.fetch_add(1);
}

AllocationCounter::~AllocationCounter() {
    if (armsFailure) allocationsBeforeFailure.store(-1);
    activeGuards.fetch_sub(1);
}

long long AllocationCounter::allocations() const { return allocationCount.load() - allocationsAtStart; }
long long AllocationCounter::deallocations() const { return deallocationCount.load() - deallocationsAtStart; }
long long AllocationCounter::locks() const { return lockCount.load() - locksAtStart; }

void AllocationCounter::failAllocationsAfter(long long successes) {
    armsFailure = true;
    allocationsBeforeFailure.store(successes < 0 ? 0 : successes);
}

bool AllocationCounter::countsCAllocations() { return !VERINEL_SANITIZER_OWNS_MALLOC; }

}  // namespace verinel::test

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAlignedOrNull(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAlignedOrNull(size, alignment);
}

void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { release(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { release(pointer); }

#if !VERINEL_SANITIZER_OWNS_MALLOC
extern "C" {

void* malloc(std::size_t size) noexcept {
    noteAllocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    noteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
    noteAllocation();
    noteDeallocation(pointer);
    return __libc_realloc(pointer, size);
}

void free(void* pointer) noexcept {
    noteDeallocation(pointer);
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
    if (!powerOfTwo || alignment % sizeof(void*) != 0) return 22;  // EINVAL
    noteAllocation();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return 12;  // ENOMEM
    *result = pointer;
    return 0;
}
}  // extern "C"
#endif

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* argument) noexcept {
    VERINEL_FORWARD_LOCK("pthread_mutex_lock", pthread_mutex_t);
}
int pthread_mutex_trylock(pthread_mutex_t* argument) noexcept {
    VERINEL_FORWARD_LOCK("pthread_mutex_trylock", pthread_mutex_t);
}
int pthread_mutex_timedlock(pthread_mutex_t* argument, const timespec* timeout) noexcept {
    VERINEL_FORWARD_TIMED_LOCK("pthread_mutex_timedlock", pthread_mutex_t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* argument) noexcept {
    VERINEL_FORWARD_LOCK("pthread_rwlock_rdlock", pthread_rwlock_t);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* argument) noexcept {
    VERINEL_FORWARD_LOCK("pthread_rwlock_wrlock", pthread_rwlock_t);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* argument) noexcept {
    VERINEL_FORWARD_LOCK("pthread_rwlock_tryrdlock", pthread_rwlock_t);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* argument) noexcept {
    VERINEL_FORWARD_LOCK("pthread_rwlock_trywrlock", pthread_rwlock_t);
}
int pthread_rwlock_timedrdlock(pthread_rwlock_t* argument, const timespec* timeout) noexcept {
    VERINEL_FORWARD_TIMED_LOCK("pthread_rwlock_timedrdlock", pthread_rwlock_t);
}
int pthread_rwlock_timedwrlock(pthread_rwlock_t* argument, const timespec* timeout) noexcept {
    VERINEL_FORWARD_TIMED_LOCK("pthread_rwlock_timedwrlock", pthread_rwlock_t);
}
int sem_wait(sem_t* argument) { VERINEL_FORWARD_LOCK("sem_wait", sem_t); }
int sem_timedwait(sem_t* argument, const timespec* timeout) {
    VERINEL_FORWARD_TIMED_LOCK("sem_timedwait", sem_t);
}
int sem_trywait(sem_t* argument) noexcept { VERINEL_FORWARD_LOCK("sem_trywait", sem_t); }
}  // extern "C"
