/*
 * Runs a scripted WebSocket server on real loopback sockets with blocking I/O: one thread accepts,
 * and each connection gets a thread that goes through the handshake and then answers requests.
 * Tests script replies by request type while those threads look them up, so the scripts, the
 * request log, the descriptor list and the counters sit behind one mutex. A connection's
 * descriptor is listed before its thread starts and removed before its socket closes, which lets
 * another thread shut it down to wake a blocked read. Teardown stops the accepting thread first,
 * then shuts down the connections, then joins their threads.
 */
#include "unit/commands/fake_obs.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace obs_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Written out here rather than taken from the client, so the two are checked against each other.
std::string b64_sha256(const std::string& in) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
  // The length macro counts the terminating zero: a 32-byte digest takes 44 characters plus one,
  // and the conversion to a string stops at that zero.
  char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, d.data(), d.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::string random_text() {
  std::array<unsigned char, 24> raw{};
  randombytes_buf(raw.data(), raw.size());
  char out[sodium_base64_ENCODED_LEN(24, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// The scripted reaction to one request type. The code and comment fill the request status, while
// data goes out with an answer only.
struct Behaviour {
  enum Kind { answer, refuse, hang, close } kind = answer;
  Json data = Json::object();
  int code = 100;
  std::string comment;
};

}  // namespace

struct FakeObs::Impl {
  FakeObsOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  // Not recursive: behaviour and forget_fd take it themselves, so serve calls them only with its
  // own lock released.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, Behaviour> behaviours;
  std::vector<Json> requests;
  std::vector<int> open_fds;
  std::vector<std::thread> threads;
  int identified = 0;
  bool stopping = false;

  // Returns a copy, so the reply is built without the lock even if a test scripts the type anew
  // meanwhile.
  Behaviour behaviour(const std::string& type) {
    std::lock_guard l(m);
    auto it = behaviours.find(type);
    if (it != behaviours.end()) return it->second;
    return Behaviour{Behaviour::refuse, {}, 204, "Your request type is not valid."};
  }

  // Must run before the stream closes the socket. After that the system may give the same number
  // to another socket, and drop_connections would shut that one down.
  void forget_fd(int fd) {
    std::lock_guard l(m);
    std::erase(open_fds, fd);
  }

  void serve(tcp::socket socket) {
    // Read now because the next line moves the socket into the stream.
    const int fd = socket.native_handle();
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
    }));
    ws.accept(ec);
    if (ec) return forget_fd(fd);
    beast::flat_buffer buf;
    if (!options.send_hello) {
      for (ws.read(buf, ec); !ec; ws.read(buf, ec)) buf.consume(buf.size());
      return forget_fd(fd);
    }
    Json hello = {{"op", 0}, {"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}}};
    const std::string salt = random_text(), challenge = random_text();
    if (options.password) hello["d"]["authentication"] = {{"challenge", challenge}, {"salt", salt}};
    ws.text(true);
    ws.write(asio::buffer(hello.dump()), ec);
    ws.read(buf, ec);
    if (ec) return forget_fd(fd);
    Json identify = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    buf.consume(buf.size());
    if (options.password) {
      // Two rounds: password and salt are hashed and encoded, then that 44-character text, not the
      // raw digest, is joined with the challenge and hashed again.
      const std::string expected = b64_sha256(b64_sha256(*options.password + salt) + challenge);
      const Json& d = identify.value("d", Json::object());
      if (!d.contains("authentication") || d["authentication"] != expected) {
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4009), "Authentication failed."), ec);
        return forget_fd(fd);
      }
    }
    {
      // Counted before the client can hear of it.
      std::lock_guard l(m);
      ++identified;
    }
    ws.write(asio::buffer(Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump()), ec);
    for (;;) {
      ws.read(buf, ec);
      if (ec) break;
      Json msg = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      buf.consume(buf.size());
      // Bad JSON comes back as a discarded value, on which value() would throw, so that test comes
      // first.
      if (msg.is_discarded() || msg.value("op", -1) != 6) continue;
      const Json& d = msg["d"];
      const std::string type = d.value("requestType", "");
      {
        // Logged before the reaction is chosen, so requests that hang or close the connection also
        // count for wait_requests.
        std::lock_guard l(m);
        Json seen = {{"requestType", type}};
        if (d.contains("requestData")) seen["requestData"] = d["requestData"];
        requests.push_back(seen);
      }
      cv.notify_all();
      Behaviour b = behaviour(type);
      if (b.kind == Behaviour::hang) continue;
      if (b.kind == Behaviour::close) {
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
      Json status = {{"result", b.kind == Behaviour::answer}, {"code", b.code}};
      if (!b.comment.empty()) status["comment"] = b.comment;
      Json reply = {{"op", 7},
                    {"d", {{"requestType", type}, {"requestId", d.value("requestId", "")}, {"requestStatus", status}}}};
      if (b.kind == Behaviour::answer) reply["d"]["responseData"] = b.data;
      ws.write(asio::buffer(reply.dump()), ec);
      if (ec) break;
    }
    forget_fd(fd);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(io);
      acceptor.accept(s, ec);
      // One lock covers the stopping test and the registration: a late connection is either
      // dropped here or listed with a thread the destructor will find.
      std::lock_guard l(m);
      if (ec || stopping) return;
      open_fds.push_back(s.native_handle());
      threads.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
    }
  }
};

