// The one watch of IBus's bus, shared by two readers of the test's own, on private dbus-daemons
// named by IBUS_ADDRESS (where IBus's clients find their daemon first): each reader is handed only
// the messages it names, over one connection, and a reader that stops, a new daemon and a daemon
// that was not there yet are met as the readers ask.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/input/ibus_watch.hpp"
#include "support/private_bus.hpp"

namespace {

using platform::linux_impl::IBusReader;
using platform::linux_impl::IBusRoute;
using platform::linux_impl::unwatch_ibus;
using platform::linux_impl::watch_ibus;
using testing_support::connect;
using testing_support::PrivateBus;

constexpr const char* kPad = "org.example.Pad";
constexpr const char* kPath = "/org/example/Pad";

// What each reader was handed ("signal Lit", "call Press", "return", "error") and how often it started.
struct Seen {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> taken[2];
  int starts[2] = {0, 0};
};

Seen& seen() {
  static Seen s;
  return s;
}

template <int R>
void take(GDBusMessage* msg) {
  const char* member = g_dbus_message_get_member(msg);
  std::string what;
  switch (g_dbus_message_get_message_type(msg)) {
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
      what = std::string("signal ") + member;
      break;
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      what = std::string("call ") + member;
      break;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
      what = "return";
      break;
    default:
      what = "error";
  }
  std::lock_guard l(seen().m);
  seen().taken[R].push_back(what);
  seen().changed.notify_all();
}

template <int R>
void restart() {
  std::lock_guard l(seen().m);
  seen().taken[R].clear();
  ++seen().starts[R];
}

// Lights and key presses; every reader takes the mark, which tells that what its sender sent before
// has come.
constexpr IBusRoute kLightRoutes[] = {
    {G_DBUS_MESSAGE_TYPE_SIGNAL, kPad, "Lit", &take<0>},
    {G_DBUS_MESSAGE_TYPE_METHOD_CALL, kPad, "Press", &take<0>},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, kPad, "Mark", &take<0>},
};
// Every answer, and dimming.
constexpr IBusRoute kAnswerRoutes[] = {
    {G_DBUS_MESSAGE_TYPE_METHOD_RETURN, nullptr, nullptr, &take<1>},
    {G_DBUS_MESSAGE_TYPE_ERROR, nullptr, nullptr, &take<1>},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, kPad, "Dimmed", &take<1>},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, kPad, "Mark", &take<1>},
};
constexpr IBusReader kLights{kLightRoutes, &restart<0>, false, "the lights cannot be watched"};
constexpr IBusReader kAnswers{kAnswerRoutes, &restart<1>, true, "the answers cannot be watched"};

// Waits until reader `r` has taken `marks` marks; what never comes is a hang for ctest's time-out.
// GDBus marks a connection closed on its worker thread, which may come just after the close returns:
// waited for, with no deadline (one that never closes is a hang for ctest's time-out).
bool ends_closed(GDBusConnection* bus) {
  while (!g_dbus_connection_is_closed(bus)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::vector<std::string> after_marks(int r, int marks) {
  std::unique_lock l(seen().m);
  seen().changed.wait(
      l, [&] { return std::count(seen().taken[r].begin(), seen().taken[r].end(), "signal Mark") >= marks; });
  auto out = seen().taken[r];
  std::sort(out.begin(), out.end());  // senders' messages interleave in any order
  return out;
}

void emit(GDBusConnection* c, const char* member) {
  ASSERT_TRUE(g_dbus_connection_emit_signal(c, nullptr, kPath, kPad, member, nullptr, nullptr));
  ASSERT_TRUE(g_dbus_connection_flush_sync(c, nullptr, nullptr));
}

// A call of `member` to `dest`; true where it was answered without an error.
bool call(GDBusConnection* c, const char* dest, const char* member) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, kPath, kPad, member, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                            nullptr, &err);
  if (err) g_error_free(err);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

// Answers each Echo itself, on GDBus's thread (no main loop runs here); GDBus answers other calls
// with an error.
GDBusMessage* echo(GDBusConnection* c, GDBusMessage* msg, gboolean incoming, gpointer) {
  if (!incoming || g_strcmp0(g_dbus_message_get_member(msg), "Echo") != 0) return msg;
  GDBusMessage* reply = g_dbus_message_new_method_reply(msg);
  g_dbus_connection_send_message(c, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(msg);
  return nullptr;
}

// A peer of the pad on `bus`: a caller, and an answerer of its calls.
struct Peers {
  explicit Peers(const PrivateBus& bus) : caller(connect(bus.address())), answerer(connect(bus.address())) {
    g_dbus_connection_add_filter(answerer, &echo, nullptr, nullptr);
  }
  ~Peers() {
    g_object_unref(caller);
    g_object_unref(answerer);
  }
  const char* answerer_name() const { return g_dbus_connection_get_unique_name(answerer); }
  GDBusConnection* caller;
  GDBusConnection* answerer;
};

class IBusWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    point_at(bus_.address());
    std::lock_guard l(seen().m);
    seen().starts[0] = seen().starts[1] = 0;
  }
  void TearDown() override {
    unwatch_ibus(kLights);
    unwatch_ibus(kAnswers);
    unsetenv("IBUS_ADDRESS");
  }
  static void point_at(const std::string& address) { setenv("IBUS_ADDRESS", address.c_str(), 1); }

  PrivateBus bus_;
  Peers peers_{bus_};
};

