// A top-level window of the program as the core sees it. Every method may be called from any thread:
// the implementation runs the work on the main thread (inline when already there).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class PageLoadKind { started, finished };

// How a window is created.
struct WindowOptions {
  std::string label;
  std::string url;  // page of the embedded assets, or with `external` an http(s) page
  // A window on another site: no command bridge, none of the app's schemes, no app events; its
  // links and navigations stay in it.
  bool external = false;
  // Called on the main thread when a page of the window starts or finishes loading.
  std::function<void(PageLoadKind, const std::string& url)> on_page_load;
  std::string title;
  int width = 0;
  int height = 0;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = false;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop = true;
  bool decorations = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual void set_decorations(bool on) = 0;
  virtual void set_title(std::string title) = 0;
  // Logical pixels, width by height.
  virtual void set_size(int width, int height) = 0;
  // "light" or "dark", from the desktop's theme settings.
  virtual std::string theme() const = 0;
  // Destroys the window without a close request.
  virtual void close() = 0;
  // Asks to close it as the title bar's close button does: the window-event handler decides.
  virtual void request_close() = 0;
  // Starts `script` (the body of an async function) in the top-level page; its outcome is not
  // reported.
  virtual void evaluate(std::string script) = 0;
  // The URL of the top-level page, fragment included; none before the first page.
  virtual std::optional<std::string> current_url() const = 0;
  // The toolkit's window object (a GtkWindow* on Linux); main thread only.
  virtual void* native_handle() = 0;
};

// page_unloading: the window's web view starts loading a page, so the previous page is gone.
enum class WindowEventKind { close_requested, destroyed, focused, unfocused, resized, theme_changed, page_unloading };

struct WindowEvent {
  WindowEventKind kind;
  // For close_requested: a handler sets this to keep the window open.
  bool prevent_close = false;
};

// Called on the main thread for every event of every window.
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

}  // namespace platform
