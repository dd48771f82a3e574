// url, openPath, launch, shell, image and shortcut: they run in the caller's task and never wait for
// what they started.
#include "actions/builtin.hpp"

namespace actions {

namespace {

ExecResult opened(util::Result<void> r) {
  if (!r) return exec_error(ExecErrorKind::Launch, r.error());
  return {};
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A scheme followed by its colon; "localhost:8080" is a host and port, not the scheme "localhost".
bool has_scheme(std::string_view t) {
  if (t.empty() || !ascii_alpha(t.front())) return false;
  std::size_t i = 1;
  while (i < t.size() && (ascii_alpha(t[i]) || ascii_digit(t[i]) || t[i] == '+' || t[i] == '.' || t[i] == '-')) ++i;
  if (i == t.size() || t[i] != ':') return false;
  return i + 1 == t.size() || !ascii_digit(t[i + 1]);
}

// The editor stores an address as typed ("github.com/notifications"): one without a scheme is a
// web address, read the way the editor's own check reads it; a path stays a path.
std::string url_target(std::string_view value) {
  std::string_view t = value;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (t.empty() || t.front() == '/' || t.front() == '~' || t.front() == '.' || has_scheme(t)) return std::string(value);
  return "https://" + std::string(t);
}

class OpenAction final : public Action {
 public:
  OpenAction(std::string_view kind, bool as_url) : kind_(kind), as_url_(as_url) {}
  std::string_view kind() const override { return kind_; }
  boost::asio::awaitable<ExecResult> execute(const Executor& ex, std::string_view value) const override {
    std::string copy = as_url_ ? url_target(value) : std::string(value);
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
