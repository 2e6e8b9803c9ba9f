#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "file_text.h"

namespace hostsclean {
namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mappedLength(std::size_t capacity) {
  return (capacity + pageSize() - 1) / pageSize() * pageSize();
}

// Starts the mapping on a huge page's boundary, so that every whole 2 MiB of
// it can be one huge page; the unaligned head and the tail are given back.
char* mapAligned(std::size_t capacity) {
  const std::size_t length = mappedLength(capacity);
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
#ifdef MADV_HUGEPAGE
  // Where the kernel has no huge pages to offer this fails, and small pages
  // serve.
  ::madvise(bytes, length, MADV_HUGEPAGE);
#endif
  return bytes;
}

}  // namespace

char* FileText::reserve(std::size_t capacity) {
  if (capacity < hugePage) {
    return static_cast<char*>(std::malloc(capacity));
  }
  return mapAligned(capacity);
}

void FileText::release(char* bytes, std::size_t capacity) {
  if (capacity < hugePage) {
    std::free(bytes);
  } else {
    ::munmap(bytes, mappedLength(capacity));
  }
}

}  // namespace hostsclean
