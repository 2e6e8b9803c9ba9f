#include <windows.h>

#include <cstdlib>

#include "file_text.h"

namespace hostsclean {
namespace {

// From here on the memory comes from the system in whole pages. Large pages
// would need a privilege that users do not hold.
constexpr std::size_t largeText = std::size_t{2} << 20;

}  // namespace

char* FileText::reserve(std::size_t capacity) {
  if (capacity < largeText) {
    return static_cast<char*>(std::malloc(capacity));
  }
  return static_cast<char*>(
      VirtualAlloc(nullptr, capacity, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void FileText::release(char* bytes, std::size_t capacity) {
  if (capacity < largeText) {
    std::free(bytes);
  } else {
    VirtualFree(bytes, 0, MEM_RELEASE);
  }
}

}  // namespace hostsclean
