#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace vardel {

// What kind of failure an error is, set where it is made; the metrics' causes come from it.
enum class ErrorKind {
  kOther,
  kTimeout,      // the peer did not answer in time
  kRefused,      // the connection was refused, reset or could not be made
  kTls,          // the TLS handshake or a certificate failed
  kAuth,         // the peer refused the credentials (401, 403, a refused login)
  kHttpStatus,   // another status than the one expected
  kDecode,       // an answer that could not be read (not JSON, wrong types, too large)
  kUnsupported,  // the peer does not offer what was asked (an action, a value, a resource)
};

// An error value: a message text, or nothing (success). Operations return it instead of
// throwing across module boundaries.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // A failure for lack of the agent's own resources (descriptors, memory, processes), not
  // the peer's: worth another try soon rather than being taken as the peer's answer.
  static Error OutOfResources(std::string message) {
    Error e(std::move(message));
    e.out_of_resources_ = true;
    return e;
  }

  // A peer's answer or record past the size the agent keeps for it: a property of that peer
  // that stays until the peer changes, so callers may report it once rather than every time.
  static Error Oversized(std::string message) {
    Error e(std::move(message));
    e.oversized_ = true;
    return e;
  }

  // The same error with its kind set.
  Error WithKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  static Error Of(ErrorKind kind, std::string message) {
    return Error(std::move(message)).WithKind(kind);
  }

  explicit operator bool() const { return set_; }
  ErrorKind kind() const { return kind_; }
  bool ok() const { return !set_; }
  bool out_of_resources() const { return out_of_resources_; }
  bool oversized() const { return oversized_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  bool set_ = false;
  bool out_of_resources_ = false;
  bool oversized_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
};

// Whether errno `e` (or a like code) says the process ran out of descriptors, memory or
// processes.
inline bool IsResourceErrno(int e) {
  // EAGAIN: fork and thread limits.
  return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS || e == EAGAIN;
}

// A value together with an error; `auto [value, err] = Op();` reads like the callers expect.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace vardel
