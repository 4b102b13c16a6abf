// Errors as values, for every layer: an operation that can fail returns its
// result beside a one-line message that users see verbatim; nothing is thrown
// across the program's own interfaces.
#pragma once

#include <optional>
#include <string>

namespace chess {

// A failure as a value: the one-line message a user sees verbatim.
struct Error {
  std::string Message;
};

// The result of an operation that can fail: Value on success; on failure Err
// holds the message and Value is left default (an empty text, for texts).
template <class T>
struct Expected {
  T Value{};
  std::optional<Error> Err;

  bool ok() const { return !Err.has_value(); }
};

}  // namespace chess
