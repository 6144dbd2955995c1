/*
 * Implements the block calls in one of two ways, chosen at compile time. Under AddressSanitizer
 * (seen through __has_feature or __SANITIZE_ADDRESS__), blocks come from nothrow new[] and the
 * page calls report false. Otherwise each block is its own anonymous private mmap, and free,
 * return and populate go through munmap and madvise.
 */
#include "log/PageBlock.h"

#include <sys/mman.h>

#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NERIVO_BLOCKS_ON_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NERIVO_BLOCKS_ON_HEAP 1
#endif

#ifndef NERIVO_BLOCKS_ON_HEAP
namespace {

// mmap refuses a length of zero, so a zero-size block maps one byte (a whole page). Free and
// ReturnPages use the same length so they cover that same mapping.
size_t mappedLength(size_t size) { return size > 0 ? size : 1; }

}  // namespace
#endif

uint8_t* PageBlock_Allocate(size_t size) {
#ifdef NERIVO_BLOCKS_ON_HEAP
    return new (std::nothrow) uint8_t[size];
#else
    void* block = mmap(nullptr, mappedLength(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED rather than null, so it is turned into null for callers.
    return block == MAP_FAILED ? nullptr : static_cast<uint8_t*>(block);
#endif
}

void PageBlock_Free(uint8_t* block, size_t size) {
    if (block == nullptr) return;
#ifdef NERIVO_BLOCKS_ON_HEAP
    (void)size;
    delete[] block;
#else
    munmap(block, mappedLength(size));
#endif
}

bool PageBlock_ReturnPages(uint8_t* block, size_t size) {
#ifdef NERIVO_BLOCKS_ON_HEAP
    (void)block;
    (void)size;
    return false;
#else
    // The block starts on a page and its mapping covers its last page whole.
    return block != nullptr && madvise(block, mappedLength(size), MADV_DONTNEED) == 0;
#endif
}

bool PageBlock_Populate(uint8_t* block, size_t size) {
#ifdef NERIVO_BLOCKS_ON_HEAP
    (void)block;
    (void)size;
    return false;
#else
#ifndef MADV_POPULATE_WRITE
// Defined only where the system headers lack it, so the call still compiles; a kernel that does
// not know it refuses the call, which gives false.
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif
    // A size of zero returns false without a system call.
    return block != nullptr && size > 0 && madvise(block, size, MADV_POPULATE_WRITE) == 0;
#endif
}

bool PageBlock_IsMapped() {
#ifdef NERIVO_BLOCKS_ON_HEAP
    return false;
#else
    return true;
#endif
}
