// The relay's IPC framing over real socket pairs, its socket discovery on a temporary folder, and
// what it takes from the upgrade request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "discord/ipc.hpp"
#include "discord/upgrade.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using discord::IpcSocket;

// Spawns the coroutine on io, drives io on the calling thread until no work is left, then hands
// back the result. An exception thrown inside the coroutine comes out of f.get().
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  // An io_context that has run out of work stays stopped, so a second call of run() on the same
  // one would return at once and f.get() would wait forever without this restart.
  io.restart();
  io.run();
  return f.get();
}

// Takes ints so that values above 0x7F can be listed without narrowing errors. Appending byte by
// byte keeps zeros, which a plain string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

std::string header_text(std::uint32_t op, std::uint32_t len) {
  auto h = discord::encode_ipc_header(op, len);
  return std::string(h.begin(), h.end());
}

struct HeaderCase {
  std::uint32_t opcode;
  std::uint32_t length;
  std::string wire;
};

TEST(IpcHeader, EncodesAndDecodesLittleEndian) {
  // The fourth row has a different byte in each position, so a swapped byte shows: 0x01020304 goes
  // out as 04 03 02 01. Its length and the last row use bytes above 0x7F, where a sign-extending
  // decoder would give a wrong number.
  const HeaderCase cases[] = {
      {1, 5, bytes({1, 0, 0, 0, 5, 0, 0, 0})},
      {0, 0, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {4, 0x100000, bytes({4, 0, 0, 0, 0, 0, 0x10, 0})},
      {0x01020304, 0xA0B0C0D0, bytes({4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0})},
      {0xFFFFFFFF, 0xFFFFFFFF, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_text(c.opcode, c.length), c.wire) << c.opcode;
    std::array<unsigned char, 8> raw{};
    std::copy(c.wire.begin(), c.wire.end(), raw.begin());
    EXPECT_EQ(discord::decode_ipc_header(raw), (discord::IpcHeader{c.opcode, c.length}));
  }
}

TEST(IpcHeader, PayloadLimitIsOneMebibyteInclusive) {
  // 1048576 is 1024 * 1024 and still passes; one byte more is refused. Zero is a valid length, as
  // frames may have no payload.
  const std::pair<std::uint32_t, bool> cases[] = {{0, true}, {1048576, true}, {1048577, false}, {0xFFFFFFFF, false}};
  for (auto [len, ok] : cases) {
    auto raw = discord::encode_ipc_header(1, len);
    auto r = discord::check_ipc_header(raw);
    EXPECT_EQ(r.has_value(), ok) << len;
    if (!ok) {
      EXPECT_EQ(r.error(), "ipc frame too large");
    }
  }
}

// Both ends of one connected socket pair live on the same io_context and thread, so a test must
// not block on one end while the other still has work to do.
class IpcStream : public ::testing::Test {
 protected:
  IpcStream() : a(io), b(io) { asio::local::connect_pair(a, b); }
  // Declared before the sockets because they are built on it and must be destroyed first.
  asio::io_context io;
  IpcSocket a, b;

  // Writes `raw` on a, optionally closes a, then reads one frame from b.
  util::Result<discord::IpcFrame> read_after(std::string raw, bool close_after) {
    // This write blocks and nothing reads b yet, so raw has to fit in the socket buffer. Bytes
    // written before the close below stay readable on b, followed by end of stream.
    asio::write(a, asio::buffer(raw));
    if (close_after) a.close();
    return run(io, discord::read_ipc_frame(b));
  }
};

TEST_F(IpcStream, ReadsFramesOfEveryOpcodeAndSize) {
  // The third payload passes its length, 3, because it starts with a zero byte. The last one is
  // exactly at the size limit.
  const std::pair<std::uint32_t, std::string> frames[] = {
      {1, "hello"}, {0, ""}, {3, std::string("\0\x01\xff", 3)}, {7, "x"}, {1, std::string(1048576, 'z')}};
  for (const auto& [op, payload] : frames) {
    // Writer and reader are both spawned before io runs. A payload of 1 MiB can exceed what the
    // socket buffers hold, so a writer run to its end first could wait forever for a reader.
    auto wf = asio::co_spawn(io, discord::write_ipc_frame(a, op, payload), asio::use_future);
    auto rf = asio::co_spawn(io, discord::read_ipc_frame(b), asio::use_future);
    io.restart();
    io.run();
    ASSERT_TRUE(wf.get().has_value());
    auto frame = rf.get();
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->opcode, op);
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST_F(IpcStream, HeaderBytesThenFivePayloadBytesAreOneFrame) {
  // Nine bytes follow a header that announces five. Since a stays open, the read has to end by
  // count and not by end of stream, and "NEXT" must not leak into the payload.
  auto frame = read_after(bytes({1, 0, 0, 0, 5, 0, 0, 0}) + "abcdeNEXT", false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, 1u);
  EXPECT_EQ(frame->payload, "abcde");
}

TEST_F(IpcStream, StreamEndingInsideAFrameIsAnError) {
  // The stream ends before any byte, after 3 of the 8 header bytes, after the header with 0 of 10
  // payload bytes, and after 5 of 10. A clean end between frames is reported as an error too.
  const std::string cuts[] = {"", bytes({1, 0, 0}), header_text(1, 10), header_text(1, 10) + "short"};
  for (const auto& raw : cuts) {
    // Each case closes its writing end, so it needs a pair of its own instead of the fixture's.
    IpcSocket x(io), y(io);
    asio::local::connect_pair(x, y);
    asio::write(x, asio::buffer(raw));
    x.close();
    auto frame = run(io, discord::read_ipc_frame(y));
    EXPECT_FALSE(frame.has_value()) << raw.size();
  }
}

TEST_F(IpcStream, OversizedFrameIsRefusedBeforeItsPayloadIsRead) {
  auto frame = read_after(header_text(1, 1048577) + "PAYLOAD", false);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), "ipc frame too large");
  std::string rest(7, '\0');
  // The seven bytes must still be waiting in the socket. Had the frame reader consumed part of
  // them, this blocking read would hang, because a is still open.
  asio::read(b, asio::buffer(rest));
  EXPECT_EQ(rest, "PAYLOAD");
}

