// The one connection of ours to IBus's bus that the daemon also hands messages meant for others
// (eavesdrop match rules). Each reader (the typing's key answers, the compositions) names the
// messages it takes; the connection, its rules and the dispatch to the readers are set up here.
#pragma once
#include <gio/gio.h>

#include <memory>
#include <span>

namespace platform::linux_impl {

// A kind of message a reader takes in (an interface or member of null: any) and what takes it in,
// on GDBus's worker thread. It is also the match rule the daemon is asked for.
struct IBusRoute {
  GDBusMessageType type;
  const char* interface;
  const char* member;
  void (*take)(GDBusMessage* msg);
};

struct IBusReader {
  std::span<const IBusRoute> routes;
  // Forgets what the reader took in: it watches anew (another daemon, or again after unwatch_ibus).
  void (*restart)();
  // Whether an address where the reader's watch failed is tried again at its next watch_ibus.
  bool tries_failed_again;
  const char* cannot_watch;  // what the log says when the watch fails
};

// Watches IBus's current daemon for `reader`: opens the connection (anew for a daemon started since)
// and asks the daemon for the reader's messages. Returns the connection, on which the reader may call
// the daemon too (an answer comes after every message the daemon sent before it); null where nothing
// can be watched.
std::shared_ptr<GDBusConnection> watch_ibus(const IBusReader& reader);

// The reader's messages stop; the connection closes once no reader watches.
void unwatch_ibus(const IBusReader& reader);

}  // namespace platform::linux_impl
