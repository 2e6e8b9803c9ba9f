#pragma once

// Shared by the Win32 platform files and their tests only.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "native_string.h"

namespace hostsclean::win32 {

std::wstring toUtf16(std::string_view utf8);

// The system's text for an error code, in US English where it has one,
// otherwise in its default language, without the trailing line end; where
// the system has no text, "winapi error #" and the code.
std::string systemMessage(DWORD code);

// "OPERATION PATH: TEXT" for the error `code` of a call on `path`.
Error systemError(std::string_view operation, const NativeString& path, DWORD code);

// How an entry reaches a standard stream: UTF-16 through the console when the
// handle is one, so that it shows whatever the console's code page, otherwise
// the UTF-8 bytes. Injected so that tests reach both branches.
struct StreamDevice {
  bool (*isConsole)(HANDLE handle);
  void (*writeConsole)(HANDLE handle, std::wstring_view text);
  void (*writeFile)(HANDLE handle, std::string_view bytes);
};

extern const StreamDevice systemStreamDevice;

void writeToStream(HANDLE handle, std::string_view utf8, const StreamDevice& device);

}  // namespace hostsclean::win32
