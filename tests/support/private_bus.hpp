// A dbus-daemon of the test's own, which lets every client eavesdrop, and a client connection to it.
#pragma once
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

// A dbus-daemon of its own with no service folders, so nothing is activated behind the test's back.
// `listen` is the address it listens on (a socket in a folder of its own where empty).
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& listen = {}) {
    char tmpl[] = "/tmp/vorpane-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::filesystem::path config = dir_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << (listen.empty() ? "unix:dir=" + dir_.string() : listen)
                          << R"(</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
    const std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* err = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char**>(argv), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
            &pid_, nullptr, &out, nullptr, &err)) {
      ADD_FAILURE() << "dbus-daemon: " << err->message;
      g_error_free(err);
      return;
    }
    FILE* f = fdopen(out, "r");
    char line[512] = {};
    if (f && fgets(line, sizeof line, f)) address_ = line;
    if (f) fclose(f);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  GPid pid_ = 0;
  std::string address_;
};

inline GDBusConnection* connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &err);
  if (!c) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  return c;
}

}  // namespace testing_support
