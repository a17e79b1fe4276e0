#include <sys/mman.h>

#include <cstdlib>

#include "platform/memory.h"

namespace vantrel::platform {

namespace {

// From this size on a block is mapped with its pages made at once; below
// it, the heap's memory is mostly there already.
constexpr std::size_t kMappedFrom = 64 * 1024;

}  // namespace

bool Block::reserve(std::size_t capacity) {
    release();
    if (capacity == 0) return true;
    void* p = nullptr;
    if (capacity >= kMappedFrom) {
        p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) return false;
        mapped_ = true;
    } else {
        p = std::malloc(capacity);
        if (p == nullptr) return false;
    }
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return true;
}

void Block::release() {
    if (data_ != nullptr) {
        if (mapped_)
            ::munmap(data_, capacity_);
        else
            std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    mapped_ = false;
}

}  // namespace vantrel::platform
