#pragma once

#include <optional>
#include <string>
#include <utility>

namespace hostsclean {

// The outcome of a routine: empty on success, otherwise a message text meant
// for the user. Routines return one instead of throwing.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return message_.has_value(); }
  const std::string& message() const { return *message_; }

 private:
  std::optional<std::string> message_;
};

}  // namespace hostsclean
