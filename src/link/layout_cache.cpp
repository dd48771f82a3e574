#include "link/layout_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/suspend.hpp"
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
  LayoutFull full;
  full.cols = std::min(read->grid.cols, kMaxSnapshotGrid);
  full.rows = std::min(read->grid.rows, kMaxSnapshotGrid);
  // A button off the grid cannot show on a phone.
  const std::int64_t cells = std::int64_t{full.cols} * full.rows;
  std::erase_if(buttons, [&](const ButtonDef& b) {
    return !b.page_id || !page_ids.contains(*b.page_id) || b.position < 0 || b.position >= cells;
  });
  full.buttons = std::move(buttons);
  full.show_labels = read->show_labels;
  full.pages = std::move(pages);

  // Written with an empty id: the text is `{"type":"layout.full","id":""` and the rest.
  std::string text = write_server_message(ServerMessage(std::move(full)));
  constexpr std::string_view kHead = R"({"type":"layout.full","id":)";
  snap->head.assign(kHead);
  text.erase(0, kHead.size() + 2);  // in place: no second copy of the text
  snap->tail = std::move(text);
  return snap;
}

}  // namespace

ServerMessage LayoutSnapshot::message(std::string id) const {
  if (failure) return make_error(std::move(id), error_code::storage_error, *failure);
  return SharedLayout{std::move(id), shared_from_this(), head, tail};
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

// One read in flight and the callers waiting for it.
struct LayoutCache::Build {
  explicit Build(std::uint64_t e) : epoch(e) {}
  const std::uint64_t epoch;  // read before the tables

  // Wakes every waiter at once, each on its own executor: handed on one by one, as a lock does, the
  // last phone's push would wait for every other phone's thread to take its turn.
  void finish(std::shared_ptr<const LayoutSnapshot> s) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(m);
      snap = std::move(s);
      wake.swap(waiters);
    }
    for (auto& w : wake) w();
  }

  boost::asio::awaitable<std::shared_ptr<const LayoutSnapshot>> wait() {
    auto op = base::suspend([this](auto resume) {
      std::unique_lock lock(m);
      if (snap) {
        lock.unlock();
        std::move(resume)();
        return;
      }
      waiters.push_back(std::move(resume).later());
    });
    co_await std::move(op);
    std::lock_guard lock(m);
    co_return snap;
  }

  std::mutex m;
  std::shared_ptr<const LayoutSnapshot> snap;
  std::vector<std::function<void()>> waiters;
};

// The hold keeps the snapshot alive, so that its address names no other one while it is counted.
class LayoutCache::Hold {
 public:
  Hold(LayoutCache& cache, std::shared_ptr<const void> owner) : cache_(cache), owner_(std::move(owner)) {}
  ~Hold() {
    std::lock_guard lock(cache_.m_);
    if (counted_) cache_.release(owner_.get());
  }

 private:
  friend class LayoutCache;
  LayoutCache& cache_;
  std::shared_ptr<const void> owner_;
  bool counted_ = true;
};

void LayoutCache::release(const void* owner) {
  auto it = holds_.find(owner);
  if (it != holds_.end() && --it->second.holders == 0) holds_.erase(it);
}

std::shared_ptr<LayoutCache::Hold> LayoutCache::hold(std::shared_ptr<const void> owner, std::size_t bytes) {
  std::lock_guard lock(m_);
  auto& h = holds_[owner.get()];
  h.bytes = bytes;
  ++h.holders;
  return std::make_shared<Hold>(*this, std::move(owner));
}

bool LayoutCache::give_way(Hold& hold, std::size_t bound) {
  std::lock_guard lock(m_);
  const void* current = held_.get();
  const void* owner = hold.owner_.get();
  if (!hold.counted_ || owner == current) return false;
  std::size_t total = 0;
  for (const auto& [key, h] : holds_)
    if (key != current) total += h.bytes;
  if (total <= bound) return false;
  hold.counted_ = false;
  release(owner);
  return true;
}

std::shared_ptr<const LayoutSnapshot> LayoutCache::fresh() const {
  std::lock_guard lock(m_);
  if (held_ && held_->epoch == storage::layout_epoch()) return held_;
  return nullptr;
}

void LayoutCache::refresh(storage::Pool pool, boost::asio::any_io_executor ex) {
  {
    std::lock_guard lock(m_);
    if (building_ || (held_ && held_->epoch == storage::layout_epoch())) return;
  }
  // The read holds the cache and the pool: it may outlive the press that started it.
  auto run = [](std::shared_ptr<LayoutCache> self, storage::Pool pool) -> boost::asio::awaitable<void> {
    co_await self->read(std::move(pool));
  };
  boost::asio::co_spawn(std::move(ex), run(shared_from_this(), std::move(pool)), boost::asio::detached);
}

boost::asio::awaitable<std::shared_ptr<const LayoutSnapshot>> LayoutCache::current(const WsServerState& state) {
  co_return co_await read(state.pool());
}

boost::asio::awaitable<std::shared_ptr<const LayoutSnapshot>> LayoutCache::read(storage::Pool pool) {
  std::shared_ptr<const LayoutSnapshot> held;
  std::shared_ptr<Build> build;
  bool reads = false;
  {
    std::lock_guard lock(m_);
    // The count is read before the tables: a change that lands during the read makes it stale at
    // once, and a caller that comes after that change starts a read of its own.
    const std::uint64_t epoch = storage::layout_epoch();
    if (held_ && held_->epoch == epoch) {
      held = held_;
    } else if (building_ && building_->epoch == epoch) {
      build = building_;
    } else {
      build = building_ = std::make_shared<Build>(epoch);
      reads = true;
    }
  }
  if (held) co_return held;
  if (!reads) co_return co_await build->wait();

  std::shared_ptr<const LayoutSnapshot> snap;
  try {
    auto stored = storage::read_current_layout(pool);
    auto layout = co_await std::move(stored);
    // Written on a thread of the pool: milliseconds for a large layout, which a connection thread
    // would make every phone it serves wait for.
    auto write = pool.run_blocking([layout = std::move(layout), epoch = build->epoch]() mutable {
      return make_snapshot(std::move(layout), epoch);
    });
    snap = co_await std::move(write);
  } catch (const std::exception& e) {  // the waiters get the failure too rather than wait forever
    auto failed = std::make_shared<LayoutSnapshot>();
    failed->epoch = build->epoch;
    failed->failure = e.what();
    snap = std::move(failed);
  }
  // The snapshot it replaces is freed once the waiters are woken: its thousands of strings are no
  // part of any phone's wait.
  std::shared_ptr<const LayoutSnapshot> replaced;
  {
    std::lock_guard lock(m_);
    if (!snap->failure && (!held_ || held_->epoch < snap->epoch)) replaced = std::exchange(held_, snap);
    if (building_ == build) building_.reset();
  }
  build->finish(snap);
  replaced.reset();
  co_return snap;
}

}  // namespace phone_link
