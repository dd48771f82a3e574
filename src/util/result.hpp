// One result type for the whole code base: a value or an error value.
#pragma once
#include <boost/system/result.hpp>
#include <stdexcept>
#include <string>

namespace util {

template <class T, class E = std::string>
using Result = boost::system::result<T, E>;

}  // namespace util

namespace boost::system {
// Lets result<T, std::string>::value() throw instead of failing to compile.
[[noreturn]] inline void throw_exception_from_error(std::string const& e, boost::source_location const&) {
  throw std::runtime_error(e);
}
}  // namespace boost::system
