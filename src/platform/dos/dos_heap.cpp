// The far heap: ordinary allocation, with a limit that tests set to make it run out.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/dos/dos.h"

namespace platform {
namespace {

// Each block starts with its size, so that farfree knows what it gives back.
struct alignas(std::max_align_t) BlockHead {
    unsigned long size;
};

std::mutex heap_lock;
unsigned long heap_limit = 0; // 0: no limit
unsigned long heap_used = 0;

} // namespace

void* farmalloc(unsigned long size) {
    if (size == 0 || size > static_cast<unsigned long>(-1) - sizeof(BlockHead)) return nullptr;
    std::lock_guard<std::mutex> hold(heap_lock);
    if (heap_limit != 0 && (size > heap_limit || heap_used > heap_limit - size)) return nullptr;
    auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + size));
    if (head == nullptr) return nullptr;
    head->size = size;
    heap_used += size;
    return head + 1;
}

void farfree(void* block) {
    if (block == nullptr) return;
    BlockHead* head = static_cast<BlockHead*>(block) - 1;
    std::lock_guard<std::mutex> hold(heap_lock);
    heap_used -= head->size;
    std::free(head);
}

void far_release(unsigned char* from, unsigned char* to) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) / page * page;
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void heap_set_limit(unsigned long bytes) {
    std::lock_guard<std::mutex> hold(heap_lock);
    heap_limit = bytes;
}

unsigned long heap_in_use() {
    std::lock_guard<std::mutex> hold(heap_lock);
    return heap_used;
}

namespace dos_detail {

void reset_heap() {
    heap_set_limit(0);
}

} // namespace dos_detail

} // namespace platform
