// One result type for the whole code base: a value or an error value.
#pragma once
#include <boost/assert/source_location.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace boost::system {
// Declared before result.hpp so that result<T, std::string>::value() can find it and throw.
[[noreturn]] inline void throw_exception_from_error(std::string const& e, boost::source_location const&) {
  throw std::runtime_error(e);
}
}  // namespace boost::system

#include <boost/system/result.hpp>

namespace util {

template <class T, class E = std::string>
using Result = boost::system::result<T, E>;

// Unambiguous builders: to Result's constructors a text value and a text error look alike.
template <class T>
Result<T> ok(T value) {
  return Result<T>(boost::system::in_place_value, std::move(value));
}
template <class T>
Result<T> err(std::string text) {
  return Result<T>(boost::system::in_place_error, std::move(text));
}

}  // namespace util
