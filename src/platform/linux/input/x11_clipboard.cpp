#include "platform/linux/input/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/utf8.hpp"

namespace platform::linux_impl {

namespace {

using Clock = std::chrono::steady_clock;

// An owner that does not answer a step within this is taken to be gone (a busy desktop answers late).
constexpr auto kAnswerWait = std::chrono::seconds(5);
// GNOME's compositor copies every new clipboard at once; it never takes longer than this to ask.
constexpr auto kCompositorWait = std::chrono::seconds(2);
// A window that pastes asks for the text at once, late only on a busy desktop; one that does not ask
// within this never will. The press ends at the window's fetch, so only a failure waits this long.
constexpr auto kPasteWait = std::chrono::seconds(5);
// The clipboard manager reads every form before it answers; the program's end waits that long at most.
constexpr auto kManagerWait = std::chrono::seconds(10);

// Bytes of one item of a property's data as Xlib hands it over: format 32 comes as longs.
std::size_t item_size(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

// The text as ICCCM's STRING (Latin-1), or nothing where it has a character Latin-1 lacks.
std::optional<std::string> latin1(const std::string& utf8) {
  std::string out;
  for (char32_t c : util::decode_utf8(utf8)) {
    if (c > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

struct X11Selections::Held {
  struct Form {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::string data;  // items as Xlib hands them over (item_size(format) bytes each)
    std::size_t items() const { return data.size() / item_size(format); }
  };
  std::vector<Form> forms;
  // The temporary paste text: only for the paste, never for anyone else.
  bool paste = false;

  const Form* find(Atom target) const {
    for (const auto& f : forms)
      if (f.target == target) return &f;
    return nullptr;
  }
};

struct X11Selections::State {
  using Form = Held::Form;

  Display* dpy = nullptr;
  ::Window win = 0;
  Atom clipboard = 0, primary = 0, targets = 0, timestamp = 0, multiple = 0, save_targets = 0, manager = 0,
       atom_pair = 0, utf8 = 0, text = 0, plain_utf8 = 0, plain = 0, incr = 0, password_hint = 0, kept = 0, save = 0,
       stamp = 0, wm_check = 0, wm_name = 0;
  // Targets that are about the selection rather than a form of what it holds.
  std::vector<Atom> meta;
  // Resource ids of one client share the bits outside this mask.
  XID client_mask = 0;
  long chunk = 0;  // bytes of one INCR step
  int wake = -1;

  std::mutex m;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  unsigned fetches = 0;   // forms of the paste text handed over since the press
  unsigned early_wm = 0;  // the window manager's fetches refused before the press

  // Only the serving thread touches these.
  struct Offer {
    std::shared_ptr<const Held> held;
    // While the paste text is offered: what the selection held before, which everyone but the window
    // pasting into is answered with, so that to them (clipboard managers) nothing changed.
    std::shared_ptr<const Held> before;
    Time since = CurrentTime;
  };
  std::map<Atom, Offer> offered;
  std::vector<XID> allowed;  // clients the paste text goes to; empty: any (nobody has the focus)
  XID wm_client = 0;
  bool wm_is_mutter = false;
  bool is_pressed = false;
  // Forms sent in INCR steps, each waiting for its requestor to delete the last step.
  struct Transfer {
    ::Window requestor;
    Atom property;
    std::shared_ptr<const Held> held;
    const Form* form;
    std::size_t at = 0;  // items sent
  };
  std::vector<Transfer> transfers;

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

  XID client_of(XID id) const { return id & ~client_mask; }

  bool may_fetch_paste(::Window requestor) const {
    XID c = client_of(requestor);
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), c) != allowed.end();
  }

  // --- serving ---

  void put(::Window requestor, Atom property, Atom type, int format, const void* data, std::size_t items) {
    XChangeProperty(dpy, requestor, property, type, format, PropModeReplace, static_cast<const unsigned char*>(data),
                    static_cast<int>(items));
  }

  // Writes `target` of `held` into the requestor's property; false when it is not offered.
  bool convert_into(const Offer& offer, const std::shared_ptr<const Held>& shown, Atom target, ::Window requestor,
                    Atom property) {
    const Held& held = *shown;
    if (target == targets) {
      std::vector<Atom> list = {targets, multiple, timestamp};
      // GNOME's bridge hands STRING to Wayland windows that read it as UTF-8 (Chromium): for the
      // paste text it is left to X11 windows, and the bridge takes the text in UTF-8 forms.
      bool bridge = held.paste && wm_is_mutter && client_of(requestor) == wm_client;
      for (const auto& f : held.forms)
        if (std::find(list.begin(), list.end(), f.target) == list.end() && !(bridge && f.target == XA_STRING))
          list.push_back(f.target);
      put(requestor, property, XA_ATOM, 32, list.data(), list.size());
      return true;
    }
    if (target == timestamp) {
      long t = static_cast<long>(offer.since);
      put(requestor, property, XA_INTEGER, 32, &t, 1);
      return true;
    }
    const Form* form = held.find(target);
    if (!form) return false;
    auto source = shown;
    if (held.paste) {
      if (!is_pressed) {
        // Nobody pastes before the keys are pressed: this is a copy (the compositor's), which gets
        // what the selection held before, where it held this form.
        if (client_of(requestor) == wm_client) {
          std::lock_guard l(m);
          ++early_wm;
        }
        changed.notify_all();
        form = offer.before ? offer.before->find(target) : nullptr;
        if (!form) return false;
        source = offer.before;
      } else if (target != password_hint) {
        std::lock_guard l(m);
        ++fetches;
        changed.notify_all();
      }
    }
    std::size_t bytes = form->items() * static_cast<std::size_t>(form->format / 8);
    if (bytes <= static_cast<std::size_t>(chunk)) {
      put(requestor, property, form->type, form->format, form->data.data(), form->items());
      return true;
    }
    // Too large for one request: INCR, each step sent once the requestor deleted the one before.
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    XSelectInput(dpy, requestor, PropertyChangeMask);
    long size = static_cast<long>(bytes);
    put(requestor, property, incr, 32, &size, 1);
    transfers.push_back(Transfer{requestor, property, source, form, 0});
    return true;
  }

  void next_step(const XPropertyEvent& e) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == e.window && t.property == e.atom; });
    if (it == transfers.end()) return;
    const Form& f = *it->form;
    std::size_t per_step = static_cast<std::size_t>(chunk) / static_cast<std::size_t>(f.format / 8);
    std::size_t n = std::min(per_step, f.items() - it->at);
    put(e.window, e.atom, f.type, f.format, f.data.data() + it->at * item_size(f.format), n);
    it->at += n;
    // The empty step that ends the transfer has been sent.
    if (n == 0) {
      transfers.erase(it);
      bool more =
          std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == e.window; });
      if (!more) XSelectInput(dpy, e.window, NoEventMask);
    }
    XFlush(dpy);
  }

  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Clients from before ICCCM name no property: the target is the property.
    Atom property = r.property != None ? r.property : r.target;
    auto it = offered.find(r.selection);
    bool ours =
        it != offered.end() && (r.time == CurrentTime || it->second.since == CurrentTime || r.time >= it->second.since);
    std::shared_ptr<const Held> shown;
    if (ours) shown = it->second.held->paste && !may_fetch_paste(r.requestor) ? it->second.before : it->second.held;
    if (shown && r.target == multiple && r.property != None) {
      if (serve_multiple(it->second, shown, r.requestor, r.property)) reply.property = r.property;
    } else if (shown && r.target != multiple) {
      if (convert_into(it->second, shown, r.target, r.requestor, property)) reply.property = property;
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  // MULTIPLE: the requestor's property holds (target, property) pairs; a pair that cannot be
  // converted gets None for its target.
  bool serve_multiple(const Offer& offer, const std::shared_ptr<const Held>& shown, ::Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, requestor, property, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return false;
    std::vector<Atom> pairs;
    if (format == 32 && data) pairs.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data) XFree(data);
    if (pairs.empty() || pairs.size() % 2) return false;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
      if (pairs[i] == multiple || !convert_into(offer, shown, pairs[i], requestor, pairs[i + 1])) pairs[i] = None;
    put(requestor, property, atom_pair, 32, pairs.data(), pairs.size());
    return true;
  }

  // Handles one event that nobody waits for.
  void handle(XEvent& ev) {
    if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    if (ev.type == SelectionClear) {
      auto it = offered.find(ev.xselectionclear.selection);
      if (it != offered.end() && ev.xselectionclear.time >= it->second.since) offered.erase(it);
    }
    if (ev.type == PropertyNotify && ev.xproperty.window != win && ev.xproperty.state == PropertyDelete)
      next_step(ev.xproperty);
  }

  // Waits for an event `want` takes, serving the rest meanwhile; nothing when `wait` passed first.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& want, Clock::duration wait) {
    auto deadline = Clock::now() + wait;
    while (true) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (want(ev)) return ev;
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }

  // The server's time now, for taking a selection as ICCCM asks (never CurrentTime).
  Time server_time() {
    XChangeProperty(dpy, win, stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == stamp;
        },
        kAnswerWait);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  // --- reading ---

  const char* name_of(Atom selection) const {
    return selection == clipboard ? "the clipboard" : "the primary selection";
  }

  enum class Got { form, refused, silent, too_large };

  // Reads our property's current value: whole, or in INCR steps to the end. Past `room` bytes the
  // rest of the transfer is still taken off the owner's hands (an INCR left unfinished leaves an
  // owner waiting for good) and too_large is the answer.
  Got take_property(Form& out, std::size_t room) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long longs = static_cast<long>(std::min<std::size_t>(room / 4 + 1, 1UL << 28));
    XGetWindowProperty(dpy, win, kept, 0, longs, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (type != incr) {
      bool fits = after == 0 && type != None;
      if (fits) {
        out.type = type;
        out.format = format;
        out.data.assign(reinterpret_cast<char*>(data), count * item_size(format));
      }
      if (data) XFree(data);
      XDeleteProperty(dpy, win, kept);
      XFlush(dpy);
      if (type == None) return Got::refused;
      return fits && count * static_cast<std::size_t>(format / 8) <= room ? Got::form : Got::too_large;
    }
    if (data) XFree(data);
    std::size_t taken = 0;
    bool over = false;
    out.data.clear();
    // Deleting the INCR announcement asks for the first step.
    XDeleteProperty(dpy, win, kept);
    XFlush(dpy);
    while (true) {
      auto ev = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == kept &&
                   e.xproperty.state == PropertyNewValue;
          },
          kAnswerWait);
      if (!ev) return Got::silent;
      data = nullptr;
      long ask = over ? 0 : static_cast<long>(std::min<std::size_t>((room - taken) / 4 + 1, 1UL << 28));
      XGetWindowProperty(dpy, win, kept, 0, ask, False, AnyPropertyType, &type, &format, &count, &after, &data);
      // A notice of a value already taken (the announcement's own).
      if (type == None) {
        if (data) XFree(data);
        continue;
      }
      bool end = count == 0 && after == 0;
      if (!over && after == 0) {
        out.data.append(reinterpret_cast<char*>(data), count * item_size(format));
        taken += count * static_cast<std::size_t>(format / 8);
        out.type = type;
        out.format = format;
      }
      if (after > 0 || taken > room) over = true;
      if (data) XFree(data);
      XDeleteProperty(dpy, win, kept);
      XFlush(dpy);
      if (end) return over ? Got::too_large : Got::form;
    }
  }

  // Asks `selection`'s owner for `target` and takes the answer.
  Got convert(Atom selection, Atom target, Form& out, std::size_t room) {
    XDeleteProperty(dpy, win, kept);
    XConvertSelection(dpy, selection, target, kept, win, CurrentTime);
    XFlush(dpy);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.selection == selection && e.xselection.target == target;
        },
        kAnswerWait);
    if (!ev) return Got::silent;
    if (ev->xselection.property == None) return Got::refused;
    out.target = target;
    return take_property(out, room);
  }

  // Every form `selection` holds; null when nobody owns it or its owner offers nothing (an owner that
  // refuses even its list, as GNOME's bridge does for a Wayland selection whose text was deleted).
  util::Result<std::shared_ptr<const Held>> read(Atom selection, std::size_t& used) {
    using HeldPtr = std::shared_ptr<const Held>;
    auto R = [](HeldPtr h) { return util::ok<HeldPtr>(std::move(h)); };
    ::Window owner = XGetSelectionOwner(dpy, selection);
    if (owner == None) return R(nullptr);
    if (owner == win) {
      auto it = offered.find(selection);
      if (it != offered.end() && !it->second.held->paste) return R(it->second.held);
      return R(nullptr);
    }
    auto silent = [&] {
      return util::err<std::shared_ptr<const Held>>(fmt::format("{} did not answer", name_of(selection)));
    };
    auto too_large = [&] {
      return util::err<std::shared_ptr<const Held>>(
          fmt::format("{} holds more than the {} MiB that can be kept", name_of(selection), kMaxKeptBytes >> 20));
    };
    Form list;
    Got got = convert(selection, targets, list, 1 << 20);
    if (got == Got::silent) return silent();
    if (got != Got::form || list.format != 32) return R(nullptr);
    auto held = std::make_shared<Held>();
    const auto* atoms = reinterpret_cast<const Atom*>(list.data.data());
    for (std::size_t i = 0; i < list.items(); ++i) {
      Atom t = atoms[i];
      if (t == None || std::find(meta.begin(), meta.end(), t) != meta.end() || held->find(t)) continue;
      Form f;
      got = convert(selection, t, f, kMaxKeptBytes - used);
      if (got == Got::silent) return silent();
      if (got == Got::too_large) return too_large();
      // A target listed and then refused (an image type the owner cannot write) is no loss.
      if (got != Got::form) continue;
      used += f.items() * static_cast<std::size_t>(f.format / 8);
      held->forms.push_back(std::move(f));
    }
    if (held->forms.empty()) return R(nullptr);
    return R(HeldPtr(std::move(held)));
  }

  // --- owning ---

  // `selection` offers `held` from now on, or has no owner when it is null. False when it could not
  // be taken.
  bool own(Atom selection, std::shared_ptr<const Held> held, std::shared_ptr<const Held> before = nullptr) {
    if (held) {
      Time t = server_time();
      XSetSelectionOwner(dpy, selection, win, t);
      if (XGetSelectionOwner(dpy, selection) != win) return false;
      offered[selection] = Offer{std::move(held), std::move(before), t};
    } else {
      offered.erase(selection);
      if (XGetSelectionOwner(dpy, selection) == win) XSetSelectionOwner(dpy, selection, None, server_time());
    }
    XFlush(dpy);
    return true;
  }

  // The clients the paste text is for: the focused window's, and under GNOME's mutter the window
  // manager's, which fetches on Wayland windows' behalf. Also whether mutter is that window manager.
  bool choose_requestors() {
    allowed.clear();
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    bool known = focus != None && focus != PointerRoot && focus != DefaultRootWindow(dpy);
    if (known) allowed.push_back(client_of(focus));
    wm_client = 0;
    bool mutter = false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, DefaultRootWindow(dpy), wm_check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                       &data);
    if (data && count == 1 && format == 32) {
      ::Window check = *reinterpret_cast<::Window*>(data);
      unsigned char* name = nullptr;
      XGetWindowProperty(dpy, check, wm_name, 0, 256, False, utf8, &type, &format, &count, &after, &name);
      if (name) {
        std::string n(reinterpret_cast<char*>(name), count);
        mutter = n == "GNOME Shell" || n.find("Mutter") != std::string::npos;
        XFree(name);
      }
      wm_client = client_of(check);
      if (mutter && known) allowed.push_back(wm_client);
    }
    if (data) XFree(data);
    wm_is_mutter = mutter;
    return mutter;
  }

  std::shared_ptr<const Held> paste_forms(const std::string& value) const {
    auto held = std::make_shared<Held>();
    held->paste = true;
    // text/plain as GTK has it in a UTF-8 locale: GNOME's bridge gives Wayland windows asking for
    // text/plain (Chromium) the X target of that name, and STRING's Latin-1 only where there is none.
    for (Atom t : {utf8, plain_utf8, plain, text})
      held->forms.push_back(Form{t, t == plain_utf8 || t == plain ? t : utf8, 8, value});
    // STRING is Latin-1; a text outside it is not offered as STRING at all.
    if (auto l = latin1(value)) held->forms.push_back(Form{XA_STRING, XA_STRING, 8, *l});
    // Clipboard managers that know it (Klipper, fcitx5's) keep nothing offered with this hint.
    held->forms.push_back(Form{password_hint, password_hint, 8, "secret"});
    return held;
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

namespace {
std::mutex g_made_m;
X11Selections* g_made = nullptr;

// The mask of resource ids the server gives each client, from the connection's set-up.
XID resource_mask() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  XID mask = 0;
  if (c && !xcb_connection_has_error(c)) mask = xcb_get_setup(c)->resource_id_mask;
  if (c) xcb_disconnect(c);
  return mask;
}
}  // namespace

