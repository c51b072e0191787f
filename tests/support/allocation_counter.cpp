// This file defines operator new/delete (every form), the C allocation functions (forwarded to glibc's
// __libc_* entry points) and the lock calls (forwarded via dlsym(RTLD_NEXT)) in the executable, which comes
// first in symbol lookup: a dlopen'd module library binds its calls to these definitions too. ByteCounter's
// live blocks sit in a fixed open-addressing table (pointer -> size and origin), so that tracking a block
// never allocates.
#include "allocation_counter.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers through macros; the branch below asks through __has_feature, as
// Clang offers it.
#define VERINEL_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VERINEL_SANITIZER_OWNS_MALLOC 1
#endif
#endif
#ifndef VERINEL_SANITIZER_OWNS_MALLOC
// Defined as 0 and not left undefined, because the C++ code below also uses it as a value in
// expressions.
#define VERINEL_SANITIZER_OWNS_MALLOC 0
#endif

#if !VERINEL_SANITIZER_OWNS_MALLOC
extern "C" {
// Entry points exported by glibc but not declared in its public headers. The replacements below
// must use them: calling malloc from the replaced malloc would recurse without end.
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
    // Here malloc is the sanitizer's own, since the replacements further down are not compiled.
    return std::malloc(size);
#else
    return __libc_malloc(size);
#endif
}

// The alignment must be a power of two and a multiple of sizeof(void*), or posix_memalign fails;
// allocateAlignedOrNull sees to the lower limit. Blocks from either branch go back through
// rawFree.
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

// A number and not a flag, so that the end of an inner guard leaves counting on for the outer one.
std::atomic<int> activeGuards{0};
// The three counts only grow. Each guard remembers where they stood and reports the difference, so
// nested guards do not disturb one another.
std::atomic<long long> allocationCount{0};
std::atomic<long long> deallocationCount{0};
std::atomic<long long> lockCount{0};
// Successful throwing allocations left before operator new starts failing; negative: never fails.
std::atomic<long long> allocationsBeforeFailure{-1};

// Relaxed order is enough, as the counters carry no other data from thread to thread.
bool counting() { return activeGuards.load(std::memory_order_relaxed) > 0; }

void countAllocation() {
    if (counting()) allocationCount.fetch_add(1, std::memory_order_relaxed);
}

void countDeallocation(void* pointer) {
    // Releasing null does nothing, so it is not counted.
    if (pointer != nullptr && counting()) deallocationCount.fetch_add(1, std::memory_order_relaxed);
}

// ByteCounter's table. Slot addresses: 0 empty; kRemoved a released block's slot, which lookups step over.
enum class Origin : std::uint8_t { kCxx, kC };

// One slot of the table. The sizes are kept with the address because a release passes only the
// pointer, and the totals must drop by what was added.
struct LiveBlock {
    std::uintptr_t address = 0;
    std::size_t bytes = 0;
    std::size_t heapBytes = 0;  // the allocator's chunk: the block's usable size and its size word
    Origin origin = Origin::kCxx;
};

// 65536 slots. Being a power of two lets slotOf and the probing wrap with a mask; another size
// would break both.
constexpr std::size_t kTableSlots = std::size_t{1} << 16;  // a power of two
// Cannot clash with a real block, whose address is aligned to more than one byte. With 0 for
// empty, address <= kRemoved tests for a slot free to fill.
constexpr std::uintptr_t kRemoved = 1;

LiveBlock table[kTableSlots];
// Atomic because it is read before the table lock is taken; the table and the plain totals below
// are touched only under that lock.
std::atomic<bool> tracking{false};
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
// Indexed by Origin, so a new origin needs another element.
long long liveBytesByOrigin[2] = {0, 0};
long long liveHeapByteCount = 0;
long long trackedAllocationCount = 0;
long long liveBlockCount = 0;
bool overflowed = false;

