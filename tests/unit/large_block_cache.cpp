// The sweeps copy whole files of several MiB at every point: the machine's
// state before a cut, the disk after it, the booted one. The C library
// hands a block that large to the system and takes it back on every free,
// so that each copy faults in and clears fresh pages (under Wine through
// its virtual memory calls too): most of a sweep's time. Freed large blocks
// are kept here for the next one of their size instead.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

constexpr std::size_t smallestCached = std::size_t{1} << 18;
constexpr std::size_t largestCached = std::size_t{1} << 28;
constexpr std::size_t blocksKeptPerSize = 8;

struct Header {
  std::size_t size;  // the block's whole size, a power of two; 0 when not cached
  std::size_t padding;
};
static_assert(sizeof(Header) % alignof(std::max_align_t) == 0);

class LargeBlocks {
 public:
  void* take(std::size_t size) {
    if (size > largestCached - sizeof(Header)) {
      return mark(size > SIZE_MAX - sizeof(Header) ? nullptr : std::malloc(size + sizeof(Header)),
                  0);
    }
    const std::size_t whole = std::bit_ceil(size + sizeof(Header));
    if (whole < smallestCached) {
      return mark(std::malloc(size + sizeof(Header)), 0);
    }
    {
      const std::lock_guard guard(mutex_);
      Free& free = free_[classOf(whole)];
      if (free.count > 0) {
        return mark(free.blocks[--free.count], whole);
      }
    }
    return mark(std::malloc(whole), whole);
  }

  void give(void* pointer) {
    if (pointer == nullptr) {
      return;
    }
    Header* header = static_cast<Header*>(pointer) - 1;
    if (header->size != 0) {
      const std::lock_guard guard(mutex_);
      Free& free = free_[classOf(header->size)];
      if (free.count < blocksKeptPerSize) {
        free.blocks[free.count++] = header;
        return;
      }
    }
    std::free(header);
  }

 private:
  struct Free {
    std::array<void*, blocksKeptPerSize> blocks{};
    std::size_t count = 0;
  };

  static std::size_t classOf(std::size_t whole) {
    return static_cast<std::size_t>(std::countr_zero(whole));
  }

  static void* mark(void* block, std::size_t whole) {
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    Header* header = static_cast<Header*>(block);
    header->size = whole;
    return header + 1;
  }

  std::mutex mutex_;
  std::array<Free, 64> free_{};
};

LargeBlocks& largeBlocks() {
  static LargeBlocks* blocks = new (std::malloc(sizeof(LargeBlocks))) LargeBlocks();
  return *blocks;
}

}  // namespace

void* operator new(std::size_t size) {
  return largeBlocks().take(size);
}

void* operator new[](std::size_t size) {
  return largeBlocks().take(size);
}

void operator delete(void* pointer) noexcept {
  largeBlocks().give(pointer);
}

void operator delete[](void* pointer) noexcept {
  largeBlocks().give(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept {
  largeBlocks().give(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept {
  largeBlocks().give(pointer);
}
