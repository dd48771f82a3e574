// The tray icon spoken directly over GDBus: a StatusNotifierItem whose menu is a com.canonical.dbusmenu
// object, both on one connection. Handlers run on the default main context, where they were registered.
#include "platform/linux/session/dbus_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace platform::linux_impl {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Hosts draw the icon at 16 to 48 pixels (more on dense screens); the pixmaps cover those sizes
// without shipping the full-size image in every property read.
constexpr std::array<int, 8> kPixmapSizes = {16, 22, 24, 32, 48, 64, 128, 256};
// An image with a longer side than this is served only as scaled copies. The sizes above must stay
// in ascending order, because add_scaled stops at the first one that is not smaller than the
// image.
constexpr int kLargestPixmap = 256;

// GDBus checks incoming calls against this description before a handler runs, so handlers can
// unpack their arguments with fixed formats. A member added here also needs an entry in
// item_property, menu_property or the method table of menu_call, and a changed argument type needs
// a changed format string there.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, as the registered interfaces point
// into it.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// Frees `err`, so the caller must not read it afterwards; null gives "unknown error".
std::string take_error(GError* err) {
  std::string e = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return e;
}

std::string lower(std::string_view s) {
  // The callback below takes unsigned char because std::tolower is undefined for negative values,
  // which bytes above 127 would be as plain char.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// ---- accelerators as dbusmenu shortcuts: modifier names, then the key's X keysym name ----

struct Name {
  // `from` is compared with lower-cased text for modifiers and named keys, so those entries must
  // be written in lower case. `to` is sent to the host exactly as it stands.
  std::string_view from, to;
};

// Cmd and Command become Control here. Each `to` must also occur in kModifierOrder, since
// shortcut_keys uses its position there as an index.
constexpr Name kModifiers[] = {
    {"cmdorctrl", "Control"}, {"commandorcontrol", "Control"},
    {"ctrl", "Control"},      {"control", "Control"},
    {"cmd", "Control"},       {"command", "Control"},
    {"alt", "Alt"},           {"option", "Alt"},
    {"shift", "Shift"},       {"super", "Super"},
    {"meta", "Super"},
};
// The order libdbusmenu writes them in.
constexpr std::string_view kModifierOrder[] = {"Control", "Alt", "Shift", "Super"};

// Used in both directions: the character gives the name, and the name written out is accepted as
// well.
constexpr Name kPunctuation[] = {
    {" ", "space"},        {"!", "exclam"},      {"\"", "quotedbl"},  {"#", "numbersign"},  {"$", "dollar"},
    {"%", "percent"},      {"&", "ampersand"},   {"'", "apostrophe"}, {"(", "parenleft"},   {")", "parenright"},
    {"*", "asterisk"},     {"+", "plus"},        {",", "comma"},      {"-", "minus"},       {".", "period"},
    {"/", "slash"},        {":", "colon"},       {";", "semicolon"},  {"<", "less"},        {"=", "equal"},
    {">", "greater"},      {"?", "question"},    {"@", "at"},         {"[", "bracketleft"}, {"\\", "backslash"},
    {"]", "bracketright"}, {"^", "asciicircum"}, {"_", "underscore"}, {"`", "grave"},       {"{", "braceleft"},
    {"|", "bar"},          {"}", "braceright"},  {"~", "asciitilde"},
};

constexpr Name kNamedKeys[] = {
    {"plus", "plus"},         {"space", "space"},        {"tab", "Tab"},       {"backspace", "BackSpace"},
    {"delete", "Delete"},     {"del", "Delete"},         {"insert", "Insert"}, {"ins", "Insert"},
    {"return", "Return"},     {"enter", "Return"},       {"up", "Up"},         {"down", "Down"},
    {"left", "Left"},         {"right", "Right"},        {"home", "Home"},     {"end", "End"},
    {"pageup", "Page_Up"},    {"pagedown", "Page_Down"}, {"escape", "Escape"}, {"esc", "Escape"},
    {"printscreen", "Print"},
};

// Translates one key, without regard to case. A single character is a letter, a digit or
// punctuation and nothing else; longer text is tried as a named key, then as a punctuation name,
// then as F1 to F24. Thus "S" gives "s", "esc" gives "Escape" and "Comma" gives "comma".
std::optional<std::string> key_name(std::string_view key) {
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    for (const auto& p : kPunctuation)
      if (p.from == key) return std::string(p.to);
    return std::nullopt;
  }
  const std::string k = lower(key);
  for (const auto& n : kNamedKeys)
    if (n.from == k) return std::string(n.to);
  for (const auto& p : kPunctuation)  // keysym names written out ("comma")
    if (lower(p.to) == k) return std::string(p.to);
  // At most two digits get through, so stoi can neither overflow nor throw. "f5" gives "F5", while
  // "f0" and "f25" give nothing.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' &&
      std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

// "CmdOrCtrl+," -> {"Control", "comma"}; nothing when the text does not parse.
std::optional<std::vector<std::string>> shortcut_keys(std::string_view text) {
  // Splits the text into a key and the modifiers before it, and refuses the whole text if one part
  // is unknown. An entry without a usable accelerator is then shown without a shortcut.
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view head = text;
  std::string_view key;
  // "+" both separates the parts and is a key. "Ctrl++" has six characters, so cutting two leaves
  // "Ctrl" with the key "+". A lone "+" is the key by itself, and "++" is refused because nothing
  // stands before the separator.
  if (text.back() == '+' && (text.size() == 1 || text[text.size() - 2] == '+')) {  // "Ctrl++"
    key = "+";
    head = text.substr(0, text.size() >= 2 ? text.size() - 2 : 0);
    if (text.size() >= 2 && head.empty()) return std::nullopt;
  } else {
    // "Ctrl+Shift+S" splits at the last "+" into the head "Ctrl+Shift" and the key "S". "+S" is
    // refused for its empty head. "Ctrl+" leaves an empty key, which key_name refuses later.
    const auto plus = text.rfind('+');
    key = plus == std::string_view::npos ? text : text.substr(plus + 1);
    head = plus == std::string_view::npos ? std::string_view{} : text.substr(0, plus);
    if (plus != std::string_view::npos && head.empty()) return std::nullopt;
  }
  // One flag for each entry of kModifierOrder, so the order and repetitions of the input vanish:
  // "Shift+Ctrl+A" gives Control, Shift, a, and "Ctrl+Control+A" gives Control once.
  std::vector<bool> mods(std::size(kModifierOrder), false);
  while (!head.empty()) {
    const auto plus = head.find('+');
    // Without a further "+", `plus` is npos and substr takes the whole rest.
    const std::string m = lower(head.substr(0, plus));
    const auto* hit =
        std::find_if(std::begin(kModifiers), std::end(kModifiers), [&](const Name& n) { return n.from == m; });
    if (hit == std::end(kModifiers)) return std::nullopt;
    // The search finds its entry as long as both tables agree; a target missing from
    // kModifierOrder would give an index past the end of `mods`.
    const auto at =
        std::find(std::begin(kModifierOrder), std::end(kModifierOrder), hit->to) - std::begin(kModifierOrder);
    mods[static_cast<std::size_t>(at)] = true;
    if (plus == std::string_view::npos) break;
    head = head.substr(plus + 1);
    // Catches a doubled separator: "Ctrl++A" has the head "Ctrl+", which is empty once "Ctrl" has
    // been taken off.
    if (head.empty()) return std::nullopt;
  }
  auto name = key_name(key);
  if (!name) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < mods.size(); ++i)
    if (mods[i]) out.emplace_back(kModifierOrder[i]);
  out.push_back(std::move(*name));
  return out;
}

