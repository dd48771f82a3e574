/*
 * Announces a service on the local network through the Avahi daemon and reports if the
 * announcement is lost later. The responder's start() makes a daemon object with its own client
 * and event thread; publish() then fills an entry group and commits it. Errors up to the commit
 * come back as results, while later ones arrive through Avahi's callbacks on the event thread and
 * reach `on_lost` at most once. Start must succeed before publish, which uses the poll lock and
 * the client without testing them.
 */
#include "platform/linux/session/avahi_mdns.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <strings.h>
#include <mutex>

namespace platform::linux_impl {

namespace {

// One client connection with its own event thread (Avahi's threaded poll). Callbacks run on that
// thread with the poll lock held.
class AvahiDaemon final : public MdnsDaemon {
 public:
  // The thread is stopped first, so no callback can run on an object being torn down. The poll
  // goes last because the client is attached to it. Each test covers a start() that ended early.
  ~AvahiDaemon() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (group_) avahi_entry_group_free(group_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  util::Result<void> start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return std::string("cannot create the Avahi event loop");
    int error = 0;
    // The client callback may already run inside this call. `started_` is still false then, so a
    // failure is reported by the return value alone.
    client_ =
        avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiDaemon::client_cb, this, &error);
    if (!client_) return std::string(avahi_strerror(error));
    if (avahi_threaded_poll_start(poll_) < 0) return std::string("cannot start the Avahi event loop");
    started_ = true;
    return {};
  }

  util::Result<void> publish(const MdnsService& s, std::function<void(std::string)> on_lost) override {
    avahi_threaded_poll_lock(poll_);
    auto r = publish_locked(s, std::move(on_lost));
    avahi_threaded_poll_unlock(poll_);
    return r;
  }

 private:
  // The error text is read before the group is freed, so the cleanup cannot change it.
  util::Result<void> fail() {
    std::string e = avahi_strerror(avahi_client_errno(client_));
    if (group_) {
      avahi_entry_group_free(group_);
      group_ = nullptr;
    }
    return e;
  }

  util::Result<void> publish_locked(const MdnsService& s, std::function<void(std::string)> on_lost) {
    on_lost_ = std::move(on_lost);
    group_ = avahi_entry_group_new(client_, &AvahiDaemon::group_cb, this);
    if (!group_) return fail();

    // When the label is the responder's own host name its address records exist already, and
    // publishing them again would collide with ourselves.
    const char* own = avahi_client_get_host_name(client_);
    // Host names are compared without regard to case, as DNS does.
    const bool own_host = own && strcasecmp(own, s.host_label.c_str()) == 0;
    const std::string host = s.host_label + ".local";
    if (!own_host) {
      for (auto v4 : s.ipv4) {
        AvahiAddress a{};
        a.proto = AVAHI_PROTO_INET;
        a.data.ipv4.address = htonl(v4);
        if (avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                          host.c_str(), &a) < 0)
          return fail();
      }
    }
    AvahiStringList* txt = nullptr;
    // Each pair is put at the front of the list, so walking backwards leaves the records in the
    // order given.
    for (auto it = s.txt.rbegin(); it != s.txt.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    // A null host makes Avahi use the machine's own name.
    int rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                  s.instance_name.c_str(), s.service_type.c_str(), nullptr,
                                                  own_host ? nullptr : host.c_str(), s.port, txt);
    avahi_string_list_free(txt);
    if (rc < 0) return fail();
    if (avahi_entry_group_commit(group_) < 0) return fail();
    return {};
  }

  // Runs on the event thread with the poll lock held, so `on_lost` must return quickly and must
  // not destroy this daemon, which would stop that thread from within.
  void lost(std::string why) {
    if (lost_reported_ || !on_lost_) return;
    lost_reported_ = true;
    on_lost_(std::move(why));
  }

  static void client_cb(AvahiClient* c, AvahiClientState state, void* self) {
    auto* d = static_cast<AvahiDaemon*>(self);
    if (state == AVAHI_CLIENT_FAILURE && d->started_) d->lost(avahi_strerror(avahi_client_errno(c)));
  }

  static void group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* d = static_cast<AvahiDaemon*>(self);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) d->lost(avahi_strerror(AVAHI_ERR_COLLISION));
    if (state == AVAHI_ENTRY_GROUP_FAILURE)
      d->lost(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool started_ = false;
  bool lost_reported_ = false;
  std::function<void(std::string)> on_lost_;
};

class AvahiResponder final : public MdnsResponder {
 public:
  util::Result<std::unique_ptr<MdnsDaemon>> start() override {
    auto d = std::make_unique<AvahiDaemon>();
    if (auto r = d->start(); !r) return r.error();
    return std::unique_ptr<MdnsDaemon>(std::move(d));
  }
};

}  // namespace

std::shared_ptr<MdnsResponder> make_avahi_responder() { return std::make_shared<AvahiResponder>(); }

}  // namespace platform::linux_impl
