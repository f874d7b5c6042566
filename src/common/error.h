#pragma once
// Errors are values: a message, an optional wrapped cause, an optional system
// error number, and an identity that survives wrapping.
#include <memory>
#include <string>
#include <string_view>

namespace velkor {

class Error {
 public:
  Error() = default;  // no error

  // A fresh error with its own identity.
  static Error New(std::string message);
  // A system error (errno), so "does this file not exist" can be asked later.
  static Error FromErrno(int errnum, std::string message);
  // `format` holds one "%w", replaced by the inner error's message; the inner
  // error stays reachable for is()/errnum().
  static Error Wrap(std::string_view format, const Error& inner);
  // Wraps `inner` under `prefix` + inner message + `suffix`: for messages
  // that carry outside text (a path), in which "%w" means nothing.
  static Error WrapAround(std::string_view prefix, const Error& inner, std::string_view suffix = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& message() const;
  // The wrapped error, or an empty Error.
  Error unwrap() const;
  // True when this error or anything it wraps is `target` (identity, not text).
  bool is(const Error& target) const;
  // The first system error number found through the wrapping, or 0.
  int errnum() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when the error (through any wrapping) says a file does not exist.
bool isNotExist(const Error& err);

// printf-style formatting into a std::string.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Result of an operation that yields a value and an error value.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace velkor
