#include <cstdlib>

#include "platform/memory.h"

namespace vantrel::platform {

// The heap's memory: its pages are made as they are first touched.
char* Block::allocate(std::size_t capacity, bool& mapped) {
    mapped = false;
    return static_cast<char*>(std::malloc(capacity));
}

void Block::deallocate(char* data, std::size_t, bool) { std::free(data); }

}  // namespace vantrel::platform
