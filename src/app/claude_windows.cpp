/*
 * Implements the web view interface on top of the application's own windows. Calls look their
 * window up afresh by label through the Application, so no window pointer is kept here and a
 * window that has gone shows up as a null lookup. Callers create a window first and then address
 * it by the same label.
 */
#include "app/claude_windows.hpp"

#include <boost/url/parse.hpp>

namespace app {

namespace {

using VoidResult = util::Result<void>;

VoidResult fail(std::string text) { return util::err<void>(std::move(text)); }

// A relative address such as "index.html" fails in parse_uri, which needs a scheme. The authority
// check also turns away "https:page", which parses but has no "//host" part.
bool is_web_page(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u && (u->scheme() == "https" || u->scheme() == "http") && u->has_authority();
}

class ClaudeWindows final : public claude_usage::WebViews {
 public:
  explicit ClaudeWindows(Application& app) : app_(app) {}

  VoidResult create(const claude_usage::WebViewOptions& o) override {
    if (!is_web_page(o.url)) return fail("not a web page: " + o.url);
    platform::WindowOptions w;
    w.label = o.label;
    w.url = o.url;
    w.external = true;
    w.title = o.title;
    w.width = o.width;
    w.height = o.height;
    w.resizable = o.resizable;
    w.always_on_top = o.always_on_top;
    w.center = o.center;
    w.visible = o.visible;
    // A window made hidden must not take the focus, so focus follows visibility; show_and_focus
    // can bring it up later.
    w.focus = o.visible;
    // The callback is copied into the handler, so it does not depend on `o` after create returns.
    if (o.on_page_finished)
      w.on_page_load = [f = o.on_page_finished](platform::PageLoadKind kind, const std::string& url) {
        if (kind == platform::PageLoadKind::finished) f(url);
      };
    if (!app_.create_window(w)) return fail("the window could not be made");
    return {};
  }

  bool exists(std::string_view label) override { return app_.window(label) != nullptr; }

  void show_and_focus(std::string_view label) override {
    // An unknown label is ignored here, while close and evaluate report it as an error.
    if (auto w = app_.window(label)) {
      w->show();
      w->set_focus();
    }
  }

  VoidResult close(std::string_view label) override {
    auto w = app_.window(label);
    if (!w) return fail(missing(label));
    w->close();
    return {};
  }

  VoidResult evaluate(std::string_view label, std::string script) override {
    auto w = app_.window(label);
    if (!w) return fail(missing(label));
    w->evaluate(std::move(script));
    return {};
  }

  std::optional<std::string> current_url(std::string_view label) override {
    auto w = app_.window(label);
    return w ? w->current_url() : std::nullopt;
  }

 private:
  static std::string missing(std::string_view label) { return "no window labelled " + std::string(label); }

  Application& app_;
};

}  // namespace

std::shared_ptr<claude_usage::WebViews> make_claude_windows(Application& app) {
  return std::make_shared<ClaudeWindows>(app);
}

}  // namespace app
