// The GDBus tray icon on a private dbus-daemon, read and driven the way a status-notifier host does:
// a watcher of the test's own records registrations, a client connection reads the item and its menu.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/linux/session/dbus_tray.hpp"
#include "support/private_bus.hpp"

namespace {
namespace fs = std::filesystem;
using platform::TrayEvent;
using platform::TrayEventKind;
using testing_support::connect;
using testing_support::PrivateBus;

// Runs the default main context (where the tray answers) until `done`: what never comes is a hang
// for ctest's time-out, not a failure a loaded machine could cause.
void pump_until(const std::function<bool()>& done) {
  // Ready sources are drained first and `done` is asked after that, so it sees the effect of what
  // had already arrived. It holds no state of its own, so a predicate may itself use Host::call,
  // which pumps again from inside.
  for (;;) {
    // FALSE means do not block: with TRUE the loop would sleep until some event came, and a
    // predicate about the clock or the bus daemon would not be asked again in time.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return;
    // One millisecond between rounds keeps the wait from spinning a core while other processes
    // have to answer.
    g_usleep(1000);
  }
}

// Keeps the tray running for at least `ms`. It gives something unwanted, such as a second
// registration, the time to show up; for something expected, wait with pump_until instead.
void pump_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

// Calls to the bus daemon itself need no main loop of ours.
GVariant* bus_call(GDBusConnection* c, const char* method, GVariant* args, const char* reply) {
  // Blocking is possible here only because another process answers. The same call to the tray
  // would hang, since the tray answers on this thread's main context. Errors are dropped, so a
  // failure shows as a null reply, and the caller owns what is returned. A floating `args` is
  // consumed.
  return g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                     args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// A failed call reads as "no owner", the same as a free name.
bool has_owner(GDBusConnection* c, const std::string& name) {
  GVariant* r = bus_call(c, "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  // g_variant_get writes a whole gboolean, which is an int, for "b"; a C++ bool here would be too
  // small.
  gboolean has = FALSE;
  if (r) g_variant_get(r, "(b)", &has), g_variant_unref(r);
  return has;
}

// Owns org.kde.StatusNotifierWatcher on its own connection and records every registration. Some
// watchers take the name before their object is exported: `Late` starts like that until export().
class FakeWatcher {
 public:
  // Ready exports the object before asking for the name, so whoever reacts to the name finds the
  // object. Late leaves it out, and calls are refused until the test runs export_object().
  enum Start { Ready, Late };
  explicit FakeWatcher(const std::string& address, Start start = Ready) : conn_(connect(address)) {
    if (start == Ready) export_object();
    GVariant* r = bus_call(conn_, "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
    EXPECT_NE(r, nullptr);
    if (r) g_variant_unref(r);
  }
  // Closing the connection makes the bus daemon release the name, so a later FakeWatcher on the
  // same bus can take it. An id of 0 means that the object was never exported.
  ~FakeWatcher() {
    if (reg_) g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  void export_object() {
    // Parsed once per process and never freed, because each FakeWatcher registers with the same
    // interface description.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
           </interface></node>)",
        nullptr);
    // Lambdas without captures turn into the plain function pointers GDBus wants; the watcher
    // itself arrives as the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          const gchar* service = nullptr;
          // "&s" borrows the text from `params`, which outlives only this call; emplace_back makes
          // the copy that is kept.
          g_variant_get(params, "(&s)", &service);
          static_cast<FakeWatcher*>(self)->items.emplace_back(service);
          // A null value sends an empty reply. Without it the caller would wait for an answer to
          // its registration.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // Calls are dispatched on the main context of the registering thread, so `items` grows only
    // while the test pumps and needs no lock.
    reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
  }
  // In order of arrival with repeats kept, so the size counts registrations and not distinct
  // items.
  std::vector<std::string> items;

 private:
  GDBusConnection* conn_;
  guint reg_ = 0;
};

// After a call either `value` or `error` is set. The destructor drops a reference, so a Reply is
// handed around by unique_ptr: a plain copy would release the same value twice.
struct Reply {
  GVariant* value = nullptr;  // owned
  std::string error;          // D-Bus error name
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};

// A host's view of the bus: asynchronous calls, answered while the test pumps the main context.
class Host {
 public:
  explicit Host(const std::string& address) : conn_(connect(address)) {}
  // Subscriptions go first, because their callbacks write through raw pointers to the tests'
  // vectors.
  ~Host() {
    for (guint s : subs_) g_dbus_connection_signal_unsubscribe(conn_, s);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  GDBusConnection* conn() const { return conn_; }

  // Returns when the answer is in, either a value or an error name. Everything else on the default
  // main context, the tray included, runs meanwhile, so listeners may fire inside this call.
  std::unique_ptr<Reply> call(const std::string& dest, const char* path, const char* iface, const char* method,
                              GVariant* args) {
    // It can live on the stack because pump_until does not return before the callback has set
    // `done`, its last use of the pointer.
    struct State {
      bool done = false;
      std::unique_ptr<Reply> reply = std::make_unique<Reply>();
    } state;
    // Asynchronous because the tray under test lives on this same thread. G_MAXINT turns off
    // GDBus's own time-out, so a missing answer is a hang and not an error that a slow machine
    // could cause.
    g_dbus_connection_call(
        conn_, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* s = static_cast<State*>(p);
          GError* err = nullptr;
          s->reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (err) {
            // Null for an error that did not come over the bus, such as a closed connection; the
            // message stands in for the name then.
            gchar* name = g_dbus_error_get_remote_error(err);
            s->reply->error = name ? name : err->message;
            g_free(name);
            g_error_free(err);
          }
          s->done = true;
        },
        &state);
    pump_until([&] { return state.done; });
    return std::move(state.reply);
  }

  // Get answers with the value boxed in a variant, "(v)"; the inner value is returned, and the
  // caller must unref it. A failure is recorded as a test failure and gives null.
  GVariant* property(const std::string& dest, const char* path, const char* iface, const char* name) {
    auto r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    EXPECT_TRUE(r->value) << name << ": " << r->error;
    if (!r->value) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r->value, "(v)", &v);
    return v;  // owned by the caller
  }
  // Strings and object paths come back bare, other types in GVariant's text form: Menu reads as
  // /MenuBar, a boolean as false, an empty array as []. A property that cannot be read gives
  // "<missing>", which differs from an empty string.
  std::string string_property(const std::string& dest, const char* path, const char* iface, const char* name) {
    GVariant* v = property(dest, path, iface, name);
    if (!v) return "<missing>";
    gchar* text = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_dup_string(v, nullptr)
                      : g_variant_print(v, FALSE);
    std::string s = text;
    g_free(text);
    g_variant_unref(v);
    return s;
  }

  // Records the first string argument of each `signal` from `sender`.
  void record(const std::string& sender, const char* iface, const char* signal, std::vector<std::string>* out) {
    // `out` is kept as a raw pointer, so it must stay alive for as long as the main context is
    // pumped with this Host. The match rule is sent without waiting for the daemon, so a test has
    // to make a round trip before it triggers the signal.
    subs_.push_back(g_dbus_connection_signal_subscribe(
        conn_, sender.c_str(), iface, signal, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          const gchar* s = nullptr;
          g_variant_get_child(params, 0, "&s", &s);
          static_cast<std::vector<std::string>*>(p)->emplace_back(s);
        },
        out, nullptr));
  }

 private:
  GDBusConnection* conn_;
  std::vector<guint> subs_;
};

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
// An empty, null-terminated list for "^as". In GetLayout it means no filter, so each property is
// returned.
const char* const kAllProperties[] = {nullptr};

// Each test gets its own bus daemon, a tray backend on it and a host that talks to the icon over
// the wire. Listeners append to the two vectors, which a test clears before the step it checks.
class DbusTrayTest : public ::testing::Test {
 protected:
  DbusTrayTest() : backend_(platform::linux_impl::make_dbus_tray(bus_.address())), host_(bus_.address()) {}

