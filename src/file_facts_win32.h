#pragma once

// What the Win32 platform files make of an open handle, shared by them
// alone.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform.h"

namespace hostsclean::win32 {

// Largest single ReadFile or WriteFile; DWORD counts limit each call.
constexpr std::size_t maxTransfer = std::size_t{1} << 30;

bool isMissing(DWORD code);

// What a name is, as far as an open of it that failed with `code` tells once
// the retries are over: nothing (missing; or a deletion still pending,
// whose file goes with the last handle on it, which another program holds:
// `deletePending` is asked only where the code may mean one), a name the
// system cannot hold, which no journal can have (other), or a file the run
// could not read (regular).
NameStanding::Kind kindAfterFailedOpen(DWORD code, const std::function<bool()>& deletePending);

OVERLAPPED at(std::uint64_t offset);

// What one ReadFile (`succeeded`, `got` bytes, else the error's `code`) tells
// a read to the end of a file: bytes to take, the end (nothing read, or
// ERROR_HANDLE_EOF), or a failure, which is never the end: a checksum of
// the bytes before it would pass for the whole file's.
enum class ReadAnswer { bytes, end, failed };
ReadAnswer readAnswerOf(BOOL succeeded, DWORD got, DWORD code);

// Which file or folder a handle is open on: its volume's serial, and
// FILE_ID_INFO's 128-bit identifier (ReFS does not promise that the 64-bit
// index is unique) folded into 64 bits, or that index where the volume
// gives no such identifier. The one identity every comparison of files
// uses; zero where the system tells nothing.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;

  bool operator==(const FileId&) const = default;
};

FileId fileIdOf(HANDLE handle);

// Zero for anything but a file on a disk (a folder, a device), which no
// file read has.
FileIdentity identityOf(HANDLE handle);

}  // namespace hostsclean::win32
