// Which WebSocket upgrades may come from a web page: a browser names the page's origin, and a page
// anywhere on the web (or a file, "null") must not reach the phone link through the user's browser.
// Phones send no Origin; the only origin accepted is the server's own address and port.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace phone_link {

// `origin`: the header's value, none when absent. `own_host`: the address the peer connected to
// ("192.168.1.5", or "::1" for IPv6); `own_port`: the listening port.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view own_host, std::uint16_t own_port);

}  // namespace phone_link