  static platform::RgbaImage two_pixels() {
    // Opaque red, then half-transparent blue.
    return {2, 1, {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80}};
  }

  // Menu ids on the bus follow the position, starting at 1: show is 1, settings 2, quit 3. The
  // escaped bytes are an ellipsis in UTF-8.
  platform::TraySpec spec(std::vector<platform::MenuItemSpec> menu = {
                              {"show", "Show Vorpane", ""},
                              {"settings", "Settings\xE2\x80\xA6", "CmdOrCtrl+,"},
                              {"quit", "Quit", ""}}) {
    platform::TraySpec s;
    s.id = "main";
    s.title = "Vorpane";
    s.tooltip = "Vorpane tooltip";
    s.icons = {two_pixels()};
    s.menu = std::move(menu);
    // Both listeners hold the fixture, so an icon must end before it. Icons kept as locals of a
    // test body do.
    s.on_menu = [this](const std::string& id) { menu_events.push_back(id); };
    s.on_event = [this](const TrayEvent& e) { tray_events.push_back(e); };
    return s;
  }

  // A failure is recorded with its error text and gives null; tests stop on that with ASSERT_TRUE
  // before they use the icon.
  std::unique_ptr<platform::TrayIcon> create(platform::TraySpec s) {
    auto r = backend_->create(std::move(s));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(*r) : nullptr;
  }

  // The item's bus name, as the watcher learnt it.
  std::string registered_item() {
    FakeWatcher w(bus_.address());
    pump_until([&] { return !w.items.empty(); });
    return w.items.empty() ? "" : w.items.back();
  }

