/*
 * Owns the GTK side of the program's windows and trades text frames with the back end over one
 * channel. Incoming frames go through one dispatcher, which creates or changes windows, runs
 * dialogs, installs the menu or grabs keys; results, and what windows and pages do on their own,
 * go back as frames. A page's calls, evaluated scripts and dialogs are matched to their results by
 * an id. A configuration frame has to come first, because it builds the web host that the other
 * requests need.
 */
#include "window_host/serve.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.hpp"
#include "platform/linux/session/services.hpp"
#include "platform/linux/system/main_loop.hpp"
#include "platform/linux/system/private_files.hpp"
#include "platform/linux/window/gl_warm_up.hpp"
#include "platform/linux/window/window_channel.hpp"
#include "platform/linux/window/window_messages.hpp"
#include "platform/web_assets.hpp"
#include "window_host/gtk_shell.hpp"
#include "window_host/gtk_web_host.hpp"

namespace window_host {

namespace {

using platform::linux_impl::Frame;

// Flushes the open C output streams by hand, because _Exit runs no atexit handlers and no static
// destructors; GTK and the web views are not torn down.
[[noreturn]] void leave(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}
namespace msg = platform::linux_impl::window_messages;

struct Host {
  std::shared_ptr<platform::linux_impl::WindowChannel> channel;
  std::shared_ptr<platform::linux_impl::WebHost> web;
  // Made first: from here on the web view's cookies, storage and cache are written 0600.
  std::unique_ptr<platform::Opener> opener =
      platform::linux_impl::create_files_privately(platform::linux_impl::make_opener());
  std::unique_ptr<platform::Dialogs> dialogs = platform::linux_impl::make_gtk_dialogs();
  std::unique_ptr<platform::AppMenuBackend> menu;
  std::unique_ptr<platform::linux_impl::KeyGrab> grab = platform::linux_impl::make_gtk_key_grab();
  bool automation = false;

  // Needs channel to be set, which serve does before it starts the channel.
  void send(Frame f) { channel->send(std::move(f)); }

  // Flags travel as "1" and "0": a visible, unminimized window "main" whose theme is "dark" gives
  // {"state", "main", "1", "0", "dark"}.
  void send_state(platform::Window& w) {
    send({"state", w.label(), w.is_visible() ? "1" : "0", w.is_minimized() ? "1" : "0", w.theme()});
  }

  // Fields missing at the end of the frame become empty, so a bare {"config"} still builds a web
  // host, with no asset roots.
  void configure(const Frame& f) {
    platform::linux_impl::HostOptions o;
    o.product_name = f.size() > 1 ? f[1] : "";
    o.content_security_policy = f.size() > 2 ? f[2] : "";
    if (f.size() > 3) {
      // The roots come as one field split by newlines, blank lines skipped: "/a\n\n/b\n" gives the
      // two roots /a and /b.
      std::istringstream roots(f[3]);
      for (std::string line; std::getline(roots, line);)
        if (!line.empty()) o.asset_roots.emplace_back(line);
    }
    o.find_asset = [](std::string_view p) { return platform::find_asset(p); };
    o.inflate = [](const platform::EmbeddedAsset& a) { return platform::inflate_asset(a); };
    o.opener = opener.get();
    o.automation = automation;
    // A page's call is parked here under a new id and sent on; the "answer" frame carrying the
    // same id completes it in on_frame. A call without a window goes out with an empty label.
    o.on_invoke = [this](std::string name, std::string payload, std::shared_ptr<platform::Window> w,
                         platform::linux_impl::AnswerFn answer) {
      std::string id = std::to_string(next_id++);
      // Stored before the frame is sent, so that an answer finds its entry however soon it comes.
      pending[id] = std::move(answer);
      send({"invoke", id, w ? w->label() : std::string(), std::move(name), std::move(payload)});
    };
    o.on_page = [this](const std::string& label, std::string_view kind, const std::string& url) {
      send({"page", label, std::string(kind), url});
    };
    web = platform::linux_impl::make_gtk_web_host(std::move(o));
    // The back end decides about closing: the request goes there and the window stays meanwhile.
    web->set_window_event_handler([this](platform::Window& w, platform::WindowEvent& e) {
      if (e.kind == platform::WindowEventKind::close_requested) e.prevent_close = true;
      // A destroyed window has no state worth asking for and gets just the event. For the others
      // the state goes first, so the back end already has it when it reads the event.
      if (e.kind != platform::WindowEventKind::destroyed) send_state(w);
      send({"event", w.label(), msg::event_name(e.kind)});
    });
  }

