#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qel {

// What kind of failure an Error is, for callers that answer or retry by it.
enum class ErrorCode {
  kUnknown,          // not classified
  kNotFound,         // nothing is stored under that name
  kRefused,          // not allowed (a path out of the store, access denied)
  kInvalidArgument,  // the input cannot be used
  kIOError,          // a local disk or file failure
  kTimeout,          // a deadline passed first
  kUnavailable,      // a peer is away or overloaded; trying again may help
  kWouldBlock,       // not answered without waiting: ask the blocking form
};

// The error half of a Result: a human-readable text, never a secret, and its
// kind. `Error{"text"}` is of unknown kind.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kUnknown;

  bool IsNotFound() const { return code == ErrorCode::kNotFound; }
  bool IsUnavailable() const {
    return code == ErrorCode::kUnavailable || code == ErrorCode::kTimeout;
  }
};

// A value or an Error, returned across component boundaries instead of throwing.
//   Result<std::string> r = Load();
//   if (!r) Log(r.error().message); else Use(*r);
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Result of an operation that yields nothing on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : failed_(true), error_(std::move(error)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  bool failed_ = false;
  Error error_;
};

}  // namespace qel
