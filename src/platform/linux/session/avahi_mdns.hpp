// The mDNS responder through the Avahi daemon (avahi-client over the system D-Bus).
#pragma once
#include <memory>

#include "platform/mdns.hpp"

namespace platform::linux_impl {

std::shared_ptr<MdnsResponder> make_avahi_responder();

}  // namespace platform::linux_impl