util::Result<X11Selections*> X11Selections::get() {
  std::lock_guard l(g_made_m);
  if (g_made) return g_made;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return util::err<X11Selections*>("there is no X server to paste through");
  // A window that asked and went away before its answer is no reason to end the program (Xlib's own
  // handler exits).
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto s = std::make_shared<State>();
  s->dpy = dpy;
  s->win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  // INCR steps into our window and the server's time both arrive as property notices.
  XSelectInput(dpy, s->win, PropertyChangeMask);
  auto atom = [dpy](const char* name) { return XInternAtom(dpy, name, False); };
  s->clipboard = atom("CLIPBOARD");
  s->primary = XA_PRIMARY;
  s->targets = atom("TARGETS");
  s->timestamp = atom("TIMESTAMP");
  s->multiple = atom("MULTIPLE");
  s->save_targets = atom("SAVE_TARGETS");
  s->manager = atom("CLIPBOARD_MANAGER");
  s->atom_pair = atom("ATOM_PAIR");
  s->utf8 = atom("UTF8_STRING");
  s->text = atom("TEXT");
  s->plain_utf8 = atom("text/plain;charset=utf-8");
  s->plain = atom("text/plain");
  s->incr = atom("INCR");
  s->password_hint = atom("x-kde-passwordManagerHint");
  s->kept = atom("VORPANE_KEPT");
  s->save = atom("VORPANE_SAVE");
  s->stamp = atom("VORPANE_TIME");
  s->wm_check = atom("_NET_SUPPORTING_WM_CHECK");
  s->wm_name = atom("_NET_WM_NAME");
  s->meta = {s->targets,
             s->timestamp,
             s->multiple,
             s->save_targets,
             atom("DELETE"),
             atom("INSERT_SELECTION"),
             atom("INSERT_PROPERTY")};
  s->client_mask = resource_mask();
  long max = XExtendedMaxRequestSize(dpy);
  if (max == 0) max = XMaxRequestSize(dpy);
  // A step well inside one request, whose length the server counts in 4-byte units.
  s->chunk = std::min<long>(max * 4 - 1024, 256 * 1024);
  s->wake = eventfd(0, EFD_CLOEXEC);
  XFlush(dpy);
  // Serves the selections for the program's life.
  std::thread([s] { s->loop(); }).detach();
  g_made = new X11Selections(s);
  return g_made;
}

