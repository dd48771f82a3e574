#include "platform/linux/input/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace platform::linux_impl {

namespace {

// An owner that does not answer within this is taken to hold nothing we can keep.
constexpr auto kAnswerWait = std::chrono::milliseconds(500);
constexpr auto kManagerWait = std::chrono::seconds(2);
constexpr auto kManagerSettle = std::chrono::milliseconds(50);
// A window that pastes asks for the text at once; one that does not ask within this never will.
constexpr auto kPasteWait = std::chrono::seconds(1);
// A window may fetch the text in more than one form.
constexpr auto kPasteSettle = std::chrono::milliseconds(100);

}  // namespace

struct X11Selections::State {
  Display* dpy = nullptr;
  ::Window win = 0;
  Atom clipboard = 0, primary = 0, targets = 0, timestamp = 0, multiple = 0, save_targets = 0, utf8 = 0, text = 0,
       plain_utf8 = 0, plain = 0, incr = 0, kept = 0;
  int wake = -1;

  std::mutex m;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  unsigned fetches = 0;
  // Only the serving thread touches these.
  std::map<Atom, std::string> offered;

  void post(std::function<void()> task) {
    {
      std::lock_guard l(m);
      tasks.push_back(std::move(task));
    }
    std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  bool is_text(Atom a) const { return a == utf8 || a == text || a == plain_utf8 || a == plain || a == XA_STRING; }

  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    Atom property = r.property != None ? r.property : r.target;
    auto it = offered.find(r.selection);
    if (it != offered.end()) {
      if (r.target == targets) {
        Atom list[] = {targets, utf8, text, plain_utf8, plain, XA_STRING};
        XChangeProperty(dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), sizeof list / sizeof list[0]);
        reply.property = property;
      } else if (is_text(r.target)) {
        XChangeProperty(dpy, r.requestor, property, r.target == XA_STRING ? XA_STRING : utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
        reply.property = property;
        {
          std::lock_guard l(m);
          ++fetches;
        }
        changed.notify_all();
      }
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  // Handles one event; a SelectionNotify is handed back to the caller waiting for it.
  std::optional<XSelectionEvent> handle(XEvent& ev) {
    if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    if (ev.type == SelectionClear) offered.erase(ev.xselectionclear.selection);
    if (ev.type == SelectionNotify) return ev.xselection;
    return std::nullopt;
  }

  // Waits for the answer to a conversion of `selection`, serving requests meanwhile.
  std::optional<XSelectionEvent> answer(Atom selection) {
    auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    while (true) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (auto n = handle(ev); n && n->selection == selection) return n;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  const char* name_of(Atom selection) const {
    return selection == clipboard ? "the clipboard" : "the primary selection";
  }

  // Asks `selection`'s owner for `target` into our property; false when it refused or never answered.
  bool convert(Atom selection, Atom target, bool& answered) {
    XDeleteProperty(dpy, win, kept);
    XConvertSelection(dpy, selection, target, kept, win, CurrentTime);
    XFlush(dpy);
    auto n = answer(selection);
    answered = n.has_value();
    return n && n->property != None;
  }

  // Whether the owner's list of targets names anything but the protocol's own. An owner that
  // refuses even the list (GNOME's bridge for a Wayland selection whose text was deleted) offers
  // nothing.
  bool offers_data(Atom selection, bool& answered) {
    if (!convert(selection, targets, answered)) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, win, kept, 0, 4096, True, XA_ATOM, &type, &format, &count, &after, &data);
    bool any = false;
    if (type == XA_ATOM && format == 32) {
      const Atom meta[] = {targets, timestamp, multiple, save_targets, XInternAtom(dpy, "DELETE", False)};
      const auto* list = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count && !any; ++i)
        any = std::find(std::begin(meta), std::end(meta), list[i]) == std::end(meta);
    }
    if (data) XFree(data);
    return any;
  }

  // What `selection` holds as text; nullopt inside when nobody owns it or its owner offers nothing.
  util::Result<std::optional<std::string>> read(Atom selection) {
    ::Window owner = XGetSelectionOwner(dpy, selection);
    if (owner == None) return std::optional<std::string>();
    if (owner == win) {
      auto it = offered.find(selection);
      if (it != offered.end()) return std::optional<std::string>(it->second);
    }
    bool answered = false;
    if (!convert(selection, utf8, answered)) {
      if (!answered) return util::err<std::optional<std::string>>(fmt::format("{} did not answer", name_of(selection)));
      if (offers_data(selection, answered))
        return util::err<std::optional<std::string>>(
            fmt::format("{} holds something other than text", name_of(selection)));
      if (!answered) return util::err<std::optional<std::string>>(fmt::format("{} did not answer", name_of(selection)));
      return std::optional<std::string>();
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, win, kept, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after, &data);
    std::optional<std::string> out;
    bool ok = type != incr && format == 8 && after == 0;
    if (ok) out = std::string(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (!ok)
      return util::err<std::optional<std::string>>(fmt::format("{} holds more than can be kept", name_of(selection)));
    return out;
  }

  void own(Atom selection, std::optional<std::string> text) {
    if (text) {
      offered[selection] = std::move(*text);
      XSetSelectionOwner(dpy, selection, win, CurrentTime);
    } else {
      offered.erase(selection);
      if (XGetSelectionOwner(dpy, selection) == win) XSetSelectionOwner(dpy, selection, None, CurrentTime);
    }
    XFlush(dpy);
  }

  void loop() {
    while (true) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
      std::deque<std::function<void()>> now;
      {
        std::lock_guard l(m);
        now.swap(tasks);
      }
      for (auto& t : now) t();
    }
  }
};

util::Result<X11Selections*> X11Selections::get() {
  static std::mutex m;
  static X11Selections* made = nullptr;
  std::lock_guard l(m);
  if (made) return made;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return util::err<X11Selections*>("there is no X server to paste through");
  // A window that asked and went away before its answer is no reason to end the program (Xlib's own
  // handler exits).
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto s = std::make_shared<State>();
  s->dpy = dpy;
  s->win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  s->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  s->primary = XA_PRIMARY;
  s->targets = XInternAtom(dpy, "TARGETS", False);
  s->timestamp = XInternAtom(dpy, "TIMESTAMP", False);
  s->multiple = XInternAtom(dpy, "MULTIPLE", False);
  s->save_targets = XInternAtom(dpy, "SAVE_TARGETS", False);
  s->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  s->text = XInternAtom(dpy, "TEXT", False);
  s->plain_utf8 = XInternAtom(dpy, "text/plain;charset=utf-8", False);
  s->plain = XInternAtom(dpy, "text/plain", False);
  s->incr = XInternAtom(dpy, "INCR", False);
  s->kept = XInternAtom(dpy, "VORPANE_KEPT", False);
  s->wake = eventfd(0, EFD_CLOEXEC);
  XFlush(dpy);
  // Serves the selections for the program's life.
  std::thread([s] { s->loop(); }).detach();
  made = new X11Selections(s);
  return made;
}

util::Result<X11Selections::Kept> X11Selections::keep() {
  return state_->run([s = state_.get()]() -> util::Result<Kept> {
    auto clipboard = s->read(s->clipboard);
    if (!clipboard) return util::err<Kept>(clipboard.error());
    auto primary = s->read(s->primary);
    if (!primary) return util::err<Kept>(primary.error());
    return Kept{std::move(*clipboard), std::move(*primary)};
  });
}

util::Result<void> X11Selections::offer(const std::string& text) {
  {
    std::lock_guard l(state_->m);
    state_->fetches = 0;
  }
  auto r = state_->run([s = state_.get(), &text]() -> util::Result<void> {
    s->own(s->clipboard, text);
    s->own(s->primary, text);
    if (XGetSelectionOwner(s->dpy, s->clipboard) != s->win) return util::err<void>("the clipboard could not be taken");
    return {};
  });
  if (!r) return r;
  // GNOME's compositor copies every new clipboard (to keep it when its owner goes): that fetch is not
  // a window's paste, so it is waited for before a paste is counted; taking the window's fetch for
  // it would put back the kept text before the window got ours.
  if (fetched(kManagerWait)) std::this_thread::sleep_for(kManagerSettle);
  std::lock_guard l(state_->m);
  state_->fetches = 0;
  return {};
}

bool X11Selections::fetched(std::chrono::milliseconds wait) {
  std::unique_lock l(state_->m);
  return state_->changed.wait_for(l, wait, [&] { return state_->fetches > 0; });
}

void X11Selections::restore(const Kept& kept) {
  state_->run([s = state_.get(), &kept] {
    s->own(s->clipboard, kept.clipboard);
    s->own(s->primary, kept.primary);
  });
}

util::Result<void> paste_text(const std::string& text, const std::string& reason,
                              const std::function<util::Result<void>()>& press_paste) {
  auto selections = X11Selections::get();
  if (!selections) return reason + "; nothing was typed";
  auto kept = (*selections)->keep();
  // A paste would lose what the selection holds, or it could not be given back.
  if (!kept) return fmt::format("{}, and it cannot be pasted: {}; nothing was typed", reason, kept.error());
  if (auto r = (*selections)->offer(text); !r)
    return fmt::format("{}, and it cannot be pasted: {}; nothing was typed", reason, r.error());
  auto r = press_paste();
  bool taken = r && (*selections)->fetched(kPasteWait);
  if (taken) std::this_thread::sleep_for(kPasteSettle);
  (*selections)->restore(*kept);
  if (!r) return r;
  if (!taken) return fmt::format("{}, and the focused window did not take it pasted", reason);
  return {};
}

}  // namespace platform::linux_impl