// dbusmenu labels mark an access key with "_"; ours are plain text.
std::string menu_label(std::string_view text) {
  // Doubling the mark makes the host show it: "save_as" becomes "save__as" and appears with one
  // underscore.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// ---- the icon as SNI pixmaps: ARGB32 in network byte order ----

GVariant* pixmap(const guint8* rgba, int width, int height, int stride) {
  // The output is packed without gaps, while source rows lie `stride` bytes apart, which can be
  // more than width * 4 for a scaled pixbuf.
  std::vector<guint8> argb(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guint8* row = rgba + static_cast<std::ptrdiff_t>(y) * stride;
    guint8* out = argb.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, row += 4, out += 4) {
      // A pixel with R=10, G=20, B=30, A=255 is written as 255, 10, 20, 30. Writing single bytes
      // gives network order on every machine.
      out[0] = row[3];
      out[1] = row[0];
      out[2] = row[1];
      out[3] = row[2];
    }
  }
  // Copies the bytes, so `argb` may go out of scope. The returned value is floating and is taken
  // over by the builder it is added to.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", width, height, bytes);
}

// The signs are tested first, because a negative size would turn into a huge number in the cast.
// The cast comes before the multiplication, so that it is not done in int.
bool well_formed(const RgbaImage& img) {
  return img.width > 0 && img.height > 0 && img.pixels.size() == static_cast<std::size_t>(img.width) * img.height * 4;
}