  // `args` may be floating: the call consumes it, so it cannot be used afterwards.
  std::unique_ptr<Reply> menu_call(const std::string& item, const char* method, GVariant* args) {
    return host_.call(item, "/MenuBar", kMenu, method, args);
  }

  // The order matters. The bus is declared first, so its address exists when the backend and the
  // host are built, and it is destroyed last, after both have let go of their connections.
  PrivateBus bus_;
  std::unique_ptr<platform::TrayBackend> backend_;
  Host host_;
  std::vector<std::string> menu_events;
  std::vector<TrayEvent> tray_events;
};

TEST_F(DbusTrayTest, RegistersWithEachWatcherThatAppears) {
  // No watcher yet: the icon is made all the same and waits.
  auto icon = create(spec());
  ASSERT_TRUE(icon);
  pump_for(100);

  // Kept outside the blocks to check that the item holds one name across three watchers.
  std::string first;
  {
    FakeWatcher late(bus_.address());
    pump_until([&] { return late.items.size() == 1; });  // a watcher started later sees the item
    first = late.items[0];
    EXPECT_TRUE(
        std::regex_match(first, std::regex("org\\.kde\\.StatusNotifierItem-" + std::to_string(getpid()) + "-[0-9]+")))
        << first;
    EXPECT_TRUE(has_owner(host_.conn(), first));
    // Time for a wrong second registration to arrive; waiting for size 1 alone would not notice
    // it.
    pump_for(100);
    EXPECT_EQ(late.items.size(), 1u) << "registered once per watcher";
  }
  // Lets the news that the watcher left reach the tray before the next one takes the name.
  pump_for(50);
  {
    FakeWatcher restarted(bus_.address());
    pump_until([&] { return restarted.items.size() == 1; });  // a restarted watcher sees it again
    EXPECT_EQ(restarted.items[0], first);

    // A second icon while a watcher runs gets a name of its own.
    auto second = create(spec());
    pump_until([&] { return restarted.items.size() == 2; });
    EXPECT_NE(restarted.items[1], first);
  }
  // The second icon ended with its block, so the next watcher must be told of one item again.
  pump_for(50);
  {
    // The first call reaches the watcher before its object exists and is refused; it is asked again.
    FakeWatcher slow(bus_.address(), FakeWatcher::Late);
    // The name is owned but no object answers yet, so a registration made in this time is refused.
    pump_for(100);
    slow.export_object();
    pump_until([&] { return slow.items.size() == 1; });  // asked again after a refusal
    EXPECT_EQ(slow.items[0], first);
  }
}

// A child process on the private bus, stopped by its PID.
class Child {
 public:
  // The child gets a copy of this environment with only the bus address changed, so it joins the
  // private bus and not the user's session. g_environ_setenv takes over the list and returns the
  // one to free.
  Child(const std::string& address, std::vector<const char*> argv) {
    gchar** env = g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    // The argument vector must end in a null pointer; it is taken by value so that this can be
    // added.
    argv.push_back(nullptr);
    GError* err = nullptr;
    // Without DO_NOT_REAP_CHILD GLib would collect the child itself, and the waitpid in the
    // destructor would have no process to wait for.
    if (!g_spawn_async(nullptr, const_cast<char**>(argv.data()), env,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                   G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, &err)) {
      ADD_FAILURE() << argv[0] << ": " << err->message;
      g_error_free(err);
    }
    g_strfreev(env);
  }
  // Waiting after the signal ensures that the process is gone, and its bus connection with it,
  // before the next one starts and asks for the same name.
  ~Child() {
    // The PID stays 0 when the spawn failed, and kill with 0 would signal the test's own process
    // group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  GPid pid_ = 0;
};

// Debian's status-notifier-watcher, an implementation of the watcher that is not ours.
TEST_F(DbusTrayTest, AnIndependentWatcherListsTheItem) {
  gchar* exe = g_find_program_in_path("status-notifier-watcher");
  if (!exe) GTEST_SKIP() << "status-notifier-watcher is not installed";
  g_free(exe);
  // An error gives an empty text, so polling simply goes on while the watcher is starting and has
  // neither name nor object.
  auto listed = [&] {
    auto r = host_.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
    if (!r->value) return std::string();
    gchar* text = g_variant_print(r->value, FALSE);
    std::string s = text;
    g_free(text);
    return s;
  };
  auto icon = create(spec());
  ASSERT_TRUE(icon);
  // The name without its trailing counter: a search for this prefix finds the item whichever
  // number it got.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid());
  for (int run = 0; run < 2; ++run) {  // started after the icon, then restarted
    Child watcher(bus_.address(), {"status-notifier-watcher"});
    pump_until([&] { return listed().find(name) != std::string::npos; });
  }
}

// A watcher alone draws no icon: the item counts as hosted once a host has registered with it.
TEST_F(DbusTrayTest, HostedOnlyWhileAHostIsRegistered) {
  gchar* exe = g_find_program_in_path("status-notifier-watcher");
  if (!exe) GTEST_SKIP() << "status-notifier-watcher is not installed";
  g_free(exe);
  auto icon = create(spec());
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->hosted()) << "no watcher";
  Child watcher(bus_.address(), {"status-notifier-watcher"});
  // It takes its name before its object is there.
  pump_until([&] {
    return host_
               .call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                     "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "ProtocolVersion"))
               ->value != nullptr;
  });
  // The watcher has answered a property read by now, so this tests a running watcher with no host
  // and not one still starting.
  EXPECT_FALSE(icon->hosted()) << "a watcher without a host";
  const std::string host = "org.kde.StatusNotifierHost-" + std::to_string(getpid());
  // Taken on the Host's own connection, which then registers under this name as a real tray host
  // would.
  GVariant* owned = bus_call(host_.conn(), "RequestName", g_variant_new("(su)", host.c_str(), 4u), "(u)");
  ASSERT_TRUE(owned);
  g_variant_unref(owned);
  auto r = host_.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                      "RegisterStatusNotifierHost", g_variant_new("(s)", host.c_str()));
  EXPECT_TRUE(r->value) << r->error;
  // Asked right after the reply with no pumping between, so the answer must already count the new
  // host.
  EXPECT_TRUE(icon->hosted());
}

