// The web view windows the Claude meters drive: the visible sign-in window, the hidden usage window
// and the hidden sign-out window. They share one web view profile (cookies, storage) with each other.
// Every method may be called from any thread; each call may block briefly while the window host answers.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace claude_usage {

struct WebViewOptions {
  std::string label;
  std::string url;  // an external page (https)
  std::string title;
  int width = 800;  // inner size, logical units
  int height = 600;
  bool resizable = true;
  bool always_on_top = false;
  bool center = false;
  bool visible = true;
  // Called (on any thread) with the page URL each time a page of the window finishes loading.
  std::function<void(const std::string& url)> on_page_finished;
};

class WebViews {
 public:
  virtual ~WebViews() = default;
  // Builds the window; the error is the host's text.
  virtual util::Result<void> create(const WebViewOptions& options) = 0;
  virtual bool exists(std::string_view label) = 0;
  virtual void show_and_focus(std::string_view label) = 0;
  virtual util::Result<void> close(std::string_view label) = 0;
  // Starts the script in the window's top-level page without waiting for it; the error says it
  // could not be started.
  virtual util::Result<void> evaluate(std::string_view label, std::string script) = 0;
  // The URL of the window's top-level page, fragment included.
  virtual std::optional<std::string> current_url(std::string_view label) = 0;
};

}  // namespace claude_usage
