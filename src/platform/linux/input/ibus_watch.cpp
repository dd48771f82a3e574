/*
 * Keeps one connection to IBus's bus and passes the messages overheard on it to the readers that
 * asked for them. watch_ibus reuses or reopens the connection for the current address, registers
 * the reader in the routing list and adds one match rule per route; unwatch_ibus undoes this and
 * closes the connection after the last reader. Callers are serialised by the watch's own mutex,
 * while the reader list has a second one, shared with the filter on GDBus's thread. Where both are
 * needed, the watch's mutex is taken first.
 */
#include "platform/linux/input/ibus_watch.hpp"

#include <ibus.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace platform::linux_impl {

namespace {

// The longest one AddMatch or RemoveMatch may take, in milliseconds; the watch's mutex is held
// meanwhile, so other callers wait too.
constexpr int kCallWaitMs = 2000;

constexpr std::pair<GDBusMessageType, const char*> kTypeNames[] = {
    {G_DBUS_MESSAGE_TYPE_METHOD_CALL, "method_call"},
    {G_DBUS_MESSAGE_TYPE_METHOD_RETURN, "method_return"},
    {G_DBUS_MESSAGE_TYPE_ERROR, "error"},
    {G_DBUS_MESSAGE_TYPE_SIGNAL, "signal"},
};

// A null interface or member adds no clause: a method return route with neither gives
// "type='method_return',eavesdrop='true'". RemoveMatch must be given the same text as AddMatch, so
// both build it here.
std::string match_rule(const IBusRoute& route) {
  std::string rule = "type='";
  for (const auto& [type, name] : kTypeNames)
    if (type == route.type) rule += name;
  rule += "'";
  if (route.interface) rule += std::string(",interface='") + route.interface + "'";
  if (route.member) rule += std::string(",member='") + route.member + "'";
  return rule + ",eavesdrop='true'";
}

// A message may lack an interface or member, as replies do; g_strcmp0 takes null, so such a
// message fails a route that names one.
bool takes(const IBusRoute& route, GDBusMessageType type, const char* interface, const char* member) {
  return route.type == type && (!route.interface || g_strcmp0(route.interface, interface) == 0) &&
         (!route.member || g_strcmp0(route.member, member) == 0);
}

// The readers whose messages a connection's filter hands on; shared with the filter, which may still
// run while the connection closes.
struct Routing {
  std::mutex m;
  std::vector<const IBusReader*> readers;
};

// Runs on GDBus's worker thread; takes in the messages meant for others and drops them, so that GDBus
// does not answer calls that were not made to us.
GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* msg, gboolean incoming, gpointer p) {
  if (!incoming) return msg;
  const char* dest = g_dbus_message_get_destination(msg);
  const char* me = g_dbus_connection_get_unique_name(bus);
  // Answers to our own calls must go on to GDBus, or call_bus would wait until its timeout.
  if (dest && me && g_strcmp0(dest, me) == 0) return msg;
  auto& routing = **static_cast<std::shared_ptr<Routing>*>(p);
  const auto type = g_dbus_message_get_message_type(msg);
  const char* interface = g_dbus_message_get_interface(msg);
  const char* member = g_dbus_message_get_member(msg);
  {
    // Held while the readers take the message, so once drop() returns no take of that reader is
    // still running. A take must not call watch_ibus or unwatch_ibus, which lock this mutex too.
    std::lock_guard l(routing.m);
    for (const IBusReader* reader : routing.readers)
      for (const IBusRoute& route : reader->routes)
        if (takes(route, type, interface, member)) route.take(msg);
  }
  // Returning null leaves the message's reference with the filter, which has to release it.
  g_object_unref(msg);
  return nullptr;
}

bool call_bus(GDBusConnection* bus, const char* method, const std::string& rule, GError** err) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", method, g_variant_new("(s)", rule.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kCallWaitMs, nullptr, err);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

void log_failure(const IBusReader& reader, GError* err) {
  vlog::debug(vlog::kRoot, reader.cannot_watch, {vlog::field("error", err ? err->message : "unknown error")});
  if (err) g_error_free(err);
}