TEST_F(IpcStream, WriteToAClosedPeerFails) {
  b.close();
  // The failure has to arrive as an error result: an exception would escape through run() and fail
  // the test differently.
  auto r = run(io, discord::write_ipc_frame(a, 1, "x"));
  EXPECT_FALSE(r.has_value());
}

TEST(IpcHandshake, PayloadIsCompactWithSortedMembers) {
  // The id is placed in the JSON as given: "%20" is not decoded, while quote, backslash and
  // newline are escaped. The lone byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF
  // BD.
  const std::pair<std::string, std::string> cases[] = {
      {"123", R"({"client_id":"123","v":1})"},
      {"", R"({"client_id":"","v":1})"},
      {"abc%20d", R"({"client_id":"abc%20d","v":1})"},
      {"a\"b\\c\n", R"({"client_id":"a\"b\\c\n","v":1})"},
      {"\xC3\xA9", "{\"client_id\":\"\xC3\xA9\",\"v\":1}"},
      {"\xFF", "{\"client_id\":\"\xEF\xBF\xBD\",\"v\":1}"},
  };
  for (const auto& [id, json] : cases) EXPECT_EQ(discord::handshake_payload(id), json);
}

TEST(RelayQuery, FirstExactPieceWinsAndValuesStayRaw) {
  // Names are compared whole and with case, and the value runs from the first '=' to the next '&',
  // so "client_id=x=y" gives "x=y". A piece without '=' is passed over, which is why
  // "client_id&client_id=7" gives 7. An empty value is still a value, distinct from nullopt.
  const std::tuple<std::string, std::optional<std::string>> cases[] = {
      {"client_id=123", "123"},
      {"client_id=abc%20d", "abc%20d"},
      {"a=1&client_id=x=y", "x=y"},
      {"client_id&client_id=7", "7"},
      {"client_id=1&client_id=2", "1"},
      {"CLIENT_ID=1", std::nullopt},
      {"client_id=", ""},
      {"", std::nullopt},
      {"a=1&b=2", std::nullopt},
      {"xclient_id=1&client_idx=2", std::nullopt},
      {"&&client_id=+a+", "+a+"},
  };
  for (const auto& [query, want] : cases) {
    auto got = plugins::query_param(query, "client_id");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << query;
  }
}

TEST(RelayClientId, OnlyTheQueryOfTheTargetMatters) {
  // "/client_id=5" has no '?', so its text is path and yields nothing.
  const std::tuple<std::string, std::optional<std::string>> cases[] = {
      {"/?client_id=123", "123"},     {"/rpc?v=1&client_id=9", "9"}, {"/", std::nullopt},
      {"/client_id=5", std::nullopt}, {"/?", std::nullopt},          {"/?client_id=", ""},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(discord::capture_client_id(target), want) << target;
}

TEST(RelayOrigin, NativeClientsAndTheAppPassOtherPagesDoNot) {
  const std::vector<std::string> allowed{"app://localhost"};
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, true}, {"app://localhost", true},       {"https://evil.example", false},  {"null", false},
      {"", false},          {"app://localhost.evil", false}, {"http://127.0.0.1:6450", false},
  };
  for (const auto& [origin, ok] : cases)
    EXPECT_EQ(discord::origin_allowed(origin, allowed), ok) << origin.value_or("(none)");
}