// The image itself when it is small, and copies scaled to the usual tray sizes below its own.
void add_scaled(GVariantBuilder& b, const RgbaImage& img) {
  const int longest = std::max(img.width, img.height);
  if (longest <= kLargestPixmap)
    g_variant_builder_add_value(&b, pixmap(img.pixels.data(), img.width, img.height, img.width * 4));
  // Nothing smaller is offered for an image of 16 pixels or less, which has already been added as
  // it is.
  if (longest <= kPixmapSizes.front()) return;
  // Wraps the image's memory without copying and has no function to free it, so `img` must outlive
  // `base`.
  GdkPixbuf* base = gdk_pixbuf_new_from_data(img.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height,
                                             img.width * 4, nullptr, nullptr);
  for (int size : kPixmapSizes) {
    if (size >= longest) break;
    // The longer side gets the target size and the other keeps the proportion. At size 16, 100x50
    // becomes 16x8, and 300x10 would become 16x0 but for the lower limit of 1.
    const int w = std::max(1, img.width * size / longest), h = std::max(1, img.height * size / longest);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(base, w, h, GDK_INTERP_BILINEAR);
    // Scaling gives null when memory is short; that size is then left out and the others are still
    // served.
    if (!scaled) continue;
    g_variant_builder_add_value(&b, pixmap(gdk_pixbuf_read_pixels(scaled), w, h, gdk_pixbuf_get_rowstride(scaled)));
    g_object_unref(scaled);
  }
  g_object_unref(base);
}

