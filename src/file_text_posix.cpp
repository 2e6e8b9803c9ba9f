#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "file_text.h"

namespace hostsclean {
namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

// Less than this comes from malloc in small pages. More costs less in one
// huge page, cleared at once, than in small pages faulted in one by one.
// (Measured on a virtual machine: a 4 KiB page about 12 µs to fault in and
// 5 µs more at its first touch after a read, a 2 MiB page 0.4 ms; a 240 KiB
// block list took 3.1 instead of 4.5 ms on tmpfs.)
constexpr std::size_t smallText = std::size_t{64} << 10;

// Room a large text always has past it, enough for a buffer that keeps
// writes few (each costs some 16 µs on ext4 besides its bytes).
constexpr std::size_t spareRoom = std::size_t{256} << 10;

std::size_t roundUp(std::size_t length, std::size_t unit) {
  return (length + unit - 1) / unit * unit;
}

// Whole huge pages: a last one partly used still costs less to clear than
// its small pages would cost to fault in one by one, and what is left of it
// is spare room.
std::size_t mappedLength(std::size_t capacity) {
  return roundUp(capacity + spareRoom, hugePage);
}

// Starts on a huge page's boundary, so that every whole 2 MiB can be one huge
// page; the unaligned head and the tail of the mapping are given back.
char* mapHugePages(std::size_t length) {
  void* mapped = ::mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = roundUp(start, hugePage);
  if (aligned > start) {
    ::munmap(mapped, aligned - start);
  }
  if (const std::size_t tail = hugePage - (aligned - start); tail > 0) {
    ::munmap(reinterpret_cast<char*>(aligned + length), tail);
  }
  auto* bytes = reinterpret_cast<char*>(aligned);
  // Where the kernel has no huge pages to offer this fails, and small pages
  // fault in as they are touched.
  ::madvise(bytes, length, MADV_HUGEPAGE);
  return bytes;
}

}  // namespace

FileText::Reserved FileText::reserve(std::size_t capacity) {
  if (capacity < smallText) {
    return {static_cast<char*>(std::malloc(capacity)), capacity};
  }
  // The mapping asks for a huge page more than its rounded length.
  if (capacity > SIZE_MAX - spareRoom - 2 * hugePage) {
    return {nullptr, 0};
  }
  const std::size_t length = mappedLength(capacity);
  return {mapHugePages(length), length};
}

void FileText::release(char* bytes, std::size_t room) {
  if (room < smallText) {
    std::free(bytes);
  } else {
    ::munmap(bytes, room);
  }
}

}  // namespace hostsclean
