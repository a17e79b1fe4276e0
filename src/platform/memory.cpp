#include "platform/memory.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/locks.h"

namespace vantrel::platform {

namespace {

// Large blocks given back are kept for the next reserve of the same size,
// this many at most: a process that runs job after job (a list of files,
// eight at once) then makes the pages of its first-range blocks once, not
// once per job. 200 jobs of 1 MiB spent a quarter of their CPU time in the
// mapping and unmapping of those blocks (bench/README.md). The kept blocks
// stay with the process until it ends.
constexpr std::size_t kKeptBlocks = 8;
// Below this size a block comes from the heap, which keeps freed memory
// itself.
constexpr std::size_t kKeptFrom = 64 * 1024;

struct KeptBlock {
    char* data;
    std::size_t capacity;
    bool mapped;
};

// A leaf lock and the blocks it guards. Made by the first reserve of a large
// block, which fails when there is no memory for it, so that no release
// needs to make it; never destroyed (a thread may give a block back while
// the process exits).
struct KeptBlocks {
    Mutex lock;
    KeptBlock blocks[kKeptBlocks] GUARDED_BY(lock);
    std::size_t count GUARDED_BY(lock) = 0;  // the first `count` are kept
};

KeptBlocks& keptBlocks() {
    static KeptBlocks* k = new KeptBlocks;
    return *k;
}

// Takes the blocks[i] out, the order of the others kept (oldest first).
KeptBlock takeOut(KeptBlocks& k, std::size_t i) REQUIRES(k.lock) {
    const KeptBlock taken = k.blocks[i];
    for (--k.count; i < k.count; ++i) k.blocks[i] = k.blocks[i + 1];
    return taken;
}

// A kept block of `capacity` bytes, taken out of the kept ones; or none.
char* takeKept(std::size_t capacity, bool& mapped) {
    KeptBlocks& k = keptBlocks();
    ScopedLock hold(k.lock);
    for (std::size_t i = k.count; i-- > 0;) {
        if (k.blocks[i].capacity != capacity) continue;
        const KeptBlock taken = takeOut(k, i);
        mapped = taken.mapped;
        return taken.data;
    }
    return nullptr;
}

// Keeps a large block given back, in place of the one given back longest
// ago when the room is full (a size not asked for again ends up freed).
// The block to free is returned: the given one when it is not kept.
KeptBlock keep(const KeptBlock& given) {
    if (given.capacity < kKeptFrom) return given;
    KeptBlocks& k = keptBlocks();
    ScopedLock hold(k.lock);
    KeptBlock freed{nullptr, 0, false};
    if (k.count == kKeptBlocks) freed = takeOut(k, 0);
    k.blocks[k.count++] = given;
    return freed;
}

}  // namespace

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
    if (capacity >= kKeptFrom) {
        try {
            data_ = takeKept(capacity, mapped_);
        } catch (const std::bad_alloc&) {
            return false;  // no memory for the lock
        }
    }
    if (data_ == nullptr) data_ = allocate(capacity, mapped_);
    if (data_ == nullptr) return false;
    capacity_ = capacity;
    return true;
}

void Block::release() {
    if (data_ != nullptr) {
        const KeptBlock freed = keep({data_, capacity_, mapped_});
        if (freed.data != nullptr) deallocate(freed.data, freed.capacity, freed.mapped);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    mapped_ = false;
}

void Block::clear() { release(); }

}  // namespace vantrel::platform
