#pragma once
// Errors are values: every fallible operation returns Result<T> or Status, and
// the error carries one of the program's fixed short texts (or a library's).
#include <expected>
#include <string>
#include <utility>

namespace orvalis {

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// What an ended cancellation scope reports: cancelled by its owner (or an
// ancestor), or ended by its deadline.
inline const Error kCancelled{"context canceled"};
inline const Error kDeadlineExceeded{"context deadline exceeded"};

}  // namespace orvalis