  std::shared_ptr<platform::Window> window(const std::string& label) { return web ? web->window(label) : nullptr; }

  // The frame is {"op", label, name, arguments...}: in {"op", "main", "size", "800", "600"} arg(0)
  // is f[3], "800", and arg(1) is f[4], "600". An unknown label is ignored. A missing argument
  // reads as empty, which means 0 for a size and off for decorations.
  void op(const Frame& f) {
    auto w = f.size() > 2 ? window(f[1]) : nullptr;
    if (!w) return;
    const std::string& name = f[2];
    auto arg = [&](std::size_t i) { return f.size() > 3 + i ? f[3 + i] : std::string(); };
    if (name == "show")
      w->show();
    else if (name == "hide")
      w->hide();
    else if (name == "minimize")
      w->minimize();
    else if (name == "unminimize")
      w->unminimize();
    else if (name == "focus")
      w->set_focus();
    else if (name == "decorations")
      w->set_decorations(arg(0) == "1");
    else if (name == "title")
      w->set_title(arg(0));
    else if (name == "size")
      w->set_size(std::atoi(arg(0).c_str()), std::atoi(arg(1).c_str()));
    else if (name == "close") {
      // Returns before the state report below, since the window may be gone after this.
      w->close();
      return;
    }
    send_state(*w);
  }

  // The result goes out once the dialog call has returned, under the id of the request. A kind
  // other than "message" and "save" opens the open dialog.
  void dialog(const Frame& f) {
    if (f.size() < 4) return;
    const std::string& id = f[1];
    const std::string& kind = f[2];
    nlohmann::json out;
    if (kind == "message") {
      // Parsing with exceptions off turns bad text into a discarded value, which is not an object;
      // the message then falls back to empty texts and the kind "info".
      auto j = nlohmann::json::parse(f[3], nullptr, false);
      if (!j.is_object()) j = nlohmann::json::object();
      out = dialogs->message(j.value("title", ""), j.value("text", ""), j.value("kind", "info"));
    } else if (kind == "save") {
      auto r = dialogs->save(msg::dialog_from_json(f[3]));
      // No chosen path is sent as JSON null, so the back end still gets its result.
      out = r ? nlohmann::json(*r) : nlohmann::json();
    } else {
      out = dialogs->open(msg::dialog_from_json(f[3]));
    }
    send({"dialog_result", id, out.dump()});
  }

  void install_menu(const Frame& f) {
    if (f.size() < 2) return;
    // The windows are asked for through a callback, so the menu sees those that exist at that
    // moment and not those at installation. A later menu frame replaces this backend.
    menu = platform::linux_impl::make_gtk_app_menu({[this] {
                                                      std::vector<std::shared_ptr<platform::Window>> out;
                                                      if (web) out = web->windows();
                                                      return out;
                                                    },
                                                    [this] { send({"menu_quit"}); }});
    auto r = menu->install(msg::menu_from_json(f[1]), [this](const std::string& id) { send({"menu_item", id}); });
    if (!r) vlog::warn(vlog::kRoot, "application menu failed", {vlog::field("error", r.error())});
  }

  void capture(const Frame& f) {
    using platform::linux_impl::GrabState;
    // "1" starts a grab; another value, or none, stops it.
    if (f.size() < 2 || f[1] != "1") {
      grab->stop();
      send({"capture_stopped"});
      return;
    }
    auto on_key = [this](const platform::linux_impl::GrabbedKey& k) {
      // Four digits in the fixed order ctrl, alt, shift, cmd: Ctrl+Shift gives "1010". The reader
      // of the frame depends on this order.
      std::string mods;
      for (bool held : {k.ctrl, k.alt, k.shift, k.cmd}) mods += held ? '1' : '0';
      send({"captured", std::to_string(k.keysym), mods});
    };
    auto on_state = [this](GrabState state, const std::string& why) {
      switch (state) {
        case GrabState::asking:
          send({"capture_asking"});
          break;
        case GrabState::held:
          send({"capture_started", "1", ""});
          break;
        case GrabState::refused:
          send({"capture_started", "0", why});
          break;
        case GrabState::lost:
          send({"capture_lost", why});
          break;
      }
    };
    // A reason returned at once is reported in the same form as a refusal that comes later through
    // on_state, so the back end handles one kind of failed start.
    std::string why = grab->start(web->windows(), std::move(on_key), std::move(on_state));
    if (!why.empty()) send({"capture_started", "0", why});
  }

