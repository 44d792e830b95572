// Heap settings every Quillory program starts with. Each executable we ship, and each
// benchmark, links the quillory_heap object library (core/CMakeLists.txt), so this runs
// before main without any call from the program.
//
// Messages carry buffers of 100 KB to a few MB: command output, file pieces, screenshots, their
// Base64 and their wire text, several alive at once. With glibc's defaults every free of such a
// buffer hands its pages back to the system (munmap above the dynamic mmap threshold, a heap
// trim once the free top of the heap passes twice that), and the next message faults them in
// again page by page: most of the time of a large reply went to page faults. The thresholds
// below keep buffers of up to 32 MiB in the heap and let up to 64 MiB of free top stay mapped
// per arena, so a steady stream of messages reuses the same pages. Larger allocations are still
// mapped on their own and returned at once. docs/benchmarks.md ("Heap") has the measurements.
//
// Under AddressSanitizer mallopt is a no-op (the sanitizer has its own allocator); under
// ThreadSanitizer it tunes a glibc heap nothing allocates from. Either way it changes nothing.

#include <malloc.h>

namespace {

constexpr int kMmapThreshold = 32 << 20;  // glibc's own ceiling for its dynamic threshold
constexpr int kTrimThreshold = 64 << 20;  // twice that, as glibc's dynamic rule would set it

[[gnu::constructor]] void keepLargeBuffersMapped() {
    // Setting either threshold also stops glibc from adjusting them. A refusal leaves the
    // defaults, which are slower but correct, so it is not reported.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace
