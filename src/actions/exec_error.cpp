/*
 * Builds an error's display text by using its kind as an index into a prefix table.
 */
#include "actions/exec_error.hpp"

#include <array>
#include <stdexcept>

namespace actions {

namespace {
// Indexed by the numeric value of ExecErrorKind, so the entries must keep the enum's order and
// number.
constexpr std::array<std::string_view, 10> kPrefixes = {
    "launch failed: ",
    "hotkey: ",
    "text input: ",
    "shell: ",
    "media: ",
    "shortcut: ",
    "obs: ",
    "macro: ",
    "main-thread dispatch failed: ",
    "unknown action type: ",
};
}  // namespace

std::string ExecError::text() const {
  std::string out(kPrefixes[static_cast<std::size_t>(kind)]);
  out += detail;
  return out;
}

void throw_exception_from_error(const ExecError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace actions