TEST_F(DbusTrayTest, ItemPropertiesAndStatus) {
  auto icon = create(spec());
  ASSERT_TRUE(icon);
  const std::string item = registered_item();
  const char* path = "/StatusNotifierItem";

  // Values are written in the form string_property gives. The tooltip's text sits in the third
  // field of its structure; icon name, pixmaps and the last text stay empty.
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Category", "ApplicationStatus"},
      {"Id", "main"},
      {"Title", "Vorpane"},
      {"Status", "Active"},
      {"IconName", ""},
      {"Menu", "/MenuBar"},
      {"ItemIsMenu", "false"},
      {"WindowId", "0"},
      {"ToolTip", "('', [], 'Vorpane tooltip', '')"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_.string_property(item, path, kItem, c.name), c.value) << c.name;

  // ARGB32, big-endian: alpha first.
  GVariant* pixmaps = host_.property(item, path, kItem, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  // A small source image is passed on as it is: one image in, one pixmap out.
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  // The pointer looks into `bytes`, so the comparison has to come before the unref.
  const auto* px = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // Red ff 00 00 ff becomes ff ff 00 00 and blue 00 00 ff 80 becomes 80 00 00 ff: alpha moves from
  // last to first, and the colours are not multiplied by it.
  EXPECT_EQ(std::vector<guint8>(px, px + n), (std::vector<guint8>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  std::vector<std::string> statuses;
  host_.record(item, kItem, "NewStatus", &statuses);
  // The bus answers a call only after what was sent before it on the connection: the subscription.
  ASSERT_TRUE(
      host_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr)->value);
  ASSERT_TRUE(icon->set_visible(false));
  // Succeeds although nothing changes; the exact list compared further down would show an extra
  // "Passive".
  ASSERT_TRUE(icon->set_visible(false));  // no change, no signal
  EXPECT_FALSE(icon->visible());
  pump_until([&] { return !statuses.empty(); });
  EXPECT_EQ(host_.string_property(item, path, kItem, "Status"), "Passive");
  ASSERT_TRUE(icon->set_visible(true));
  pump_until([&] { return statuses.size() >= 2; });
  EXPECT_EQ(host_.string_property(item, path, kItem, "Status"), "Active");
  // Room for a stray third signal before the list is compared.
  pump_for(50);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Passive", "Active"}));

  // Without a title the id names the item.
  auto untitled_spec = spec();
  untitled_spec.title.clear();
  auto untitled = create(std::move(untitled_spec));
  FakeWatcher w2(bus_.address());
  pump_until([&] { return w2.items.size() == 2; });
  const std::string other = w2.items[0] == item ? w2.items[1] : w2.items[0];
  EXPECT_EQ(host_.string_property(other, path, kItem, "Title"), "main");
}

TEST_F(DbusTrayTest, LargeIconsTravelAsScaledPixmaps) {
  std::ifstream in(fs::path(VORPANE_SOURCE_DIR) / "resources/icons/tray.png", std::ios::binary);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
  auto image = backend_->decode_png(png.data(), png.size());
  ASSERT_TRUE(image) << image.error();
  // Pins the source's size, which has to be above the largest pixmap expected below, and four
  // bytes per pixel: 2048 * 2048 * 4 = 16777216.
  ASSERT_EQ(image->width, 2048);
  ASSERT_EQ(image->pixels.size(), 2048u * 2048 * 4);

  // Begins like a PNG and then breaks off, so it is the decoder that must report an error, with a
  // text.
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto bad = backend_->decode_png(junk, sizeof junk);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());

  // A wide image keeps its proportions at each size.
  platform::RgbaImage wide{600, 300, std::vector<std::uint8_t>(600 * 300 * 4, 0x7f)};
  for (auto& img : {*image, wide}) {
    auto s = spec();
    s.icons = {img};
    auto icon = create(std::move(s));
    ASSERT_TRUE(icon);
    const std::string item = registered_item();
    GVariant* pixmaps = host_.property(item, "/StatusNotifierItem", kItem, "IconPixmap");
    ASSERT_TRUE(pixmaps);
    std::vector<std::pair<int, int>> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
      // Four bytes a pixel and no padding at the row ends; a host derives the row length from the
      // width.
      EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(w) * h * 4);
      g_variant_unref(bytes);
      sizes.emplace_back(w, h);
    }
    g_variant_unref(pixmaps);
    // Width over height: 1 for the square icon, 2 for 600 x 300. The wide one is thus wanted as 16
    // x 8, 22 x 11 and so on up to 256 x 128.
    const int d = img.width / img.height;
    std::vector<std::pair<int, int>> want;
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256}) want.emplace_back(n, n / d);
    EXPECT_EQ(sizes, want) << img.width;
  }

  // With no image at all there is nothing to show, so create must fail.
  auto empty = spec();
  empty.icons = {};
  EXPECT_FALSE(backend_->create(std::move(empty)));
}

