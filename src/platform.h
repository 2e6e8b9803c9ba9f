#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "log_entry.h"
#include "native_string.h"

namespace hostsclean {

// A file opened for rewriting in place. Closing it on destruction, when
// close() has not been called, is a last resort whose result is lost.
class RewriteFile {
 public:
  virtual ~RewriteFile() = default;
  // Writes all of `bytes` at `offset`, or fails.
  virtual Error writeAt(std::uint64_t offset, std::string_view bytes) = 0;
  virtual Error truncate(std::uint64_t length) = 0;
  // Returns once the file's data has reached the disk.
  virtual Error flush() = 0;
  virtual Error close() = 0;
};

struct ReadResult {
  std::string content;
  Error error;
};

struct OpenResult {
  std::unique_ptr<RewriteFile> file;
  Error error;
};

// Everything the program does to files. Errors read "OPERATION PATH: TEXT",
// with the system's own text for what went wrong.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file, opened for reading only and closed again.
  virtual ReadResult readFile(const NativeString& filePath) = 0;
  // Opens for reading and writing without truncating, creating the file when
  // it is missing (not read-only, permission bits 0666 less the umask).
  virtual OpenResult openForRewrite(const NativeString& filePath) = 0;
};

FileSystem& systemFileSystem();

// Each call is one write of a whole entry; failures have nowhere to go.
void writeStandardError(std::string_view utf8);
void writeStandardOutput(std::string_view utf8);

LocalTime currentLocalTime();

}  // namespace hostsclean
