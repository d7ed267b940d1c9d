// How operations report what went wrong. One rule for the whole program:
//
//  1. Where the system's behaviour fixes a result pair or a message (the
//     account store's (success, message), the central client's answers, the
//     backup service's outcomes, the device controller's), the operation
//     returns exactly that pair, and writes a log line for what it swallowed.
//  2. Otherwise an operation with an expected failure returns a
//     [[nodiscard]] Result<T>: the value, or one of a small set of codes
//     (kNotFound, kDuplicate, kInvalid, kUnavailable) with a message for the
//     log or the page. "Absent" is kNotFound, never the same value as a
//     failure: an optional means only "there is none".
//  3. Everything unexpected (a database error the page does not name, a
//     broken invariant) is an exception. It reaches the web server's one
//     handler, which writes one log line and answers the generic 500 page;
//     its text is never shown to the user. The clinical stores let database
//     errors through this way; handlers catch only what the page names.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvalis {

enum class ErrorCode {
  kNotFound,     // the thing asked for does not exist
  kDuplicate,    // it would repeat a unique name or id
  kInvalid,      // the input was refused; message says why
  kUnavailable,  // an outside service or database did not answer
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  static Result failure(ErrorCode code, std::string message = {}) {
    return Result(Error{code, std::move(message)});
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  const T& value() const& {
    assert(ok());
    return std::get<T>(v_);
  }
  T& value() & {
    assert(ok());
    return std::get<T>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<T>(std::move(v_));
  }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }

  // The error; only when !ok().
  const Error& error() const {
    assert(!ok());
    return std::get<Error>(v_);
  }
  ErrorCode code() const { return error().code; }
  bool is(ErrorCode code) const { return !ok() && error().code == code; }

 private:
  std::variant<T, Error> v_;
};

// A Result with no value: success, or an Error.
struct Done {};
using Status = Result<Done>;
inline Status ok_status() { return Done{}; }

}  // namespace orvalis
