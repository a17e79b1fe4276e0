#include "platform/memory.h"

#include <cstring>
#include <utility>

namespace vantrel::platform {

Block::~Block() { release(); }

Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Block& Block::operator=(Block&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

std::size_t Block::append(const char* data, std::size_t length) {
    const std::size_t n = length < capacity_ - size_ ? length : capacity_ - size_;
    if (n > 0) std::memcpy(data_ + size_, data, n);
    size_ += n;
    return n;
}

void Block::clear() { release(); }

}  // namespace vantrel::platform