// The shipped set is served as it is: one pixmap per file, at the file's own size.
TEST_F(DbusTrayTest, APreScaledSetTravelsAsItIs) {
  const int sizes[] = {16, 22, 24, 32, 48, 64};
  auto s = spec();
  s.icons.clear();
  for (int n : sizes) {
    std::ifstream in(fs::path(VORPANE_SOURCE_DIR) / ("resources/icons/tray/tray-" + std::to_string(n) + ".png"),
                     std::ios::binary);
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
    auto image = backend_->decode_png(png.data(), png.size());
    ASSERT_TRUE(image) << n << ": " << image.error();
    s.icons.push_back(std::move(*image));
  }
  auto icon = create(std::move(s));
  ASSERT_TRUE(icon);
  GVariant* pixmaps = host_.property(registered_item(), "/StatusNotifierItem", kItem, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  // ASSERT, because the loop below indexes `sizes` by the pixmap's position; the order must be the
  // one given in the spec.
  ASSERT_EQ(g_variant_n_children(pixmaps), std::size(sizes));
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, sizes[i]);
    EXPECT_EQ(h, sizes[i]);
    EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(w) * h * 4);
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
}

// Reads `a{sv}` entries of one layout node.
std::string prop(GVariant* node, const char* key) {
  GVariant* props = g_variant_get_child_value(node, 1);
  GVariant* v = g_variant_lookup_value(props, key, nullptr);
  g_variant_unref(props);
  if (!v) return "<none>";
  gchar* text =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_dup_string(v, nullptr) : g_variant_print(v, FALSE);
  std::string s = text;
  g_free(text);
  g_variant_unref(v);
  return s;
}

// Each child node comes boxed in a variant and is returned unboxed. The caller owns the nodes and
// must unref each.
std::vector<GVariant*> children(GVariant* node) {
  std::vector<GVariant*> out;
  GVariant* av = g_variant_get_child_value(node, 2);
  for (gsize i = 0; i < g_variant_n_children(av); ++i) {
    GVariant* boxed = g_variant_get_child_value(av, i);
    out.push_back(g_variant_get_variant(boxed));
    g_variant_unref(boxed);
  }
  g_variant_unref(av);
  return out;
}