// A pre-scaled set travels as it is; a lone image is scaled to the usual sizes.
util::Result<GVariant*> icon_pixmaps(const std::vector<RgbaImage>& icons) {
  // All images are checked before the builder is opened, so an error has nothing to clean up. On
  // success the caller owns the array.
  if (icons.empty()) return std::string("empty tray icon");
  for (const auto& img : icons) {
    if (img.width <= 0 || img.height <= 0) return std::string("empty tray icon");
    if (!well_formed(img)) return std::string("tray icon pixels do not match its size");
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (icons.size() == 1) {
    add_scaled(b, icons.front());
  } else {
    for (const auto& img : icons)
      g_variant_builder_add_value(&b, pixmap(img.pixels.data(), img.width, img.height, img.width * 4));
  }
  // The floating result is made a full reference because it is served again on each read of
  // IconPixmap, until the tray releases it.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

// Numbers the icons within this process, so that two of them get different bus names.
std::atomic<int> icon_counter{0};

// One menu item prepared for the host. Its position gives the numeric id used on the bus: entry 0
// is id 1, and id 0 is the root of the menu. `id` is the program's own name for the item, and
// `label` has its underscores already doubled.
struct MenuEntry {
  std::string id;
  std::string label;
  std::optional<std::vector<std::string>> shortcut;
};

// Property names a caller asked for; empty means all.
using Names = std::vector<std::string>;

// Copies the strings, so the caller may release `as` straight away.
Names read_names(GVariant* as) {
  Names out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

bool wanted(const Names& names, std::string_view key) {
  return names.empty() || std::find(names.begin(), names.end(), key) != names.end();
}

void unknown_id(GDBusMethodInvocation* inv, int id) {
  g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d", id);
}

// One registration with one watcher process. It holds the connection rather than the icon, so an
// answer that comes after the icon is gone finds a closed connection and ends there.
struct Registration {
  // A reference of its own, released by the destructor. The struct itself has one holder at a
  // time: the running call, or the retry timer. on_registered deletes it or passes it on.
  GDBusConnection* conn;
  std::string item;   // our bus name
  // Calls go to the unique name, so a retry cannot reach another watcher that has taken over
  // meanwhile; that one gets its own Registration.
  std::string owner;  // the watcher's unique name
  int attempt = 0;
  ~Registration() { g_object_unref(conn); }
};

// Some watchers take their name before they export their object: a call in between is refused as
// an unknown object or method, and asked again shortly.
constexpr int kRegisterAttempts = 5;
// Multiplied by the attempt number: the waits are 200, 400, 600 and 800 ms, so an early watcher
// gets five calls spread over about two seconds.
constexpr guint kRegisterRetryMs = 200;

// Declared ahead because it and on_registered call each other.
void send_registration(Registration* reg);

// Takes over `data` again. It either deletes the registration or hands it to the timer that sends
// the next call, so no path may use `reg` after that.
void on_registered(GObject* source, GAsyncResult* res, gpointer data) {
  auto* reg = static_cast<Registration*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (reply) {
    g_variant_unref(reply);
    vlog::debug(vlog::kTray, "tray item registered with the status notifier watcher", {vlog::field("name", reg->item)});
    delete reg;
    return;
  }
  const bool early = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                     g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                     g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
  // The counter goes up only for an early refusal. The fifth one fails this test and is logged
  // below like an ordinary refusal.
  if (early && ++reg->attempt < kRegisterAttempts) {
    g_error_free(err);
    // Runs once, since it returns G_SOURCE_REMOVE; send_registration then carries `reg` on to the
    // next answer.
    g_timeout_add(
        kRegisterRetryMs * reg->attempt,
        +[](gpointer p) {
          send_registration(static_cast<Registration*>(p));
          return G_SOURCE_REMOVE;
        },
        reg);
    return;
  }
  // A watcher that went away meanwhile, or an icon closed before the answer, is no fault: the next
  // watcher is told again.
  const bool gone = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                    g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                    g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED);
  // take_error frees `err` in either branch, so it is not freed again below.
  if (gone)
    vlog::debug(vlog::kTray, "status notifier watcher left before answering", {vlog::field("error", take_error(err))});
  else
    vlog::warn(vlog::kTray, "the status notifier watcher refused the tray item",
               {vlog::field("error", take_error(err))});
  delete reg;
}

// Does not block: the answer, or the error, comes to on_registered, which then owns `reg`. No
// cancellable is passed, so destroying the icon does not cancel the call; it ends through the
// closed connection.
void send_registration(Registration* reg) {
  g_dbus_connection_call(reg->conn, reg->owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", reg->item.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_registered, reg);
}

// Every icon theme falls back to hicolor, so an icon installed there is found under any theme.
bool theme_holds(const std::vector<std::filesystem::path>& data_dirs, const std::string& name) {
  namespace fs = std::filesystem;
  // For the name "app" this looks at files such as icons/hicolor/48x48/apps/app.png below each
  // data directory, with .svg as the other choice. The size directories are listed, not assumed.
  for (const auto& dir : data_dirs) {
    std::error_code ec;
    // A directory that does not exist sets `ec`, so the loop ends at once and the next one is
    // tried. A missing file may set `ec` as well, but a successful increment clears it before the
    // condition is tested again.
    for (fs::directory_iterator it(dir / "icons" / "hicolor", ec), end; !ec && it != end; it.increment(ec))
      for (const char* ext : {".png", ".svg"})
        if (fs::is_regular_file(it->path() / "apps" / (name + ext), ec)) return true;
  }
  return false;
}

// The user's own directory comes first, then the system's in the order GLib gives them.
std::vector<std::filesystem::path> session_data_dirs() {
  std::vector<std::filesystem::path> dirs{g_get_user_data_dir()};
  for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) dirs.emplace_back(*d);
  return dirs;
}

class DbusTray final : public TrayIcon {
 public:
  // Takes over `conn`, a connection of its own: hosts expect the item at one fixed path per bus name.
  DbusTray(GDBusConnection* conn, TraySpec spec, GVariant* pixmaps)
      : conn_(conn), spec_(std::move(spec)), pixmaps_(pixmaps) {
    // Process id and counter make the name unique on the bus, for example
    // "org.kde.StatusNotifierItem-1234-1".
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++icon_counter);
    for (const auto& item : spec_.menu)
      entries_.push_back(MenuEntry{item.id, menu_label(item.text), shortcut_keys(item.accelerator)});
  }

  // Closing the icon's own connection takes its name off the bus. Replies already queued (a menu
  // click that ends the icon) are flushed first, or the host would see no answer.
  ~DbusTray() override {
    // The watch goes first, so no new registration can start while the rest is taken apart. Ids of
    // 0 are skipped, which lets this also clean up after a start() that failed halfway.
    if (watch_) g_bus_unwatch_name(watch_);
    if (item_reg_) g_dbus_connection_unregister_object(conn_, item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(conn_, menu_reg_);
    // Has to come before the close, which would drop messages still waiting to be sent.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_dbus_connection_close(conn_, nullptr, nullptr, nullptr);
    // Released here because the constructor took over the caller's reference.
    g_variant_unref(pixmaps_);
    g_object_unref(conn_);
  }

  // Objects first, then the name, so that whoever sees the name finds the objects.
  util::Result<void> start() {
    // Registers the item, then the menu, then takes the bus name, and only then looks for a
    // watcher. On an error it undoes nothing itself: the caller drops the tray and the destructor
    // removes what was registered.
    static const GDBusInterfaceVTable item_vtable = {&DbusTray::item_call, &DbusTray::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {&DbusTray::menu_call, &DbusTray::menu_property, nullptr, {}};
    GError* err = nullptr;
    item_reg_ = g_dbus_connection_register_object(conn_, kTrayItemPath, interface(kItemInterface), &item_vtable, this,
                                                  nullptr, &err);
    if (!item_reg_) return "tray item: " + take_error(err);
    menu_reg_ = g_dbus_connection_register_object(conn_, kTrayMenuPath, interface(kMenuInterface), &menu_vtable, this,
                                                  nullptr, &err);
    if (!menu_reg_) return "tray menu: " + take_error(err);

    // With this flag the bus answers at once when the name is taken, instead of putting us in a
    // queue for it. Any outcome other than primary owner is thus a failure.
    constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) return "tray bus name: " + take_error(err);
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    if (outcome != kPrimaryOwner) return "tray bus name " + bus_name_ + " is taken";

    // Every new owner of the watcher's name (a host started later or restarted) learns of the item.
    watch_ = g_bus_watch_name_on_connection(conn_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &DbusTray::watcher_appeared, &DbusTray::watcher_vanished, this, nullptr);
    return {};
  }

  // Tells hosts about the change by signal; asking for the present state sends nothing.
  util::Result<void> set_visible(bool visible) override {
    if (visible == visible_) return {};
    // Set before the signal because status() reads it for the signal's argument. If sending fails
    // it is put back, so visible() keeps agreeing with what hosts were told.
    visible_ = visible;
    GError* err = nullptr;
    if (!g_dbus_connection_emit_signal(conn_, nullptr, kTrayItemPath, kItemInterface, "NewStatus",
                                       g_variant_new("(s)", status()), &err)) {
      visible_ = !visible;
      return "tray status: " + take_error(err);
    }
    return {};
  }
  bool visible() const override { return visible_; }

  // A watcher alone draws nothing: a host must have registered with it.
  bool hosted() override {
    // Blocks for up to two seconds, and does not start a watcher just to ask it. No watcher, no
    // answer and a property of the wrong type all count as "no".
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(conn_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
    if (!r) {
      vlog::debug(vlog::kTray, "no status notifier host", {vlog::field("error", take_error(err))});
      return false;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // The type is tested before the value is read, as the variant may hold something else.
    const bool yes = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return yes;
  }

 private:
  static GDBusInterfaceInfo* interface(const char* name) {
    return g_dbus_node_info_lookup_interface(introspection(), name);
  }
  // A passive item stays registered and exported; it is the host that hides it.
  const char* status() const { return visible_ ? "Active" : "Passive"; }
  std::string title() const { return spec_.title.empty() ? spec_.id : spec_.title; }
  // Accepts 0, the root, up to the number of entries: with three items the valid ids are 0 to 3.
  // Handlers must ask this before item_props or clicked, which index `entries_` without a check.
  bool known(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= entries_.size(); }

  // Also called soon after start() when a watcher is already present. The registration gets its
  // own reference to the connection and a copy of the name, so it does not depend on this tray
  // once sent.
  static void watcher_appeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer self) {
    send_registration(
        new Registration{G_DBUS_CONNECTION(g_object_ref(conn)), static_cast<DbusTray*>(self)->bus_name_, owner});
  }
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    vlog::debug(vlog::kTray, "no status notifier watcher on the bus; the tray item waits for one", {});
  }

  // ---- org.kde.StatusNotifierItem ----

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer self) {
    const auto* t = static_cast<DbusTray*>(self);
    using Getter = GVariant* (*)(const DbusTray&);
    struct Prop {
      std::string_view name;
      Getter get;
    };
    // GDBus takes over what a getter returns: a floating value is consumed, a full reference is
    // released. That is why the stored pixmaps are given out with an extra reference; otherwise
    // the first read would use up the tray's own.
    static const Prop props[] = {
        {"Category", [](const DbusTray&) { return g_variant_new_string("ApplicationStatus"); }},
        {"Id", [](const DbusTray& t) { return g_variant_new_string(t.spec_.id.c_str()); }},
        {"Title", [](const DbusTray& t) { return g_variant_new_string(t.title().c_str()); }},
        {"Status", [](const DbusTray& t) { return g_variant_new_string(t.status()); }},
        {"WindowId", [](const DbusTray&) { return g_variant_new_int32(0); }},
        {"IconThemePath", [](const DbusTray&) { return g_variant_new_string(""); }},
        {"IconName", [](const DbusTray& t) { return g_variant_new_string(t.spec_.icon_name.c_str()); }},
        {"IconPixmap", [](const DbusTray& t) { return g_variant_ref(t.pixmaps_); }},
        {"OverlayIconName", [](const DbusTray&) { return g_variant_new_string(""); }},
        {"OverlayIconPixmap",
         [](const DbusTray&) { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }},
        {"AttentionIconName", [](const DbusTray&) { return g_variant_new_string(""); }},
        {"AttentionIconPixmap",
         [](const DbusTray&) { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }},
        {"AttentionMovieName", [](const DbusTray&) { return g_variant_new_string(""); }},
        {"ToolTip",
         [](const DbusTray& t) {
           return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                t.spec_.tooltip.c_str(), "");
         }},
        // A left click is Activate (show the window); the host opens the menu on the context click.
        {"ItemIsMenu", [](const DbusTray&) { return g_variant_new_boolean(FALSE); }},
        {"Menu", [](const DbusTray&) { return g_variant_new_object_path(kTrayMenuPath); }},
    };
    for (const auto& p : props)
      if (p.name == name) return p.get(*t);
    // A null result must come with an error set, or GDBus has nothing to answer the caller with.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* inv, gpointer self) {
    auto* t = static_cast<DbusTray*>(self);
    std::optional<TrayEvent> event;
    // Activate is passed on as one left click with the button up, SecondaryActivate as an
    // `activate` event. Other methods leave `event` empty and are only answered.
    if (g_strcmp0(method, "Activate") == 0)
      event = TrayEvent{TrayEventKind::click, MouseButton::left, ButtonState::up};
    else if (g_strcmp0(method, "SecondaryActivate") == 0)
      event = TrayEvent{TrayEventKind::activate};
    // ContextMenu and Scroll: the host shows the menu itself, scrolling means nothing here.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // Comes after the reply, so the host does not wait for the listener. Nothing of `t` may be
    // used once the listener has run.
    if (event && t->spec_.on_event) {
      auto on_event = t->spec_.on_event;  // the listener may destroy this icon
      on_event(*event);
    }
  }

  // ---- com.canonical.dbusmenu ----

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer) {
    // These answers are the same for every tray, so the user pointer is not needed.
    if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
    if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // a{sv} of one item, limited to `names`.
  GVariant* item_props(int id, const Names& names) const {
    // Needs an id that known() has accepted. An empty `names` gives all properties. The result is
    // floating and is consumed by the container it is put into.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Values arrive already created and floating. One that was not asked for is turned into a full
    // reference and released, otherwise it would leak.
    auto add = [&](const char* key, GVariant* value) {
      if (wanted(names, key))
        g_variant_builder_add(&b, "{sv}", key, value);
      else
        g_variant_unref(g_variant_ref_sink(value));
    };
    // The root has a single property, which tells the host that it has children.
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else {
      // Bus ids start at 1 for items, so id 1 is entry 0.
      const auto& e = entries_[static_cast<std::size_t>(id - 1)];
      add("label", g_variant_new_string(e.label.c_str()));
      add("enabled", g_variant_new_boolean(TRUE));
      add("visible", g_variant_new_boolean(TRUE));
      // The type is a list of key combinations, each a list of names; we send one, such as
      // [["Control", "comma"]]. Without a parsed accelerator the property is left out.
      if (e.shortcut) {
        GVariantBuilder keys;
        g_variant_builder_init(&keys, G_VARIANT_TYPE("aas"));
        GVariantBuilder one;
        g_variant_builder_init(&one, G_VARIANT_TYPE("as"));
        for (const auto& k : *e.shortcut) g_variant_builder_add(&one, "s", k.c_str());
        g_variant_builder_add_value(&keys, g_variant_builder_end(&one));
        add("shortcut", g_variant_builder_end(&keys));
      }
    }
    return g_variant_builder_end(&b);
  }

  // Builds an item with its children. Depth 0 means no children and a negative depth means no
  // limit. Only the root has children here, so the recursion goes one level down and a request for
  // an item gives an empty list.
  GVariant* layout(int id, int depth, const Names& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (int child = 1; static_cast<std::size_t>(child) <= entries_.size(); ++child)
        g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
    // Passing the builder's address ends it, so `children` must not be used or cleared afterwards.
    return g_variant_new("(i@a{sv}av)", id, item_props(id, names), &children);
  }

  // Hands a "clicked" on an item to the menu listener; after it runs this icon may be gone.
  void clicked(int id) {
    // The root is a valid id but no item, so a click on it is dropped.
    if (id == 0 || !spec_.on_menu) return;
    // The listener and the id are copied because the listener may destroy this tray, and with it
    // `spec_` and `entries_`, while it is still running.
    auto on_menu = spec_.on_menu;
    const std::string item = entries_[static_cast<std::size_t>(id - 1)].id;
    on_menu(item);
  }

  void get_layout(GVariant* params, GDBusMethodInvocation* inv) {
    gint32 parent = 0, depth = 0;
    GVariant* props = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &props);
    const Names names = read_names(props);
    g_variant_unref(props);
    // The names are already copied and `props` released, so leaving early here leaks nothing.
    if (!known(parent)) return unknown_id(inv, parent);
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(u@(ia{sv}av))", kRevision, layout(parent, depth, names)));
  }

  void get_group_properties(GVariant* params, GDBusMethodInvocation* inv) {
    GVariant *ids = nullptr, *props = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &props);
    const Names names = read_names(props);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // `list` points into `ids`, which is therefore released only after the loop. For entries 1 to
    // 3 a request for {1, 9} is answered with item 1 alone.
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i)  // as libdbusmenu does, ids that do not exist are left out
      if (known(list[i])) g_variant_builder_add(&b, "(i@a{sv})", list[i], item_props(list[i], names));
    g_variant_unref(ids);
    g_variant_unref(props);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
  }

  // Builds the item's properties limited to this one name and takes the value out of them. A
  // property the item lacks, such as "shortcut" without an accelerator, is an error just like an
  // unknown name.
  void get_property(GVariant* params, GDBusMethodInvocation* inv) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!known(id)) return unknown_id(inv, id);
    GVariant* all = item_props(id, {name});
    // The value gets its own reference, so the dictionary can be released before the value is
    // used. The dictionary is still floating, hence the ref_sink before its unref.
    GVariant* value = g_variant_lookup_value(all, name, nullptr);
    g_variant_unref(g_variant_ref_sink(all));
    if (!value)
      return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "menu item %d has no property %s", id, name);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    g_variant_unref(value);
  }

  void event(GVariant* params, GDBusMethodInvocation* inv) {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
    if (!known(id)) return unknown_id(inv, id);
    // Worked out before the reply, because `event_id` points into the parameters and replying
    // gives up the invocation that may hold them.
    const bool click = g_strcmp0(event_id, "clicked") == 0;
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The host has its answer by now; the click comes last because this tray may be gone
    // afterwards. Events other than "clicked" are only acknowledged.
    if (click) clicked(id);
  }

  // Sorts the events into unknown ids, which are returned, and clicks. With three items, {2, 9}
  // reports 9 as an error and clicks 2, while {9} alone makes the whole call fail. An empty group
  // gets an empty list.
  void event_group(GVariant* params, GDBusMethodInvocation* inv) {
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(isvu))", &it);
    std::vector<int> clicks;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize total = g_variant_iter_n_children(it), failed = 0;
    gint32 id = 0;
    const gchar* event_id = nullptr;
    while (g_variant_iter_next(it, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
      if (!known(id)) {
        g_variant_builder_add(&errors, "i", id);
        ++failed;
      } else if (g_strcmp0(event_id, "clicked") == 0) {
        clicks.push_back(id);
      }
    }
    g_variant_iter_free(it);
    if (total > 0 && failed == total) {
      // The builder was opened but not ended, so its contents have to be cleared by hand on this
      // path.
      g_variant_builder_clear(&errors);
      return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "none of the menu items exist");
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    // One listener call per reply at most: the first may end the program or this icon.
    if (!clicks.empty()) clicked(clicks.front());
  }

  // FALSE tells the host that the layout it holds is still good, which follows from the menu being
  // fixed.
  void about_to_show(GVariant* params, GDBusMethodInvocation* inv) {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known(id)) return unknown_id(inv, id);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  }

  // Reports unknown ids and asks for no updates. Unlike event_group, it answers normally even if
  // none of the ids exists.
  void about_to_show_group(GVariant* params, GDBusMethodInvocation* inv) {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    gsize n = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < n; ++i)
      if (!known(list[i])) g_variant_builder_add(&errors, "i", list[i]);
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  }

  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    using Handler = void (DbusTray::*)(GVariant*, GDBusMethodInvocation*);
    // Pairs a method's name with the member that handles it. Each handler must answer `inv`
    // exactly once on every path, as the caller waits for that answer.
    struct Method {
      std::string_view name;
      Handler run;
    };
    static const Method methods[] = {
        {"GetLayout", &DbusTray::get_layout},
        {"GetGroupProperties", &DbusTray::get_group_properties},
        {"GetProperty", &DbusTray::get_property},
        {"Event", &DbusTray::event},
        {"EventGroup", &DbusTray::event_group},
        {"AboutToShow", &DbusTray::about_to_show},
        {"AboutToShowGroup", &DbusTray::about_to_show_group},
    };
    for (const auto& m : methods)
      if (m.name == method) return (static_cast<DbusTray*>(self)->*m.run)(params, inv);
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
  }

  // The menu never changes after creation.
  static constexpr guint32 kRevision = 1;

  // Owned by this tray and closed by its destructor, so it must not be a connection shared with
  // other code.
  GDBusConnection* conn_;
  TraySpec spec_;
  // A full reference to the finished array; the images in `spec_` have been emptied by then.
  GVariant* pixmaps_;
  std::string bus_name_;
  std::vector<MenuEntry> entries_;
  // Zero means not registered or not watching.
  guint item_reg_ = 0, menu_reg_ = 0, watch_ = 0;
  // A new icon is shown at once, so set_visible(true) on it does nothing.
  bool visible_ = true;
};

