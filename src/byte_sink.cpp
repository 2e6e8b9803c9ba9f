#include "byte_sink.h"

#include <cstring>

namespace hostsclean {

void BufferedSink::append(std::string_view bytes) {
  if (bytes.data() == buffer_.data() + used_ && bytes.size() <= buffer_.size() - used_) {
    used_ += bytes.size();  // built in the room already
    return;
  }
  if (used_ + bytes.size() > buffer_.size()) {
    handOnGathered();
  }
  if (bytes.size() >= buffer_.size()) {
    handOn(bytes);
  } else {
    // The bytes may lie in the room, past what is gathered.
    std::memmove(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
}

std::span<char> BufferedSink::room(std::size_t atLeast) {
  if (buffer_.size() - used_ < atLeast) {
    handOnGathered();
  }
  return buffer_.size() - used_ < atLeast ? std::span<char>() : buffer_.subspan(used_);
}

void BufferedSink::handOnGathered() {
  if (used_ > 0) {
    handOn({buffer_.data(), used_});
  }
  used_ = 0;
}

}  // namespace hostsclean
