#include <windows.h>

#include <cstdlib>

#include "file_text.h"

namespace hostsclean {
namespace {

// From here on the memory comes from the system in whole pages. Large pages
// would need a privilege that users do not hold.
constexpr std::size_t largeText = std::size_t{1} << 20;
constexpr std::size_t pageSize = 4096;

}  // namespace

FileText::Reserved FileText::reserve(std::size_t capacity) {
  if (capacity < largeText) {
    return {static_cast<char*>(std::malloc(capacity)), capacity};
  }
  if (capacity > SIZE_MAX - pageSize) {
    return {nullptr, 0};
  }
  const std::size_t room = (capacity + pageSize - 1) / pageSize * pageSize;
  return {static_cast<char*>(VirtualAlloc(nullptr, room, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)),
          room};
}

void FileText::release(char* bytes, std::size_t room) {
  if (room < largeText) {
    std::free(bytes);
  } else {
    VirtualFree(bytes, 0, MEM_RELEASE);
  }
}

}  // namespace hostsclean