// A spin lock: the lock calls are replaced here, and a lock around the table must not be counted.
class TableGuard {
public:
    TableGuard() {
        // Spins until the holder is done. The lock is not recursive: an allocation or a release
        // made while holding it would, with tracking on, come back here and wait for itself
        // forever.
        while (tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableGuard() { tableLock.clear(std::memory_order_release); }
};

// The shift drops four low bits that are zero in 16-byte aligned addresses, and the mask keeps 16
// bits of the product. Addresses exactly 1 MiB apart differ by 65536 after the shift and so start
// at the same slot; probing separates them.
std::size_t slotOf(std::uintptr_t address) {
    return static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15ull) & (kTableSlots - 1);
}

void trackBlock(void* pointer, std::size_t bytes, Origin origin) {
    if (pointer == nullptr || !tracking.load(std::memory_order_relaxed)) return;
    // Tracking runs only where glibc's allocator is the one underneath (no sanitizer).
    const std::size_t heapBytes = malloc_usable_size(pointer) + sizeof(std::size_t);
    TableGuard guard;
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    // Linear probing: from the home slot onwards, wrapping at the end, with each slot visited at
    // most once.
    for (std::size_t probe = 0, slot = slotOf(address); probe < kTableSlots;
         ++probe, slot = (slot + 1) & (kTableSlots - 1)) {
        // Takes the first empty or removed slot without looking further for the address, because a
        // live block is handed out only once.
        if (table[slot].address <= kRemoved) {
            table[slot] = {address, bytes, heapBytes, origin};
            liveBytesByOrigin[static_cast<int>(origin)] += static_cast<long long>(bytes);
            liveHeapByteCount += static_cast<long long>(heapBytes);
            trackedAllocationCount += 1;
            liveBlockCount += 1;
            return;
        }
    }
    // Every slot holds a live block. This one is left out of the totals, and complete() reports
    // it.
    overflowed = true;
}

void untrackBlock(void* pointer) {
    if (pointer == nullptr || !tracking.load(std::memory_order_relaxed)) return;
    TableGuard guard;
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    for (std::size_t probe = 0, slot = slotOf(address); probe < kTableSlots;
         ++probe, slot = (slot + 1) & (kTableSlots - 1)) {
        // An empty slot ends the search, since trackBlock would have filled it before probing
        // further.
        if (table[slot].address == 0) return;  // allocated before tracking started
        if (table[slot].address == address) {
            liveBytesByOrigin[static_cast<int>(table[slot].origin)] -=
                static_cast<long long>(table[slot].bytes);
            liveHeapByteCount -= static_cast<long long>(table[slot].heapBytes);
            // Marked as removed, not emptied. If A and B share home slot 5 and B went to slot 6,
            // emptying slot 5 on A's release would end the search for B there, and B would stay
            // counted after its own release.
            table[slot].address = kRemoved;
            liveBlockCount -= 1;
            return;
        }
    }
}

// Every allocation function below ends here with its result (null when it failed) and the size asked for.
void* noteAllocation(void* pointer, std::size_t bytes, Origin origin) {
    // Counts the call even when the result is null, whereas trackBlock skips null.
    // AllocationCounter therefore counts attempts and ByteCounter successes.
    countAllocation();
    trackBlock(pointer, bytes, origin);
    return pointer;
}

// Every release passes here before the block goes back to the allocator.
void noteRelease(void* pointer) {
    countDeallocation(pointer);
    untrackBlock(pointer);
}

void noteLock() {
    // Counts the attempt; the outcome of the lock call is not known yet.
    if (counting()) lockCount.fetch_add(1, std::memory_order_relaxed);
}

// Called before the allocation is made or counted, so an injected failure does not appear in
// allocations(). With 1 success left, the first call stores 0 and the next throws; 0 is not
// lowered further, so later calls throw too.
void throwIfFailureDue() {
    if (!counting()) return;
    const long long remaining = allocationsBeforeFailure.load(std::memory_order_relaxed);
    if (remaining == 0) throw std::bad_alloc();
    if (remaining > 0) allocationsBeforeFailure.store(remaining - 1, std::memory_order_relaxed);
}

void* allocateOrNull(std::size_t size) {
    // malloc may return null for size 0, which would look like a failure, so one byte is
    // requested. The size recorded stays 0.
    return noteAllocation(rawMalloc(size == 0 ? 1 : size), size, Origin::kCxx);
}

void* allocateAlignedOrNull(std::size_t size, std::align_val_t alignment) {
    void* pointer =
        rawMemalign(std::max(static_cast<std::size_t>(alignment), sizeof(void*)), size == 0 ? 1 : size);
    return noteAllocation(pointer, size, Origin::kCxx);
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
    // Must come before rawFree: once freed, the address can be handed to another thread, whose new
    // entry would then be confused with this one.
    noteRelease(pointer);
    rawFree(pointer);
}

// The next definition of a function after this executable's own, found on first use.
template <typename Function>
Function nextDefinition(std::atomic<void*>& slot, const char* name) {
    // The address is cached in the caller's slot. Two threads arriving together may both look it
    // up, and both then store the same address.
    void* found = slot.load(std::memory_order_acquire);
    if (found == nullptr) {
        // RTLD_NEXT starts searching after this executable. An ordinary lookup would find the
        // replacement itself and recurse.
        found = dlsym(RTLD_NEXT, name);
        if (found == nullptr) std::abort();
        slot.store(found, std::memory_order_release);
    }
    return reinterpret_cast<Function>(found);
}

// Forms the body of a function whose parameter must be called argument. Each use gets its own
// slot, so each function caches its own target. The slot is initialized at compile time, so no
// initialization guard runs inside a lock call.
#define VERINEL_FORWARD_LOCK(name, Argument) \
    static std::atomic<void*> slot{nullptr}; \
    noteLock();                              \
    return nextDefinition<int (*)(Argument*)>(slot, name)(argument)

// NOLINTBEGIN(bugprone-macro-parentheses): Argument is a type
#define VERINEL_FORWARD_TIMED_LOCK(name, Argument) \
    static std::atomic<void*> slot{nullptr};       \
    noteLock();                                    \
    return nextDefinition<int (*)(Argument*, const timespec*)>(slot, name)(argument, timeout)
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace

namespace verinel::test {

AllocationCounter::AllocationCounter()
    : allocationsAtStart(allocationCount.load()),
      deallocationsAtStart(deallocationCount.load()),
      locksAtStart(lockCount.load()) {
    // Raised after the starting values are read, so with no other guard active the differences
    // begin at 0.
    activeGuards.fetch_add(1);
}

AllocationCounter::~AllocationCounter() {
    // Only the guard that armed the failure disarms it, so a plain guard nested inside leaves the
    // outer one's setting in force.
    if (armsFailure) allocationsBeforeFailure.store(-1);
    activeGuards.fetch_sub(1);
}

long long AllocationCounter::allocations() const { return allocationCount.load() - allocationsAtStart; }
long long AllocationCounter::deallocations() const { return deallocationCount.load() - deallocationsAtStart; }
long long AllocationCounter::locks() const { return lockCount.load() - locksAtStart; }

void AllocationCounter::failAllocationsAfter(long long successes) {
    armsFailure = true;
    // Negative values mean that nothing fails, so a negative argument is turned into 0, which
    // makes the next throwing allocation fail.
    allocationsBeforeFailure.store(successes < 0 ? 0 : successes);
}

bool AllocationCounter::countsCAllocations() { return !VERINEL_SANITIZER_OWNS_MALLOC; }

ByteCounter::ByteCounter() {
    if (!available()) return;
    // Waits for any table update still under way before the contents are cleared.
    TableGuard guard;
    if (tracking.load()) std::abort();  // one ByteCounter at a time
    // Also wipes what an earlier counter left behind, both its live entries and the removed marks
    // that lengthen searches.
    std::fill(std::begin(table), std::end(table), LiveBlock{});
    liveBytesByOrigin[0] = liveBytesByOrigin[1] = 0;
    liveHeapByteCount = 0;
    trackedAllocationCount = 0;
    liveBlockCount = 0;
    overflowed = false;
    // Switched on last, when the table and the totals are already clean.
    tracking.store(true);
}

// Only stops the tracking. The old entries stay until the next constructor clears them.
ByteCounter::~ByteCounter() { tracking.store(false); }

// The totals are plain integers changed by whichever thread allocates, so this and the other
// readers take the table lock.
long long ByteCounter::liveCxxBytes() const {
    TableGuard guard;
    return liveBytesByOrigin[static_cast<int>(Origin::kCxx)];
}

long long ByteCounter::liveCBytes() const {
    TableGuard guard;
    return liveBytesByOrigin[static_cast<int>(Origin::kC)];
}

long long ByteCounter::liveHeapBytes() const {
    TableGuard guard;
    return liveHeapByteCount;
}

long long ByteCounter::allocations() const {
    TableGuard guard;
    return trackedAllocationCount;
}

long long ByteCounter::liveBlocks() const {
    TableGuard guard;
    return liveBlockCount;
}

// One untracked block makes this false for the rest of the counter's life, even if slots become
// free later.
bool ByteCounter::complete() const {
    TableGuard guard;
    return !overflowed;
}

bool ByteCounter::available() { return !VERINEL_SANITIZER_OWNS_MALLOC; }

}  // namespace verinel::test

// The throwing forms go through throwIfFailureDue, so failAllocationsAfter applies to them.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
// The nothrow forms skip the injected failure and return null only when the allocator itself
// fails.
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

// Every form of delete ends in release. The size and alignment arguments can be ignored, because
// the allocator's free accepts blocks from both the plain and the aligned path.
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

// Recorded as kC, which keeps these bytes apart from those of operator new although both come from
// the same allocator.
void* malloc(std::size_t size) noexcept { return noteAllocation(__libc_malloc(size), size, Origin::kC); }

void* calloc(std::size_t count, std::size_t size) noexcept {
    // If count * size overflows, calloc itself returns null and the wrapped product is discarded
    // with it.
    return noteAllocation(__libc_calloc(count, size), count * size, Origin::kC);
}

// Counted as one allocation and, for a non-null pointer, one deallocation. The old block stays live when
// the move failed; realloc to size 0 releases it.
void* realloc(void* pointer, std::size_t size) noexcept {
    countDeallocation(pointer);
    void* moved = __libc_realloc(pointer, size);
    // Growing a block from 100 to 200 bytes removes the entry of 100 and adds one of 200, even if
    // the address stays the same. A block older than the ByteCounter has no entry to remove, but
    // its new size is counted in full from here on.
    if (moved != nullptr || size == 0) untrackBlock(pointer);
    return noteAllocation(moved, size, Origin::kC);
}

void free(void* pointer) noexcept {
    // Noted while the block is still owned by the caller, for the same reason as in release.
    noteRelease(pointer);
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return noteAllocation(__libc_memalign(alignment, size), size, Origin::kC);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return noteAllocation(__libc_memalign(alignment, size), size, Origin::kC);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    // The argument check is done here because __libc_memalign does not return error codes. On a
    // 64-bit system 24 fails as no power of two, and 4 because it is not a multiple of 8. Such
    // calls are not counted.
    const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
    if (!powerOfTwo || alignment % sizeof(void*) != 0) return 22;  // EINVAL
    void* pointer = noteAllocation(__libc_memalign(alignment, size), size, Origin::kC);
    // Returns without writing to *result, so the caller's pointer keeps its value on failure.
    if (pointer == nullptr) return 12;  // ENOMEM
    *result = pointer;
    return 0;
}
}  // extern "C"
#endif

extern "C" {
// These replacements are compiled with a sanitizer too. std::mutex and std::shared_mutex end up in
// them through the pthread calls; the unlock functions are left alone, so a lock and unlock pair
// counts once.
int pthread_mutex_lock(pthread_mutex_t* argument) noexcept {
    VERINEL_FORWARD_LOCK("pthread_mutex_lock", pthread_mutex_t);
}
int pthread_mutex_trylock(pthread_mutex_t* argument) noexcept {
    // A try that finds the mutex taken is counted as well, since noteLock runs before the call is
    // forwarded.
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
// sem_wait and sem_timedwait carry no noexcept, unlike their neighbours: they are cancellation
// points, and glibc declares them without it.
int sem_wait(sem_t* argument) { VERINEL_FORWARD_LOCK("sem_wait", sem_t); }
int sem_timedwait(sem_t* argument, const timespec* timeout) {
    VERINEL_FORWARD_TIMED_LOCK("sem_timedwait", sem_t);
}
int sem_trywait(sem_t* argument) noexcept { VERINEL_FORWARD_LOCK("sem_trywait", sem_t); }
}  // extern "C"