TEST_F(DbusTrayTest, MenuLayoutAndShortcuts) {
  struct Case {
    const char* accelerator;
    const char* shortcut;
  };
  // Modifiers come out in a fixed order whatever the order written: Super+Alt+Ctrl gives Control,
  // Alt, Super. Letters turn to lower case, and in "Ctrl++" the last plus is the key. A missing
  // key, an unknown modifier or key, or an empty first part leaves the shortcut out, but the item
  // stays.
  const Case cases[] = {
      {"CmdOrCtrl+,", "[['Control', 'comma']]"},
      {"Ctrl+Shift+S", "[['Control', 'Shift', 's']]"},
      {"Super+Alt+Ctrl+Delete", "[['Control', 'Alt', 'Super', 'Delete']]"},
      {"Alt+F4", "[['Alt', 'F4']]"},
      {"Ctrl++", "[['Control', 'plus']]"},
      {"Shift+Plus", "[['Shift', 'plus']]"},
      {"Ctrl+comma", "[['Control', 'comma']]"},
      {"Escape", "[['Escape']]"},
      {"", "<none>"},
      {"Ctrl+", "<none>"},
      {"Hyper+X", "<none>"},
      {"Ctrl+F25", "<none>"},
      {"Ctrl+NoSuchKey", "<none>"},
      {"+Ctrl+A", "<none>"},
  };
  std::vector<platform::MenuItemSpec> menu;
  // The accelerator doubles as the label, so a label on the bus tells which case its item came
  // from.
  for (const auto& c : cases) menu.push_back({"id" + std::to_string(menu.size()), c.accelerator, c.accelerator});
  menu.push_back({"u", "Save_As", ""});
  auto icon = create(spec(menu));
  ASSERT_TRUE(icon);
  const std::string item = registered_item();

  EXPECT_EQ(host_.string_property(item, "/MenuBar", kMenu, "Version"), "3");
  EXPECT_EQ(host_.string_property(item, "/MenuBar", kMenu, "TextDirection"), "ltr");
  EXPECT_EQ(host_.string_property(item, "/MenuBar", kMenu, "Status"), "normal");
  EXPECT_EQ(host_.string_property(item, "/MenuBar", kMenu, "IconThemePath"), "[]");

  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list for all properties.
  auto r = menu_call(item, "GetLayout", g_variant_new("(ii^as)", 0, -1, kAllProperties));
  ASSERT_TRUE(r->value) << r->error;
  // Child 0 of the reply is the layout's revision, child 1 the root node.
  GVariant* root = g_variant_get_child_value(r->value, 1);
  gint32 root_id = -1;
  g_variant_get_child(root, 0, "i", &root_id);
  EXPECT_EQ(root_id, 0);
  EXPECT_EQ(prop(root, "children-display"), "submenu");
  auto items = children(root);
  ASSERT_EQ(items.size(), menu.size());
  // Only the table's items; the extra "Save_As" at the end is checked on its own after the loop.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    gint32 id = -1;
    g_variant_get_child(items[i], 0, "i", &id);
    EXPECT_EQ(id, static_cast<int>(i + 1));
    EXPECT_EQ(prop(items[i], "label"), cases[i].accelerator);
    EXPECT_EQ(prop(items[i], "enabled"), "true");
    EXPECT_EQ(prop(items[i], "visible"), "true");
    EXPECT_EQ(prop(items[i], "shortcut"), cases[i].shortcut) << cases[i].accelerator;
  }
  EXPECT_EQ(prop(items.back(), "label"), "Save__As") << "an underscore is no access key";
  for (auto* v : items) g_variant_unref(v);
  g_variant_unref(root);

  // Depth and property filters, a subtree, one property, a group.
  auto shallow = menu_call(item, "GetLayout", g_variant_new("(ii^as)", 0, 0, kAllProperties));
  ASSERT_TRUE(shallow->value);
  GVariant* top = g_variant_get_child_value(shallow->value, 1);
  EXPECT_TRUE(children(top).empty());
  g_variant_unref(top);

  const char* only_label[] = {"label", nullptr};
  auto sub = menu_call(item, "GetLayout", g_variant_new("(ii^as)", 2, -1, only_label));
  ASSERT_TRUE(sub->value);
  gchar* printed = g_variant_print(sub->value, FALSE);
  // Revision 1, then item 2 with only the property asked for and no children. Item 2 is the second
  // case of the table.
  EXPECT_STREQ(printed, "(1, (2, {'label': <'Ctrl+Shift+S'>}, []))");
  g_free(printed);

  auto one = menu_call(item, "GetProperty", g_variant_new("(is)", 1, "shortcut"));
  ASSERT_TRUE(one->value);
  printed = g_variant_print(one->value, FALSE);
  EXPECT_STREQ(printed, "(<[['Control', 'comma']]>,)");
  g_free(printed);

  // The unknown id 99 is left out without an error, and the others come back in the order asked, 3
  // before 1.
  const gint32 ids[] = {3, 99, 1};
  auto group = menu_call(
      item, "GetGroupProperties",
      g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 3, sizeof(gint32)), only_label));
  ASSERT_TRUE(group->value);
  printed = g_variant_print(group->value, FALSE);
  EXPECT_STREQ(printed, "([(3, {'label': <'Super+Alt+Ctrl+Delete'>}), (1, {'label': <'CmdOrCtrl+,'>})],)");
  g_free(printed);
}

