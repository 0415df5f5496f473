#pragma once

#include <string>
#include <utility>

namespace vardel {

// An error value: a message text, or nothing (success). Operations return it instead of
// throwing across module boundaries.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  bool set_ = false;
};

// A value together with an error; `auto [value, err] = Op();` reads like the callers expect.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace vardel
