// The error of every storage operation: a failure of the SQLite layer (`Database`, its text behind
// the prefix "sqlite: "), a message of the storage code itself (`Other`, the message as it stands), or
// an edit refused because it would pass a bound on what is stored (`Refused`, nothing was written).
#pragma once
#include <boost/assert/source_location.hpp>
#include <stdexcept>
#include <string>

#include "util/result.hpp"

namespace storage {

struct StorageError {
  enum class Kind { Database, Other, Refused };

  Kind kind = Kind::Other;
  std::string message;  // without the prefix

  static StorageError database(std::string message) { return {Kind::Database, std::move(message)}; }
  static StorageError other(std::string message) { return {Kind::Other, std::move(message)}; }
  static StorageError refused(std::string message) { return {Kind::Refused, std::move(message)}; }

  // The text callers show: "sqlite: <message>" for Database, the message itself for Other.
  std::string text() const { return kind == Kind::Database ? "sqlite: " + message : message; }

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

template <class T>
using Result = util::Result<T, StorageError>;

// Lets Result<T>::value() throw the error's text.
[[noreturn]] inline void throw_exception_from_error(const StorageError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace storage