TEST_F(DbusTrayTest, MenuEventsAndUnknownItems) {
  std::unique_ptr<platform::TrayIcon> icon = create(spec());
  ASSERT_TRUE(icon);
  const std::string item = registered_item();

  auto event = [](int id, const char* kind) { return g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u); };
  struct Case {
    const char* method;
    GVariant* args;
    const char* error;              // empty: success
    std::vector<std::string> menu;  // listener calls it causes
  };
  // The default menu has ids 1 to 3 under root 0. The root takes events without effect, while 4
  // and -1 are errors. A group fails only if none of its ids is known: 1 with 9 succeeds and
  // clicks "show", 9 alone is refused.
  const Case cases[] = {
      {"Event", event(2, "clicked"), "", {"settings"}},
      {"Event", event(1, "hovered"), "", {}},
      {"Event", event(0, "clicked"), "", {}},
      {"Event", event(4, "clicked"), "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"Event", event(-1, "clicked"), "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"EventGroup",
       g_variant_new_parsed("([(1, 'clicked', <0>, uint32 0), (9, 'clicked', <0>, uint32 0)],)"),
       "",
       {"show"}},
      {"EventGroup",
       g_variant_new_parsed("([(9, 'clicked', <0>, uint32 0)],)"),
       "org.freedesktop.DBus.Error.InvalidArgs",
       {}},
      {"AboutToShow", g_variant_new("(i)", 0), "", {}},
      {"AboutToShow", g_variant_new("(i)", 7), "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"AboutToShowGroup", g_variant_new_parsed("([0, 1, 7],)"), "", {}},
      {"GetLayout", g_variant_new("(ii^as)", 7, -1, kAllProperties), "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"GetProperty", g_variant_new("(is)", 7, "label"), "org.freedesktop.DBus.Error.InvalidArgs", {}},
      {"GetProperty", g_variant_new("(is)", 1, "no-such-property"), "org.freedesktop.DBus.Error.InvalidArgs", {}},
  };
  for (const auto& c : cases) {
    menu_events.clear();
    // Printed before the call, because the call consumes the floating arguments and they must not
    // be read after it.
    gchar* printed = g_variant_print(c.args, FALSE);
    const std::string what = std::string(c.method) + printed;
    g_free(printed);
    auto r = menu_call(item, c.method, c.args);
    EXPECT_EQ(r->error, c.error) << what;
    // Nothing is pumped after the reply, so the listener must have run by the time the answer
    // arrives.
    EXPECT_EQ(menu_events, c.menu) << what;
  }
  auto shown = menu_call(item, "AboutToShow", g_variant_new("(i)", 1));
  ASSERT_TRUE(shown->value);
  // Starts as TRUE, so the check below passes only if the reply really said false.
  gboolean need_update = TRUE;
  g_variant_get(shown->value, "(b)", &need_update);
  EXPECT_FALSE(need_update);
  auto group = menu_call(item, "AboutToShowGroup", g_variant_new_parsed("([0, 1, 7],)"));
  ASSERT_TRUE(group->value);
  gchar* printed = g_variant_print(group->value, FALSE);
  // The first list holds menus that need an update, the second the ids not found: only 7 is
  // unknown.
  EXPECT_STREQ(printed, "([], [7])");
  g_free(printed);

  // A listener that ends the icon (Quit does, at exit) from inside the click.
  auto s = spec();
  // Declared before the listener that resets it, which captures it by reference.
  std::unique_ptr<platform::TrayIcon> doomed;
  // The icon is destroyed while its own click is being handled. The tray must still answer the
  // call and must not touch the icon once the listener has returned.
  s.on_menu = [&](const std::string& id) {
    menu_events.push_back(id);
    doomed.reset();
  };
  doomed = create(std::move(s));
  FakeWatcher w(bus_.address());
  pump_until([&] { return w.items.size() == 2; });
  const std::string other = w.items[0] == item ? w.items[1] : w.items[0];
  menu_events.clear();
  auto quit = menu_call(other, "Event", event(3, "clicked"));
  // The host gets a normal reply although the icon ended before it was sent.
  EXPECT_EQ(quit->error, "");
  EXPECT_EQ(menu_events, std::vector<std::string>{"quit"});
  EXPECT_FALSE(doomed);
  pump_until([&] { return !has_owner(host_.conn(), other); });  // the name goes with the icon
}

TEST_F(DbusTrayTest, ActivationMapsToTrayEvents) {
  auto icon = create(spec());
  ASSERT_TRUE(icon);
  const std::string item = registered_item();
  struct Case {
    const char* method;
    GVariant* args;
    std::optional<TrayEvent> event;
  };
  // Activate is reported as the release of a left click, SecondaryActivate as an activation.
  // ContextMenu and Scroll must be answered without error but raise no event.
  const Case cases[] = {
      {"Activate", g_variant_new("(ii)", 10, 20),
       TrayEvent{TrayEventKind::click, platform::MouseButton::left, platform::ButtonState::up}},
      {"SecondaryActivate", g_variant_new("(ii)", 10, 20), TrayEvent{TrayEventKind::activate}},
      {"ContextMenu", g_variant_new("(ii)", 10, 20), std::nullopt},
      {"Scroll", g_variant_new("(is)", 120, "vertical"), std::nullopt},
  };
  for (const auto& c : cases) {
    tray_events.clear();
    auto r = host_.call(item, "/StatusNotifierItem", kItem, c.method, c.args);
    EXPECT_EQ(r->error, "") << c.method;
    // ASSERT, because the first event is read right below.
    ASSERT_EQ(tray_events.size(), c.event ? 1u : 0u) << c.method;
    if (c.event) {
      EXPECT_EQ(tray_events[0].kind, c.event->kind) << c.method;
      EXPECT_EQ(tray_events[0].button, c.event->button) << c.method;
      EXPECT_EQ(tray_events[0].state, c.event->state) << c.method;
    }
  }
}

TEST_F(DbusTrayTest, DestroyingTheIconTakesItOffTheBus) {
  auto icon = create(spec());
  ASSERT_TRUE(icon);
  const std::string item = registered_item();
  // Asks for the unique name of the connection behind the item. Waiting for that to vanish too
  // shows that the connection was closed and the well-known name not merely released.
  GVariant* r = bus_call(host_.conn(), "GetNameOwner", g_variant_new("(s)", item.c_str()), "(s)");
  ASSERT_TRUE(r);
  const gchar* owner_c = nullptr;
  g_variant_get(r, "(&s)", &owner_c);
  // Copied because "&s" points into the reply, which is released next.
  const std::string owner = owner_c;
  g_variant_unref(r);

  icon.reset();
  pump_until([&] { return !has_owner(host_.conn(), item) && !has_owner(host_.conn(), owner); });
  auto layout = menu_call(item, "GetLayout", g_variant_new("(ii^as)", 0, -1, kAllProperties));
  EXPECT_EQ(layout->error, "org.freedesktop.DBus.Error.ServiceUnknown");
  pump_for(50);  // nothing left on the main context touches the icon
}

}  // namespace

