// The current layout as phones are shown it, read and written once per change and shared by every
// session: the `layout.full` text with its id left open, and the current layout's buttons by id for
// presses. Staleness is told by the storage's change count, so every write to the layout's tables
// (from a phone, the desktop UI or a reset) is seen, whether or not it was announced.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "link/messages.hpp"
#include "storage/pool.hpp"

namespace phone_link {

class WsServerState;

inline constexpr std::size_t kMaxSnapshotPages = 8;
inline constexpr std::uint32_t kMaxSnapshotGrid = 8;

// What a press needs of a button.
struct PressTarget {
  std::string id;
  std::string action_type;
  std::string action_value;
};

// Held as text only: the buttons are written once and not kept beside it as records.
struct LayoutSnapshot : std::enable_shared_from_this<LayoutSnapshot> {
  std::uint64_t epoch = 0;
  // A storage error's text when reading failed.
  std::optional<std::string> failure;
  // Every button of the current layout (all of its pages), by id.
  std::unordered_map<std::string, PressTarget> buttons;

  // The message for `id`: a `layout.full` sharing this snapshot's text, or an `error` with code
  // storage_error. Only for a snapshot held by a shared_ptr.
  ServerMessage message(std::string id) const;
  // Its JSON text, written once per snapshot: only the id is spliced in.
  std::string text(std::string_view id) const;

  std::string head, tail;  // the text before and after the id's value
};

class LayoutCache : public std::enable_shared_from_this<LayoutCache> {
 public:
  // The snapshot of the layout as stored now. Callers that come while it is being read wait for that
  // one read and are all woken together when it is done. A failed read is returned to them but not
  // kept.
  boost::asio::awaitable<std::shared_ptr<const LayoutSnapshot>> current(const WsServerState& state);
  // The held snapshot while it is still current; none otherwise. Never waits.
  std::shared_ptr<const LayoutSnapshot> fresh() const;
  // Starts a read of the layout on `ex` when the held snapshot is not current and no read is in
  // flight, so that later presses find their buttons in memory; never waits. The cache is held by a
  // shared_ptr.
  void refresh(storage::Pool pool, boost::asio::any_io_executor ex);

  class Hold;
  // A session sending the snapshot `owner` (of `bytes`) holds it until the hold goes: snapshots no
  // longer current that sessions still hold count against the bound of held layouts.
  std::shared_ptr<Hold> hold(std::shared_ptr<const void> owner, std::size_t bytes);
  // When the hold's snapshot is no longer current and the snapshots held that are not current pass
  // `bound` in all (each counted once, however many sessions hold it): the hold stops counting, and
  // its session is to end. In one step, so that two sessions never both give way for one excess.
  bool give_way(Hold& hold, std::size_t bound);

 private:
  struct Build;
  struct Held {
    std::size_t bytes = 0;
    std::size_t holders = 0;
  };
  void release(const void* owner);  // under m_
  boost::asio::awaitable<std::shared_ptr<const LayoutSnapshot>> read(storage::Pool pool);

  mutable std::mutex m_;
  std::unordered_map<const void*, Held> holds_;
  std::shared_ptr<const LayoutSnapshot> held_;
  std::shared_ptr<Build> building_;  // the read in flight, if any
};

}  // namespace phone_link
