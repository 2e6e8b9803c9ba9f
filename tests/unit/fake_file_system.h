#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace hostsclean::testing {

// Files held in memory. Every call is recorded as a line of text, and the
// call named by failOn() fails, after writing part of its bytes if asked.
class FakeFileSystem final : public FileSystem {
 public:
  struct Failure {
    std::string operation;              // "read", "open", "write", "truncate", "flush" or "close"
    int occurrence = 1;                 // the nth call of that operation fails
    std::size_t bytesWrittenFirst = 0;  // for "write": how much lands before it fails
  };

  std::map<NativeString, std::string> files;
  std::vector<std::string> calls;

  void failOn(Failure failure) { failures_.push_back(std::move(failure)); }

  ReadResult readFile(const NativeString& filePath) override;
  OpenResult openForRewrite(const NativeString& filePath) override;

  // Whether the nth call of `operation` is to fail; counts the call.
  std::optional<Failure> failureFor(const std::string& operation);

 private:
  std::vector<Failure> failures_;
  std::map<std::string, int> counts_;
};

}  // namespace hostsclean::testing