// Hosts that prefer names show a missing icon for a name no theme holds: the name is given only
// where an installed hicolor theme (every theme's fallback) has the icon, the pixmaps always.
TEST(DbusTrayIconName, GivenOnlyWhereAnInstalledThemeHoldsTheIcon) {
  // No fixture here: each case needs a backend of its own with its own data folders.
  PrivateBus bus;
  Host host(bus.address());
  char tmpl[] = "/tmp/vorpane-icons-XXXXXX";
  // mkdtemp writes the final name into `tmpl`, so it must be a writable array and not a literal.
  const fs::path data = mkdtemp(tmpl);
  // The file holds plain text and not an image: only its place and name matter to the lookup.
  auto put = [&](const fs::path& file) {
    fs::create_directories((data / file).parent_path());
    std::ofstream(data / file) << "icon";
  };
  struct Case {
    const char* what;
    const char* installed;  // under the data folder; empty: nothing
    const char* asked;
    const char* served;
  };
  // The name is served only for a file of that name under hicolor, PNG or SVG. The same file under
  // Adwaita, or another file under hicolor, gives an empty IconName.
  const Case cases[] = {
      {"a PNG of one size", "icons/hicolor/48x48/apps/com.example.tray.png", "com.example.tray", "com.example.tray"},
      {"a scalable SVG", "icons/hicolor/scalable/apps/com.example.tray.svg", "com.example.tray", "com.example.tray"},
      {"only another theme", "icons/Adwaita/48x48/apps/com.example.tray.png", "com.example.tray", ""},
      {"another icon's name", "icons/hicolor/48x48/apps/com.example.other.png", "com.example.tray", ""},
      {"not installed", "", "com.example.tray", ""},
      {"no name asked", "icons/hicolor/48x48/apps/com.example.tray.png", "", ""},
  };
  for (const auto& c : cases) {
    // Removes the previous case's icon, which would otherwise still be found.
    fs::remove_all(data / "icons");
    if (*c.installed) put(c.installed);
    // Built after the files are in place and anew for each case. The first folder does not exist,
    // so the search has to go on past it to the second.
    auto backend = platform::linux_impl::make_dbus_tray(bus.address(), {data / "missing", data});
    platform::TraySpec spec;
    spec.id = "com.example.tray";
    spec.icon_name = c.asked;
    spec.icons = {{1, 1, {0, 0, 0, 0xff}}};
    auto icon = backend->create(std::move(spec));
    ASSERT_TRUE(icon) << icon.error();
    FakeWatcher w(bus.address());
    pump_until([&] { return !w.items.empty(); });
    EXPECT_EQ(host.string_property(w.items.back(), "/StatusNotifierItem", kItem, "IconName"), c.served) << c.what;
    GVariant* pixmaps = host.property(w.items.back(), "/StatusNotifierItem", kItem, "IconPixmap");
    ASSERT_TRUE(pixmaps) << c.what;
    // The pixmap must be there with a name served as well as without, so a host can draw the icon
    // either way.
    EXPECT_EQ(g_variant_n_children(pixmaps), 1u) << c.what;
    g_variant_unref(pixmaps);
  }
  fs::remove_all(data);
}
