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

bool Block::reserve(std::size_t capacity) {
    release();
    if (capacity == 0) return true;
    data_ = allocate(capacity, mapped_);
    if (data_ == nullptr) return false;
    capacity_ = capacity;
    return true;
}

void Block::release() {
    if (data_ != nullptr) deallocate(data_, capacity_, mapped_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    mapped_ = false;
}

void Block::clear() { release(); }

}  // namespace vantrel::platform
