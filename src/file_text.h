#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hostsclean {

// A file's bytes held in memory: one allocation that the program never
// fills with zeros before reading into it. A large one comes straight from
// the system (on Linux in whole huge pages, where the kernel offers them),
// since faulting in fresh memory a small page at a time costs more than
// reading a block list; there it comes with spare room past the text for
// the caller's use, at least 256 KiB.
class FileText {
 public:
  FileText() = default;
  // A copy of `bytes`, for text that did not come from a read.
  explicit FileText(std::string_view bytes);
  // Room for at least `capacity` bytes, none of them set; throws
  // std::bad_alloc.
  static FileText withRoom(std::size_t capacity);

  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&& other) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText();

  char* data() { return bytes_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return room_; }
  // Counts the first `size` bytes of the room as the text.
  void setSize(std::size_t size) {
    size_ = size;
    checksum_.reset();
  }
  // The text's checksum (checksumOf(view()), see checksum.h) where the reader
  // took it piece by piece, each piece while it was still in the processor's
  // cache, so that the journal need not read the whole text once more.
  std::optional<std::uint64_t> checksum() const { return checksum_; }
  void recordChecksum(std::uint64_t value) { checksum_ = value; }
  // Moves the text into room for `capacity` bytes; throws std::bad_alloc.
  void growTo(std::size_t capacity);
  std::string_view view() const { return {bytes_, size_}; }
  // The room past the text, free for the caller's use, from the first page
  // boundary after it (none where the room ends before one): the system
  // copies a file's bytes into memory that starts a page several times
  // faster than into memory a few bytes past one.
  std::span<char> spare();

 private:
  struct Reserved {
    char* bytes;  // nullptr when there is no memory for it
    std::size_t room;
  };
  // Each platform's allocation, of `capacity` bytes or a little more.
  static Reserved reserve(std::size_t capacity);
  static void release(char* bytes, std::size_t room);

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
  std::optional<std::uint64_t> checksum_;
};

}  // namespace hostsclean
