/*
 * Decides whether an upgrade's Origin value names this server. The value is cut into scheme, host
 * and port, a missing port is taken from the scheme, and any part that does not parse refuses it.
 */
#include "link/origin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace phone_link {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter: std::tolower is undefined for a negative char.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin, std::string_view own_host, std::uint16_t own_port) {
  if (!origin) return true;
  auto o = *origin;
  auto sep = o.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and anything else without a scheme
  auto scheme = o.substr(0, sep);
  std::uint16_t default_port = 0;
  if (iequal(scheme, "http")) {
    default_port = 80;
  } else if (iequal(scheme, "https")) {
    default_port = 443;
  } else {
    return false;
  }
  auto rest = o.substr(sep + 3);
  // An origin is scheme, host and port only: no user, path, query or fragment.
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view host = rest, port_text;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are dropped, so "[::1]:8080" gives "::1", the form own_host has.
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  std::uint16_t port = default_port;
  // A bare trailing colon also comes in here, and from_chars fails on its empty text. "80x" fails
  // the end check and 65536 is out of range, so neither is cut short or wrapped into a valid port.
  if (!port_text.empty() || rest.back() == ':') {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) return false;
  }
  return port == own_port && iequal(host, own_host);
}

}  // namespace phone_link
