// The relay in this process between blocking loopback clients and a fake Discord socket: who may
// use it, and how silent peers are dropped.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "discord/ipc.hpp"
#include "discord/peer_user.hpp"
#include "discord/relay.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    auto got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got, n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Everything the other end sends until it closes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The answer head of an upgrade request.
std::string read_head(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
  return out;
}

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string kKey = "k3y-of-this-start";

std::string upgrade(std::string_view query) {
  return "GET /?" + std::string(query) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}
const std::string kUpgrade = upgrade("client_id=7&key=" + kKey);

// A client's text message, masked with the zero key as any key is allowed.
std::string masked_text(std::string_view text) {
  std::string f{'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  return f + std::string(text);
}

std::string ipc_frame(discord::Opcode op, std::string_view payload) {
  auto h = discord::encode_ipc_header(static_cast<std::uint32_t>(op), static_cast<std::uint32_t>(payload.size()));
  return std::string(h.begin(), h.end()) + std::string(payload);
}

// One frame read from the relay's side of the IPC socket; opcode -1 once the relay has closed it.
struct ReadFrame {
  int opcode = -1;
  std::string payload;
};
ReadFrame read_ipc(int fd) {
  char h[discord::kIpcHeaderSize];
  if (!read_exact(fd, h, sizeof h)) return {};
  auto header = discord::decode_ipc_header(
      std::span<const unsigned char, discord::kIpcHeaderSize>(reinterpret_cast<const unsigned char*>(h), sizeof h));
  std::string payload(header.length, '\0');
  if (!read_exact(fd, payload.data(), payload.size())) return {};
  return {static_cast<int>(header.opcode), payload};
}

class Relay : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds handshake = discord::kRelayHandshakeTimeout,
             std::chrono::milliseconds idle = discord::kRelayIdleTimeout) {
    dir = fs::temp_directory_path() / ("vorpane-relay-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    discord_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    auto path = (dir / "discord-ipc-0").string();
    std::copy(path.begin(), path.end(), sa.sun_path);
    ASSERT_EQ(::bind(discord_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(discord_fd, 8), 0);

    discord::RelayOptions options;
    options.ports = {0};
    options.ipc_dirs = {dir.string(), std::nullopt};
    options.handshake_timeout = handshake;
    options.idle_timeout = idle;
    options.key = kKey;
    port = discord::start_discord_relay(io.get_executor(), std::move(options)).port;
    ASSERT_NE(port, 0);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    if (discord_fd >= 0) ::close(discord_fd);
    fs::remove_all(dir);
  }
  // The relay's next connection to Discord, after its handshake frame.
  Fd discord_accepts() {
    Fd c(::accept(discord_fd, nullptr, nullptr));
    auto hello = read_ipc(c.fd);
    EXPECT_EQ(hello.opcode, static_cast<int>(discord::Opcode::Handshake));
    EXPECT_EQ(hello.payload, R"({"client_id":"7","v":1})");
    return c;
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::uint16_t port = 0;
  fs::path dir;
  int discord_fd = -1;
};

TEST_F(Relay, ThisUsersClientIsRelayedBothWays) {
  start();
  Fd client(dial(port));
  ASSERT_GE(client.fd, 0);
  send_all(client.fd, kUpgrade);
  EXPECT_EQ(read_head(client.fd).substr(0, 12), "HTTP/1.1 101");
  auto discord = discord_accepts();
  send_all(discord.fd, ipc_frame(discord::Opcode::Frame, R"({"evt":"READY"})"));
  char ready[17];
  ASSERT_TRUE(read_exact(client.fd, ready, sizeof ready));
  EXPECT_EQ(std::string(ready, sizeof ready), std::string("\x81\x0f") + R"({"evt":"READY"})");
  send_all(client.fd, masked_text("hi"));
  auto frame = read_ipc(discord.fd);
  EXPECT_EQ(frame.opcode, static_cast<int>(discord::Opcode::Frame));
  EXPECT_EQ(frame.payload, "hi");
}

// Only a client that was told the key of this start is served; the others are answered 403 before
// any WebSocket or Discord connection exists.
TEST_F(Relay, ClientsWithoutTheKeyOfThisStartAreRefused) {
  start();
  const std::string refused[] = {
      "client_id=7",
      "client_id=7&key=",
      "client_id=7&key=" + kKey.substr(1),
      "client_id=7&key=" + kKey + "x",
      "client_id=7&KEY=" + kKey,
      "client_id=7&relay_key=" + kKey,
      "client_id=7&key=wrong&key=" + kKey,  // the first key given is the one judged
  };
  for (const std::string& query : refused) {
    SCOPED_TRACE(query);
    Fd client(dial(port));
    send_all(client.fd, upgrade(query));
    auto answer = read_to_end(client.fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer;
    EXPECT_NE(answer.find("relay key required"), std::string::npos) << answer;
  }
  // None of them reached Discord: the next connection it sees is the client with the key.
  for (const std::string& query : {"key=" + kKey + "&client_id=7", "client_id=7&key=" + kKey}) {
    Fd client(dial(port));
    send_all(client.fd, upgrade(query));
    EXPECT_EQ(read_head(client.fd).substr(0, 12), "HTTP/1.1 101");
    discord_accepts();
  }
}

// Loopback is open to every account: another user's program gets no answer and never reaches Discord, even
// with the key.
TEST_F(Relay, AnotherUsersClientIsRefusedEvenWithTheKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (setuid to 65534)";
  start();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = dial(port);
    if (fd < 0) _exit(3);
    send_all(fd, kUpgrade);
    char buf[512];  // no allocation in a child forked from threads
    ssize_t answered = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answered += n;
    char got = answered == 0 ? 'n' : 'y';
    if (::write(report[1], &got, 1) != 1) _exit(4);
    _exit(0);
  }
  ::close(report[1]);
  char got = 0;
  EXPECT_EQ(::read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'n');
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The relay still serves its own user.
  Fd own(dial(port));
  send_all(own.fd, kUpgrade);
  EXPECT_EQ(read_head(own.fd).substr(0, 12), "HTTP/1.1 101");
  discord_accepts();
}

// The kernel names the owner of the client's own socket, and nobody once it is closed.
TEST(RelayPeer, TheClientsOwnSocketNamesItsUser) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Fd client(dial(acceptor.local_endpoint().port()));
  ASSERT_GE(client.fd, 0);
  auto accepted = acceptor.accept();
  EXPECT_EQ(discord::loopback_peer_uid(accepted), ::geteuid());
  ::close(std::exchange(client.fd, -1));  // its remains belong to nobody
  EXPECT_EQ(discord::loopback_peer_uid(accepted), std::nullopt);
}

// A peer that goes silent is dropped once its time-out passes; the test waits for the close.
TEST_F(Relay, ClientThatNeverFinishesItsRequestIsDropped) {
  start(200ms);
  for (std::string_view sent : {std::string_view{}, std::string_view{"GET /?client_id=7 HTTP/1.1\r\n"}}) {
    Fd client(dial(port));
    send_all(client.fd, sent);
    EXPECT_EQ(read_to_end(client.fd), "") << "after sending " << sent.size() << " bytes";
  }
}

TEST_F(Relay, ClientThatNeverAnswersAPingIsDropped) {
  start(discord::kRelayHandshakeTimeout, 400ms);
  Fd client(dial(port));
  send_all(client.fd, kUpgrade);
  EXPECT_EQ(read_head(client.fd).substr(0, 12), "HTTP/1.1 101");
  auto discord = discord_accepts();
  send_all(discord.fd, ipc_frame(discord::Opcode::Frame, "{}"));
  auto rest = read_to_end(client.fd);  // the client reads but never answers
  EXPECT_EQ(rest.substr(0, 4), "\x81\x02{}");
  EXPECT_NE(rest.find('\x89', 4), std::string::npos) << "no ping was sent before the drop";
  EXPECT_EQ(read_ipc(discord.fd).opcode, -1) << "the Discord side stays open";
}

TEST_F(Relay, DiscordThatNeverAnswersTheHandshakeIsDropped) {
  start(200ms);
  Fd client(dial(port));
  send_all(client.fd, kUpgrade);
  EXPECT_EQ(read_head(client.fd).substr(0, 12), "HTTP/1.1 101");
  auto discord = discord_accepts();
  EXPECT_EQ(read_ipc(discord.fd).opcode, -1);
  EXPECT_EQ(read_to_end(client.fd), "");
}

}  // namespace
