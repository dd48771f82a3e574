/*
 * Converts usage figures between JSON and the program's records, and keeps them in a cache file.
 * Tables of fields drive the readers for the OAuth endpoint's body and for the cache, where an
 * error fails the whole record. The web API's record is read by hand and yields absent windows
 * instead of errors. Cache changes run as load, change and save under one mutex, while the
 * in-memory rate-limit deadline has a mutex of its own.
 */
#include "claude_usage/usage.hpp"

#include <cmath>
#include <mutex>

#include "claude_usage/common.hpp"
#include "json/decode.hpp"
#include "util/atomic_file.hpp"

namespace claude_usage {

namespace {

using json::Need;
using json::Source;

using util::err;
using util::ok;

// A member that is an optional record: missing or null is absent.
template <class T, std::size_t N>
json::Result<std::optional<T>> read_optional_record(json::Value v, const json::Shape<T, N>& shape, Source src) {
  // Null is settled before the record reader sees it, so it gives an empty optional, while an
  // error inside a present record is passed up.
  if (v.is_null()) return std::optional<T>{};
  auto r = json::read_record(v, shape, src);
  if (!r) return r.error();
  return std::optional<T>(std::move(*r));
}

// ---- the service's record ----

const json::Shape<UsageWindow, 2> kRawWindow{
    "struct RawWindow",
    {{{"utilization", Need::optional, &json::member<&UsageWindow::utilization>},
      {"resets_at", Need::optional, &json::member<&UsageWindow::resets_at>}}}};

const json::Shape<ExtraUsage, 4> kRawExtra{
    "struct RawExtra",
    {{{"is_enabled", Need::optional, &json::member<&ExtraUsage::is_enabled>},
      {"used_credits", Need::optional, &json::member<&ExtraUsage::used_credits>},
      {"monthly_limit", Need::optional, &json::member<&ExtraUsage::monthly_limit>},
      {"currency", Need::optional, &json::member<&ExtraUsage::currency>}}}};

// The member pointer and the shape are template arguments, so each instantiation is a plain
// function whose address fits a shape's table. `out` is written after the read has succeeded,
// never with a partial window.
template <std::optional<UsageWindow> ClaudeUsage::*M, const auto& Shape>
json::Result<void> window_field(json::Value v, ClaudeUsage& out, Source src) {
  auto r = read_optional_record(v, Shape, src);
  if (!r) return r.error();
  out.*M = std::move(*r);
  return {};
}

template <const auto& Shape>
json::Result<void> extra_field(json::Value v, ClaudeUsage& out, Source src) {
  auto r = read_optional_record(v, Shape, src);
  if (!r) return r.error();
  out.extra_usage = std::move(*r);
  return {};
}

const json::Shape<ClaudeUsage, 4> kRawUsage{
    "struct RawUsage",
    {{{"five_hour", Need::optional, &window_field<&ClaudeUsage::five_hour, kRawWindow>},
      {"seven_day", Need::optional, &window_field<&ClaudeUsage::seven_day, kRawWindow>},
      {"seven_day_opus", Need::optional, &window_field<&ClaudeUsage::seven_day_opus, kRawWindow>},
      {"extra_usage", Need::optional, &extra_field<kRawExtra>}}}};

// ---- the cache's own form ----

const json::Shape<UsageWindow, 2> kCachedWindow{
    "struct UsageWindow",
    {{{"utilization", Need::required, &json::member<&UsageWindow::utilization>},
      {"resetsAt", Need::optional, &json::member<&UsageWindow::resets_at>}}}};

// Stricter than the service's form: usage_json writes these three members whenever it writes extra
// usage, so a cached record without one of them is not the program's own output.
const json::Shape<ExtraUsage, 4> kCachedExtra{
    "struct ExtraUsage",
    {{{"isEnabled", Need::required, &json::member<&ExtraUsage::is_enabled>},
      {"usedCredits", Need::required, &json::member<&ExtraUsage::used_credits>},
      {"monthlyLimit", Need::required, &json::member<&ExtraUsage::monthly_limit>},
      {"currency", Need::optional, &json::member<&ExtraUsage::currency>}}}};

// The same field functions serve both forms; the key names and the nested shapes are what differ.
const json::Shape<ClaudeUsage, 4> kCachedUsage{
    "struct ClaudeUsage",
    {{{"fiveHour", Need::optional, &window_field<&ClaudeUsage::five_hour, kCachedWindow>},
      {"sevenDay", Need::optional, &window_field<&ClaudeUsage::seven_day, kCachedWindow>},
      {"sevenDayOpus", Need::optional, &window_field<&ClaudeUsage::seven_day_opus, kCachedWindow>},
      {"extraUsage", Need::optional, &extra_field<kCachedExtra>}}}};

json::Result<void> usage_field(json::Value v, PersistState& out, Source src) {
  auto r = read_optional_record(v, kCachedUsage, src);
  if (!r) return r.error();
  out.usage = std::move(*r);
  return {};
}

// Text without one of the two times is refused, and load_usage_cache then gives the empty state.
// The usage and the organisation may be absent, as they are after a sign-out.
const json::Shape<PersistState, 4> kPersist{
    "struct PersistState",
    {{{"usage", Need::optional, &usage_field},
      {"atMs", Need::required, &json::member<&PersistState::at_ms>},
      {"rateLimitedUntilMs", Need::required, &json::member<&PersistState::rate_limited_until_ms>},
      {"webOrgId", Need::optional, &json::member<&PersistState::web_org_id>}}}};

// An absent text is written as null and not left out, so the key is there for whoever reads the
// record.
nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json window_json(const std::optional<UsageWindow>& w) {
  if (!w) return nullptr;
  nlohmann::ordered_json j;
  j["utilization"] = w->utilization;
  j["resetsAt"] = opt_text(w->resets_at);
  return j;
}

struct Deadline {
  std::mutex mu;
  std::int64_t until = 0;
};
// A function-local static is built on first use, and the language makes that safe between threads.
// Until a deadline is set it reads as 0.
Deadline& deadline() {
  static Deadline d;
  return d;
}

std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

util::Result<ClaudeUsage> parse_raw_usage(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return err<ClaudeUsage>(doc.error().text());
  auto r = json::read_record(doc->root(), kRawUsage, Source::argument);
  if (!r) return err<ClaudeUsage>(r.error().text());
  return ok(std::move(*r));
}

// These keys must match the names in kCachedUsage, because persist_state_text stores this same
// record and parse_persist_state reads it back. A key renamed here alone would drop the member or
// fail the cache's read.
nlohmann::ordered_json usage_json(const ClaudeUsage& u) {
  nlohmann::ordered_json j;
  j["fiveHour"] = window_json(u.five_hour);
  j["sevenDay"] = window_json(u.seven_day);
  j["sevenDayOpus"] = window_json(u.seven_day_opus);
  if (u.extra_usage) {
    nlohmann::ordered_json e;
    e["isEnabled"] = u.extra_usage->is_enabled;
    e["usedCredits"] = u.extra_usage->used_credits;
    e["monthlyLimit"] = u.extra_usage->monthly_limit;
    e["currency"] = opt_text(u.extra_usage->currency);
    j["extraUsage"] = std::move(e);
  } else {
    j["extraUsage"] = nullptr;
  }
  return j;
}

std::optional<UsageWindow> parse_web_window(json::Value v) {
  if (!v.is_object()) return std::nullopt;
  // The second name is tried when the first is missing, not when it has the wrong type:
  // {"utilization":"5","used_percentage":7} gives no window.
  auto figure = v.find("utilization");
  if (!figure) figure = v.find("used_percentage");
  if (!figure || !figure->is_number()) return std::nullopt;
  double d = figure->as_double();
  // NaN has to go before the clamp, which would let it through because comparisons with it are
  // false; converting it to an integer is undefined.
  if (std::isnan(d)) d = 0;
  // The range is that of a 32-bit unsigned number, which keeps the cast defined: 42.9 becomes 42,
  // -3 becomes 0 and 5000000000 becomes 4294967295.
  d = std::clamp(d, 0.0, 4294967295.0);
  UsageWindow w;
  w.utilization = static_cast<std::uint32_t>(std::trunc(d));
  // A reset time that is not text is dropped while the figure is kept.
  if (auto r = v.find("resets_at"); r && r->is_string()) w.resets_at = std::string(r->as_string());
  return w;
}

// A value that is not an object gives a record with nothing in it. Extra usage is not read from
// this form and stays absent.
ClaudeUsage parse_web_usage(json::Value v) {
  ClaudeUsage u;
  if (!v.is_object()) return u;
  if (auto m = v.find("five_hour")) u.five_hour = parse_web_window(*m);
  if (auto m = v.find("seven_day")) u.seven_day = parse_web_window(*m);
  if (auto m = v.find("seven_day_opus")) u.seven_day_opus = parse_web_window(*m);
  return u;
}

util::Result<PersistState> parse_persist_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err<PersistState>(doc.error().text());
  auto r = json::read_record(doc->root(), kPersist, Source::argument);
  if (!r) return err<PersistState>(r.error().text());
  return ok(std::move(*r));
}

std::string persist_state_text(const PersistState& s) {
  nlohmann::ordered_json j;
  j["usage"] = s.usage ? usage_json(*s.usage) : nlohmann::ordered_json(nullptr);
  j["atMs"] = s.at_ms;
  j["rateLimitedUntilMs"] = s.rate_limited_until_ms;
  j["webOrgId"] = opt_text(s.web_org_id);
  // Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where
  // the library's default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

util::Result<std::filesystem::path> usage_cache_path(const ClaudeUsageState& st) {
  if (!st.app_data_dir) return err<std::filesystem::path>("application data folder not found");
  return ok(*st.app_data_dir / kUsageCacheFile);
}

PersistState load_usage_cache(const ClaudeUsageState& st) {
  auto path = usage_cache_path(st);
  if (!path) return {};
  auto text = read_whole_file(*path);
  // The encoding is checked before parsing, so a damaged file ends as the empty state and its
  // bytes do not reach the records.
  if (!text || !is_valid_utf8(*text)) return {};
  auto state = parse_persist_state(*text);
  if (!state) return {};
  return std::move(*state);
}

util::Result<void> save_usage_cache(const ClaudeUsageState& st, const PersistState& state) {
  auto path = usage_cache_path(st);
  if (!path) return path.error();
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write below fails and
  // reports it.
  std::filesystem::create_directories(path->parent_path(), ec);
  // Mode 0600 lets the owner alone read and write the file.
  if (auto w = util::write_file_atomic(*path, persist_state_text(state), 0600); !w) return w.error().text();
  return {};
}

// `change` runs with the lock held and must not call this function again, since the mutex is not
// recursive and the thread would wait for itself. The caller gets the changed state whether or not
// the write went through.
PersistState update_usage_cache(const ClaudeUsageState& st, const std::function<void(PersistState&)>& change) {
  std::lock_guard lock(cache_lock());
  PersistState s = load_usage_cache(st);
  change(s);
  (void)save_usage_cache(st, s);
  return s;
}

std::int64_t rate_limited_until() {
  auto& d = deadline();
  std::lock_guard lock(d.mu);
  return d.until;
}

// Replaces the deadline without comparing, so an earlier time shortens it. This is the value in
// memory; rate_limited_until_ms in the cache file is changed separately.
void set_rate_limited_until(std::int64_t until_ms) {
  auto& d = deadline();
  std::lock_guard lock(d.mu);
  d.until = until_ms;
}

}  // namespace claude_usage
