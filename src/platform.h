#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "file_text.h"
#include "log_entry.h"
#include "native_string.h"

namespace hostsclean {

// What tells one file from another, and one state of it from a later one:
// device and inode (POSIX) or volume serial and file index (Windows), with
// the size and the time of the last change.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;

  bool operator==(const FileIdentity&) const = default;
};

// An open file, written at explicit offsets. Closing it on destruction, when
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
  // Whether the file, read back through this handle, is exactly `bytes`.
  virtual bool holds(std::string_view bytes) = 0;
};

struct ReadResult {
  FileText content;
  Error error;
  bool missing = false;  // the error is that nothing exists at the path
  FileIdentity identity;
};

struct OpenResult {
  std::unique_ptr<RewriteFile> file;
  Error error;
  bool missing = false;
  FileIdentity identity;
};

// Held while it lives: keeps other runs from rewriting the same file.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct LockResult {
  std::unique_ptr<FileLock> lock;  // none when the file cannot be locked
  bool busy = false;               // another run held it all the while
  bool missing = false;            // nothing exists at the path
};

// Defers, while it lives, what would stop the process from outside: Ctrl+C,
// Ctrl+Break and closing the console on Windows; SIGINT, SIGTERM and SIGHUP
// on POSIX.
class InterruptHold {
 public:
  virtual ~InterruptHold() = default;
};

// Everything a run does to files and to the process around it. Errors read
// "OPERATION PATH: TEXT", with the system's own text for what went wrong.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole of a regular file, opened for reading only and closed again;
  // anything else (a folder, a device, a pipe) is "read PATH: not a regular
  // file", found without blocking.
  virtual ReadResult readFile(const NativeString& filePath) = 0;
  // Opens an existing file for reading and writing, without truncating.
  virtual OpenResult openForRewrite(const NativeString& filePath) = 0;
  // Creates a new file for writing; fails when one exists.
  virtual OpenResult createNew(const NativeString& filePath) = 0;
  // A file already gone is no error.
  virtual Error removeFile(const NativeString& filePath) = 0;
  // Makes the names created or removed in a folder durable.
  virtual Error flushFolder(const NativeString& folderPath) = 0;
  // Creates a folder and the missing folders above it, for this user only.
  virtual Error createFolders(const NativeString& folderPath) = 0;
  // This user's folder for the program's lasting state (never a temporary
  // folder); empty when the system names none.
  virtual NativeString userStateFolder() = 0;
  // Takes an exclusive lock tied to the file at the path, waiting at most
  // `patience` for a run that holds it. The lock never blocks this process's
  // own reads and writes.
  virtual LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) = 0;
  virtual std::unique_ptr<InterruptHold> holdInterrupts() = 0;
};

FileSystem& systemFileSystem();

// Each call is one write of a whole entry; failures have nowhere to go.
void writeStandardError(std::string_view utf8);
void writeStandardOutput(std::string_view utf8);

LocalTime currentLocalTime();

}  // namespace hostsclean
