// The error of one action run: a kind with its fixed text prefix and the failure's detail.
#pragma once
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace actions {

enum class ExecErrorKind {
  Launch,
  Hotkey,
  TextInput,
  Shell,
  Media,
  Shortcut,
  Obs,
  Macro,
  MainThreadDispatch,
  UnknownActionType,
};

struct ExecError {
  ExecErrorKind kind;
  std::string detail;
  // The prefix of the kind followed by the detail, e.g. "hotkey: unknown key: ctrl".
  std::string text() const;
  bool operator==(const ExecError&) const = default;
};

using ExecResult = util::Result<void, ExecError>;

inline ExecError exec_error(ExecErrorKind kind, std::string detail) { return {kind, std::move(detail)}; }

// Lets ExecResult::value() throw.
[[noreturn]] void throw_exception_from_error(const ExecError& e, const boost::source_location&);

}  // namespace actions
