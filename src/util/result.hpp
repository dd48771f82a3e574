// One result type for the whole code base: a value or an error value.
#pragma once
#include <boost/assert/source_location.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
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

// Unambiguous builders: to Result's constructors a text value and a text error look alike. Both
// build in place from the forwarded argument. ok(v) has v's type; ok<T>(v) and err<T>(text) name it.
template <class T = void, class V>
auto ok(V&& value) {
  using R = Result<std::conditional_t<std::is_void_v<T>, std::decay_t<V>, T>>;
  return R(boost::system::in_place_value, std::forward<V>(value));
}
template <class T, class S>
Result<T> err(S&& text) {
  return Result<T>(boost::system::in_place_error, std::forward<S>(text));
}

}  // namespace util