TEST(IpcDiscovery, CandidatesFollowTheRuntimeFolderChoiceIndexFirst) {
  auto xdg = discord::ipc_socket_candidates({"/run/user/1000", "/var/tmp"});
  // Ten indexes times three places. The place changes fastest, so entry 29 is 9 * 3 + 2: index 9
  // in the third place.
  ASSERT_EQ(xdg.size(), 30u);
  EXPECT_EQ(xdg[0], "/run/user/1000/discord-ipc-0");
  EXPECT_EQ(xdg[1], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(xdg[2], "/run/user/1000/snap.discord/discord-ipc-0");
  EXPECT_EQ(xdg[3], "/run/user/1000/discord-ipc-1");
  EXPECT_EQ(xdg[29], "/run/user/1000/snap.discord/discord-ipc-9");
  // With no first folder the second is used, and with neither, /tmp.
  EXPECT_EQ(discord::ipc_socket_candidates({std::nullopt, "/var/tmp"})[0], "/var/tmp/discord-ipc-0");
  EXPECT_EQ(discord::ipc_socket_candidates({std::nullopt, std::nullopt})[0], "/tmp/discord-ipc-0");
}

// A temporary runtime folder with Unix sockets bound (listening or not) at chosen names.
class IpcFolder : public ::testing::Test {
 protected:
  IpcFolder() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer; dir then copies the
    // finished name.
    std::string tmpl = (fs::temp_directory_path() / "discord-ipc-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~IpcFolder() override {
    for (int fd : fds) ::close(fd);
    fs::remove_all(dir);
  }
  // Binding alone creates the socket file, but a connect to it is refused. With listen, a connect
  // completes in the backlog, so no test has to call accept.
  void add(const fs::path& rel, bool listening) {
    fs::create_directories((dir / rel).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string p = (dir / rel).string();
    // The path must be shorter than sun_path. The zeroed struct supplies the terminating null.
    std::copy(p.begin(), p.end(), sa.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (listening) {
      ASSERT_EQ(::listen(fd, 4), 0);
    }
    fds.push_back(fd);
  }
  // The path of the socket connected to, or the error.
  struct Outcome {
    std::string path, error;
  };
  Outcome connect() {
    // The coroutine reaches this through the closure, so the closure must outlive it; attempt is a
    // local that lives until run() returns. dirs sits in the coroutine frame and stays alive
    // across the await.
    auto attempt = [this]() -> asio::awaitable<Outcome> {
      discord::IpcDirs dirs{dir.string(), std::nullopt};
      auto connect = discord::connect_discord_ipc(dirs);
      auto r = co_await std::move(connect);
      if (!r) co_return Outcome{{}, r.error()};
      // The remote path is how the test learns which candidate was chosen.
      co_return Outcome{r->remote_endpoint().path(), {}};
    };
    return run(io, attempt());
  }
  asio::io_context io;
  fs::path dir;
  std::vector<int> fds;
};

TEST_F(IpcFolder, TakesTheFirstSocketThatAccepts) {
  add("discord-ipc-3", true);
  add("discord-ipc-5", true);
  add("discord-ipc-1", false);  // a stale socket file: nobody accepts
  // By index, 0 is a plain file, 1 refuses, 2 is missing and 3 accepts, so each of these failures
  // must lead on to the next candidate, and 5 is not reached.
  std::ofstream(dir / "discord-ipc-0") << "not a socket";
  auto r = connect();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.path, (dir / "discord-ipc-3").string());
}

TEST_F(IpcFolder, FindsFlatpakAndSnapSockets) {
  // Within one index the app folder comes before the snap folder, yet snap wins here because index
  // 0 is tried in each place before index 2.
  add("snap.discord/discord-ipc-0", true);
  add("app/com.discordapp.Discord/discord-ipc-2", true);
  auto r = connect();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.path, (dir / "snap.discord/discord-ipc-0").string());
}

TEST_F(IpcFolder, NothingListeningIsNoSocketFound) {
  // A refused connect gives the same error as having no socket file.
  add("discord-ipc-0", false);
  auto r = connect();
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.error, "no discord-ipc socket found");
}

}  // namespace
