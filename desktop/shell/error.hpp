// The shell's own error: one display text, as the window toolkit or the shell
// describes a failure. Callers show it as it is or wrap it in a text of their own.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vorn::shell {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace vorn::shell
