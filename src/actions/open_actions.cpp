// url, openPath, launch, shell, image and shortcut: they run in the caller's task and never wait for
// what they started.
#include "actions/builtin.hpp"

namespace actions {

namespace {

ExecResult opened(util::Result<void> r) {
  if (!r) return exec_error(ExecErrorKind::Launch, r.error());
  return {};
}

class OpenAction final : public Action {
 public:
  OpenAction(std::string_view kind, bool as_url) : kind_(kind), as_url_(as_url) {}
  std::string_view kind() const override { return kind_; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    std::string copy(value);
    platform::Launcher& l = ex.launcher();
    util::Result<void> r = as_url_ ? l.open_url(copy) : l.open_path(copy);
    ExecResult out = opened(std::move(r));
    co_return out;
  }

 private:
  std::string_view kind_;
  bool as_url_;
};

class LaunchAction final : public Action {
 public:
  std::string_view kind() const override { return "launch"; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    std::string copy(value);
    auto& l = ex.launcher();
    util::Result<void> r = copy.find("://") != std::string::npos ? l.open_url(copy) : l.open_path(copy);
    ExecResult out = opened(std::move(r));
    co_return out;
  }
};

// Always the POSIX shell, never the user's own: a command line means the same under fish or csh users.
constexpr const char* kShell = "/bin/sh";

class ShellAction final : public Action {
 public:
  std::string_view kind() const override { return "shell"; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    std::string_view cmd = value;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!cmd.empty() && space(cmd.front())) cmd.remove_prefix(1);
    while (!cmd.empty() && space(cmd.back())) cmd.remove_suffix(1);
    if (cmd.empty()) co_return exec_error(ExecErrorKind::Shell, "empty command");
    auto r = ex.launcher().spawn_detached({kShell, "-c", std::string(cmd)});
    if (!r) co_return exec_error(ExecErrorKind::Shell, r.error());
    co_return ExecResult{};
  }
};

class ImageAction final : public Action {
 public:
  std::string_view kind() const override { return "image"; }
  boost::asio::awaitable<ExecResult> execute(const Executor&, std::string_view) const override {
    co_return ExecResult{};
  }
};

// Shortcuts of the macOS Shortcuts app have no counterpart here.
class ShortcutAction final : public Action {
 public:
  std::string_view kind() const override { return "shortcut"; }
  boost::asio::awaitable<ExecResult> execute(const Executor&, std::string_view) const override {
    co_return exec_error(ExecErrorKind::Shortcut, "only supported on macOS");
  }
};

}  // namespace

const Action& url_action() {
  static const OpenAction a("url", true);
  return a;
}
const Action& open_path_action() {
  static const OpenAction a("openPath", false);
  return a;
}
const Action& launch_action() {
  static const LaunchAction a;
  return a;
}
const Action& shell_action() {
  static const ShellAction a;
  return a;
}
const Action& image_action() {
  static const ImageAction a;
  return a;
}
const Action& shortcut_action() {
  static const ShortcutAction a;
  return a;
}

}  // namespace actions
