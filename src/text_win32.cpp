#include "text_win32.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace hostsclean {

std::string toUtf8(const NativeString& text) {
  if (text.empty()) {
    return {};
  }
  const int wideLength = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 4));
  // Without WC_ERR_INVALID_CHARS a lone surrogate becomes U+FFFD.
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

namespace win32 {

std::wstring toUtf16(std::string_view utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int byteLength = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX / 2));
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), byteLength, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), byteLength, wide.data(), length);
  return wide;
}

namespace {

std::wstring formatSystemMessage(DWORD code, DWORD language) {
  wchar_t buffer[2048];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     language, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring message(buffer, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

std::string systemMessage(DWORD code) {
  std::wstring message = formatSystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) {
    message = formatSystemMessage(code, 0);
  }
  if (message.empty()) {
    return "winapi error #" + std::to_string(code);
  }
  return toUtf8(message);
}

Error systemError(std::string_view operation, const NativeString& path, DWORD code) {
  return Error(std::string(operation) + " " + toUtf8(path) + ": " + systemMessage(code));
}

void writeToStream(HANDLE handle, std::string_view utf8, const StreamDevice& device) {
  if (device.isConsole(handle)) {
    device.writeConsole(handle, toUtf16(utf8));
  } else {
    device.writeFile(handle, utf8);
  }
}

namespace {

bool isConsoleHandle(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

void writeConsoleText(HANDLE handle, std::wstring_view text) {
  DWORD written = 0;
  WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void writeFileBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace

const StreamDevice systemStreamDevice{isConsoleHandle, writeConsoleText, writeFileBytes};

}  // namespace win32
}  // namespace hostsclean
