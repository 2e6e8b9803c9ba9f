#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace hostsclean {

// Receives a text piece by piece, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void append(std::string_view bytes) = 0;
  // At least `atLeast` bytes where the sink would put what comes next, or
  // none. A writer may build its next bytes there and append them where
  // they lie, which costs no copy; what it leaves there unappended may be
  // overwritten by the next call.
  virtual std::span<char> room(std::size_t /*atLeast*/) { return {}; }
};

// Collects the pieces into one string.
class StringSink final : public ByteSink {
 public:
  void append(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Gathers the pieces in a buffer and hands them on in pieces as large as
// the buffer, or larger where one piece is.
class BufferedSink : public ByteSink {
 public:
  void append(std::string_view bytes) final;
  std::span<char> room(std::size_t atLeast) final;

 protected:
  // The buffer is set once, before the first piece comes.
  void setBuffer(std::span<char> buffer) { buffer_ = buffer; }
  // Hands on what is gathered.
  void handOnGathered();

 private:
  virtual void handOn(std::string_view bytes) = 0;

  std::span<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace hostsclean
