// The plug-in HTTP service against a loopback HTTP/1.1 server of the test's own: methods, bodies and
// their content types, response headers and bodies, redirects, the manifest's hosts on every hop,
// the bound on a JSON answer's items, time-outs and refused requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "plugins/http.hpp"
#include "support/loopback_listener.hpp"
#include "unit/plugins/fixture.hpp"
#include "util/curl.hpp"

namespace plugins_test {
namespace {

// Runs the plug-in HTTP command against servers on loopback threads and checks both ends: the JSON
// answer handed back and the request as it arrived on the wire. A server thread parses the bytes
// into a Request, records it under a mutex, then asks a handler for the Reply whose raw bytes it
// sends. The record is made before the reply, so a test that has its answer can read what was
// sent. Two tests use no server and call the redirect and host rules directly.
struct Request {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // Matches exactly, so the name must be given in lower case. An empty result means the header was
  // absent, while one empty string means it arrived with a blank value; repeated headers come back
  // in order of arrival.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
};

struct Reply {
  std::string raw;       // status line, headers and body as sent
  bool hold = false;     // keep the connection open afterwards without finishing
  bool endless = false;  // then send body bytes until the client goes away
};

// Content-Length is taken from the body, so a HEAD reply still announces the length of the body it
// stands for. Extra headers are given without their line end. Connection: close matches serve(),
// which reads one request per connection.
inline Reply respond(int status, std::string body, std::vector<std::string> headers = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return {r + "\r\n" + body, false};
}

// One thread accepts and each connection gets a thread of its own, so a handler can run on several
// threads at once, and whatever it captures must outlive the server. The mutex guards the recorded
// requests only.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // The accept thread starts last, once the descriptor it polls is set. Other 127.0.0.x addresses
  // give a test several distinct hosts on one machine.
  explicit LoopbackServer(Handler h, const char* address = "127.0.0.1") : handler_(std::move(h)), address_(address) {
    auto l = test_support::listen_loopback(address);
    fd_ = l.fd;
    port_ = l.port;
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    // The accept thread is joined first because it alone adds to connections_; only then can the
    // list be walked. The listening socket is closed last, when no thread polls it any more.
    accept_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
  }
  std::string url(const std::string& target) const {
    return "http://" + address_ + ":" + std::to_string(port_) + target;
  }
  // Returns a copy taken under the lock, so the caller can read it while connection threads go on
  // recording.
  std::vector<Request> requests() {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  // Gives false only once the server is stopping. Hang-ups and errors also count as readable here;
  // the recv or accept that follows reports them.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms lets a thread with an idle socket notice stop_, without which
      // the destructor's joins could block for good.
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void accept_loop() {
    while (wait_readable(fd_)) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, for instance when the client has already gone, goes back to polling and
      // does not end the server.
      if (c < 0) continue;
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  // Handles one connection from first byte to close: head, body by Content-Length, record, reply.
  // Every path out closes the descriptor.
  void serve(int c) {
    std::string in;
    char buf[8192];
    // Appends whatever one recv yields, since a head or body may arrive in pieces. False means the
    // server is stopping, the peer has closed or the read failed.
    auto fill = [&]() {
      if (!wait_readable(c)) return false;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    // A client that leaves before the blank line is dropped without being recorded, so requests()
    // holds only requests whose head was complete.
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return (void)close(c);
    Request r;
    std::size_t head_end = in.find("\r\n\r\n");
    std::string head = in.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    // Takes what lies between the first and last space. In "GET /a HTTP/1.1" the spaces are at 3
    // and 6, so two characters are taken from index 4: "/a".
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t length = 0;
    // pos stands on the line end before each header, hence the + 2 to reach its text. The last
    // header has no line end within head, so next is npos, the rest is taken and the loop stops.
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Without this header length stays 0 and the body is recorded as empty; no other framing,
      // such as chunked, is read.
      if (name == "content-length") length = std::stoul(value);
      r.headers.emplace_back(name, value);
      pos = next;
    }
    // The 4 is the blank line that ends the head. If the client stops early, the part of the body
    // that came is still recorded.
    while (in.size() < head_end + 4 + length)
      if (!fill()) break;
    r.body = in.substr(head_end + 4, length);
    {
      // Recorded before the handler runs and before any reply byte, so a client holding its answer
      // is sure to find its request here. The lock is released before the handler, which may take
      // its time.
      std::lock_guard l(m_);
      requests_.push_back(r);
    }
    Reply reply = handler_(r);
    // MSG_NOSIGNAL turns a write to a client that has hung up into an error; otherwise SIGPIPE
    // would end the whole test process.
    send(c, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'x');
    // Ends when the client closes, which makes send fail, or when the server stops between two
    // chunks.
    while (reply.endless && !stop_ && send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    // Leaving the socket open makes the client see a stall, where a close would look like the end
    // of the answer. The short sleep keeps the destructor's join from waiting long.
    if (reply.hold)
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(c);
  }

  Handler handler_;
  std::string address_;
  int fd_ = -1;
  unsigned short port_ = 0;
  // Set by the destructor's thread and read by all the others, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> connections_;
  std::mutex m_;
  // Guarded by m_, and in the order in which the heads and bodies were completed.
  std::vector<Request> requests_;
};

// GoogleTest builds a new fixture for each test, so server_ starts with no recorded requests and a
// test may expect the list to be empty.
class PluginHttp : public PluginsTest {
 protected:
  // Routes of the test server.
  static Reply route(const Request& r) {
    const std::string& t = r.target;
    if (t.rfind("/redirect/", 0) == 0) {
      // "/redirect/" is 10 characters, and the number after it is how many redirects are still to
      // come: /redirect/2 leads to 1, then to 0, which answers "arrived".
      int n = std::stoi(t.substr(10));
      if (n == 0) return respond(200, "arrived");
      return respond(302, "", {"Location: /redirect/" + std::to_string(n - 1)});
    }
    if (t == "/to-file") return respond(302, "", {"Location: file:///etc/hostname"});
    if (t == "/missing") return respond(404, "<html><body>not here</body></html>", {"Content-Type: text/html"});
    if (t == "/headers")
      return respond(200, "{}",
                     {"Set-Cookie: a=1", "Set-Cookie: b=2", "X-Name: caf\xC3\xA9", "X-Plain: v\tw", "X-Empty:"});
    if (t == "/latin1") return respond(200, "caf\xE9");
    if (t == "/stall-head") return {"", true};
    if (t == "/stall-body") return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true};
    if (t.rfind("/body/", 0) == 0) return respond(200, t.substr(6) == "empty" ? "" : decode(t.substr(6)));
    return respond(200, "ok");
  }
  // Undoes percent-encoding, so "%5B%5D" becomes "[]". A percent sign with fewer than two
  // characters after it is copied as it stands.
  static std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  // The command takes its argument under the name "req". The answer comes back unjudged, for tests
  // that expect an error.
  Answer request(nlohmann::json req) { return call("plugin_http_request", nlohmann::json({{"req", req}}).dump()); }
  // For requests that must succeed. On failure it records the error and returns a null value, so
  // the caller's checks fail too but no parse of an error text throws.
  nlohmann::json response(nlohmann::json req) {
    Answer a = request(std::move(req));
    EXPECT_TRUE(a.ok) << a;
    return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
  }
  // The most recent request, which after a redirect is the final hop.
  Request last() {
    auto all = server_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Request{} : all.back();
  }
  LoopbackServer server_{route};
};

TEST_F(PluginHttp, MethodsInAnyCaseAndTheUnsupportedOnes) {
  for (auto [given, sent] : {std::pair{"patch", "PATCH"},
                             {"Get", "GET"},
                             {"pOsT", "POST"},
                             {"put", "PUT"},
                             {"delete", "DELETE"},
                             {"head", "HEAD"}}) {
    auto r = response({{"method", given}, {"url", server_.url("/")}});
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(last().method, sent);
  }
  // The method is upper-cased but not trimmed: "Get " is refused with its space intact.
  // Upper-casing goes past ASCII, as C3 A9 (é) comes back as C3 89 (É).
  for (auto [given, message] : {std::pair{"Get ", "unsupported method: GET "},
                                {"trace", "unsupported method: TRACE"},
                                {"connect", "unsupported method: CONNECT"},
                                {"options", "unsupported method: OPTIONS"},
                                {"g\xC3\xA9t", "unsupported method: G\xC3\x89T"}})
    EXPECT_EQ(request({{"method", given}, {"url", server_.url("/")}}), error(message));
}

TEST_F(PluginHttp, BodiesAndTheirContentTypes) {
  // content_type is a list so that a case can demand no header at all, or exactly one where the
  // plug-in's own value must replace the default and not join it.
  struct Case {
    nlohmann::json body;
    nlohmann::json headers;
    std::string sent;
    std::vector<std::string> content_type;
  };
  const std::vector<Case> cases = {
      {"hello", nullptr, "hello", {}},
      {{{"a", 1}}, nullptr, R"({"a":1})", {"application/json"}},
      {{{"a", 1}}, {{"Content-Type", "text/plain"}}, R"({"a":1})", {"text/plain"}},
      {{{"a", 1}}, {{"content-TYPE", "text/plain"}}, R"({"a":1})", {"text/plain"}},
      {false, nullptr, "false", {"application/json"}},
      {nlohmann::json::array({1, "x"}), nullptr, R"([1,"x"])", {"application/json"}},
      {nullptr, nullptr, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    nlohmann::json req = {{"method", "POST"}, {"url", server_.url("/")}, {"body", c.body}};
    // A null here leaves the key out of the request altogether; an explicit null is tried in the
    // decoding test further down.
    if (!c.headers.is_null()) req["headers"] = c.headers;
    response(req);
    Request r = last();
    EXPECT_EQ(r.body, c.sent);
    EXPECT_EQ(r.values("content-type"), c.content_type);
    // curl can announce a body with Expect: 100-continue and wait for the go-ahead. This server
    // never sends one, so such a request would stall.
    EXPECT_TRUE(r.values("expect").empty());
  }
  // A body does not turn GET into POST, and it is sent. With HEAD, below, the body is left out and
  // the request still succeeds.
  response({{"method", "GET"}, {"url", server_.url("/")}, {"body", {{"q", 1}}}});
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().body, R"({"q":1})");
  response({{"method", "HEAD"}, {"url", server_.url("/")}, {"body", "ignored"}});
  EXPECT_EQ(last().method, "HEAD");
  EXPECT_EQ(last().body, "");
  // Headers are appended, never merged: two spellings of one name give two lines.
  response({{"method", "GET"},
            {"url", server_.url("/")},
            {"headers", {{"X-Token", "a"}, {"x-token", "b"}, {"X-Blank", ""}}}});
  // nlohmann's objects are sorted by key in byte order, and "X" sorts before "x", which is why "a"
  // is expected first.
  EXPECT_EQ(last().values("x-token"), (std::vector<std::string>{"a", "b"}));
  // curl takes a header written as a name and a bare colon as an order to remove it, so a blank
  // value needs its own form to arrive at all.
  EXPECT_EQ(last().values("x-blank"), (std::vector<std::string>{""}));
}

TEST_F(PluginHttp, ResponseBodiesBecomeJsonWhenTheyAreOneJsonValue) {
  // The served text travels in the URL's path and route() decodes it; the word "empty" stands for
  // a body of no bytes. "1 2" holds two values and stays text, while "null" becomes a JSON null,
  // distinct from the empty string.
  struct Case {
    std::string served;  // percent-encoded
    nlohmann::json body;
  };
  const std::vector<Case> cases = {
      {"%7B%22k%22%3A%5B1%2C2%5D%7D", {{"k", {1, 2}}}},
      {"42", 42},
      {"null", nullptr},
      {"%20%0A%5B%5D%0A", nlohmann::json::array()},
      {"hello", "hello"},
      {"1%202", "1 2"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto r = response({{"method", "GET"}, {"url", server_.url("/body/" + c.served)}});
    EXPECT_EQ(r["body"], c.body) << c.served;
  }
  // The reply announces Content-Length: 2, yet a HEAD answer has no body, so the result must be an
  // empty string and not 42.
  auto head = response({{"method", "HEAD"}, {"url", server_.url("/body/42")}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["body"], "");
  // The lone byte E9 is not valid UTF-8 and could not stand in a JSON answer; it is replaced by
  // U+FFFD, which is EF BF BD.
  EXPECT_EQ(response({{"method", "GET"}, {"url", server_.url("/latin1")}})["body"], "caf\xEF\xBF\xBD");

  // An HTTP error status is still an answer: the call succeeds and passes on the status, body and
  // headers.
  auto missing = response({{"method", "GET"}, {"url", server_.url("/missing")}});
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["body"], "<html><body>not here</body></html>");
  EXPECT_EQ(missing["headers"]["content-type"], "text/html");
}

TEST_F(PluginHttp, ResponseHeadersAreLowerCaseVisibleAsciiAndTheLastWins) {
  auto h = response({{"method", "GET"}, {"url", server_.url("/headers")}})["headers"];
  // The server sends a=1 and then b=2 under the same name; one key can hold only one of them.
  EXPECT_EQ(h["set-cookie"], "b=2");
  EXPECT_EQ(h["x-plain"], "v\tw");
  EXPECT_EQ(h["x-empty"], "");
  // A value with bytes outside ASCII drops the whole header, not just those bytes. The tab in
  // x-plain is kept.
  EXPECT_FALSE(h.contains("x-name"));
  EXPECT_EQ(h["content-length"], "2");
}

TEST_F(PluginHttp, RedirectsUpToFiveAndOnlyToHttp) {
  // /redirect/5 takes exactly five redirects to reach "arrived"; /redirect/6 needs one more and
  // must fail.
  auto five = response({{"method", "GET"}, {"url", server_.url("/redirect/5")}});
  EXPECT_EQ(five["status"], 200);
  EXPECT_EQ(five["body"], "arrived");
  Answer six = request({{"method", "GET"}, {"url", server_.url("/redirect/6")}});
  EXPECT_EQ(six.text.rfind("request failed: ", 0), 0u) << six;

  // The first URL is fine itself but redirects to a file, the rest are refused as given: other
  // schemes, no scheme, and a bracket left open. Only the start of the message is compared.
  for (const std::string& url :
       {server_.url("/to-file"), std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x"),
        std::string("127.0.0.1/no-scheme"), std::string("http://[::1")}) {
    Answer a = request({{"method", "GET"}, {"url", url}});
    EXPECT_EQ(a.text.rfind("request failed: ", 0), 0u) << url << ": " << a;
  }
}

// A server that never stops sending is cut off at 16 MiB, long before the time-out, and a time-out
// asked for beyond 120 s is held to that.
TEST_F(PluginHttp, AnswersAreCappedAt16MiB) {
  // With no Content-Length the body would end only when the connection closes, so the cap has to
  // be applied while bytes are being received.
  LoopbackServer endless([](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", false, true};
  });
  Answer a = request({{"method", "GET"}, {"url", endless.url("/")}, {"timeoutMs", 600000}});
  EXPECT_EQ(a, error("read body: the answer is larger than 16777216 bytes"));
  // One byte more than the cap is announced and no body byte is ever sent, so this refusal can
  // only come from the Content-Length header.
  LoopbackServer announced([](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", true, false};
  });
  EXPECT_EQ(request({{"method", "GET"}, {"url", announced.url("/")}}),
            error("read body: the answer is larger than 16777216 bytes"));
}

// The plug-in's own headers go to the origin it named, not to another host a redirect names; the
// request itself is still followed there.
TEST_F(PluginHttp, OwnHeadersAreDroppedWhenARedirectLeavesTheOrigin) {
  // Declared before origin, whose handler refers to it: locals are destroyed in reverse, so
  // origin's threads are joined while other still exists.
  LoopbackServer other(route, "127.0.0.2");
  LoopbackServer origin([&other](const Request& r) {
    if (r.target == "/away") return respond(302, "", {"Location: " + other.url("/landed")});
    if (r.target == "/here") return respond(307, "", {"Location: /stay"});
    return respond(200, "ok");
  });
  const nlohmann::json headers = {{"X-Api-Key", "k-123"}, {"Authorization", "Bearer t"}, {"X-Trace", "1"}};
  auto r = response({{"method", "POST"}, {"url", origin.url("/away")}, {"headers", headers}, {"body", {{"a", 1}}}});
  EXPECT_EQ(r["status"], 200);
  // An assertion that ends the test, because back() on an empty list is undefined.
  ASSERT_EQ(other.requests().size(), 1u);
  const Request landed = other.requests().back();
  EXPECT_EQ(landed.method, "GET");  // 302 after POST
  // content-type is in the list because the POST had a JSON body; once the request has become a
  // GET without one, that header must go too.
  for (const char* name : {"x-api-key", "authorization", "x-trace", "content-type"})
    EXPECT_TRUE(landed.values(name).empty()) << name;
  // The first hop went to the origin the plug-in named, so it does carry the header.
  EXPECT_EQ(origin.requests().front().values("x-api-key"), std::vector<std::string>{"k-123"});

  // On the same origin the headers, method and body go on.
  response({{"method", "PUT"}, {"url", origin.url("/here")}, {"headers", headers}, {"body", "b"}});
  const Request stay = origin.requests().back();
  EXPECT_EQ(stay.target, "/stay");
  EXPECT_EQ(stay.method, "PUT");
  EXPECT_EQ(stay.body, "b");
  EXPECT_EQ(stay.values("x-api-key"), std::vector<std::string>{"k-123"});
}

// The one rule every outgoing request follows on a redirect (plug-in HTTP, page metadata, updater,
// Claude): http and https only, never from https down to http.
TEST(RedirectRule, NoDowngradeAndNoOtherSchemes) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  // "HTTPS" in capitals must count as https, or the downgrade in that case would slip through.
  // Going up from http to https, or to another host or port, is allowed.
  const std::vector<Case> cases = {
      {"https://a.example/x", "http://a.example/y", false}, {"HTTPS://a.example/", "http://b.example/", false},
      {"https://a.example/", "https://b.example/", true},   {"http://a.example/", "https://a.example/", true},
      {"http://a.example/", "http://b.example:81/", true},  {"http://a.example/", "file:///etc/passwd", false},
      {"http://a.example/", "ftp://a.example/", false},     {"http://a.example/", "not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(util::curl::may_redirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  // The URL gives no port, so the scheme's default, 443, is filled in.
  EXPECT_EQ(util::curl::origin_of("https://A.example/p"), (util::curl::Origin{"https", "A.example", 443}));
}

TEST(HostAllowList, EntriesAndLocalAddresses) {
  using plugins::HostAllowance;
  struct Case {
    std::vector<std::string> list;
    std::string host;
    long port;
    HostAllowance allowance;
  };
  // Case is ignored on both sides, an entry without a port covers every port tried, and a name
  // does not cover its subdomains. "*" yields only any, but an entry naming the host yields named
  // even when it comes after "*". The difference matters for redirects to local addresses. IPv6
  // hosts come in brackets, as in a URL.
  const std::vector<Case> cases = {
      {{"api.example"}, "api.example", 443, HostAllowance::named},
      {{"API.Example"}, "api.EXAMPLE", 80, HostAllowance::named},
      {{"api.example:8080"}, "api.example", 8080, HostAllowance::named},
      {{"api.example:8080"}, "api.example", 443, HostAllowance::refused},
      {{"api.example"}, "www.api.example", 443, HostAllowance::refused},
      {{"*"}, "127.0.0.9", 80, HostAllowance::any},
      {{"*", "127.0.0.9"}, "127.0.0.9", 80, HostAllowance::named},
      {{"local"}, "192.168.1.4", 80, HostAllowance::named},
      {{"local"}, "printer.local", 80, HostAllowance::named},
      {{"local"}, "localhost", 80, HostAllowance::named},
      {{"local"}, "[::1]", 80, HostAllowance::named},
      {{"local"}, "api.example", 443, HostAllowance::refused},
      {{}, "api.example", 443, HostAllowance::refused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plugins::host_allowance(c.list, c.host, c.port), c.allowance) << c.host << ":" << c.port;

  for (const char* local : {"127.0.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.9.9",
                            "100.64.0.1", "0.0.0.0", "::1", "::", "fe80::1", "fd00::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(plugins::is_local_address(local)) << local;
  // Host names and the empty string are not addresses and give false; names such as localhost are
  // matched by host_allowance instead.
  for (const char* remote : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "2001:db8::1", "::ffff:8.8.8.8", "", "host"})
    EXPECT_FALSE(plugins::is_local_address(remote)) << remote;
}

// A redirect is followed only to a host the manifest's list allows, and to a local address only
// where the list names it: "*" lets the plug-in's own URL in, not a redirect into the machine.
TEST_F(PluginHttp, EveryHopIsCheckedAgainstTheManifestsHosts) {
  LoopbackServer inside(route, "127.0.0.9");
  LoopbackServer origin([&inside](const Request& r) {
    if (r.target == "/away") return respond(302, "", {"Location: " + inside.url("/secret")});
    if (r.target == "/here") return respond(302, "", {"Location: /stay"});
    return respond(200, "ok");
  });
  // The listener's port is known only at run time, so it is read back from the URL to build an
  // entry that names the exact port.
  const std::string port = std::to_string(util::curl::origin_of(inside.url("/"))->port);
  struct Case {
    std::vector<std::string> hosts;
    std::string path;
    std::string refusal;  // empty: followed to a 200
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1"}, "/away", "request failed: redirect refused: 127.0.0.9 is not an allowed host"},
      {{"*"}, "/away", "request failed: redirect refused: 127.0.0.9 is a local address"},
      {{"127.0.0.1", "127.0.0.9:1"}, "/away", "request failed: redirect refused: 127.0.0.9 is not an allowed host"},
      {{"example.org"}, "/here", "request failed: 127.0.0.1 is not an allowed host"},
      {{"*", "127.0.0.9"}, "/away", ""},
      {{"127.0.0.1", "127.0.0.9:" + port}, "/away", ""},
      {{"local"}, "/away", ""},
      {{"127.0.0.1"}, "/here", ""},
      {{"*"}, "/here", ""},
  };
  for (const Case& c : cases) {
    // inside serves all the cases and its list keeps growing, so a refused hop is shown by the
    // count staying the same, not by its being zero.
    const std::size_t before = inside.requests().size();
    Answer a = request({{"method", "GET"}, {"url", origin.url(c.path)}, {"allowedHosts", c.hosts}});
    const std::string label = nlohmann::json(c.hosts).dump() + " " + c.path;
    if (c.refusal.empty()) {
      // Stops the test on failure, because the error text is not JSON and parsing it would throw.
      ASSERT_TRUE(a.ok) << label << ": " << a;
      EXPECT_EQ(nlohmann::json::parse(a.text)["status"], 200) << label;
    } else {
      EXPECT_EQ(a, error(c.refusal)) << label;
      EXPECT_EQ(inside.requests().size(), before) << label;
    }
  }
}

// A body of one JSON value is handed on parsed up to the bound on its items, and as its text past it;
// neither costs a tree of millions of values.
TEST_F(PluginHttp, JsonAnswersAreParsedOnlyWithinTheirBound) {
  // Builds an array of n equal items. items(4, "0") is [0,0,0,0], one bracket and three commas, so
  // it counts 4; items(2, "{}") is [{},{}], three brackets and one comma, also 4. Hence n plain
  // items count n, and n empty containers count 2n.
  auto items = [](std::size_t n, const std::string& item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  // The bound itself is still parsed. The two largest cases stay just under the 16 MiB cap:
  // 5592404 items of "{}" make 16777213 bytes and 8388607 of "0" make 16777215, so they are
  // refused parsing for their items, not their size.
  const std::size_t bound = plugins::kMaxJsonItems;
  struct Case {
    std::string body;
    bool parsed;
  };
  // What is counted: each opening bracket and each comma outside a string.
  const std::vector<Case> cases = {
      {items(bound, "0"), true},
      {items(bound + 1, "0"), false},
      {items(bound / 2, "{}"), true},
      {items(bound / 2 + 1, "[]"), false},
      {"{\"a\":\"" + std::string(bound + 10, ',') + "\"}", true},
      {items((16u << 20) / 3 - 1, "{}"), false},
      {items((16u << 20) / 2 - 1, "0"), false},
  };
  for (const Case& c : cases) {
    // Each case has a server of its own, which is gone before the loop moves on, so holding c by
    // reference is sound.
    LoopbackServer server([&c](const Request&) { return respond(200, c.body, {"Content-Type: application/json"}); });
    auto r = response({{"method", "GET"}, {"url", server.url("/")}});
    if (c.parsed) {
      EXPECT_EQ(r["body"], nlohmann::json::parse(c.body)) << c.body.size();
    } else {
      EXPECT_EQ(r["body"], c.body) << c.body.size();
    }
  }
}

TEST_F(PluginHttp, HeadersThatWouldBreakTheRequestAreRefused) {
  // A line break in a value would start a new header line of the value's choosing; a space in a
  // name, or no name, does not make a valid header.
  for (auto [name, value] : {std::pair{"X-A", "1\r\nX-Injected: yes"}, {"X A", "1"}, {"", "1"}, {"X-A", "a\nb"}}) {
    Answer a = request({{"method", "GET"}, {"url", server_.url("/")}, {"headers", {{name, value}}}});
    EXPECT_EQ(a.text.rfind("request failed: ", 0), 0u) << name << ": " << a;
  }
  // The refusal must come before sending: no request, not even one without the bad header, may
  // have arrived.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PluginHttp, TimeOutsBeforeTheHeadAndWhileTheBodyArrives) {
  // The server accepts and reads the request but sends nothing, so the time-out falls before the
  // status line.
  Answer head = request({{"method", "GET"}, {"url", server_.url("/stall-head")}, {"timeoutMs", 300}});
  EXPECT_EQ(head.text.rfind("request failed: ", 0), 0u) << head;
  // Here the head and 10 of the 100 announced bytes arrive first. The different prefix tells a
  // plug-in that the failure came after the head.
  Answer body = request({{"method", "GET"}, {"url", server_.url("/stall-body")}, {"timeoutMs", 300}});
  EXPECT_EQ(body.text.rfind("read body: ", 0), 0u) << body;
  // Relies on nothing listening on port 1, so the connection is refused.
  Answer closed = request({{"method", "GET"}, {"url", "http://127.0.0.1:1/"}});
  EXPECT_EQ(closed.text.rfind("request failed: ", 0), 0u) << closed;
}

TEST_F(PluginHttp, RequestsThatDoNotDecodeAreRefusedBeforeSending) {
  const std::string url = server_.url("/");
  // In turn: no method, no URL, a fractional and a negative time-out, a header value that is a
  // number, headers as a string, and a request that is not an object.
  for (const nlohmann::json& req :
       std::vector<nlohmann::json>{{{"url", url}},
                                   {{"method", "GET"}},
                                   {{"method", "GET"}, {"url", url}, {"timeoutMs", 1.5}},
                                   {{"method", "GET"}, {"url", url}, {"timeoutMs", -1}},
                                   {{"method", "GET"}, {"url", url}, {"headers", {{"X-A", 1}}}},
                                   {{"method", "GET"}, {"url", url}, {"headers", "X-A: 1"}},
                                   "GET"}) {
    Answer a = request(req);
    EXPECT_EQ(a.text.rfind("invalid args `req` for command `plugin_http_request`", 0), 0u) << req.dump() << ": " << a;
  }
  EXPECT_TRUE(server_.requests().empty());
  // A null in an optional field counts as the field being absent, and an unknown field is ignored.
  EXPECT_EQ(response({{"method", "GET"},
                      {"url", url},
                      {"headers", nullptr},
                      {"body", nullptr},
                      {"timeoutMs", nullptr},
                      {"extra", true}})["status"],
            200);
}

}  // namespace
}  // namespace plugins_test