X11Selections* X11Selections::existing() {
  std::lock_guard l(g_made_m);
  return g_made;
}

util::Result<X11Selections::Kept> X11Selections::keep() {
  return state_->run([s = state_.get()]() -> util::Result<Kept> {
    std::size_t used = 0;
    auto clipboard = s->read(s->clipboard, used);
    if (!clipboard) return util::err<Kept>(clipboard.error());
    auto primary = s->read(s->primary, used);
    if (!primary) return util::err<Kept>(primary.error());
    return Kept{std::move(*clipboard), std::move(*primary)};
  });
}

util::Result<void> X11Selections::offer(const std::string& text, const Kept& kept) {
  {
    std::lock_guard l(state_->m);
    state_->fetches = 0;
    state_->early_wm = 0;
  }
  auto mutter = state_->run([s = state_.get(), &text, &kept]() -> util::Result<bool> {
    s->is_pressed = false;
    bool wm_is_mutter = s->choose_requestors();
    auto held = s->paste_forms(text);
    if (!s->own(s->clipboard, held, kept.clipboard)) return util::err<bool>("the clipboard could not be taken");
    s->own(s->primary, held, kept.primary);
    return wm_is_mutter;
  });
  if (!mutter) return util::err<void>(mutter.error());
  if (*mutter) {
    // GNOME's compositor copies every new clipboard (to keep it when its owner goes). Its copy gets
    // what the clipboard held before, so that the paste text is never what it keeps, and it must have
    // come before the press: taken for the window's fetch it would end the paste too early.
    std::unique_lock l(state_->m);
    state_->changed.wait_for(l, kCompositorWait, [&] { return state_->early_wm > 0; });
  }
  return {};
}

