// The network watch over GIO's network monitor (netlink, or NetworkManager where it runs): its
// "network-changed" signal comes on the default main context, which the program's main loop runs.
#include <gio/gio.h>

#include "platform/network_watch.hpp"

namespace platform {

namespace {

class GioNetworkWatch final : public NetworkWatch {
 public:
  GioNetworkWatch(GNetworkMonitor* monitor, std::function<void()> changed)
      : monitor_(G_NETWORK_MONITOR(g_object_ref(monitor))), changed_(std::move(changed)) {
    handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&GioNetworkWatch::on_changed), this);
  }
  ~GioNetworkWatch() override {
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
  }
  GioNetworkWatch(const GioNetworkWatch&) = delete;
  GioNetworkWatch& operator=(const GioNetworkWatch&) = delete;

 private:
  static void on_changed(GNetworkMonitor*, gboolean, gpointer self) { static_cast<GioNetworkWatch*>(self)->changed_(); }

  GNetworkMonitor* monitor_;
  std::function<void()> changed_;
  gulong handler_ = 0;
};

}  // namespace

std::unique_ptr<NetworkWatch> watch_network(std::function<void()> changed) {
  GNetworkMonitor* monitor = g_network_monitor_get_default();  // owned by GIO
  if (monitor == nullptr) return nullptr;
  return std::make_unique<GioNetworkWatch>(monitor, std::move(changed));
}

}  // namespace platform
