#include "link/layout_cache.hpp"

#include <algorithm>
#include <unordered_set>

#include "json/writer.hpp"
#include "link/state.hpp"
#include "storage/changes.hpp"
#include "storage/layout.hpp"

namespace phone_link {

namespace {

// The snapshot of what storage read: a failure, or the layout trimmed to what phones are shown.
std::shared_ptr<LayoutSnapshot> make_snapshot(storage::Result<storage::CurrentLayout> read, std::uint64_t epoch) {
  auto snap = std::make_shared<LayoutSnapshot>();
  snap->epoch = epoch;
  if (!read) {
    snap->failure = read.error().text();
    return snap;
  }
  auto& buttons = read->buttons;
  auto& pages = read->pages;
  for (const auto& b : buttons) snap->buttons.emplace(b.id, PressTarget{b.id, b.action_type, b.action_value});
  if (pages.size() > kMaxSnapshotPages) pages.resize(kMaxSnapshotPages);
  std::unordered_set<std::string_view> page_ids;
  for (const auto& p : pages) page_ids.insert(p.id);
  std::erase_if(buttons, [&](const ButtonDef& b) { return !b.page_id || !page_ids.contains(*b.page_id); });
  auto& full = snap->full;
  full.buttons = std::move(buttons);
  full.cols = std::min(read->grid.cols, kMaxSnapshotGrid);
  full.rows = std::min(read->grid.rows, kMaxSnapshotGrid);
  full.show_labels = read->show_labels;
  full.pages = std::move(pages);

  // Written with an empty id: the text is `{"type":"layout.full","id":""` and the rest.
  std::string text = write_server_message(ServerMessage(full));
  constexpr std::string_view kHead = R"({"type":"layout.full","id":)";
  snap->head.assign(kHead);
  snap->tail = text.substr(kHead.size() + 2);
  return snap;
}

}  // namespace

ServerMessage LayoutSnapshot::message(std::string id) const {
  if (failure) return make_error(std::move(id), error_code::storage_error, *failure);
  LayoutFull m = full;
  m.id = std::move(id);
  return m;
}

std::string LayoutSnapshot::text(std::string_view id) const {
  if (failure) return write_server_message(message(std::string(id)));
  std::string out;
  out.reserve(head.size() + id.size() + 2 + tail.size());
  out += head;
  out += json::quote(id);
  out += tail;
  return out;
}

std::shared_ptr<const LayoutSnapshot> LayoutCache::fresh() const {
  std::lock_guard lock(m_);
  if (held_ && held_->epoch == storage::layout_epoch()) return held_;
  return nullptr;
}

boost::asio::awaitable<std::shared_ptr<const LayoutSnapshot>> LayoutCache::current(const WsServerState& state) {
  if (auto snap = fresh()) co_return snap;
  auto guard = co_await build_.lock();
  if (auto snap = fresh()) co_return snap;  // built while this caller waited
  // The count is read before the tables: a change that lands during the read makes it stale at once.
  const std::uint64_t epoch = storage::layout_epoch();
  auto read = storage::read_current_layout(state.pool());
  auto layout = co_await std::move(read);
  std::shared_ptr<const LayoutSnapshot> snap = make_snapshot(std::move(layout), epoch);
  if (!snap->failure) {
    std::lock_guard lock(m_);
    held_ = snap;
  }
  co_return snap;
}

}  // namespace phone_link