class DbusTrayBackend final : public TrayBackend {
 public:
  DbusTrayBackend(std::string address, std::vector<std::filesystem::path> data_dirs)
      : address_(std::move(address)), data_dirs_(std::move(data_dirs)) {}

  // Decodes from memory into tightly packed RGBA, the form well_formed expects. Each early return
  // releases the loader.
  util::Result<RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) override {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
    if (!loader) return take_error(err);
    // Writing can succeed on data that breaks off too early; closing is what reports it. If the
    // write fails, the close is skipped and `err` holds the write's error.
    if (!gdk_pixbuf_loader_write(loader, data, size, &err) || !gdk_pixbuf_loader_close(loader, &err)) {
      g_object_unref(loader);
      return take_error(err);
    }
    // The loader owns `pb`, so the copy below has to be made before the loader is released.
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pb) {
      g_object_unref(loader);
      return std::string("no image in the PNG data");
    }
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);  // a copy, RGBA whatever the file held
    g_object_unref(loader);
    if (!rgba) return std::string("cannot convert the tray icon to RGBA");
    RgbaImage img;
    img.width = gdk_pixbuf_get_width(rgba);
    img.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    // The bytes of one row without padding: a width of 3 gives 12, even if the pixbuf's rows lie
    // further apart. The loop copies row by row to leave that padding out.
    const auto row = static_cast<std::size_t>(img.width) * 4;
    img.pixels.resize(row * img.height);
    for (int y = 0; y < img.height; ++y)
      std::copy_n(px + static_cast<std::ptrdiff_t>(y) * stride, row,
                  img.pixels.begin() + static_cast<std::ptrdiff_t>(y * row));
    g_object_unref(rgba);
    return img;
  }

  // Checks and scales the icon before connecting, so a bad image fails without touching the bus.
  // Until the DbusTray exists this function has to release the pixmaps itself; from then on the
  // tray's destructor does.
  util::Result<std::unique_ptr<TrayIcon>> create(TraySpec spec) override {
    auto pixmaps = icon_pixmaps(spec.icons);
    if (!pixmaps) return pixmaps.error();
    spec.icons = {};  // the pixmaps are all the item serves
    // A name no installed theme holds would show hosts that prefer names a missing icon.
    if (!spec.icon_name.empty() && !theme_holds(data_dirs_.empty() ? session_data_dirs() : data_dirs_, spec.icon_name))
      spec.icon_name.clear();
    GError* err = nullptr;
    // An address given to the constructor wins over the session bus. Both branches return a string
    // of our own, so one g_free fits both.
    gchar* address = address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                                      : g_strdup(address_.c_str());
    // Opens a separate connection instead of using GLib's shared one, because the tray closes it.
    // The message bus flag makes GDBus introduce itself to the bus, without which the bus would
    // refuse further calls.
    GDBusConnection* conn = address ? g_dbus_connection_new_for_address_sync(
                                          address,
                                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                          nullptr, nullptr, &err)
                                    : nullptr;
    g_free(address);
    // Null for a missing address as well as for a failed connection; `err` tells which, as the
    // second step runs only if the first succeeded.
    if (!conn) {
      g_variant_unref(*pixmaps);
      return "session bus: " + take_error(err);
    }
    auto tray = std::make_unique<DbusTray>(conn, std::move(spec), *pixmaps);
    // On failure `tray` goes out of scope, and its destructor removes the objects, closes the
    // connection and frees the pixmaps.
    if (auto r = tray->start(); !r) return r.error();
    return std::unique_ptr<TrayIcon>(std::move(tray));
  }

 private:
  // Empty means the session bus.
  std::string address_;
  // Empty means the session's data directories, which are then read anew for each icon.
  std::vector<std::filesystem::path> data_dirs_;
};

}  // namespace

// The variable is a list separated by colons, and one entry must be exactly "GNOME", in capitals.
// "ubuntu:GNOME" matches at its second entry, while "GNOME-Classic" alone does not. An unset or
// empty variable gives false.
bool gnome_session() {
  const char* desk = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desk) return false;
  for (std::string_view rest = desk; !rest.empty();) {
    auto colon = rest.find(':');
    if (rest.substr(0, colon) == "GNOME") return true;
    // After the last entry the rest becomes empty, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// Connects to nothing yet; a missing bus shows only when create() is called.
std::unique_ptr<TrayBackend> make_dbus_tray(std::string bus_address, std::vector<std::filesystem::path> data_dirs) {
  return std::make_unique<DbusTrayBackend>(std::move(bus_address), std::move(data_dirs));
}

}  // namespace platform::linux_impl
