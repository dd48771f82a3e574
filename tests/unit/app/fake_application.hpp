// An Application for the desktop tests: windows that record what was asked of them, the state
// registry, FakeApp's events, and an exit that throws instead of ending the process.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "support/fake_app.hpp"

namespace desktop_test {

// Visibility and minimised state are plain public fields, so a test sets a starting state by
// assignment and reads the effect back the same way. The `calls` log keeps the order of requests,
// which the flags alone cannot show, and it grows even when a request changes nothing.
struct FakeWindow : platform::Window {
  explicit FakeWindow(std::string l) : label_(std::move(l)) {}
  const std::string& label() const override { return label_; }
  void show() override { calls.push_back("show"), visible = true; }
  void hide() override { calls.push_back("hide"), visible = false; }
  void minimize() override { calls.push_back("minimize"), minimized = true; }
  void unminimize() override { calls.push_back("unminimize"), minimized = false; }
  void set_focus() override { calls.push_back("set_focus"); }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }
  // Decorations, title and size stay out of `calls`, so a test that compares the whole log is not
  // disturbed by them.
  void set_decorations(bool on) override { decorations = on; }
  void set_title(std::string) override {}
  void set_size(int, int) override {}
  std::string theme() const override { return "light"; }
  void close() override { calls.push_back("close"); }
  void request_close() override { calls.push_back("request_close"); }
  void* native_handle() override { return nullptr; }
  std::optional<std::string> current_url() const override { return url; }
  void evaluate(std::string script) override { scripts.push_back(std::move(script)); }

  std::string label_;
  std::vector<std::string> calls, scripts;
  std::optional<std::string> url;
  bool visible = true, minimized = false, decorations = true;
};

// Being a std::runtime_error, it would be swallowed by a handler for std::exception between exit()
// and the test.
struct ExitCalled : std::runtime_error {
  int code;
  explicit ExitCalled(int c) : std::runtime_error("exit"), code(c) {}
};

// Handlers given to it are kept in public members for a test to invoke by hand. handle(),
// shared_handle() and events() all lead to one FakeApp, so what the tested code emits is what the
// test reads.
class FakeApplication : public app::Application {
 public:
  FakeApplication() : handle_(std::make_shared<testing_support::FakeApp>()) {}
  const app::AppContext& context() const override { return context_; }
  platform::AppHandle& handle() override { return *handle_; }
  std::shared_ptr<platform::AppHandle> shared_handle() override { return handle_; }
  util::Runtime& runtime() override { throw std::logic_error("no runtime in this test"); }
  platform::StateRegistry& states() override { return states_; }
  const app::Services& services() override { return services_; }
  std::shared_ptr<platform::Window> window(std::string_view label) override {
    // The map's default ordering has no lookup by string_view, hence the temporary string. An
    // unknown label yields null.
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& o) override {
    // Every request is kept here, while the map holds one window per label: asking twice for the
    // same label leaves two entries but only the newer window findable.
    created.push_back(o);
    auto w = add_window(o.label);
    w->url = o.url;
    return w;
  }
  void set_window_event_handler(platform::WindowEventHandler h) override { window_handler = std::move(h); }
  void set_second_instance_handler(app::SecondInstanceHandler h) override { second_instance = std::move(h); }
  [[noreturn]] void exit(int code) override { throw ExitCalled(code); }

  std::shared_ptr<FakeWindow> add_window(std::string label) {
    auto w = std::make_shared<FakeWindow>(label);
    windows_[label] = w;
    return w;
  }
  testing_support::FakeApp& events() { return *handle_; }

  platform::WindowEventHandler window_handler;
  app::SecondInstanceHandler second_instance;
  std::vector<platform::WindowOptions> created;

 private:
  std::shared_ptr<testing_support::FakeApp> handle_;
  app::AppContext context_;
  platform::StateRegistry states_;
  app::Services services_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace desktop_test
