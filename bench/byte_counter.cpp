// The live blocks are kept in a fixed open-addressing table (pointer -> size and origin), so that the
// counter itself never allocates. The underlying allocator is glibc's, reached through its __libc_*
// entry points.
#include "byte_counter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through predefined macros. A value of 1 leaves out the replacement
// functions below and makes available() return false.
#define VERINEL_BENCH_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The query sits in a nested #if because a preprocessor without __has_feature could not parse the
// call, even behind a defined() test on the same line.
#define VERINEL_BENCH_SANITIZER 1
#endif
#endif
#ifndef VERINEL_BENCH_SANITIZER
#define VERINEL_BENCH_SANITIZER 0
#endif

namespace {

// The values index liveBytesByOrigin, so they must stay 0 and 1.
enum class Origin : std::uint8_t { kCxx, kC };

struct LiveBlock {
    std::uintptr_t address = 0;  // 0: empty slot; kRemoved: a released block's slot, skipped by lookups
    std::size_t bytes = 0;
    Origin origin = Origin::kCxx;
};

// Masking with kTableSlots - 1 stands in for a modulo only while this is a power of two. 65536 is
// also the largest number of blocks tracked at once.
constexpr std::size_t kTableSlots = std::size_t{1} << 16;  // a power of two
// Heap blocks are aligned, so none starts at address 1 and the marker cannot be mistaken for a
// real pointer.
constexpr std::uintptr_t kRemoved = 1;

// The table, the flag and the figures have constant initial values, so allocations made by static
// initialisers before main() already find them usable.
LiveBlock table[kTableSlots];
std::atomic<bool> counting{false};
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
long long liveBytesByOrigin[2] = {0, 0};
long long allocationCount = 0;
long long liveBlockCount = 0;
bool overflowed = false;

// Holds tableLock for a scope by spinning. The lock is not recursive: allocating while a guard is
// held and counting is on would re-enter noteAllocated and spin forever.
class TableGuard {
public:
    TableGuard() {
        // Acquire pairs with the release in the destructor, so each holder sees the table and
        // figures as the previous one left them.
        while (tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableGuard() { tableLock.clear(std::memory_order_release); }
};

// Drops the four low bits, which are zero in 16-byte aligned blocks, then mixes by an odd
// multiplier and keeps 16 bits. Address 0x10 gives slot 0x7C15 and 0x20 gives 0xF82A, so
// neighbouring blocks land far apart.
std::size_t slotOf(std::uintptr_t address) {
    return static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15ull) & (kTableSlots - 1);
}

void noteAllocated(void* pointer, std::size_t bytes, Origin origin) {
    // A failed allocation arrives as null and is not counted. The flag is read without the lock,
    // so calls outside a counter's lifetime cost one load.
    if (pointer == nullptr || !counting.load(std::memory_order_relaxed)) return;
    TableGuard guard;
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    for (std::size_t probe = 0, slot = slotOf(address); probe < kTableSlots;
         ++probe, slot = (slot + 1) & (kTableSlots - 1)) {
        // Matches empty (0) and removed (1) slots alike. The first one is taken without searching
        // on for the same address, which relies on a release being noted before its address is
        // noted again.
        if (table[slot].address <= kRemoved) {
            table[slot] = {address, bytes, origin};
            liveBytesByOrigin[static_cast<int>(origin)] += static_cast<long long>(bytes);
            allocationCount += 1;
            liveBlockCount += 1;
            return;
        }
    }
    // All slots hold live blocks. This one goes uncounted, and complete() reports false until the
    // next counter is constructed.
    overflowed = true;
}

void noteReleased(void* pointer) {
    if (pointer == nullptr || !counting.load(std::memory_order_relaxed)) return;
    TableGuard guard;
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    for (std::size_t probe = 0, slot = slotOf(address); probe < kTableSlots;
         ++probe, slot = (slot + 1) & (kTableSlots - 1)) {
        // An empty slot ends the probe chain, so the address cannot be further on.
        if (table[slot].address == 0) return;  // allocated before counting started
        if (table[slot].address == address) {
            liveBytesByOrigin[static_cast<int>(table[slot].origin)] -=
                static_cast<long long>(table[slot].bytes);
            // Writing 0 would cut probe chains. If A and B both hash to slot 7 and B sits in 8,
            // zeroing 7 on A's release would stop the later search for B there and leave its bytes
            // counted.
            table[slot].address = kRemoved;
            liveBlockCount -= 1;
            return;
        }
    }
}

#if !VERINEL_BENCH_SANITIZER
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

void* allocateCxx(std::size_t size) {
    // operator new must return a distinct non-null pointer even for zero bytes, so 1 is requested,
    // while the count records the 0 the caller asked for.
    void* pointer = __libc_malloc(size == 0 ? 1 : size);
    noteAllocated(pointer, size, Origin::kCxx);
    return pointer;
}

void* allocateCxxAligned(std::size_t size, std::align_val_t alignment) {
    // Small alignments are raised to pointer size: on a 64-bit build 4 becomes 8, while 64 stays
    // 64.
    void* pointer =
        __libc_memalign(std::max(static_cast<std::size_t>(alignment), sizeof(void*)), size == 0 ? 1 : size);
    noteAllocated(pointer, size, Origin::kCxx);
    return pointer;
}

void* allocateCxxOrThrow(std::size_t size) {
    void* pointer = allocateCxx(size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

void* allocateCxxAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    void* pointer = allocateCxxAligned(size, alignment);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

// Serves both families, since all blocks come from glibc; the table entry tells which origin to
// subtract from. The release is noted first: once __libc_free returns, another thread may receive
// the same address, and a late note would remove its new entry.
void releaseAny(void* pointer) {
    noteReleased(pointer);
    __libc_free(pointer);
}
#endif

}  // namespace

namespace verinel::bench {

// Wipes what an earlier counter left, including removed markers, and turns counting on last, still
// under the lock, so that no note reaches a half-cleared table.
ByteCounter::ByteCounter() {
    TableGuard guard;
    std::fill(std::begin(table), std::end(table), LiveBlock{});
    liveBytesByOrigin[0] = liveBytesByOrigin[1] = 0;
    allocationCount = 0;
    liveBlockCount = 0;
    overflowed = false;
    counting.store(true);
}

ByteCounter::~ByteCounter() { counting.store(false); }

long long ByteCounter::liveCxxBytes() const {
    TableGuard guard;
    return liveBytesByOrigin[static_cast<int>(Origin::kCxx)];
}

long long ByteCounter::liveCBytes() const {
    TableGuard guard;
    return liveBytesByOrigin[static_cast<int>(Origin::kC)];
}

long long ByteCounter::allocations() const {
    TableGuard guard;
    return allocationCount;
}

long long ByteCounter::liveBlocks() const {
    TableGuard guard;
    return liveBlockCount;
}

bool ByteCounter::complete() const {
    TableGuard guard;
    return !overflowed;
}

bool ByteCounter::available() { return !VERINEL_BENCH_SANITIZER; }

}  // namespace verinel::bench

#if !VERINEL_BENCH_SANITIZER
// These replace the library's operators for the whole program. Throwing forms raise std::bad_alloc
// on failure, nothrow forms return null.
void* operator new(std::size_t size) { return allocateCxxOrThrow(size); }
void* operator new[](std::size_t size) { return allocateCxxOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateCxx(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateCxx(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateCxxAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateCxxAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateCxxAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateCxxAligned(size, alignment);
}

// Size and alignment arguments are ignored throughout, because __libc_free needs neither.
void operator delete(void* pointer) noexcept { releaseAny(pointer); }
void operator delete[](void* pointer) noexcept { releaseAny(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { releaseAny(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { releaseAny(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { releaseAny(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { releaseAny(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { releaseAny(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { releaseAny(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { releaseAny(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { releaseAny(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { releaseAny(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    releaseAny(pointer);
}

extern "C" {

void* malloc(std::size_t size) noexcept {
    void* pointer = __libc_malloc(size);
    noteAllocated(pointer, size, Origin::kC);
    return pointer;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    void* pointer = __libc_calloc(count, size);
    // If count * size wraps, __libc_calloc has already returned null, so the wrapped product is
    // never recorded.
    noteAllocated(pointer, count * size, Origin::kC);
    return pointer;
}

void* realloc(void* pointer, std::size_t size) noexcept {
    void* moved = __libc_realloc(pointer, size);
    // A failed call leaves the old block alive, so its entry must stay; with size 0 glibc frees
    // the block and returns null. Releasing before noting matters when the block grows in place,
    // as both entries share one address. Going from 100 to 150 bytes adds 50 live bytes and one
    // allocation, with live blocks unchanged.
    if (moved != nullptr || size == 0) noteReleased(pointer);
    noteAllocated(moved, size, Origin::kC);
    return moved;
}

void free(void* pointer) noexcept { releaseAny(pointer); }

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    void* pointer = __libc_memalign(alignment, size);
    noteAllocated(pointer, size, Origin::kC);
    return pointer;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    void* pointer = __libc_memalign(alignment, size);
    noteAllocated(pointer, size, Origin::kC);
    return pointer;
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
    // With 8-byte pointers, 4 fails as no multiple of 8 and 24 fails as no power of two (24 & 23
    // is 16). On errors *result is left untouched.
    if (!powerOfTwo || alignment % sizeof(void*) != 0) return 22;  // EINVAL
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return 12;  // ENOMEM
    noteAllocated(pointer, size, Origin::kC);
    *result = pointer;
    return 0;
}

}  // extern "C"
#endif