TEST_F(IBusWatchTest, EachReaderIsHandedOnlyWhatItNamesOverOneConnection) {
  auto lights = watch_ibus(kLights);
  auto answers = watch_ibus(kAnswers);
  ASSERT_TRUE(lights);
  EXPECT_EQ(lights.get(), answers.get());
  EXPECT_FALSE(call(peers_.caller, peers_.answerer_name(), "Press"));  // GDBus's error
  EXPECT_TRUE(call(peers_.caller, peers_.answerer_name(), "Echo"));
  emit(peers_.caller, "Lit");
  emit(peers_.caller, "Dimmed");
  emit(peers_.caller, "Other");
  emit(peers_.caller, "Mark");
  emit(peers_.answerer, "Mark");
  EXPECT_EQ(after_marks(0, 2), (std::vector<std::string>{"call Press", "signal Lit", "signal Mark", "signal Mark"}));
  EXPECT_EQ(after_marks(1, 2),
            (std::vector<std::string>{"error", "return", "signal Dimmed", "signal Mark", "signal Mark"}));
  // The watch's own calls are answered on it.
  GVariant* id = g_dbus_connection_call_sync(lights.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  EXPECT_NE(id, nullptr);
  if (id) g_variant_unref(id);
}

TEST_F(IBusWatchTest, ACallMadeToTheWatchIsAnsweredNotTaken) {
  auto lights = watch_ibus(kLights);
  ASSERT_TRUE(lights);
  EXPECT_FALSE(call(peers_.caller, g_dbus_connection_get_unique_name(lights.get()), "Press"));
  emit(peers_.caller, "Mark");
  EXPECT_EQ(after_marks(0, 1), std::vector<std::string>{"signal Mark"});
}

TEST_F(IBusWatchTest, AReaderThatStopsIsHandedNothingMoreAndStartsAfresh) {
  auto lights = watch_ibus(kLights);
  ASSERT_TRUE(lights);
  ASSERT_TRUE(watch_ibus(kAnswers));
  emit(peers_.caller, "Lit");
  emit(peers_.caller, "Mark");
  ASSERT_EQ(after_marks(0, 1).size(), 2u);

  unwatch_ibus(kLights);
  emit(peers_.caller, "Lit");
  emit(peers_.caller, "Mark");
  after_marks(1, 2);
  {
    std::lock_guard l(seen().m);
    EXPECT_EQ(seen().taken[0].size(), 2u) << "taken after it stopped";
  }
  EXPECT_FALSE(g_dbus_connection_is_closed(lights.get())) << "another reader still watches";

  EXPECT_EQ(watch_ibus(kLights).get(), lights.get());
  emit(peers_.caller, "Lit");
  emit(peers_.caller, "Mark");
  EXPECT_EQ(after_marks(0, 1), (std::vector<std::string>{"signal Lit", "signal Mark"}));
  {
    std::lock_guard l(seen().m);
    EXPECT_EQ(seen().starts[0], 2);
    EXPECT_EQ(seen().starts[1], 1);
  }

  unwatch_ibus(kLights);
  unwatch_ibus(kAnswers);
  EXPECT_TRUE(ends_closed(lights.get())) << "no reader watches";
}

TEST_F(IBusWatchTest, ANewDaemonIsWatchedInsteadOfTheOldOne) {
  auto old_bus = watch_ibus(kLights);
  ASSERT_TRUE(old_bus);
  PrivateBus next;
  Peers peers(next);
  point_at(next.address());

  auto answers = watch_ibus(kAnswers);
  ASSERT_TRUE(answers);
  EXPECT_NE(answers.get(), old_bus.get());
  EXPECT_TRUE(ends_closed(old_bus.get()));
  EXPECT_EQ(watch_ibus(kLights).get(), answers.get());
  emit(peers_.caller, "Lit");  // the old daemon's
  emit(peers.caller, "Lit");
  emit(peers.caller, "Mark");
  EXPECT_EQ(after_marks(0, 1), (std::vector<std::string>{"signal Lit", "signal Mark"}));
  std::lock_guard l(seen().m);
  EXPECT_EQ(seen().starts[0], 2);
}

TEST_F(IBusWatchTest, AnAddressThatFailedIsTriedAgainOnlyByAReaderThatSaysSo) {
  char tmpl[] = "/tmp/vorpane-ibus-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::string address = "unix:path=" + (dir / "bus").string();
  point_at(address);
  EXPECT_FALSE(watch_ibus(kLights));
  EXPECT_FALSE(watch_ibus(kAnswers));
  {
    PrivateBus late(address);
    struct Case {
      const IBusReader& reader;
      bool watched;
    };
    for (const Case& c : {Case{kLights, false}, Case{kAnswers, true}})
      EXPECT_EQ(watch_ibus(c.reader) != nullptr, c.watched) << c.reader.cannot_watch;
    unwatch_ibus(kAnswers);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
