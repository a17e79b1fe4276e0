// A block of memory that holds a body whole until it is stored.
#pragma once

#include <cstddef>

namespace vantrel::platform {

// Room for a fixed number of bytes, filled from the front. Where the system
// can, a large block has its pages made when it is reserved, in one call:
// 1 MiB of new pages touched one page at a time took about 0.8 ms in a new
// process, made at once about 0.6 ms (bench/README.md). A large block given
// back is kept for the next reserve of its size (the last few of them), so
// that job after job in one process reuse their pages.
class Block {
public:
    Block() = default;
    ~Block();
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Empties the block and gives it room for `capacity` bytes; false when
    // there is no memory for them (the block is then empty, with no room).
    bool reserve(std::size_t capacity);
    // Appends at most the room that is left; returns the bytes appended.
    std::size_t append(const char* data, std::size_t length);
    void clear();  // empty, with no room

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

private:
    void release();
    // The system's side: memory for `capacity` bytes (null when there is
    // none), `mapped` telling how it was made; and its return.
    static char* allocate(std::size_t capacity, bool& mapped);
    static void deallocate(char* data, std::size_t capacity, bool mapped);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;  // made by the system's page mapping, not the heap
};

}  // namespace vantrel::platform