FakeObs::FakeObs(FakeObsOptions options) : impl_(std::make_shared<Impl>()) {
  // A result of 1 means already initialised, so a second server in the same process passes.
  if (sodium_init() < 0) std::abort();
  impl_->options = std::move(options);
  // Port 0 lets the system pick a free port, which port() reads back, so several servers can run
  // side by side.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeObs::~FakeObs() {
  {
    std::lock_guard l(impl_->m);
    impl_->stopping = true;
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // After this join nothing can be added to the descriptors or threads, so the next steps miss
  // none.
  impl_->accept_thread.join();
  drop_connections();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->m);
    // Swapped out under the lock but joined without it: serve still needs the mutex in forget_fd,
    // and joining while holding it would deadlock.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t FakeObs::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeObs::answer(const std::string& type, Json data) {
  std::lock_guard l(impl_->m);
  impl_->behaviours[type] = Behaviour{Behaviour::answer, std::move(data), 100, {}};
}
void FakeObs::refuse(const std::string& type, int code, const std::string& comment) {
  std::lock_guard l(impl_->m);
  impl_->behaviours[type] = Behaviour{Behaviour::refuse, {}, code, comment};
}
void FakeObs::hang(const std::string& type) {
  std::lock_guard l(impl_->m);
  impl_->behaviours[type] = Behaviour{Behaviour::hang, {}, 0, {}};
}
void FakeObs::close_on(const std::string& type) {
  std::lock_guard l(impl_->m);
  impl_->behaviours[type] = Behaviour{Behaviour::close, {}, 0, {}};
}

// Only shuts the sockets down. Each serving thread then sees its read fail and removes its own
// entry, so open_connections may fall a little after this returns.
void FakeObs::drop_connections() {
  std::lock_guard l(impl_->m);
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

int FakeObs::identified() const {
  std::lock_guard l(impl_->m);
  return impl_->identified;
}

int FakeObs::open_connections() const {
  std::lock_guard l(impl_->m);
  return static_cast<int>(impl_->open_fds.size());
}

std::vector<Json> FakeObs::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->requests;
}

void FakeObs::wait_requests(std::size_t n) const {
  std::unique_lock l(impl_->m);
  // Has no time limit, and counts from the server's construction, not from the previous wait.
  impl_->cv.wait(l, [&] { return impl_->requests.size() >= n; });
}

}  // namespace obs_test