  // The test for web stands right after "config", so the branches below it may use web without
  // checking. A known kind with too few fields matches no branch and is dropped.
  void on_frame(Frame f) {
    if (f.empty()) return;
    const std::string& kind = f[0];
    if (kind == "config") {
      configure(f);
    } else if (!web) {
      vlog::warn(vlog::kRoot, "window host message before its configuration", {vlog::field("kind", vlog::debug(kind))});
    } else if (kind == "create" && f.size() > 1) {
      if (auto w = web->create_window(msg::options_from_json(f[1]))) send_state(*w);
    } else if (kind == "op") {
      op(f);
    } else if (kind == "emit" && f.size() > 2) {
      web->emit(f[1], f[2]);
    } else if (kind == "answer" && f.size() > 3) {
      auto it = pending.find(f[1]);
      // An id that is unknown or already answered is ignored.
      if (it == pending.end()) return;
      // Taken out of the map before it is called, so an answer runs once, and a new call started
      // from within it may change the map freely.
      auto answer = std::move(it->second);
      pending.erase(it);
      answer({f[2] == "1", std::move(f[3]), f.size() > 4 && f[4] == "1"});
    } else if (kind == "eval" && f.size() > 3) {
      // The id is copied into the callback, because the frame is gone by the time a late result
      // arrives.
      web->evaluate(f[2], f[3], [this, id = f[1]](bool ok, std::string json) {
        send({"evaluated", id, ok ? "1" : "0", std::move(json)});
      });
    } else if (kind == "dialog") {
      dialog(f);
    } else if (kind == "menu") {
      install_menu(f);
    } else if (kind == "capture") {
      capture(f);
    } else if (kind == "quit") {
      leave(0);
    }
  }

  // Page calls still waiting for the back end, by the id sent in their "invoke" frame.
  std::map<std::string, platform::linux_impl::AnswerFn> pending;
  unsigned long next_id = 1;
};

}  // namespace

// Gives 1 when there is no display and 0 when the main loop ends by itself; a quit frame or the
// loss of the back end leaves the process without returning here.
int serve(int fd, bool automation) {
  // Beside GTK's start and the wait for the first window: WebKit opens the driver before its web process.
  platform::linux_impl::warm_up_gl_driver_in_background();
  bool display = platform::linux_impl::init_gtk();
  // GTK's first toplevel loads the theme (15-20 ms warm, its files from the disk cold): one is made
  // and dropped now, while the driver loads beside, rather than with the back end's first window,
  // which comes before the page's load is asked.
  if (display) gtk_widget_destroy(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto host = std::make_shared<Host>();
  host->automation = automation;
  host->channel = std::make_shared<platform::linux_impl::WindowChannel>(
      fd, [host](Frame f) { host->on_frame(std::move(f)); },
      // The back end is gone: so is every reason to show its windows.
      [] { leave(0); });
  // The back end owns the log file: the host's lines are written there, never by the host itself.
  std::weak_ptr<platform::linux_impl::WindowChannel> channel = host->channel;
  // The log callback holds the channel weakly, so logging does not keep it alive; once the channel
  // is gone the callback reports false.
  vlog::init_forwarding(
      vlog::Setup::from_environment(),
      [channel](vlog::Level l, std::string_view target, std::string_view message, std::span<const vlog::Field> fields) {
        auto c = channel.lock();
        return c && c->send(msg::log_frame(l, target, message, fields));
      });
  // Started after the channel is stored and logging is set up, so the handling of the first frame
  // can already reply and log. It is started without a display too, so that the "fatal" frame can
  // be sent.
  host->channel->start();
  if (!display) {
    host->send({"fatal", "cannot open the display"});
    host->channel->close();
    return 1;
  }
  host->send({"ready"});
  platform::linux_impl::main_loop::run();
  return 0;
}

}  // namespace window_host
