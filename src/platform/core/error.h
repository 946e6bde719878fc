// Failures as values: the Error record and the result aliases every module returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace bugdrop {

// A failure: the text exactly as a log line or a client must see it, plus the
// operating system's error code when the OS produced the failure (so a caller can
// tell "not found" from "permission denied" without parsing the text).
struct Error {
  std::string text;
  std::error_code code;

  const std::string& message() const { return text; }
};

// A value or the Error that stopped it. [[nodiscard]] on the type itself, so that no
// call that can fail is ever ignored without a visible (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using base = std::expected<T, Error>;

 public:
  using base::base;
  Result() = default;
  // From the results of the monadic operations (and_then, transform, ...).
  Result(base other) : base(std::move(other)) {}  // NOLINT: implicit on purpose
};

// The outcome of a call that yields nothing but can fail.
using Status = Result<void>;

// Builds the unexpected value for a failure with the given text.
inline std::unexpected<Error> fail(std::string text, std::error_code code = {}) {
  return std::unexpected<Error>(Error{std::move(text), code});
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Returns the OS's description of errno_value in lower case, as it appears in our
// error texts ("permission denied", "no such file or directory").
std::string errnoText(int errno_value);

// Builds the error for a failed file-system operation in the form
// "OP PATH: REASON", e.g. "open bugs/x/a.log.gz: permission denied".
Error osError(std::string_view op, std::string_view path, int errno_value);

}  // namespace bugdrop
