// The usage figures: the service's record (snake_case), the record handed to the UI (camelCase),
// the web API's record, the cache file "claude_usage_cache.json" and the process-wide rate-limit
// deadline. Cache writers change their members under one process-wide lock (update_usage_cache).
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "claude_usage/state.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace claude_usage {

inline constexpr const char* kUsageCacheFile = "claude_usage_cache.json";

struct UsageWindow {
  std::uint32_t utilization = 0;
  std::optional<std::string> resets_at;
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct ExtraUsage {
  bool is_enabled = false;
  std::int64_t used_credits = 0;
  std::int64_t monthly_limit = 0;
  std::optional<std::string> currency;
  friend bool operator==(const ExtraUsage&, const ExtraUsage&) = default;
};

struct ClaudeUsage {
  std::optional<UsageWindow> five_hour;
  std::optional<UsageWindow> seven_day;
  std::optional<UsageWindow> seven_day_opus;
  std::optional<ExtraUsage> extra_usage;
  friend bool operator==(const ClaudeUsage&, const ClaudeUsage&) = default;
};

struct PersistState {
  std::optional<ClaudeUsage> usage;
  std::int64_t at_ms = 0;
  std::int64_t rate_limited_until_ms = 0;
  std::optional<std::string> web_org_id;
  friend bool operator==(const PersistState&, const PersistState&) = default;
};

// The OAuth usage endpoint's body, converted member by member; the error is the reader's text.
util::Result<ClaudeUsage> parse_raw_usage(std::string_view body);
// {"fiveHour":..,"sevenDay":..,"sevenDayOpus":..,"extraUsage":..}, nulls kept.
nlohmann::ordered_json usage_json(const ClaudeUsage& usage);

// The web API's record: windows from five_hour, seven_day, seven_day_opus; never fails.
ClaudeUsage parse_web_usage(json::Value v);
std::optional<UsageWindow> parse_web_window(json::Value v);

util::Result<PersistState> parse_persist_state(std::string_view text);
std::string persist_state_text(const PersistState& state);

util::Result<std::filesystem::path> usage_cache_path(const ClaudeUsageState& st);
// Every failure reads as the empty state.
PersistState load_usage_cache(const ClaudeUsageState& st);
util::Result<void> save_usage_cache(const ClaudeUsageState& st, const PersistState& state);
// Loads, lets `change` set its members and saves, all under the process-wide cache lock, so two
// writers never undo each other's members. Returns the state as saved.
PersistState update_usage_cache(const ClaudeUsageState& st, const std::function<void(PersistState&)>& change);

std::int64_t rate_limited_until();
void set_rate_limited_until(std::int64_t until_ms);

}  // namespace claude_usage
