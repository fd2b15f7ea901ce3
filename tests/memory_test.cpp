// Returning freed memory to the system: the allocator's own counts before and after.
#include "lib/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace {

// The sanitizers bring their own allocator, whose counts these tests cannot read.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool own_allocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool own_allocator = true;
#else
constexpr bool own_allocator = false;
#endif
#else
constexpr bool own_allocator = false;
#endif

#if defined(__GLIBC__)
// Many small blocks, written (so their pages are resident), then freed in the order they were made.
void allocate_and_free(size_t count, size_t size) {
    std::vector<void*> blocks(count);
    for (auto& b : blocks) {
        b = std::malloc(size);
        std::memset(b, 1, size);
        asm volatile("" : : "r"(b) : "memory"); // kept: the compiler may not drop the pair
    }
    for (void* b : blocks) std::free(b);
}

// This process's resident memory in bytes.
size_t resident() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0;
    size_t pages = 0;
    statm >> size >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}
#endif

} // namespace

#if defined(__GLIBC__)

TEST(Memory, ReturnFreedMemoryGivesBackTheSmallBlocksFreed) {
    if (own_allocator) GTEST_SKIP() << "not glibc's allocator";
    // Blocks this small stay in glibc's fast lists when freed, kept from the system until a trim.
    allocate_and_free(20000, 48);
    ASSERT_GT(mallinfo2().fsmblks, 0u);
    quill::return_freed_memory();
    EXPECT_EQ(mallinfo2().fsmblks, 0u);
}

TEST(Memory, AThreadsHeapTopGoesBackAsItIsFreedAfterALargeBlockWas) {
    if (own_allocator) GTEST_SKIP() << "not glibc's allocator";
    quill::trim_heap_tops_on_free();
    size_t held = 0;
    std::thread([&] {
        // A large block freed raises glibc's trim threshold unless it is fixed; then the thread's
        // heap grows by 24 MB of small blocks, all freed again, and nothing trims afterwards.
        void* large = std::malloc(size_t{16} << 20);
        asm volatile("" : : "r"(large) : "memory");
        std::free(large);
        const size_t before = resident();
        allocate_and_free(6000, 4096);
        held = resident() - std::min(before, resident());
    }).join();
    EXPECT_LT(held, size_t{4} << 20);
}

TEST(Memory, ABlockUnderAMegabyteComesFromTheHeapWhileTopsAreTrimmedOnFree) {
    if (own_allocator) GTEST_SKIP() << "not glibc's allocator";
    quill::trim_heap_tops_on_free();
    // Fixing the trim threshold fixes glibc's threshold for mapping a block on its own too, at
    // 128 KiB unless it is set as well.
    const size_t mapped = mallinfo2().hblks;
    void* block = std::malloc(size_t{512} << 10);
    asm volatile("" : : "r"(block) : "memory");
    EXPECT_EQ(mallinfo2().hblks, mapped);
    std::free(block);
}

#endif
