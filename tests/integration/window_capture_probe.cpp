// The recorder's key capture through the real window host: starts `vorpane-window` (the path given)
// with one window of the program's page, and answers lines on standard input: "start" ("started"
// or "error TEXT", after "asking" while the desktop asks the user), "stop" ("stopped"), "rules"
// (the window's placement and stacking calls the program makes: minimise, restore, hide, show,
// focus; "done"). It writes "ready" once the window is up, "focus in" and "focus out" as the window
// gains or loses the focus, "key COMBINATION" for every key captured and "lost WHY" when the
// desktop ends the capture.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "actions/hotkey_capture.hpp"
#include "platform/linux/system/main_loop.hpp"
#include "platform/linux/window/remote_web_host.hpp"

namespace {

namespace linux_impl = platform::linux_impl;

void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard l(m);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: window_capture_probe VORPANE_WINDOW\n";
    return 2;
  }
  linux_impl::main_loop::adopt_current_thread();
  linux_impl::RemoteHostOptions o;
  o.program = argv[1];
  o.product_name = "Vorpane";
  o.on_invoke = [](std::string, std::string, std::shared_ptr<platform::Window>, platform::linux_impl::AnswerFn answer) {
    answer({false, "\"no commands here\"", false});
  };
  o.on_fatal = [](const std::string& why) {
    say("fatal " + why);
    std::_Exit(1);
  };
  auto host = linux_impl::start_window_host(std::move(o));
  if (!host) {
    say("fatal " + host.error());
    return 1;
  }
  auto& h = **host;
  h.set_window_event_handler([](platform::Window&, platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::focused) say("focus in");
    if (e.kind == platform::WindowEventKind::unfocused) say("focus out");
  });
  platform::WindowOptions w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Vorpane";
  w.width = 640;
  w.height = 480;
  h.create_window(w);
  say("ready");

  std::thread([&h] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "start") {
        platform::CaptureNotices notices;
        notices.asking = [] { say("asking"); };
        notices.lost = [](const std::string& why) { say("lost " + why); };
        auto r = h.key_capture().start(
            [](const platform::CapturedKey& k) {
              if (auto text = actions::capture_combination(k)) say("key " + *text);
            },
            std::move(notices));
        say(r ? "started" : "error " + r.error());
      } else if (line == "stop") {
        h.key_capture().stop();
        say("stopped");
      } else if (line == "rules") {
        if (auto w = h.window("main")) {
          w->minimize();
          w->unminimize();
          w->hide();
          w->show();
          w->set_focus();
          w->set_size(330, 550);
        }
        say(h.window("main") && h.window("main")->is_visible() ? "done" : "error the window is gone");
      }
    }
    linux_impl::main_loop::post([&h] { h.quit(); });
  }).detach();
  h.run();
  return 0;
}
