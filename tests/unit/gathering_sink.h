#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "byte_sink.h"

namespace hostsclean::testing {

// Gathers into a buffer of `size` bytes, as the file's output does, and
// records every piece it hands on.
class GatheringSink final : public BufferedSink {
 public:
  explicit GatheringSink(std::size_t size) : buffer_(new char[size]) {
    setBuffer({buffer_.get(), size});
  }

  // What was appended, all of it handed on.
  const std::string& text() {
    handOnGathered();
    return text_;
  }

  int handedOn = 0;

 private:
  void handOn(std::string_view bytes) override {
    text_.append(bytes);
    ++handedOn;
  }

  std::unique_ptr<char[]> buffer_;
  std::string text_;
};

}  // namespace hostsclean::testing
