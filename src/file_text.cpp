/*
 * Manages one owned block of memory through copy, move, growth and release. Its room is kept
 * beside it because release() chooses the way to free it by that number.
 */
#include "file_text.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace hostsclean {

FileText::FileText(std::string_view bytes) : FileText(withRoom(bytes.size())) {
  if (!bytes.empty()) {
    std::memcpy(bytes_, bytes.data(), bytes.size());
  }
  size_ = bytes.size();
}

FileText FileText::withRoom(std::size_t capacity) {
  FileText text;
  if (capacity > 0) {
    const Reserved reserved = reserve(capacity);
    if (reserved.bytes == nullptr) {
      throw std::bad_alloc();
    }
    text.bytes_ = reserved.bytes;
    text.room_ = reserved.room;
  }
  return text;
}

FileText::FileText(FileText&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)),
      checksum_(std::exchange(other.checksum_, std::nullopt)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
  // The old block ends up in `taken` and is freed on return; assigning a text to itself leaves it
  // whole.
  FileText taken(std::move(other));
  std::swap(bytes_, taken.bytes_);
  std::swap(size_, taken.size_);
  std::swap(room_, taken.room_);
  std::swap(checksum_, taken.checksum_);
  return *this;
}

FileText::~FileText() {
  if (bytes_ != nullptr) {
    release(bytes_, room_);
  }
}

std::span<char> FileText::spare() {
  constexpr std::uintptr_t page = 4096;
  const auto end = reinterpret_cast<std::uintptr_t>(bytes_ + size_);
  // An end 100 bytes into a page skips 3996; the outer remainder turns 4096 into 0 for an end
  // already on a boundary.
  const std::size_t skipped = static_cast<std::size_t>((page - end % page) % page);
  if (room_ - size_ <= skipped) {
    return {};
  }
  return {bytes_ + size_ + skipped, room_ - size_ - skipped};
}

void FileText::growTo(std::size_t capacity) {
  // `capacity` must be at least size_, or the copy overruns. A throw here leaves the text as it
  // was; success invalidates earlier pointers and views.
  FileText larger = withRoom(capacity);
  if (size_ > 0) {
    std::memcpy(larger.bytes_, bytes_, size_);
  }
  larger.size_ = size_;
  larger.checksum_ = checksum_;
  *this = std::move(larger);
}

}  // namespace hostsclean
