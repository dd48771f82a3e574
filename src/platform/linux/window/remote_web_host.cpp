#include "platform/linux/window/remote_web_host.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "platform/install_layout.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/input/display_server.hpp"
#include "platform/linux/input/keysym_keys.hpp"
#include "platform/linux/system/main_loop.hpp"
#include "platform/linux/window/window_channel.hpp"
#include "platform/linux/window/window_messages.hpp"

// POSIX leaves it to the program to declare this; window_host_environment() copies it for the
// child.
extern char** environ;

namespace platform::linux_impl {

namespace {

namespace msg = window_messages;
using Clock = std::chrono::steady_clock;

// A host that ends this often in this long is not started again.
constexpr int kMaxRestarts = 3;
constexpr auto kRestartWindow = std::chrono::seconds(60);

class RemoteHost;

// Ours, with WebKit on the system allocator in the host. WebKit's own keeps a scavenger thread waking
// ten times a second for as long as anything allocates, and hands freed pages back at once, so that
// every repaint faults them in again. WebKit reads the variable before the host's main() runs, so it is
// set here; the host takes it out again before it starts a web process (`--host-allocator`), because
// the web processes run pages and plug-ins and keep WebKit's hardened heap. A Malloc the user chose
// is left as it is, for every process.
std::vector<std::string> window_host_environment(bool& host_only) {
  // Built as a copy, so that the added variable reaches only the child and this process's own
  // environment stays as it is.
  std::vector<std::string> env;
  bool chosen = false;
  for (char** e = environ; *e; ++e) {
    env.emplace_back(*e);
    chosen = chosen || std::string_view(*e).starts_with("Malloc=");
  }
  host_only = !chosen;
  if (host_only) env.emplace_back("Malloc=1");
  return env;
}

// The null-ended array that posix_spawn takes, pointing into `texts`.
std::vector<char*> spawn_array(std::vector<std::string>& texts) {
  // The pointers hold only while `texts` is neither changed nor destroyed, so the list has to be
  // complete before this call.
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class RemoteWin final : public Window {
 public:
  RemoteWin(std::weak_ptr<RemoteHost> host, WindowOptions o)
      : host_(std::move(host)), options_(std::move(o)), visible_(options_.visible) {}

  // Needs no lock: the label does not change after construction.
  const std::string& label() const override { return options_.label; }
  void show() override {
    // Set before the host has acted, so that is_visible() answers at once; a later "state" frame
    // overwrites it with what the host reports.
    visible_ = true;
    op({"show"});
  }
  void hide() override {
    visible_ = false;
    op({"hide"});
  }
  void minimize() override {
    minimized_ = true;
    op({"minimize"});
  }
  void unminimize() override {
    minimized_ = false;
    op({"unminimize"});
  }
  void set_focus() override { op({"focus"}); }
  bool is_visible() const override { return visible_.load(); }
  bool is_minimized() const override { return minimized_.load(); }
  void set_decorations(bool on) override {
    {
      // The value is kept so that current_options() can hand it to a new host. The lock is
      // released before the frame is sent.
      std::lock_guard l(m_);
      options_.decorations = on;
    }
    op({"decorations", on ? "1" : "0"});
  }
  void set_title(std::string title) override {
    {
      std::lock_guard l(m_);
      options_.title = title;
    }
    op({"title", std::move(title)});
  }
  void set_size(int width, int height) override {
    {
      std::lock_guard l(m_);
      options_.width = width;
      options_.height = height;
    }
    op({"size", std::to_string(width), std::to_string(height)});
  }
  std::string theme() const override {
    std::lock_guard l(m_);
    return theme_;
  }
  void close() override { op({"close"}); }
  void request_close() override;
  // Empty until the host reports a page that got further than "started".
  std::optional<std::string> current_url() const override {
    std::lock_guard l(m_);
    return url_;
  }
  void evaluate(std::string script) override;
  // The host holds the toolkit window; this stands for it while it exists.
  void* native_handle() override { return alive_ ? this : nullptr; }

  // Applies a "state" frame: what the host reports replaces what the setters assumed.
  void update(bool visible, bool minimized, std::string theme) {
    visible_ = visible;
    minimized_ = minimized;
    std::lock_guard l(m_);
    theme_ = std::move(theme);
  }
  // A page frame from the host: the committed page's URL is kept (a started load names a page
  // that is only asked for); loads go to the window's handler.
  void page(const std::string& kind, std::string url) {
    std::function<void(PageLoadKind, const std::string&)> handler;
    {
      std::lock_guard l(m_);
      if (kind != msg::kPageStarted) url_ = url;
      // Copied out and called without the lock, since a handler may well call set_title() or
      // current_url(), which take the same mutex.
      handler = options_.on_page_load;
    }
    if (!handler) return;
    if (kind == msg::kPageStarted)
      handler(PageLoadKind::started, url);
    else if (kind == msg::kPageFinished)
      handler(PageLoadKind::finished, url);
  }
  // How to make the window again in a new host: as it is now.
  WindowOptions current_options() const {
    std::lock_guard l(m_);
    WindowOptions o = options_;
    o.visible = visible_.load();
    // A window that is hidden now must not ask for the focus when it is made again, even if it was
    // first created with it.
    o.focus = o.visible && o.focus;
    return o;
  }

  // Cleared when the host reports the window destroyed; from then on native_handle() gives null,
  // even if someone still holds the object.
  std::atomic<bool> alive_{true};

 private:
  void op(std::vector<std::string> args);

  std::weak_ptr<RemoteHost> host_;
  mutable std::mutex m_;
  WindowOptions options_;
  std::string theme_ = "light";
  std::optional<std::string> url_;
  std::atomic<bool> visible_;
  std::atomic<bool> minimized_{false};
};

// Where a waiting request_dialog() finds its answer. The result is JSON text; the default "null"
// stands when the host ends first, and the callers read it as no files, no path or false.
struct DialogSlot {
  bool done = false;
  std::string result = "null";
};

// The program's side of the host process, lasting across restarts of that process. It has to be
// owned by a shared_ptr before spawn() is called, because the channel's callbacks are made from
// weak_from_this().
class RemoteHost final : public RemoteWebHost, public std::enable_shared_from_this<RemoteHost> {
 public:
  explicit RemoteHost(RemoteHostOptions o) : opts_(std::move(o)) {}

  // Starts a host and brings it to the current state. Used for the first start and for each
  // restart, so whatever a new host must know has to be sent from here.
  util::Result<void> spawn() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail("socketpair failed");
    // Above the standard descriptors, so that the child's dup2 onto 3 always clears close-on-exec.
    int child_end = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    if (child_end < 0) {
      ::close(sv[0]);
      return fail("descriptor duplication failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child finds its end of the socket at descriptor 3, the number passed with --fd below.
    posix_spawn_file_actions_adddup2(&fa, child_end, 3);
    std::string prog = opts_.program.string();
    std::vector<std::string> args{"vorpane-window", "--fd", "3"};
    if (opts_.automation) args.emplace_back("--automation");
    bool host_only = false;
    std::vector<std::string> env = window_host_environment(host_only);
    if (host_only) args.emplace_back("--host-allocator");
    // Both lists are complete here. Adding to args or env after this could move the strings that
    // argv and envp point into.
    std::vector<char*> argv = spawn_array(args);
    std::vector<char*> envp = spawn_array(env);
    pid_t pid = 0;
    // The program is taken as a path, without a search in PATH. Errors come back as the return
    // value, not in errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    // Our copy of the child's end is closed as well, whether or not the start worked. While it
    // stayed open, the socket would not report the end of the host.
    posix_spawn_file_actions_destroy(&fa);
    ::close(child_end);
    if (rc != 0) {
      ::close(sv[0]);
      return fail("cannot start the window host " + prog + ": " + std::strerror(rc));
    }
    // The first start counts too, so on_closed() limits starts rather than restarts alone.
    starts_.push_back(Clock::now());
    g_child_watch_add(pid, &RemoteHost::on_child_exit, nullptr);
    // The channel is owned by this object, so strong references in its callbacks would keep both
    // alive for good.
    std::weak_ptr<RemoteHost> weak = weak_from_this();
    auto ch = std::make_shared<WindowChannel>(
        sv[0],
        [weak](Frame f) {
          if (auto self = weak.lock()) self->on_frame(std::move(f));
        },
        [weak] {
          if (auto self = weak.lock()) self->on_closed();
        });
    std::string roots;
    for (const auto& r : opts_.asset_roots) roots += r.string() + "\n";
    // The configuration goes first, then the windows, then the menu. The channel is published only
    // after that, so no frame sent through send() can get ahead of them.
    ch->send({"config", opts_.product_name, opts_.content_security_policy, roots});
    // Empty on the first start unless windows were created before it; after a restart it brings
    // back each window that was not destroyed.
    for (const auto& w : windows_now())
      ch->send({"create", msg::options_json(std::static_pointer_cast<RemoteWin>(w)->current_options())});
    if (!menu_json_.empty()) ch->send({"menu", menu_json_});
    {
      std::lock_guard l(ch_m_);
      channel_ = ch;
    }
    // Started with channel_ already set, because on_frame() takes the channel for an invoke's
    // answer from there.
    ch->start();
    return {};
  }

  // False when there is no channel yet or the channel refuses the frame. Callers that wait for an
  // answer must check it, or they would wait for one that cannot come.
  bool send(Frame f) {
    auto ch = channel();
    return ch && ch->send(std::move(f));
  }

  // ---- AppHandle ----
  void emit(std::string_view event, std::string payload_json) override {
    std::string ev(event);
    {
      // Taps run on the caller's thread with the lock held, so a tap must not call emit() or
      // add_event_tap() itself.
      std::lock_guard l(taps_m_);
      for (auto& tap : taps_) tap(ev, payload_json);
    }
    send({"emit", std::move(ev), std::move(payload_json)});
  }
  bool run_on_main(std::function<void()> job) override { return main_loop::run_sync(job); }
  void notify(std::string title, std::string body) override {
    if (!opts_.notifier) return;
    if (auto r = opts_.notifier->notify(title, body); !r)
      vlog::warn(vlog::kRoot, "notification failed", {vlog::field("error", r.error())});
  }

  // ---- WebHost ----
  std::shared_ptr<Window> create_window(const WindowOptions& o) override {
    auto w = std::make_shared<RemoteWin>(weak_from_this(), o);
    {
      // Listed before the frame goes out, so that the host's first events find the window by its
      // label. If the host is down, the entry stays, and the next spawn() creates the window.
      std::lock_guard l(wins_m_);
      wins_.push_back(w);
    }
    send({"create", msg::options_json(o)});
    return w;
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard l(wins_m_);
    for (auto& w : wins_)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<std::shared_ptr<Window>> windows() override { return windows_now(); }
  void set_window_event_handler(WindowEventHandler h) override {
    // handler_ is read on the main thread without a lock, so it is also set there.
    main_loop::run_or_post([self = shared_from_this(), h = std::move(h)] { self->handler_ = h; });
  }
  void add_event_tap(std::function<void(std::string_view, const std::string&)> tap) override {
    std::lock_guard l(taps_m_);
    taps_.push_back(std::move(tap));
  }
  // done is called once: with the page's answer, or with false when the host ends or cannot be
  // reached. Its entry leaves the map before the call.
  void evaluate(std::string_view label, std::string script, std::function<void(bool, std::string)> done) override {
    main_loop::run_or_post([self = shared_from_this(), l = std::string(label), script = std::move(script),
                            done = std::move(done)]() mutable {
      std::string id = std::to_string(self->next_id_++);
      self->evals_[id] = std::move(done);
      // A failed send means that the channel is of no use, so the other pending evaluations are
      // failed along with this one.
      if (!self->send({"eval", id, l, std::move(script)})) self->fail_evals();
    });
  }
  void run() override { main_loop::run(); }
  void quit() override {
    // Set before the host is told, so that on_closed() does not take the host's end for a crash
    // and start another.
    quitting_ = true;
    send({"quit"});
    main_loop::quit();
  }
  bool on_main_thread() const override { return main_loop::on_main(); }

  // ---- RemoteWebHost ----
  Dialogs& dialogs() override { return dialogs_; }
  std::unique_ptr<AppMenuBackend> app_menu(std::function<void()> quit) override {
    return std::make_unique<Menu>(shared_from_this(), std::move(quit));
  }
  KeyCapture& key_capture() override {
    // On Wayland the keys come from the host's own window; otherwise the X11 capture is used,
    // without the host.
    if (linux_impl::display_server() == linux_impl::DisplayServer::Wayland) return capture_;
    return x11_key_capture();
  }

  // Asks the host to take the keyboard and keeps the loop running until it says whether it could:
  // at once, or once the desktop's dialog is answered (meanwhile the host says it is asking).
  util::Result<void> start_capture(std::function<void(const CapturedKey&)> on_key, CaptureNotices notices) {
    // Other threads hand the call over and block until it is done, which is why the lambda may
    // capture by reference.
    if (!main_loop::on_main()) {
      util::Result<void> r;
      main_loop::run_sync([&] { r = start_capture(std::move(on_key), std::move(notices)); });
      return r;
    }
    if (capturing_) return {};
    // The loop below runs other handlers while it waits, so a second start can arrive before the
    // first has its answer.
    if (start_slot_) return fail("the keyboard is being asked for already");
    auto slot = std::make_shared<CaptureSlot>();
    start_slot_ = slot;
    notices_ = std::move(notices);
    // With no host to answer, the slot is completed here and the loop below is skipped.
    if (!send({"capture", "1"})) {
      slot->done = true;
      slot->error = "the window host is not running";
    }
    while (!slot->done) g_main_context_iteration(nullptr, TRUE);
    // An empty error text means that the host has the keyboard. The key callback is installed only
    // now, so keys that arrive earlier are dropped by captured().
    start_slot_.reset();
    if (!slot->error.empty()) {
      notices_ = {};
      return fail(slot->error);
    }
    on_captured_ = std::move(on_key);
    capturing_ = true;
    return {};
  }

  // Also ends a start that waits for the desktop's answer.
  void stop_capture() {
    if (!main_loop::on_main()) {
      main_loop::run_sync([&] { stop_capture(); });
      return;
    }
    // A start still waiting counts as well, because the host may be asking the desktop at this
    // moment.
    if (!capturing_ && !start_slot_) return;
    capturing_ = false;
    on_captured_ = nullptr;
    notices_ = {};
    // The compositor's shortcuts work again once the host has let go.
    auto slot = std::make_shared<CaptureSlot>();
    // Released by "capture_stopped", by on_closed() if the host ends first, or at once if the
    // request cannot be sent.
    stop_slot_ = slot;
    if (!send({"capture", "0"})) slot->done = true;
    while (!slot->done) g_main_context_iteration(nullptr, TRUE);
    stop_slot_.reset();
  }

  // Sends a dialog request and keeps the loop running until the host answers (or is gone).
  std::string request_dialog(const std::string& kind, std::string args) {
    if (!main_loop::on_main()) {
      std::string out = "null";
      main_loop::run_sync([&] { out = request_dialog(kind, std::move(args)); });
      return out;
    }
    // Evaluations and dialogs share one counter, which goes on across restarts, so an id is not
    // used again for another request.
    std::string id = std::to_string(next_id_++);
    auto slot = std::make_shared<DialogSlot>();
    // The map lets on_frame() and on_closed() find the slot. Several dialogs may wait at once,
    // each in its own nested loop.
    dialog_slots_[id] = slot;
    if (!send({"dialog", id, kind, std::move(args)})) slot->done = true;
    while (!slot->done) g_main_context_iteration(nullptr, TRUE);
    dialog_slots_.erase(id);
    // The local pointer keeps the slot alive after its entry is erased.
    return slot->result;
  }

  // A close asked for by the program itself goes through the same handler as the title bar's.
  void close_requested(const std::string& label) {
    window_event(label, msg::event_name(WindowEventKind::close_requested));
  }

 private:
  class Dialogs_ final : public Dialogs {
   public:
    explicit Dialogs_(RemoteHost& h) : h_(h) {}
    std::vector<std::string> open(const FileDialogOptions& o) override {
      // Parsed without exceptions: malformed text gives a discarded value, which is not an array,
      // so the caller gets an empty list.
      auto j = nlohmann::json::parse(h_.request_dialog("open", msg::dialog_json(o)), nullptr, false);
      std::vector<std::string> out;
      if (j.is_array())
        for (const auto& p : j)
          if (p.is_string()) out.push_back(p.get<std::string>());
      return out;
    }
    std::optional<std::string> save(const FileDialogOptions& o) override {
      auto j = nlohmann::json::parse(h_.request_dialog("save", msg::dialog_json(o)), nullptr, false);
      // Both "null" and malformed text end here, as nothing chosen.
      if (!j.is_string()) return std::nullopt;
      return j.get<std::string>();
    }
    bool message(const std::string& title, const std::string& text, const std::string& kind) override {
      nlohmann::json args{{"title", title}, {"text", text}, {"kind", kind}};
      return h_.request_dialog("message", args.dump()) == "true";
    }

   private:
    RemoteHost& h_;
  };

  class Capture_ final : public KeyCapture {
   public:
    explicit Capture_(RemoteHost& h) : h_(h) {}
    util::Result<void> start(std::function<void(const CapturedKey&)> on_key, CaptureNotices notices) override {
      return h_.start_capture(std::move(on_key), std::move(notices));
    }
    void stop() override { h_.stop_capture(); }
    bool running() const override { return h_.capturing_; }

   private:
    RemoteHost& h_;
  };

  struct CaptureSlot {
    bool done = false;
    std::string error;
  };

  // A key the host's window took while capturing: its keysym at the plain level and the modifiers held.
  void captured(const std::string& keysym, const std::string& mods) {
    // mods holds one character for each of four modifiers, in the order of CapturedKey's flags:
    // "1010" sets the first and the third. Any other length is ignored.
    if (!capturing_ || !on_captured_ || mods.size() != 4) return;
    // The keysym comes as decimal text, so "97" is the keysym of the letter a. Keys that
    // recorded_key() does not know are dropped.
    auto key = recorded_key(static_cast<std::uint32_t>(std::strtoul(keysym.c_str(), nullptr, 10)));
    if (!key) return;
    on_captured_(CapturedKey{*key, mods[0] == '1', mods[1] == '1', mods[2] == '1', mods[3] == '1'});
  }

  class Menu final : public AppMenuBackend {
   public:
    Menu(std::shared_ptr<RemoteHost> h, std::function<void()> quit) : h_(std::move(h)), quit_(std::move(quit)) {}
    util::Result<void> install(std::vector<Submenu> menu, std::function<void(const std::string&)> on_item) override {
      // Runs on the main thread, where these fields live. The JSON is kept for spawn(), which
      // sends it again to a new host.
      main_loop::run_sync([&] {
        h_->menu_json_ = msg::menu_json(menu);
        h_->on_menu_item_ = std::move(on_item);
        h_->on_menu_quit_ = quit_;
        h_->send({"menu", h_->menu_json_});
      });
      return {};
    }

   private:
    std::shared_ptr<RemoteHost> h_;
    std::function<void()> quit_;
  };

  static util::Result<void> fail(std::string text) { return util::err<void>(std::move(text)); }

  // Reaps the child and logs a bad end; restarting is left to on_closed(). An exit code is logged
  // as it is and a signal as 128 plus its number, so signal 9 gives 137.
  static void on_child_exit(GPid pid, gint status, gpointer) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      vlog::warn(vlog::kRoot, "window host ended",
                 {vlog::field("pid", static_cast<int>(pid)),
                  vlog::field("status", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))});
    g_spawn_close_pid(pid);
  }

  std::shared_ptr<WindowChannel> channel() {
    std::lock_guard l(ch_m_);
    // Returns a counted copy, so the channel stays valid for the caller even if a restart replaces
    // channel_ meanwhile.
    return channel_;
  }

  std::vector<std::shared_ptr<Window>> windows_now() {
    // Copied under the lock, so that callers can go through the windows without holding it.
    std::lock_guard l(wins_m_);
    return {wins_.begin(), wins_.end()};
  }

  std::shared_ptr<RemoteWin> find(const std::string& label) {
    std::lock_guard l(wins_m_);
    for (auto& w : wins_)
      if (w->label() == label) return w;
    return nullptr;
  }

  // Sorts one frame by its first field; kinds it does not know are ignored. It touches the fields
  // that belong to the main thread without a lock, so it has to run there.
  void on_frame(Frame f) {
    if (f.empty()) return;
    const std::string& kind = f[0];
    // A missing field reads as an empty string, so a short frame cannot index past its end.
    auto arg = [&](std::size_t i) -> const std::string& {
      static const std::string none;
      return f.size() > i ? f[i] : none;
    };
    if (kind == "invoke") {
      // The answer is tied to the channel that asked. If that host has been replaced by then, the
      // answer is dropped rather than sent to a new host that knows nothing of the call.
      std::weak_ptr<WindowChannel> ch = channel();
      // A value of bytes goes as they are, marked so in the frame's last field; the body is moved
      // into the frame (a list of fields would copy megabytes of a file read twice).
      auto answer = [ch, id = arg(1)](InvokeAnswer a) {
        auto c = ch.lock();
        if (!c) return;
        Frame frame;
        frame.reserve(5);
        frame.emplace_back("answer");
        frame.push_back(id);
        frame.emplace_back(a.ok ? "1" : "0");
        frame.push_back(std::move(a.body));
        frame.emplace_back(a.bytes ? "1" : "0");
        c->send(std::move(frame));
      };
      if (opts_.on_invoke)
        opts_.on_invoke(arg(3), arg(4), find(arg(2)), std::move(answer));
      else
        answer({false, "\"no command handler\"", false});
    } else if (kind == "event") {
      window_event(arg(1), arg(2));
    } else if (kind == "page") {
      if (auto w = find(arg(1))) w->page(arg(2), arg(3));
    } else if (kind == "state") {
      if (auto w = find(arg(1))) w->update(arg(2) == "1", arg(3) == "1", arg(4));
    } else if (kind == "evaluated") {
      auto it = evals_.find(arg(1));
      if (it == evals_.end()) return;
      // Taken out of the map before the call, since the callback may start another evaluation and
      // change the map.
      auto done = std::move(it->second);
      evals_.erase(it);
      done(arg(2) == "1", arg(3));
    } else if (kind == "dialog_result") {
      // An answer whose request is no longer waiting finds no slot and is dropped.
      if (auto it = dialog_slots_.find(arg(1)); it != dialog_slots_.end()) {
        it->second->result = arg(2);
        it->second->done = true;
      }
    } else if (kind == "capture_started") {
      if (start_slot_) {
        start_slot_->error = arg(1) == "1" ? std::string() : arg(2);
        start_slot_->done = true;
      }
    } else if (kind == "capture_asking") {
      if (start_slot_ && notices_.asking) notices_.asking();
    } else if (kind == "capture_lost") {
      if (capturing_) {
        capturing_ = false;
        on_captured_ = nullptr;
        // The state is cleared before the listener is called, so that it sees capture as ended and
        // can start it again.
        auto lost = std::move(notices_.lost);
        notices_ = {};
        if (lost) lost(arg(1));
      }
    } else if (kind == "capture_stopped") {
      if (stop_slot_) stop_slot_->done = true;
    } else if (kind == "captured") {
      captured(arg(1), arg(2));
    } else if (kind == "menu_item") {
      if (on_menu_item_) on_menu_item_(arg(1));
    } else if (kind == "menu_quit") {
      if (on_menu_quit_) on_menu_quit_();
    } else if (kind == "fatal") {
      // Remembered so that on_closed() does not restart a host that has given up by its own
      // account.
      fatal_ = true;
      if (opts_.on_fatal) opts_.on_fatal(arg(1));
    } else if (kind == "ready") {
      vlog::debug(vlog::kRoot, "window host ready", {});
    } else if (kind == "log") {
      msg::relay_log_frame(f);
    }
  }

  // Handles events from the host and closes asked for through request_close(). Unknown labels and
  // event names are ignored.
  void window_event(const std::string& label, const std::string& name) {
    auto w = find(label);
    auto k = msg::event_kind(name);
    if (!w || !k) return;
    WindowEvent e{*k};
    if (handler_) handler_(*w, e);
    // The page follows the desktop's light or dark theme while its own choice is "system".
    if (*k == WindowEventKind::theme_changed) emit("window://theme-changed", nlohmann::json(w->theme()).dump());
    // The handler may set prevent_close to keep the window. Otherwise the host is asked to close
    // it, and the entry goes only when "destroyed" comes back.
    if (*k == WindowEventKind::close_requested && !e.prevent_close) w->close();
    if (*k != WindowEventKind::destroyed) return;
    // w still holds the window here, so erasing it from the list does not end its life under the
    // code below.
    w->alive_ = false;
    bool last = false;
    {
      std::lock_guard l(wins_m_);
      std::erase(wins_, w);
      last = wins_.empty();
    }
    // Called after the lock is released, so that the callback may create a window.
    if (last && opts_.on_last_window_closed) opts_.on_last_window_closed();
  }

  void fail_evals() {
    // Moved to a local map first: a callback that starts a new evaluation then adds to evals_, not
    // to the map being walked.
    auto evals = std::move(evals_);
    evals_.clear();
    for (auto& [id, done] : evals) done(false, "\"the window host ended\"");
  }

  // Runs when the channel closes. Everyone who waits is released first, then the host is started
  // again unless the end was wanted or ends come too often.
  void on_closed() {
    fail_evals();
    // A new host holds no grab: recording ends with the old one.
    if (start_slot_) {
      start_slot_->error = "the window host ended";
      start_slot_->done = true;
    }
    if (stop_slot_) stop_slot_->done = true;
    capturing_ = false;
    notices_ = {};
    on_captured_ = nullptr;
    // Their results keep the default "null", so the waiting dialogs read as cancelled.
    for (auto& [id, slot] : dialog_slots_) slot->done = true;
    if (quitting_ || fatal_) return;
    while (!starts_.empty() && Clock::now() - starts_.front() > kRestartWindow) starts_.pop_front();
    // Starts older than 60 seconds were dropped above. With starts at 0, 10 and 20 seconds, an end
    // at 30 counts three and gives up; an end at 65 counts two and starts again.
    if (static_cast<int>(starts_.size()) >= kMaxRestarts) {
      if (opts_.on_fatal) opts_.on_fatal("the window host keeps ending");
      return;
    }
    vlog::warn(vlog::kRoot, "window host gone; starting it again", {});
    if (auto r = spawn(); !r && opts_.on_fatal) opts_.on_fatal(r.error());
  }

  RemoteHostOptions opts_;
  std::mutex ch_m_;
  std::shared_ptr<WindowChannel> channel_;
  std::mutex wins_m_;
  std::vector<std::shared_ptr<RemoteWin>> wins_;
  WindowEventHandler handler_;
  std::mutex taps_m_;
  std::vector<std::function<void(std::string_view, const std::string&)>> taps_;
  // Main thread only from here on.
  std::map<std::string, std::function<void(bool, std::string)>> evals_;
  std::map<std::string, std::shared_ptr<DialogSlot>> dialog_slots_;
  // The last installed menu, empty until there is one.
  std::string menu_json_;
  std::function<void(const std::string&)> on_menu_item_;
  std::function<void()> on_menu_quit_;
  std::deque<Clock::time_point> starts_;
  unsigned long next_id_ = 1;
  std::atomic<bool> quitting_{false};
  bool fatal_ = false;
  Dialogs_ dialogs_{*this};
  std::shared_ptr<CaptureSlot> start_slot_, stop_slot_;
  std::function<void(const CapturedKey&)> on_captured_;
  CaptureNotices notices_;
  std::atomic<bool> capturing_{false};
  Capture_ capture_{*this};
};

// Defined down here because it needs the complete RemoteHost. The host side finds the window by
// the label in the second field.
void RemoteWin::op(std::vector<std::string> args) {
  auto h = host_.lock();
  if (!h) return;
  Frame f{"op", label()};
  for (auto& a : args) f.push_back(std::move(a));
  h->send(std::move(f));
}

// Captures the weak pointer and the label rather than this, so the window may be gone when the job
// runs.
void RemoteWin::request_close() {
  main_loop::run_or_post([host = host_, label = label()] {
    if (auto h = host.lock()) h->close_requested(label);
  });
}

void RemoteWin::evaluate(std::string script) {
  if (auto h = host_.lock()) h->evaluate(label(), std::move(script), [](bool, std::string) {});
}

}  // namespace

// The object is made first and spawned second, as spawn() needs the shared_ptr to exist. If the
// start fails, the error is returned and the object goes away.
util::Result<std::shared_ptr<RemoteWebHost>> start_window_host(RemoteHostOptions options) {
  auto h = std::make_shared<RemoteHost>(std::move(options));
  if (auto r = h->spawn(); !r) return r.error();
  return std::shared_ptr<RemoteWebHost>(h);
}

std::filesystem::path window_host_program() { return install_layout::window_host_program(); }

}  // namespace platform::linux_impl
