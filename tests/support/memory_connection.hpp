// A phone connection in memory: the test or benchmark plays the phone by queueing what it sends and
// awaiting what the desktop writes, on one io_context, without sockets or WebSocket framing.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "link/ws_connection.hpp"

namespace testing_support {

class MemoryConnection : public phone_link::WsConnection {
 public:
  explicit MemoryConnection(boost::asio::any_io_executor ex, std::string peer = "127.0.0.1:1")
      : ex_(ex), peer_(std::move(peer)), in_wake_(ex), out_wake_(ex), write_gate_(ex) {}

  // What the phone sends next.
  void push(phone_link::WsIncoming m) {
    in_.push_back(std::move(m));
    in_wake_.cancel();
  }
  void push_text(std::string text) { push({phone_link::WsIncoming::Kind::Text, std::move(text), {}}); }
  // The phone's stream ends: reads past the queued messages see End.
  void finish() {
    finished_ = true;
    in_wake_.cancel();
  }
  // The session using the connection returned: as the server closes the socket then, a read still
  // pending sees End and waits for output give up.
  void session_over() {
    over_ = true;
    finished_ = true;
    in_wake_.cancel();
    out_wake_.cancel();
    write_gate_.cancel();
  }

  // As a phone that stops reading: writes from now on wait until release_writes.
  void hold_writes() { writes_held_ = true; }
  void release_writes() {
    writes_held_ = false;
    write_gate_.cancel();
  }
  // A write waits for release_writes.
  bool write_waiting() const { return write_waiting_; }

  // The next frame the desktop writes, none when the connection closed or the session ended first.
  boost::asio::awaitable<std::optional<std::string>> next_written() {
    while (taken_ == out_.size() && !closed_ && !over_) co_await wait(out_wake_);
    if (taken_ == out_.size()) co_return std::nullopt;
    co_return out_[taken_++];
  }
  const std::vector<std::string>& written() const { return out_; }
  bool closed() const { return closed_; }
  const std::vector<phone_link::LinkPhase>& phases() const { return phases_; }

  boost::asio::awaitable<phone_link::WsIncoming> read() override {
    while (in_.empty() && !finished_ && !closed_) co_await wait(in_wake_);
    if (in_.empty()) co_return phone_link::WsIncoming{phone_link::WsIncoming::Kind::End, {}, {}};
    auto m = std::move(in_.front());
    in_.pop_front();
    co_return m;
  }
  boost::asio::awaitable<phone_link::WsResult<void>> write_text(std::string text) override {
    write_waiting_ = writes_held_;
    while (writes_held_ && !closed_ && !over_) co_await wait(write_gate_);
    write_waiting_ = false;
    out_.push_back(std::move(text));
    out_wake_.cancel();
    co_return phone_link::WsResult<void>{};
  }
  boost::asio::awaitable<void> close() override {
    closed_ = true;
    in_wake_.cancel();
    out_wake_.cancel();
    write_gate_.cancel();
    co_return;
  }
  void enter_phase(phone_link::LinkPhase p) override { phases_.push_back(p); }
  // As a socket shut from another session: reads see End.
  void cut() override {
    boost::asio::post(ex_, [this] {
      cut_ = true;
      finish();
    });
  }
  bool was_cut() const { return cut_; }
  const std::string& peer() const override { return peer_; }
  boost::asio::any_io_executor executor() const override { return ex_; }

 private:
  // A timer that never expires by itself: cancel() is the wake-up.
  static boost::asio::awaitable<void> wait(boost::asio::steady_timer& t) {
    t.expires_at(boost::asio::steady_timer::time_point::max());
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::any_io_executor ex_;
  std::string peer_;
  boost::asio::steady_timer in_wake_, out_wake_, write_gate_;
  std::deque<phone_link::WsIncoming> in_;
  std::vector<std::string> out_;
  std::size_t taken_ = 0;
  bool finished_ = false, closed_ = false, over_ = false, cut_ = false;
  bool writes_held_ = false, write_waiting_ = false;
  std::vector<phone_link::LinkPhase> phases_;
};

}  // namespace testing_support
