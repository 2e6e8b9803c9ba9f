#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "file_text.h"

namespace hostsclean {
namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

// Less than this comes from malloc in small pages. (Measured on a virtual
// machine: a fault of a 4 KiB page about 12 µs, of a 2 MiB page 0.4 ms.)
constexpr std::size_t smallText = hugePage / 2;

// Room a large text always has past it, enough for a buffer that keeps
// writes few (each costs some 16 µs on ext4 besides its bytes).
constexpr std::size_t spareRoom = std::size_t{256} << 10;

std::size_t roundUp(std::size_t length, std::size_t unit) {
  return (length + unit - 1) / unit * unit;
}

// A last huge page that would be at least half full is taken whole: its small
// pages would cost more to fault in than it costs to clear, and the rest is
// spare room. A shorter tail stays in small pages, so that what is held past
// the text stays under half a huge page and the spare room.
std::size_t mappedLength(std::size_t capacity) {
  const std::size_t wanted = capacity + spareRoom;
  const std::size_t tail = wanted % hugePage;
  if (tail >= hugePage / 2) {
    return wanted - tail + hugePage;
  }
  return roundUp(wanted, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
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
  const std::uintptr_t aligned = (start + hugePage - 1) / hugePage * hugePage;
  if (aligned > start) {
    ::munmap(mapped, aligned - start);
  }
  if (const std::size_t tail = hugePage - (aligned - start); tail > 0) {
    ::munmap(reinterpret_cast<char*>(aligned + length), tail);
  }
  auto* bytes = reinterpret_cast<char*>(aligned);
  // Where the kernel has no huge pages to offer, or cannot fill in pages
  // ahead (before Linux 5.14), these fail and pages fault in as they are
  // touched. The small pages of the tail are filled in at once: in one call
  // they cost about half as much as one fault each.
  ::madvise(bytes, length, MADV_HUGEPAGE);
  if (const std::size_t whole = length / hugePage * hugePage; whole < length) {
    ::madvise(bytes + whole, length - whole, MADV_POPULATE_WRITE);
  }
  return bytes;
}

}  // namespace

FileText::Reserved FileText::reserve(std::size_t capacity) {
  if (capacity < smallText) {
    return {static_cast<char*>(std::malloc(capacity)), capacity};
  }
  if (capacity > SIZE_MAX - 2 * hugePage) {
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
