#include <sys/mman.h>

#include <cstdlib>

#include "platform/memory.h"

namespace vantrel::platform {

namespace {

// From this size on a block is mapped with its pages made at once; below
// it, the heap's memory is mostly there already.
constexpr std::size_t kMappedFrom = 64 * 1024;

}  // namespace

char* Block::allocate(std::size_t capacity, bool& mapped) {
    mapped = capacity >= kMappedFrom;
    if (!mapped) return static_cast<char*>(std::malloc(capacity));
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void Block::deallocate(char* data, std::size_t capacity, bool mapped) {
    if (mapped)
        ::munmap(data, capacity);
    else
        std::free(data);
}

}  // namespace vantrel::platform
