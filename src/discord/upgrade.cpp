/*
 * Picks the client id and key out of a request target's query and checks the Origin value; both
 * query lookups cut the target after its first "?" and hand the rest to one shared scanner.
 */
#include "discord/upgrade.hpp"

#include <sodium.h>

#include <algorithm>

namespace plugins {

std::optional<std::string_view> query_param(std::string_view query, std::string_view key) {
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    // The name must match in full, so "mykey=1" is no match for "key"; only the first "=" splits,
    // so "key=a=b" yields "a=b".
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace plugins

namespace discord {

std::optional<std::string> capture_client_id(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto value = plugins::query_param(target.substr(q + 1), "client_id");
  if (!value) return std::nullopt;
  return std::string(*value);
}

bool key_presented(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  // An empty key refuses every request; otherwise "?key=" would match it with two zero lengths.
  if (key.empty() || q == std::string_view::npos) return false;
  auto given = plugins::query_param(target.substr(q + 1), "key");
  return given && given->size() == key.size() && sodium_memcmp(given->data(), key.data(), key.size()) == 0;
}

bool origin_allowed(const std::optional<std::string_view>& origin, const std::vector<std::string>& allowed) {
  if (!origin) return true;
  return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

}  // namespace discord