void X11Selections::pressed() {
  state_->run([s = state_.get()] { s->is_pressed = true; });
}

bool X11Selections::fetched(std::chrono::milliseconds wait) {
  std::unique_lock l(state_->m);
  return state_->changed.wait_for(l, wait, [&] { return state_->fetches > 0; });
}

void X11Selections::restore(const Kept& kept) {
  state_->run([s = state_.get(), &kept] {
    s->is_pressed = false;
    for (auto [selection, held] : {std::pair{s->clipboard, kept.clipboard}, std::pair{s->primary, kept.primary}}) {
      auto it = s->offered.find(selection);
      // Someone copied meanwhile: theirs is newer than what was kept.
      if (it == s->offered.end() || !it->second.held->paste) continue;
      s->own(selection, held);
    }
  });
}

bool X11Selections::hand_to_manager(std::chrono::milliseconds wait) {
  return state_->run([s = state_.get(), wait] {
    auto it = s->offered.find(s->clipboard);
    if (it == s->offered.end() || it->second.held->paste) return false;
    if (XGetSelectionOwner(s->dpy, s->manager) == None) return false;
    // The forms to save, as GTK names them: the manager then need not ask for the list.
    std::vector<Atom> list;
    for (const auto& f : it->second.held->forms) list.push_back(f.target);
    XChangeProperty(s->dpy, s->win, s->save, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    XConvertSelection(s->dpy, s->manager, s->save_targets, s->save, s->win, s->server_time());
    XFlush(s->dpy);
    auto ev = s->wait_for(
        [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.selection == s->manager; }, wait);
    return ev && ev->xselection.property != None;
  });
}

util::Result<void> paste_text(const std::string& text, const std::string& reason,
                              const std::function<util::Result<void>()>& press_paste) {
  // One paste at a time: each keeps and gives back the same selections.
  static std::mutex one_at_a_time;
  std::lock_guard l(one_at_a_time);
  auto selections = X11Selections::get();
  if (!selections) return reason + "; nothing was typed";
  auto kept = (*selections)->keep();
  // A paste would lose what the selection holds, or it could not be given back.
  if (!kept) return fmt::format("{}, and it cannot be pasted: {}; nothing was typed", reason, kept.error());
  if (auto r = (*selections)->offer(text, *kept); !r) {
    (*selections)->restore(*kept);
    return fmt::format("{}, and it cannot be pasted: {}; nothing was typed", reason, r.error());
  }
  (*selections)->pressed();
  auto r = press_paste();
  // The window has the text once its fetch is answered: what it reads is in its own property.
  bool taken = r && (*selections)->fetched(kPasteWait);
  (*selections)->restore(*kept);
  if (!r) return r;
  if (!taken) return fmt::format("{}, and the focused window did not take it pasted", reason);
  return {};
}

void hand_clipboard_to_manager() {
  if (auto* s = X11Selections::existing()) s->hand_to_manager(kManagerWait);
}

}  // namespace platform::linux_impl
