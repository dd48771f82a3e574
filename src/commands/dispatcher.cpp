/*
 * Finds a command by its exact name and runs its entry, or answers with an error when there is
 * none. The entry that runs builds a Call and asks it for JSON arguments one at a time, and the
 * Call keeps the parsed payload between those requests.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace commands {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace detail {
std::string missing_state_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}
}  // namespace detail

util::Result<std::optional<ArgValue>> Call::member(std::string_view key, std::string_view command) {
  using R = util::Result<std::optional<ArgValue>>;
  // A byte payload has no members, so a JSON argument fails here. Injected arguments do not pass
  // through this method and still work.
  if (std::holds_alternative<Bytes>(inv_.payload)) {
    return R(
        boost::system::in_place_error,
        invalid_args_text(
            key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  if (!parsed_) {
    // Set before parsing, so a broken payload is not parsed again and its error text is kept.
    parsed_ = true;
    auto r = parse_arg_payload(std::get<std::string>(inv_.payload));
    if (r) {
      doc_.emplace(std::move(*r));
    } else {
      parse_error_ = r.error();
    }
  }
  if (!doc_) return R(boost::system::in_place_error, invalid_args_text(key, command, parse_error_));
  json::Value root = doc_->root();
  // A payload such as `[]` counts as having no members: optional arguments come out empty,
  // required ones report a missing key.
  if (!root.is_object()) return R(boost::system::in_place_value, std::nullopt);
  return R(boost::system::in_place_value, root.find(key));
}

void Catalogue::add(Entry e) {
  std::string name = e.name;
  if (!entries_.emplace(name, std::move(e)).second) throw std::logic_error("command registered twice: " + name);
}

bool Catalogue::invoke(Invocation inv, const Context& ctx) const {
  auto it = entries_.find(inv.name);
  if (it == entries_.end()) return false;
  it->second.run(std::move(inv), ctx);
  return true;
}

const Entry* Catalogue::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Catalogue::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

void dispatch(const Catalogue& catalogue, const Context& ctx, Invocation inv) {
  // Copied first because invoke takes inv by value: it is moved from even when no entry matches,
  // and the answer is then given here.
  auto respond = inv.respond;
  std::string name = inv.name;
  if (!catalogue.invoke(std::move(inv), ctx)) respond(Reply::error(not_found_text(name)));
}

}  // namespace commands
