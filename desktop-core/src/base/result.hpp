// Error values with a chain of causes, and a small result type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kv {

// What kind of failure an error is, where a caller must tell failures apart. Most errors
// are of no particular kind. TimedOut: a time limit ended the work; TooLarge: the input
// was over its size limit; Refused: a check of the caller's refused, its text is the
// message; Redirect: an outbound request met a redirect that it should follow but could
// not (its Location does not read as an address, or names one the client cannot reach);
// Cancelled: the program's stop ended the work before it could end by itself.
enum class ErrorKind : unsigned char { Other, TimedOut, TooLarge, Refused, Redirect, Cancelled };

// An error carries a user-facing message and, optionally, the error that caused it.
// Printed whole, it shows its message followed by each cause, each after ": ".
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}

  static Error of_kind(ErrorKind k, std::string msg) {
    Error e(std::move(msg));
    e.kind = k;
    return e;
  }

  // Whether this error or any error in its chain of causes is of kind `k`.
  bool has_kind(ErrorKind k) const {
    for (const Error* c = this; c != nullptr; c = c->cause.get())
      if (c->kind == k) return true;
    return false;
  }

  // The message with every cause appended.
  std::string full() const {
    std::string out = message;
    for (const Error* c = cause.get(); c != nullptr; c = c->cause.get()) {
      out += ": ";
      out += c->message;
    }
    return out;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace kv
