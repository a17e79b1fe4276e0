#include <cstdlib>

#include "platform/memory.h"

namespace vantrel::platform {

// The heap's memory: the pages are made as they are first touched.
bool Block::reserve(std::size_t capacity) {
    release();
    if (capacity == 0) return true;
    data_ = static_cast<char*>(std::malloc(capacity));
    if (data_ == nullptr) return false;
    capacity_ = capacity;
    return true;
}

void Block::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    mapped_ = false;
}

}  // namespace vantrel::platform
