/*
 * Fetches one URL into a bounded string, either in this process or through a spawned program that
 * answers over a pipe. The parent passes the request as arguments; serve_child parses them, runs
 * the same in-process fetch and writes the body or the error's text to one descriptor, with the
 * exit status telling which it is. The parent drains the pipe before it waits for the exit, since
 * a child with more output than a pipe holds would otherwise block in its write and never end.
 */
#include "util/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/curl.hpp"

extern char** environ;

namespace util::fetch {
namespace {

using Clock = std::chrono::steady_clock;

// Past the request's own time-out libcurl has given up; a child still running then is stuck.
constexpr auto kGrace = std::chrono::seconds(15);
// An error's text is short; a child writing more than this beside a small limit is not the helper.
constexpr std::size_t kMaxErrorText = 4096;

Result<std::string> failed(std::string text) { return err<std::string>(std::move(text)); }

struct Body {
  std::string data;
  std::size_t limit;
  bool too_big = false;
};

// Taking fewer bytes than offered makes libcurl abort the transfer, so an oversized body stops at
// the chunk that would pass the limit: with 8 bytes held and a limit of 10, a chunk of 3 is
// refused whole. The flag keeps the reason for the caller.
std::size_t on_data(char* p, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  if (b->data.size() + size * n > b->limit) {
    b->too_big = true;
    return 0;
  }
  b->data.append(p, size * n);
  return size * n;
}

// A pipe may accept only part of a write, so the rest is offered again until nothing is left.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The child's end of the pipe as its standard output, standard input empty, nothing else of this
// process open in it, and the signals a program starts with.
struct Spawn {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  // The actions run in the order added: dup2 must put the pipe on descriptor 1 before closefrom
  // closes everything from 3 up, the pipe's original descriptor included.
  explicit Spawn(int out_fd) {
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    posix_spawnattr_init(&attr);
    // Exec keeps the signal mask and ignored signals, so a SIGPIPE ignored here would stay ignored
    // in the child unless reset.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
};

enum class Read { done, too_large, late };

// Reads the child's output until it closes it, `cap` bytes are passed or `deadline` is.
Read read_until(int fd, std::string& out, std::size_t cap, Clock::time_point deadline) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    // Recomputed on each round, so neither interrupted polls nor a slow trickle of bytes extends
    // the deadline; less than a millisecond left counts as late.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Read::late;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) return Read::done;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Read::done;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > cap) return Read::too_large;
  }
}

}  // namespace

Result<std::string> here(const Request& r) {
  CURL* c = curl_easy_init();
  if (!c) return failed("curl unavailable");
  Body body{{}, r.limit};
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl::WebTransfer web(c, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, r.timeout_s);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (!web.refused().empty()) return failed(web.refused());
  // Comes before the check of rc: the aborted write also sets rc, and libcurl's text for it would
  // hide the real reason.
  if (body.too_big) return failed("response too large");
  if (rc != CURLE_OK) return failed(curl_easy_strerror(rc));
  if (status < 200 || status > 299) return failed("HTTP status " + std::to_string(status));
  return ok(std::move(body.data));
}

Result<std::string> in_child(const std::filesystem::path& program, const Request& r) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failed(std::string("cannot start the fetch helper: ") + std::strerror(errno));
  // Above the standard descriptors, so that the child's dup2 onto 1 always clears close-on-exec.
  int child_end = fcntl(fds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fds[1]);
  if (child_end < 0) {
    ::close(fds[0]);
    return failed(std::string("cannot start the fetch helper: ") + std::strerror(errno));
  }
  std::vector<std::string> args{"vorpane-fetch", r.url, std::to_string(r.limit), std::to_string(r.timeout_s),
                                r.user_agent};
  // These pointers refer into args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc;
  {
    Spawn spawn(child_end);
    rc = posix_spawn(&pid, program.c_str(), &spawn.files, &spawn.attr, argv.data(), environ);
  }
  ::close(child_end);
  if (rc != 0) {
    ::close(fds[0]);
    return failed("cannot start the fetch helper " + program.string() + ": " + std::strerror(rc));
  }
  std::string out;
  // The cap leaves room for an error's text beside a small limit: with a limit of 100, up to 4096
  // bytes are read, and a successful body is held to 100 further down. A time-out of 30 seconds
  // gives the child 45.
  auto read = read_until(fds[0], out, std::max(r.limit, kMaxErrorText),
                         Clock::now() + std::chrono::seconds(r.timeout_s) + kGrace);
  // Killed before the wait below, which would otherwise last as long as a stuck child does.
  if (read != Read::done) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (read == Read::too_large) return failed("response too large");
  if (read == Read::late) return failed("the fetch helper did not finish in time");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (out.size() > r.limit) return failed("response too large");
    return ok(std::move(out));
  }
  // Status 1 with output is the helper's own report of a failed fetch, passed on unchanged.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && !out.empty()) return failed(std::move(out));
  if (WIFSIGNALED(status)) return failed("the fetch helper ended by signal " + std::to_string(WTERMSIG(status)));
  return failed("the fetch helper failed with status " + std::to_string(WEXITSTATUS(status)));
}

int serve_child(int argc, char** argv, int out_fd) {
  if (argc != 5) {
    std::fprintf(stderr, "vorpane-fetch is started by vorpane\n");
    return 2;
  }
  char* end = nullptr;
  Request r;
  r.url = argv[1];
  r.limit = std::strtoull(argv[2], &end, 10);
  // Anything after the digits is refused: "12x" stops at the x and ends with 2.
  if (*end) return 2;
  r.timeout_s = std::strtol(argv[3], &end, 10);
  if (*end) return 2;
  r.user_agent = argv[4];
  auto body = here(r);
  if (!write_all(out_fd, body ? *body : body.error())) return 3;
  return body ? 0 : 1;
}

}  // namespace util::fetch
