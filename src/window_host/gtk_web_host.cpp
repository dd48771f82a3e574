/*
 * Creates the program's windows with a WebKit view in each, serves their pages over the app and
 * asset schemes, and carries commands, events and bytes between page and back end. GTK must be
 * initialised first; the host then sets up one web context, on which each later view is built.
 * Calls from other threads are moved to the main thread, where GTK's signals arrive as well, and
 * mutexes guard what other threads read directly. A window joins the host's list before its first
 * load and leaves it when GTK destroys it. Windows for other sites share the context but get
 * neither the bridge nor the app's schemes.
 */
#include "window_host/gtk_web_host.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/host.hpp"
#include "platform/install_layout.hpp"
#include "platform/linux/system/main_loop.hpp"
#include "platform/linux/system/private_files.hpp"
#include "platform/linux/window/sealed_bytes.hpp"
#include "platform/linux/window/window_messages.hpp"
#include "platform/paths.hpp"
#include "util/encoding.hpp"
#include "util/plugin_code.hpp"
#include "window_host/page_messages.hpp"
#include "window_host/page_scripts.hpp"

namespace platform::linux_impl {
namespace fs = std::filesystem;

namespace {

using main_loop::on_main;
using main_loop::run_or_post;
// Callers pass lambdas that capture their own locals by reference, so the job has to be finished
// when this returns; a posted job would write to a dead stack frame.
bool run_on_main_sync(const std::function<void()>& job) { return main_loop::run_sync(job); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(uri.substr(0, colon));
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// The value of `key` in the URI's query, as written; empty when absent.
std::string query_value(const char* uri, std::string_view key) {
  std::string_view u = uri ? uri : "";
  auto q = u.find('?');
  if (q == std::string_view::npos) return {};
  // Keeps what lies between '?' and '#': "a.js?v=12#top" leaves "v=12". Without a '#' the rest of
  // the URI is taken.
  u = u.substr(q + 1, u.find('#', q) == std::string_view::npos ? std::string_view::npos : u.find('#', q) - q - 1);
  while (!u.empty()) {
    auto piece = u.substr(0, u.find('&'));
    // The '=' must follow the key directly, so "version=3" is no match for "v". The first match
    // wins, and "v=" gives the same empty string as a missing key.
    if (piece.size() > key.size() && piece.substr(0, key.size()) == key && piece[key.size()] == '=')
      return std::string(piece.substr(key.size() + 1));
    // The last piece has no '&' behind it, and removing one character more than is left would run
    // past the end of the view.
    if (piece.size() == u.size()) break;
    u.remove_prefix(piece.size() + 1);
  }
  return {};
}

// The slash belongs to the test: a longer host name that merely begins with the same characters as
// the app's origin must not pass for it.
bool is_app_uri(std::string_view uri) { return starts_with(uri, std::string(kAppOrigin) + "/") || uri == kAppOrigin; }

bool is_web_uri(std::string_view uri) {
  auto s = scheme_of(uri);
  return s == "http" || s == "https";
}

// Wider than is_web_uri: mail and telephone links have no page to show, but the desktop has
// programs for them.
bool opens_externally(std::string_view uri) {
  auto s = scheme_of(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

class HostImpl;

// One window with its view. The object may outlive its GTK widgets, as callers hold it by shared
// pointer: on_destroy then sets both widget pointers to null, and the methods that move to the
// main thread test them there, so a call on a closed window does nothing.
class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(HostImpl* host, std::string label) : host_(host), label_(std::move(label)) {}
  ~GtkWin() override = default;

  const std::string& label() const override { return label_; }
  void show() override {
    main([this] {
      if (window_) gtk_widget_show_all(window_);
    });
  }
  void hide() override {
    main([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void minimize() override {
    main([this] {
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    });
  }
  void unminimize() override {
    main([this] {
      if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void set_focus() override {
    main([this] {
      if (!window_) return;
      gtk_window_present(GTK_WINDOW(window_));
      if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
    });
  }
  // A destroyed window counts as not visible: `v` keeps its false.
  bool is_visible() const override {
    bool v = false;
    main([&] { v = window_ && gtk_widget_get_visible(window_); });
    return v;
  }
  // Answers without a trip to the main thread, from the flag on_state writes there; this is why
  // the flag is atomic.
  bool is_minimized() const override { return minimized_.load(); }
  void set_decorations(bool on) override {
    main([this, on] {
      if (window_) gtk_window_set_decorated(GTK_WINDOW(window_), on);
    });
  }
  void set_title(std::string title) override {
    main([this, title] {
      if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    });
  }
  void set_size(int width, int height) override {
    main([this, width, height] {
      if (!window_) return;
      // A window the user cannot resize is held at its size by equal minimum and maximum hints (a
      // GTK window made non-resizable never shrinks again); the page asks for one size per view.
      GtkWindow* w = GTK_WINDOW(window_);
      // The hints have to change before the resize. Under the old ones, a step from 400x300 to
      // 600x500 would be held at 400x300.
      if (fixed_size_) fix_size(w, width, height);
      gtk_window_resize(w, width, height);
    });
  }
  std::string theme() const override {
    std::string t = "light";
    main([&] {
      GtkSettings* s = gtk_settings_get_default();
      if (!s) return;
      gboolean dark = FALSE;
      gchar* name = nullptr;
      g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
      std::string n = name ? name : "";
      g_free(name);
      // A theme is dark by the desktop's preference or by a name ending in "-dark", in either case
      // of letters, as "Adwaita-dark" does. The length test keeps the pointer to the last five
      // characters inside a shorter name.
      if (dark || (n.size() >= 5 && g_ascii_strcasecmp(n.c_str() + n.size() - 5, "-dark") == 0)) t = "dark";
    });
    return t;
  }
  // Destroys the window at once. No delete-event is sent, so the window event handler gets no
  // close_requested and cannot hold the window open.
  void close() override {
    main([this] {
      if (window_) gtk_widget_destroy(window_);
    });
  }
  // Asks as the user's close button does: on_delete runs, and the handler may refuse.
  void request_close() override {
    main([this] {
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }
  // The GtkWindow as a bare pointer, without a reference, and null once the window is destroyed.
  // It is to be used on the main thread, where that destruction happens.
  void* native_handle() override { return window_; }
  void evaluate(std::string script) override;
  std::optional<std::string> current_url() const override {
    // page_event writes the URL on the main thread while other threads may read it here. The value
    // is nullopt until a page has committed.
    std::lock_guard l(url_m_);
    return committed_url_;
  }

  static void fix_size(GtkWindow* w, int width, int height) {
    GdkGeometry g{};
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    gtk_window_set_geometry_hints(w, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool fixed_size_ = false;
  bool external_ = false;     // another site's page: no bridge, no app schemes, no app events
  bool provisional_ = false;  // a new page is asked for and not yet committed
  bool page_bytes_ = false;   // the web process's module is there: bytes go as memory files
  mutable std::mutex url_m_;
  std::optional<std::string> committed_url_;
  std::atomic<bool> minimized_{false};
  // The size last told to the event handler; on_configure compares with it to tell a resize from a
  // mere move.
  int last_w_ = 0, last_h_ = 0;
  // A plain pointer, since the host's list owns the windows and a shared one would form a cycle. A
  // window must therefore not call its host after the host is gone.
  HostImpl* host_;

 private:
  template <class F>
  void main(F&& f) const {
    run_on_main_sync(std::function<void()>(std::forward<F>(f)));
  }
  std::string label_;
};

// What a signal handler needs when it must reach both host and window. The weak pointer keeps the
// signal from holding the window alive, and the closure that carries this object deletes it when
// the signal is disconnected.
struct ViewContext {
  HostImpl* host;
  std::weak_ptr<GtkWin> win;
};

// Must be owned by a shared pointer: posted jobs take shared_from_this, so that the host is still
// there when they run.
class HostImpl final : public WebHost, public std::enable_shared_from_this<HostImpl> {
 public:
  explicit HostImpl(HostOptions o) : opts_(std::move(o)) {}

  // Runs once, before the first window: create_window_main hands context_ to each view when the
  // view is made, and a view cannot change its context afterwards.
  void init_context() {
    auto data = paths::app_data_dir();
    auto cache = paths::xdg_cache_home() / "vorpane" / "webview";
    std::string base = data ? (*data / "webview").string() : std::string();
    // Sign-in cookies and page storage: this user's alone, also in folders an older version made.
    for (const std::string& folder : {base, cache.string()}) {
      if (folder.empty()) continue;
      if (auto r = platform::linux_impl::make_private_tree(folder); !r)
        vlog::warn(vlog::kRoot, "web view folder not private", {vlog::field("error", r.error())});
    }
    // Without a data folder the profile lives in memory: no base folders are set, the cookie file
    // below is skipped as well, and sign-ins end with the process.
    WebKitWebsiteDataManager* mgr =
        base.empty() ? webkit_website_data_manager_new_ephemeral()
                     : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr);
    // One profile for every window: a sign-in in one window is seen by the others and outlives the
    // process.
    context_ = webkit_web_context_new_with_website_data_manager(mgr);
    // The context holds its own reference to the manager.
    g_object_unref(mgr);
    if (!base.empty())
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_),
                                                   (fs::path(base) / "cookies.sqlite").c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Before any web process starts: each loads the module that takes bytes as memory files.
    const fs::path modules = platform::install_layout::current_exe().parent_path() / kPageExtensionFolder;
    std::error_code ec;
    // If the folder is missing, no module announces itself, page_bytes_ stays false for each
    // window and values of bytes travel as Base64 instead.
    if (fs::is_directory(modules, ec)) webkit_web_context_set_web_extensions_directory(context_, modules.c_str());
    // The context gets `this` without a reference, so the host has to live as long as pages can
    // ask for these schemes.
    webkit_web_context_register_uri_scheme(context_, "app", &HostImpl::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "asset", &HostImpl::on_asset_scheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    for (const char* s : {"app", "asset"}) {
      // Counting as secure gives the app's pages the features browsers keep for secure contexts.
      // The CORS flag, with the Allow-Origin header set in finish, lets a page on the app scheme
      // fetch from the asset scheme, which is another origin to it.
      webkit_security_manager_register_uri_scheme_as_secure(sec, s);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s);
    }
    // The page picks its language from navigator.languages, which WebKit takes from the locale alone;
    // the desktop's list (LANGUAGE before the locale, as gettext reads it) is what the back end follows.
    if (auto langs = platform::preferred_ui_languages(); !langs.empty()) {
      // The array borrows its text from `langs`, which lives until the end of this block, and a
      // null entry marks its end for WebKit.
      std::vector<const char*> list;
      for (const auto& l : langs) list.push_back(l.c_str());
      list.push_back(nullptr);
      webkit_web_context_set_preferred_languages(context_, list.data());
    }
    // The same option marks each view as controlled in create_window_main; a session can drive a
    // view only when both are set.
    if (opts_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&HostImpl::on_automation_started), this);
    }
  }

  // ---- AppHandle ----

  void emit(std::string_view event, std::string payload_json) override {
    std::string ev(event);
    {
      // Taps run on the caller's thread, before the event reaches the pages, and with this mutex
      // held. A tap must therefore neither emit nor add a tap: the mutex is not recursive and the
      // thread would wait for itself.
      std::lock_guard l(taps_m_);
      for (auto& tap : taps_) tap(ev, payload_json);
    }
    auto self = shared_from_this();
    run_or_post([self, ev, payload = std::move(payload_json)] {
      // Needs no lock: the list is changed on the main thread alone, where this job runs too. The
      // mutex is for readers on other threads.
      for (auto& w : self->wins_) {
        if (!w->view_ || w->external_) continue;
        // The two entries become variables of the function below. The payload reaches the page's
        // emit as JSON text, not as a parsed value, and a page that has not defined the internal
        // object yet misses the event.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(ev.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        // The payload travels as an argument, never as script text.
        webkit_web_view_call_async_javascript_function(
            w->view_, "if (window.__VORPANE_INTERNAL__) window.__VORPANE_INTERNAL__.emit(event, payload);", -1,
            g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  bool run_on_main(std::function<void()> job) override { return run_on_main_sync(job); }

  void notify(std::string title, std::string body) override {
    // Without a notifier the message is dropped; a failed one is logged, and the caller is told of
    // neither.
    if (!opts_.notifier) return;
    if (auto r = opts_.notifier->notify(title, body); !r)
      vlog::warn(vlog::kRoot, "notification failed", {vlog::field("error", r.error())});
  }

  // ---- WebHost ----

  std::shared_ptr<Window> create_window(const WindowOptions& o) override {
    std::shared_ptr<Window> out;
    // The reference to `out` is valid because the call waits for the job.
    run_on_main_sync([&] { out = create_window_main(o); });
    return out;
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    // Labels are not checked for duplicates when a window is created, so the oldest window with
    // the label is the one found. The caller must not hold wins_m_ already.
    std::lock_guard l(wins_m_);
    for (auto& w : wins_)
      if (w->label() == label) return w;
    return nullptr;
  }

  std::vector<std::shared_ptr<Window>> windows() override {
    // A copy, so the caller can walk it without the lock while windows come and go. An entry may
    // be of a window closed in the meantime.
    std::lock_guard l(wins_m_);
    return {wins_.begin(), wins_.end()};
  }

  void set_window_event_handler(WindowEventHandler h) override {
    // The handler is stored on the main thread, where window_event reads it, and so needs no
    // mutex. Set from another thread, it may take effect only after this returns.
    run_or_post([self = shared_from_this(), h = std::move(h)] { self->on_window_event_ = h; });
  }

  void add_event_tap(std::function<void(std::string_view, const std::string&)> tap) override {
    std::lock_guard l(taps_m_);
    taps_.push_back(std::move(tap));
  }

  void evaluate(std::string_view label, std::string script, std::function<void(bool, std::string)> done) override {
    auto self = shared_from_this();
    run_or_post([self, l = std::string(label), script = std::move(script), done = std::move(done)]() mutable {
      // Looked up inside the job, not before it: the window may close between the call and its
      // turn on the main thread. The cast holds because the list contains GtkWin objects only.
      auto w = std::static_pointer_cast<GtkWin>(self->window(l));
      if (!w || !w->view_) {
        // Results are JSON text on failure too, hence the quotes inside the string.
        done(false, "\"no such window\"");
        return;
      }
      // A C callback carries one plain pointer, so the function moves to the heap; on_evaluated
      // takes it back and deletes it. The script runs as the body of an async function: it gives
      // its value with `return`, and a promise it returns is awaited.
      auto* cb = new std::function<void(bool, std::string)>(std::move(done));
      webkit_web_view_call_async_javascript_function(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     &HostImpl::on_evaluated, cb);
    });
  }

  void run() override { main_loop::run(); }
  void quit() override { main_loop::quit(); }
  bool on_main_thread() const override { return on_main(); }

  const HostOptions& options() const { return opts_; }

 private:
  // Main thread only. Scripts go into the content manager before the view exists, signals are
  // connected before the window is listed, and the load comes after both, so the first page finds
  // its bridge, its handlers and its place in the list.
  std::shared_ptr<Window> create_window_main(const WindowOptions& o) {
    auto win = std::make_shared<GtkWin>(this, o.label);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win->window_ = w;
    gtk_window_set_title(GTK_WINDOW(w), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), o.width, o.height);
    // Equal hints need a real size: with a width or height of 0 the window falls back to GTK's own
    // non-resizable flag.
    win->fixed_size_ = !o.resizable && o.width > 0 && o.height > 0;
    if (win->fixed_size_)
      GtkWin::fix_size(GTK_WINDOW(w), o.width, o.height);
    else
      gtk_window_set_resizable(GTK_WINDOW(w), o.resizable);
    gtk_window_set_position(GTK_WINDOW(w), o.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_decorated(GTK_WINDOW(w), o.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), o.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(w), o.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(w), o.always_on_bottom);
    gtk_window_set_deletable(GTK_WINDOW(w), o.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(w), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w), o.focus);
    // GTK has no switch for the minimise button; the dialog hint asks the window manager for a
    // kind of window that commonly lacks one.
    gtk_window_set_type_hint(GTK_WINDOW(w), o.minimizable ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_DIALOG);

    win->external_ = o.external;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Undo keys are wanted on another site's page as well, while the bridge is left out there, so
    // its commands have no handler to arrive at.
    install_editing_keys(ucm);
    if (!o.external) install_bridge(ucm, win);
    // These three properties can be set only while the object is constructed, hence g_object_new
    // with all of them at once.
    WebKitWebView* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                     "is-controlled-by-automation", opts_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    win->view_ = view;
    WebKitSettings* s = webkit_web_view_get_settings(view);
    // The presence of the variable counts, not its value: VORPANE_DEVTOOLS=0 turns the tools on as
    // well. The same goes for the console setting.
    webkit_settings_set_enable_developer_extras(s, g_getenv("VORPANE_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, g_getenv("VORPANE_PAGE_CONSOLE") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    // Answering TRUE tells GTK the drop is dealt with, and WebKit's own handler does not get it.
    if (!o.drag_drop)
      g_signal_connect(view, "drag-drop",
                       G_CALLBACK(+[](GtkWidget*, GdkDragContext*, int, int, guint) -> gboolean { return TRUE; }),
                       nullptr);
    // The container takes the view's floating reference, so the view lives and dies with its
    // window.
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));

    auto* vc = new ViewContext{this, win};
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(&HostImpl::on_decide_policy), vc,
        [](gpointer p, GClosure*) { delete static_cast<ViewContext*>(p); }, GConnectFlags(0));
    // From here the handlers get the bare GtkWin pointer. on_destroy disconnects those of the view
    // by this same pointer, so a new view signal should pass it too or carry a ViewContext.
    g_signal_connect(view, "load-changed", G_CALLBACK(&HostImpl::on_load_changed), win.get());
    if (!o.external) {
      g_signal_connect(view, "user-message-received", G_CALLBACK(&HostImpl::on_page_message), win.get());
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(&HostImpl::on_page_gone), win.get());
    }
    g_signal_connect(view, "notify::uri", G_CALLBACK(&HostImpl::on_uri_changed), win.get());
    g_signal_connect(w, "delete-event", G_CALLBACK(&HostImpl::on_delete), win.get());
    g_signal_connect(w, "destroy", G_CALLBACK(&HostImpl::on_destroy), win.get());
    g_signal_connect(w, "focus-in-event", G_CALLBACK(&HostImpl::on_focus_in), win.get());
    g_signal_connect(w, "focus-out-event", G_CALLBACK(&HostImpl::on_focus_out), win.get());
    g_signal_connect(w, "configure-event", G_CALLBACK(&HostImpl::on_configure), win.get());
    g_signal_connect(w, "window-state-event", G_CALLBACK(&HostImpl::on_state), win.get());
    // The settings object is shared by the whole process and on_theme already tells each window.
    // Connected once per window, three windows would get nine events for one change.
    if (!theme_watch_) {
      theme_watch_ = true;
      if (GtkSettings* gs = gtk_settings_get_default()) {
        g_signal_connect(gs, "notify::gtk-theme-name", G_CALLBACK(&HostImpl::on_theme), this);
        g_signal_connect(gs, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&HostImpl::on_theme), this);
      }
    }
    {
      std::lock_guard l(wins_m_);
      // Must come before the load: `serves` looks the requesting view up in this list and refuses
      // one it does not find, so the window's first page would be answered with 403.
      wins_.push_back(win);
    }
    std::string url = o.url;
    if (o.external) {
      // A window for another site starts on the web or on an empty page, so an app address cannot
      // be opened in it.
      if (!is_web_uri(url)) url = "about:blank";
    } else if (!starts_with(url, "app://") && !starts_with(url, "http")) {
      // A relative name is put on the app's origin: "index.html" becomes that origin followed by
      // "/index.html". Full app and http addresses stay as they are.
      url = std::string(kAppOrigin) + "/" + url;
    }
    webkit_web_view_load_uri(view, url.c_str());
    if (o.maximized) gtk_window_maximize(GTK_WINDOW(w));
    if (o.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w));
    if (o.visible) {
      gtk_widget_show_all(w);
      if (o.focus) gtk_window_present(GTK_WINDOW(w));
    } else {
      // Creates the window's native surface without putting it on the screen.
      gtk_widget_realize(w);
    }
    return win;
  }

  // WebKitGTK binds no undo key: the embedder does, in a script world of its own in every frame.
  static void install_editing_keys(WebKitUserContentManager* ucm) {
    WebKitUserScript* keys = webkit_user_script_new_for_world(
        editing_keys_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, std::string(kEditingKeysWorld).c_str(), nullptr, nullptr);
    // The manager keeps its own reference, so the one from the constructor is dropped;
    // install_bridge does the same.
    webkit_user_content_manager_add_script(ucm, keys);
    webkit_user_script_unref(keys);
  }

  void install_bridge(WebKitUserContentManager* ucm, const std::shared_ptr<GtkWin>& win) {
    // Both scripts below are injected only into documents that match this list, whose end the null
    // marks. The first runs in the page's own world, the second in the bridge world, where the
    // message handler is registered.
    const char* allow[] = {"app://localhost/*", nullptr};
    std::string api = page_api_script(ipc_transport_script());
    WebKitUserScript* page = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, page);
    webkit_user_script_unref(page);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        isolated_relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, std::string(kBridgeWorld).c_str(), allow, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_script_unref(relay);
    // The handler exists only in the bridge's own script world, which runs only in the top frame of
    // the app's origin: other frames and other origins have no way to reach it.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(kBridgeHandler).c_str(),
                                                                           std::string(kBridgeWorld).c_str());
    // A second context, not the one for decide-policy: each closure deletes its own, and a shared
    // one would be deleted twice. The signal's detail limits it to messages for this handler.
    auto* vc = new ViewContext{this, win};
    g_signal_connect_data(
        ucm, ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
        G_CALLBACK(&HostImpl::on_script_message), vc,
        [](gpointer p, GClosure*) { delete static_cast<ViewContext*>(p); }, GConnectFlags(0));
  }

  // The page's reply: the answer as JSON text, {"ok", "value"}.
  static JSCValue* text_reply(JSCContext* jsc, bool ok, const std::string& json) {
    // `json` is pasted in as it is, so it must be valid JSON already. A failure passed as "\"no\""
    // gives {"ok":false,"value":"no"}, while the bare word would break the page's parsing.
    std::string text = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + json + "}";
    return jsc_value_new_string(jsc, text.c_str());
  }

  // A value of bytes: an object {bytes} holding them in Base64, which the page turns into bytes
  // natively. A reply carries no array buffer (it arrives as an empty object), and one string
  // without a JSON text around it is the cheapest way across.
  static JSCValue* bytes_reply(JSCContext* jsc, const std::string& data) {
    std::string text;
    // The exact length of padded Base64, so the text is allocated once: 5 bytes give (5 + 2) / 3 *
    // 4 = 8 characters.
    text.reserve((data.size() + 2) / 3 * 4);
    util::append_base64_public(text, data);
    JSCValue* str = jsc_value_new_string(jsc, text.c_str());
    JSCValue* obj = jsc_value_new_object(jsc, nullptr, nullptr);
    jsc_value_object_set_property(obj, "bytes", str);
    g_object_unref(str);
    return obj;
  }

  // The web process's module reports here that it is loaded, and from then on send_bytes_file may
  // use it. FALSE leaves a message of another name unhandled.
  static gboolean on_page_message(WebKitWebView*, WebKitUserMessage* m, gpointer p) {
    if (std::strcmp(webkit_user_message_get_name(m), kPageReadyMessage) != 0) return FALSE;
    static_cast<GtkWin*>(p)->page_bytes_ = true;
    return TRUE;
  }
  static void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
    // The module went with its process. Bytes go as text until the module of a new process has
    // reported.
    static_cast<GtkWin*>(p)->page_bytes_ = false;
  }

  // A value of bytes for a page whose web process maps memory files: the bytes go to it as one,
  // and the reply names its ticket. False when they must go as text.
  static bool send_bytes_file(GtkWin* win, JSCContext* jsc, WebKitScriptMessageReply* reply, const std::string& data) {
    // Nothing has been sent to the page on a false return, so the caller still owes it a reply.
    if (!win || !win->view_ || !win->page_bytes_) return false;
    std::string error;
    int fd = sealed_bytes_file(data, &error);
    if (fd < 0) {
      vlog::warn(vlog::kRoot, "bytes go as text", {vlog::field("error", error)});
      return false;
    }
    // One count for all windows, so a number is not handed out twice while the program runs. It
    // needs no lock, as replies are made on the main thread.
    static std::uint64_t tickets = 0;
    const std::uint64_t ticket = ++tickets;
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    // The file is sent before the reply, so the page hears of a ticket only when the file is
    // already on its way.
    webkit_web_view_send_message_to_page(
        win->view_, webkit_user_message_new_with_fd_list(kPageBytesMessage, g_variant_new("(t)", ticket), fds), nullptr,
        nullptr, nullptr);
    g_object_unref(fds);
    // For ticket 7 the page gets {"ok":true,"value":null,"bytes":7}: the number takes the place of
    // the data and names the file to pick up.
    const std::string text = "{\"ok\":true,\"value\":null,\"bytes\":" + std::to_string(ticket) + "}";
    JSCValue* v = jsc_value_new_string(jsc, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return true;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* vc = static_cast<ViewContext*>(data);
    auto win = vc->win.lock();
    HostImpl* self = vc->host;
    JSCContext* jsc = jsc_value_get_context(value);
    auto answer_now = [&](bool ok, const std::string& json) {
      JSCValue* v = text_reply(jsc, ok, json);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    // The address is looked at for each message, as the view may have moved since the scripts were
    // put in. A closed window has none and is refused too.
    const char* uri = win && win->view_ ? webkit_web_view_get_uri(win->view_) : nullptr;
    if (!uri || !is_app_uri(uri)) {
      answer_now(false, "\"commands are only served to the program's own page\"");
      // TRUE says the message is dealt with, and each such path must have replied or kept the
      // reply for later; otherwise the page's promise stays open.
      return TRUE;
    }
    if (!jsc_value_is_object(value)) {
      answer_now(false, "\"malformed command message\"");
      return TRUE;
    }
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    JSCValue* payload = jsc_value_object_get_property(value, "payload");
    // The payload is expected as JSON text. When it is anything but a string, the command runs
    // with an empty object as its arguments.
    std::string name, args = "{}";
    bool ok = jsc_value_is_string(cmd);
    if (ok) {
      gchar* c = jsc_value_to_string(cmd);
      name = c;
      g_free(c);
    }
    if (jsc_value_is_string(payload)) {
      gchar* p = jsc_value_to_string(payload);
      args = p;
      g_free(p);
    }
    // Released before the check of `ok`, so that the early return does not leak them.
    g_object_unref(cmd);
    g_object_unref(payload);
    if (!ok) {
      answer_now(false, "\"malformed command message\"");
      return TRUE;
    }
    // The command may be answered long after this handler has returned and from another thread.
    // These two references keep the reply and its context until then, and they are let go only in
    // the answer's job, so on_invoke's side has to call the answer.
    webkit_script_message_reply_ref(reply);
    g_object_ref(jsc);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<GtkWin> weak = win;
    auto answer = [reply, jsc, answered, weak](InvokeAnswer a) {
      // Copies of the answer share one flag, and the first call wins. A second would reply again
      // and give back references already released.
      if (answered->exchange(true)) return;
      // The script values belong to the main thread, so the answer goes there from whichever
      // thread the command ended on.
      run_or_post([reply, jsc, weak, a = std::move(a)] {
        // Bytes are tried as a memory file first, then as Base64; failures and plain values are
        // text. A true result means the reply has been given. If the window closed meanwhile, the
        // weak pointer is empty and the Base64 form is used.
        if (!(a.ok && a.bytes && send_bytes_file(weak.lock().get(), jsc, reply, a.body))) {
          JSCValue* v = a.ok && a.bytes ? bytes_reply(jsc, a.body) : text_reply(jsc, a.ok, a.body);
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        }
        g_object_unref(jsc);
        webkit_script_message_reply_unref(reply);
      });
    };
    if (self->opts_.on_invoke) {
      self->opts_.on_invoke(std::move(name), std::move(args), win, std::move(answer));
    } else {
      answer({false, "\"no command handler\"", false});
    }
    return TRUE;
  }

  static void on_evaluated(GObject* src, GAsyncResult* res, gpointer data) {
    // Takes back the function that `evaluate` put on the heap, so it is deleted on each way out.
    std::unique_ptr<std::function<void(bool, std::string)>> cb(
        static_cast<std::function<void(bool, std::string)>*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!v) {
      std::string msg = err ? err->message : "evaluation failed";
      if (err) g_error_free(err);
      (*cb)(false, vlog::debug(msg));
      return;
    }
    // JSON has no form for undefined, so a script without a `return` reports null. The same stands
    // when the conversion gives nothing, as it does for a function.
    std::string json = "null";
    if (!jsc_value_is_undefined(v)) {
      gchar* j = jsc_value_to_json(v, 0);
      if (j) {
        json = j;
        g_free(j);
      }
    }
    g_object_unref(v);
    (*cb)(true, json);
  }

  void open_external(const std::string& uri) {
    if (opts_.opener) {
      if (auto r = opts_.opener->open_url(uri); !r)
        vlog::warn(vlog::kRoot, "open link failed", {vlog::field("error", r.error())});
    }
  }

  // Another site's window: its pages may go anywhere on the web, in the window itself, but never
  // to the app's schemes or the file system; it opens no further windows.
  static gboolean decide_external(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // What is neither a new window nor a navigation, such as a response, is left to WebKit: FALSE
    // means that no decision was made here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (is_web_uri(uri) || starts_with(uri, "about:") || starts_with(uri, "blob:") || starts_with(uri, "data:"))
      return FALSE;
    // What is left is dropped, for instance file:, app:, asset: or mailto:. Unlike in the
    // program's own windows, it is not passed to the desktop either.
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* vc = static_cast<ViewContext*>(data);
    auto* self = vc->host;
    // The window's kind is asked first, since the rules below would send another site's links out
    // to the browser.
    if (auto win = vc->win.lock(); win && win->external_) return decide_external(d, type);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
      if (is_app_uri(uri) || starts_with(uri, "about:") || starts_with(uri, "data:") || starts_with(uri, "blob:") ||
          starts_with(uri, "asset:")) {
        // Even one of the app's own addresses gets no second window this way: windows come from
        // create_window alone.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
        return FALSE;
      }
      // Tells a link the user clicked from a load started by a script, a redirect or a frame,
      // which must be able to go on.
      bool clicked = webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      auto scheme = scheme_of(uri);
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || clicked || scheme == "mailto" || scheme == "tel") {
        // Links leave the web view: the desktop's default handler opens them.
        if (opens_externally(uri)) self->open_external(uri);
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      // Schemes with no use in the app's pages, such as file:, stop here without reaching the
      // opener.
      if (scheme != "http" && scheme != "https") {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;  // a frame's load; the response decision stops the top document leaving the app
    }
    // Only now does WebKit say whether the load is for the top document or a frame. A script that
    // sets the location to an https page passes the navigation step; here its response is dropped,
    // the address opens outside, and the app's page stays.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (webkit_response_policy_decision_is_main_frame_main_resource(r)) {
        std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
        if (!is_app_uri(uri)) {
          if (opens_externally(uri)) self->open_external(uri);
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
      }
    }
    return FALSE;
  }

  static void finish(WebKitURISchemeRequest* req, std::string body, const char* mime, int status,
                     const std::string& csp, bool nosniff = false) {
    // Taken before the body is moved away on the next line.
    gsize len = body.size();
    auto* heap = new std::string(std::move(body));
    // The stream reads straight from the string's buffer without a copy, so the string must live
    // as long as the stream. It is attached to the stream as object data and deleted with it,
    // which is why the stream's own free function does nothing.
    GInputStream* stream = g_memory_input_stream_new_from_data(heap->data(), static_cast<gssize>(len), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "vorpane-body", heap,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(len));
    webkit_uri_scheme_response_set_status(resp, status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, mime);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    // A file changed on disk is thus read again at the next request.
    soup_message_headers_append(h, "Cache-Control", "no-store");
    // A file of the asset scheme runs as a script only when served as one.
    if (nosniff) soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    if (!csp.empty()) soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
    // The response takes over the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<HostImpl*>(data);
    // Each scheme handler starts with this test because the context, and with it the scheme, is
    // shared with windows that show other sites.
    if (!self->serves(req)) {
      finish(req, "forbidden", "text/plain", 403, "");
      return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    // A miss falls back to the page only when the last segment has no dot: "/settings" and
    // "/v1.2/settings" get index.html, while a missing "/img/a.png" stays a 404.
    const EmbeddedAsset* a = self->opts_.find_asset ? self->opts_.find_asset(path) : nullptr;
    // Routes of the single-page UI (no file extension) get the page itself.
    if (!a && path.find('.', path.rfind('/') == std::string::npos ? 0 : path.rfind('/')) == std::string::npos)
      a = self->opts_.find_asset ? self->opts_.find_asset("/index.html") : nullptr;
    if (!a) {
      finish(req, "not found", "text/plain", 404, "");
      return;
    }
    auto body = self->opts_.inflate ? self->opts_.inflate(*a) : std::nullopt;
    if (!body) {
      finish(req, "damaged asset", "text/plain", 500, "");
      return;
    }
    std::string mime(a->mime);
    // The policy governs a document, so it goes out with HTML only. The test is for a prefix, so a
    // type with a charset behind it counts too.
    finish(req, std::move(*body), mime.c_str(), 200,
           mime.rfind("text/html", 0) == 0 ? self->opts_.content_security_policy : "");
  }

  static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<HostImpl*>(data);
    if (!self->serves(req)) {
      finish(req, "forbidden", "text/plain", 403, "");
      return;
    }
    const char* raw = webkit_uri_scheme_request_get_path(req);
    // Gives null for a malformed escape; the path is then empty and goes through the same scope
    // check.
    gchar* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
    std::string p = decoded ? decoded : "";
    g_free(decoded);
    // "asset://localhost/%2Fhome%2F..." decodes to "//home/...": one leading slash is the URL's.
    if (p.size() > 1 && p[0] == '/' && p[1] == '/') p.erase(0, 1);
    // The check comes after decoding, so escaped dots or slashes are judged as the characters they
    // stand for. From here on the path it returned is used, not `p`.
    auto ok = asset_path_in_scope(p, self->opts_.asset_roots);
    if (!ok) {
      finish(req, "forbidden", "text/plain", 403, "");
      return;
    }
    std::string body;
    // Plug-in code is not read by the plain file branch below: reading it a second time could
    // serve other bytes than those checked.
    if (util::is_plugin_code_file(*ok)) {
      // A plug-in's script comes from the bytes just hashed to the digest its approval covers.
      auto script =
          asset_script(*ok, self->opts_.asset_roots, query_value(webkit_uri_scheme_request_get_uri(req), "v"));
      if (!script) {
        finish(req, script.error(), "text/plain", 403, "");
        return;
      }
      body = std::move(*script);
    } else {
      std::ifstream in(*ok, std::ios::binary);
      if (!in) {
        finish(req, "not found", "text/plain", 404, "");
        return;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      body = ss.str();
    }
    gboolean uncertain = FALSE;
    // The type is guessed from the name and at most the first 4096 bytes.
    gchar* ct = g_content_type_guess(ok->c_str(), reinterpret_cast<const guchar*>(body.data()),
                                     std::min<gsize>(body.size(), 4096), &uncertain);
    gchar* mime = ct ? g_content_type_get_mime_type(ct) : nullptr;
    std::string m = mime ? mime : "application/octet-stream";
    auto ext = ok->extension().string();
    // Only the files checked above run as scripts: nothing else is served under a script's type.
    if (m.find("javascript") != std::string::npos || m.find("ecmascript") != std::string::npos) m = "text/plain";
    // Comes after the step down to text/plain, so it gives the script type back to plug-in code
    // alone. Another file guessed as JavaScript stays plain text, which the nosniff header keeps
    // from running as a script.
    if (util::is_plugin_code_file(*ok)) m = "text/javascript";
    // Set by extension because the guess depends on the desktop's type database, and under nosniff
    // a stylesheet of another type is refused.
    if (ext == ".css") m = "text/css";
    if (ext == ".json") m = "application/json";
    g_free(mime);
    g_free(ct);
    finish(req, std::move(body), m.c_str(), 200, "", true);
  }

  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<HostImpl*>(data);
    std::lock_guard l(self->wins_m_);
    // Automation gets the first window still open instead of a new view, and null when there is
    // none.
    return self->wins_.empty() ? nullptr : self->wins_.front()->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vorpane");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&HostImpl::on_create_automation_view), data);
  }

  void window_event(GtkWin* w, WindowEvent& e) {
    if (!on_window_event_) return;
    // The shared pointer from `find` keeps the window alive while the handler runs, even if the
    // handler closes it. A window not yet listed, or already removed, raises no event. The list's
    // mutex is free again by now, so the handler may ask for windows.
    if (auto self = find(w)) on_window_event_(*self, e);
  }

  std::shared_ptr<GtkWin> find(GtkWin* w) {
    std::lock_guard l(wins_m_);
    for (auto& x : wins_)
      if (x.get() == w) return x;
    return nullptr;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent e{WindowEventKind::close_requested};
    w->host_->window_event(w, e);
    // The handler sets the flag through the reference it was given. TRUE stops GTK there; FALSE
    // lets it destroy the window, which leads to on_destroy.
    return e.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    HostImpl* self = w->host_;
    // Holds the window to the end of this function, as the list's reference, perhaps the last, is
    // dropped below. Declared before the lock, it is released after it.
    auto keep = self->find(w);
    WindowEvent e{WindowEventKind::destroyed};
    // Has to precede the removal from the list, since window_event finds its window there.
    self->window_event(w, e);
    // The view goes after this handler, and `w` may go with it: no signal of the view may reach it.
    if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
    // From now on calls through a pointer someone still holds find no window and do nothing.
    w->window_ = nullptr;
    w->view_ = nullptr;
    std::lock_guard l(self->wins_m_);
    std::erase_if(self->wins_, [w](const std::shared_ptr<GtkWin>& x) { return x.get() == w; });
  }

  // The window's URL is its committed page's: the view's own URL already names a page that is
  // only being asked for (and may never come), so it is taken only outside a provisional load.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    switch (load) {
      case WEBKIT_LOAD_STARTED: {
        // Set first, so that a change of the view's address during the request is passed over by
        // on_uri_changed.
        w->provisional_ = true;
        WindowEvent e{WindowEventKind::page_unloading};
        w->host_->window_event(w, e);
        w->host_->page_event(w, view, window_messages::kPageStarted);
        break;
      }
      case WEBKIT_LOAD_COMMITTED:
        w->provisional_ = false;
        w->host_->page_event(w, view, window_messages::kPageUrl);
        break;
      case WEBKIT_LOAD_FINISHED:
        // A load that failed also ends here without a commit, so the flag must be cleared again
        // for later address changes to count.
        w->provisional_ = false;
        w->host_->page_event(w, view, window_messages::kPageFinished);
        break;
      default:
        break;
    }
  }
  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    // A page that changes its address without a load, with history.pushState or a fragment, is
    // noticed here and not by on_load_changed.
    if (!w->provisional_) w->host_->page_event(w, view, window_messages::kPageUrl);
  }
  void page_event(GtkWin* w, WebKitWebView* view, std::string_view kind) {
    const char* raw = webkit_web_view_get_uri(view);
    std::string uri = raw ? raw : "";
    // A started load is reported but not stored: current_url keeps naming the page that is still
    // shown. The lock ends with this block, so on_page may call current_url.
    if (kind != window_messages::kPageStarted) {
      std::lock_guard l(w->url_m_);
      w->committed_url_ = uri;
    }
    if (opts_.on_page) opts_.on_page(w->label(), kind, uri);
  }
  // The app's schemes serve only the program's own windows.
  bool serves(WebKitURISchemeRequest* req) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    std::lock_guard l(wins_m_);
    for (auto& w : wins_)
      if (w->view_ == view) return !w->external_;
    // A view that is not in the list is refused; a request that comes without a view is served.
    return view == nullptr;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent e{WindowEventKind::focused};
    w->host_->window_event(w, e);
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent e{WindowEventKind::unfocused};
    w->host_->window_event(w, e);
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    // This event comes for moves as well, and those raise nothing.
    if (ev->width != w->last_w_ || ev->height != w->last_h_) {
      w->last_w_ = ev->width;
      w->last_h_ = ev->height;
      WindowEvent e{WindowEventKind::resized};
      w->host_->window_event(w, e);
    }
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    // Taken from the full new state, so events about other states, such as maximizing, leave the
    // flag correct.
    w->minimized_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }
  static void on_theme(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<HostImpl*>(data);
    std::vector<std::shared_ptr<GtkWin>> all;
    {
      std::lock_guard l(self->wins_m_);
      // A copy, so that the handlers run without the mutex and may create or close windows on the
      // way; changing the list under the loop would break it.
      all = self->wins_;
    }
    for (auto& w : all) {
      WindowEvent e{WindowEventKind::theme_changed};
      self->window_event(w.get(), e);
    }
  }

  HostOptions opts_;
  WebKitWebContext* context_ = nullptr;
  // Guards wins_ for readers on other threads. Not recursive: handlers and `find` must be called
  // without it held.
  std::mutex wins_m_;
  std::vector<std::shared_ptr<GtkWin>> wins_;
  // Set and called on the main thread only, hence without a mutex.
  WindowEventHandler on_window_event_;
  std::mutex taps_m_;
  std::vector<std::function<void(std::string_view, const std::string&)>> taps_;
  bool theme_watch_ = false;
};

void GtkWin::evaluate(std::string script) {
  // Goes through the host by label, which moves it to the main thread and ignores a closed window.
  // The result, a failure included, is dropped.
  host_->evaluate(label(), std::move(script), [](bool, std::string) {});
}

}  // namespace

bool init_gtk() {
  // Names the calling thread as the main one before anything else, as later calls are sent there.
  main_loop::adopt_current_thread();
  // The window class desktop entries and window managers match on.
  g_set_prgname("vorpane");
  // Reports a missing display with false, where gtk_init would end the process. The program name
  // is set before it because GDK takes the window class from it during initialisation.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The installed icon theme's application icon (none in the build tree: the window manager's own).
  gtk_window_set_default_icon_name(platform::paths::kAppIdentifier);
  return true;
}

// Call after init_gtk has succeeded, on the main thread. The host comes back with its context
// ready and no window yet.
std::shared_ptr<WebHost> make_gtk_web_host(HostOptions options) {
  auto h = std::make_shared<HostImpl>(std::move(options));
  h->init_context();
  return h;
}

}  // namespace platform::linux_impl
