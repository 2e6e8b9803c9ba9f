/*
 * Sends UTF-8 text to the standard handles through one shared stream writer, and takes the local
 * time from SYSTEMTIME, whose fields need no offsets.
 */
#include "platform.h"
#include "text_win32.h"

namespace hostsclean {

void writeStandardError(std::string_view utf8) {
  win32::writeToStream(GetStdHandle(STD_ERROR_HANDLE), utf8, win32::systemStreamDevice);
}

void writeStandardOutput(std::string_view utf8) {
  win32::writeToStream(GetStdHandle(STD_OUTPUT_HANDLE), utf8, win32::systemStreamDevice);
}

LocalTime currentLocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace hostsclean
