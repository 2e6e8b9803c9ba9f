#include "text_win32.h"

#include <gtest/gtest.h>

#include <string>

#include "native_string.h"

namespace hostsclean {
namespace {

// The file system's errors end in these texts for a missing file or a name
// already taken: the system's own, which Wine has too.
TEST(SystemMessage, HasTheSystemsOwnTextForMissingAndTakenNames) {
  for (const DWORD code : std::initializer_list<DWORD>{ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                                                       ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}) {
    const std::string text = win32::systemMessage(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << text;
  }
}

TEST(SystemMessage, HasNoLineEndAndFallsBackToTheCode) {
  const std::string message = win32::systemMessage(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
  // Bit 29 marks an application's own code, which the system has no text for.
  EXPECT_EQ(win32::systemMessage(0x2000ABCDu), "winapi error #536914893");
}

TEST(ToUtf8, ReplacesALoneSurrogate) {
  EXPECT_EQ(toUtf8(NativeString(L"a\xD800"
                                L"b")),
            "a\xef\xbf\xbd"
            "b");
}

struct RecordingDevice {
  static inline bool console = false;
  static inline std::wstring consoleText;
  static inline std::string fileBytes;

  static constexpr win32::StreamDevice device{
      [](HANDLE) { return console; },
      [](HANDLE, std::wstring_view text) { consoleText += text; },
      [](HANDLE, std::string_view bytes) { fileBytes += bytes; },
  };
};

TEST(WriteToStream, ConsoleGetsUtf16AndARedirectedStreamGetsUtf8) {
  const std::string entry = "dosyan\xc4\xb1n\n";
  RecordingDevice::console = true;
  win32::writeToStream(nullptr, entry, RecordingDevice::device);
  EXPECT_EQ(RecordingDevice::consoleText, L"dosyan\u0131n\n");
  EXPECT_EQ(RecordingDevice::fileBytes, "");

  RecordingDevice::console = false;
  win32::writeToStream(nullptr, entry, RecordingDevice::device);
  EXPECT_EQ(RecordingDevice::fileBytes, entry);
  EXPECT_EQ(RecordingDevice::consoleText, L"dosyan\u0131n\n");
}

}  // namespace
}  // namespace hostsclean