class Watch {
 public:
  std::shared_ptr<GDBusConnection> watch(const IBusReader& reader) {
    std::lock_guard l(m_);
    const gchar* found = ibus_get_address();
    const std::string address = found ? found : "";
    if (bus_ && (address != address_ || g_dbus_connection_is_closed(bus_.get()))) close();
    if (address.empty()) return nullptr;
    if (watching(reader)) return bus_;
    // A reader's first entry is empty and so never equals the address, which is not empty here.
    std::string& failed = failed_[&reader];
    if (!reader.tries_failed_again && address == failed) return nullptr;
    GError* err = nullptr;
    if ((!bus_ && !open(address, &err)) || !add(reader, &err)) {
      log_failure(reader, err);
      failed = address;
      // Closes a connection that serves nobody, but keeps one that other readers still use.
      if (bus_ && readers().empty()) close();
      return nullptr;
    }
    failed.clear();
    return bus_;
  }

  void unwatch(const IBusReader& reader) {
    std::lock_guard l(m_);
    if (!watching(reader)) return;
    drop(reader);
    if (readers().empty()) {
      close();  // which takes the rules away with it
      return;
    }
    for (const IBusRoute& route : reader.routes) (void)call_bus(bus_.get(), "RemoveMatch", match_rule(route), nullptr);
  }

 private:
  bool open(const std::string& address, GError** err) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err);
    if (!bus) return false;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    routing_ = std::make_shared<Routing>();
    // The filter owns a share of its own on the heap, freed by the callback, so the routing
    // outlives routing_.reset() in close().
    g_dbus_connection_add_filter(bus, &filter, new std::shared_ptr<Routing>(routing_),
                                 [](gpointer p) { delete static_cast<std::shared_ptr<Routing>*>(p); });
    bus_.reset(bus, g_object_unref);
    address_ = address;
    return true;
  }

  // The reader is handed its messages from before the daemon is asked for them, so that none is missed.
  bool add(const IBusReader& reader, GError** err) {
    // Restarting comes before registering, so it cannot wipe out messages already taken in on the
    // new watch.
    reader.restart();
    {
      std::lock_guard l(routing_->m);
      routing_->readers.push_back(&reader);
    }
    for (auto route = reader.routes.begin(); route != reader.routes.end(); ++route) {
      if (call_bus(bus_.get(), "AddMatch", match_rule(*route), err)) continue;
      // Undoes a partial watch: if the third route's rule is refused, the rules of the first two
      // are removed.
      drop(reader);
      for (auto added = reader.routes.begin(); added != route; ++added)
        (void)call_bus(bus_.get(), "RemoveMatch", match_rule(*added), nullptr);
      return false;
    }
    return true;
  }

  void drop(const IBusReader& reader) {
    std::lock_guard l(routing_->m);
    std::erase(routing_->readers, &reader);
  }

  std::vector<const IBusReader*> readers() {
    std::lock_guard l(routing_->m);
    return routing_->readers;
  }

  bool watching(const IBusReader& reader) {
    if (!bus_) return false;
    auto now = readers();
    return std::find(now.begin(), now.end(), &reader) != now.end();
  }

  // A reader may still hold the connection: once closed, its calls fail and the filter hands on nothing.
  void close() {
    {
      std::lock_guard l(routing_->m);
      routing_->readers.clear();
    }
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    bus_.reset();
    routing_.reset();
    address_.clear();
  }

  std::mutex m_;
  // Set and cleared together with routing_, so code that has checked bus_ may use routing_.
  std::shared_ptr<GDBusConnection> bus_;
  std::shared_ptr<Routing> routing_;
  std::string address_;
  std::map<const IBusReader*, std::string> failed_;  // the address each reader's watch last failed on
};

Watch& the_watch() {
  static auto* w = new Watch;  // never destroyed: GDBus's thread may still hand messages on at exit
  return *w;
}

}  // namespace

std::shared_ptr<GDBusConnection> watch_ibus(const IBusReader& reader) { return the_watch().watch(reader); }

void unwatch_ibus(const IBusReader& reader) { the_watch().unwatch(reader); }

}  // namespace platform::linux_impl
