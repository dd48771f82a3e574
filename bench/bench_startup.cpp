// Start-up of the real program under a display (run under scripts/with-desktop): the time from the
// exec of `vorpane` to the page's first command reaching the back end, as the user waits for it,
// and the resident memory of every process once the program is idle.
//
// Usage: bench_startup [program ...]   (default: this build's src/vorpane)
// Several programs (a build of an earlier version beside this one) are started in turn, round by
// round, so that the machine's load falls on each alike. STARTS sets the rounds (default 5).
//
// What a start includes: a fresh process of the back end, its window host and WebKit's processes;
// the data folder, the web view's profile and its caches as one earlier session of the same
// program left them (a user's second start). The operating system's file cache is not dropped, as
// after any earlier start. A first-ever start (a fresh home folder) is timed once per program.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = std::chrono::seconds(3);
// A first session lasts long enough for the page to settle and the web view to write its storage.
constexpr auto kFirstSession = std::chrono::seconds(6);

fs::path default_program() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "vorpane";
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Descendants of `pid` by their command name, with their resident memory summed.
void descendants(int pid, std::map<std::string, long>& out) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = s.substr(s.find('(') + 1, close - s.find('(') - 1);
    int ppid = std::atoi(s.c_str() + close + 4);
    if (ppid != pid) continue;
    int child = std::stoi(n);
    out[comm] += rss_kib(child);
    descendants(child, out);
  }
}

struct Run {
  int pid = -1;
  int out = -1;
  Clock::time_point t0;
};

Run start(const fs::path& program, const fs::path& home) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // Room for what an idle program logs while nobody reads it.
  fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  Run r;
  r.t0 = Clock::now();
  r.pid = fork();
  if (r.pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    execl(program.c_str(), "vorpane", nullptr);
    _exit(127);
  }
  close(fds[1]);
  r.out = fds[0];
  return r;
}

// Milliseconds from the exec to the back end's line about the first command; negative when the
// program ended first.
double until_first_command(const Run& r) {
  std::string buf;
  char c[4096];
  while (true) {
    ssize_t n = read(r.out, c, sizeof c);
    if (n <= 0) return -1;
    buf.append(c, static_cast<std::size_t>(n));
    if (buf.find("first command") != std::string::npos)
      return std::chrono::duration<double, std::milli>(Clock::now() - r.t0).count();
  }
}

void stop(Run& r) {
  kill(r.pid, SIGTERM);
  int st;
  waitpid(r.pid, &st, 0);
  close(r.out);
}

struct Program {
  fs::path path;
  fs::path home;
  double first_ever = 0;
  std::vector<double> starts;
  std::map<std::string, double> mib;  // process kind -> resident MiB summed over the starts
};

std::string kind_of(const std::string& comm) {
  if (comm == "vorpane-window") return "window host";
  if (comm.find("WebProces") != std::string::npos) return "web process";
  if (comm.find("NetworkPr") != std::string::npos) return "network process";
  return "other";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Program> programs;
  for (int i = 1; i < argc; ++i) programs.emplace_back().path = fs::absolute(argv[i]);
  if (programs.empty()) programs.emplace_back().path = default_program();
  const int rounds = std::max(1, std::getenv("STARTS") ? std::atoi(std::getenv("STARTS")) : 5);

  std::printf(
      "start -> first page command: from the exec of vorpane to the back end's receipt of the page's first command;\n"
      "  each start a fresh process tree (back end, window host, WebKit's web and network processes), with the data\n"
      "  folder and the web view's profile and caches as one earlier session left them; file cache not dropped.\n"
      "  first-ever start: a fresh home folder (database, keys and web view profile created).\n"
      "  memory: resident, %lld s after the first command. %d rounds, programs in turn; load average %s\n",
      static_cast<long long>(kIdle.count()), rounds, load_average().c_str());
  std::fflush(stdout);

  for (auto& p : programs) {
    char t[] = "/tmp/vorpane-bench-XXXXXX";
    p.home = mkdtemp(t);
    Run r = start(p.path, p.home);
    p.first_ever = until_first_command(r);
    std::this_thread::sleep_for(kFirstSession);
    stop(r);
  }
  for (int round = 0; round < rounds; ++round) {
    for (auto& p : programs) {
      Run r = start(p.path, p.home);
      double ms = until_first_command(r);
      if (ms < 0) {
        std::fprintf(stderr, "%s did not reach its first command\n", p.path.c_str());
        stop(r);
        return 1;
      }
      p.starts.push_back(ms);
      std::this_thread::sleep_for(kIdle);
      p.mib["back end"] += rss_kib(r.pid) / 1024.0;
      std::map<std::string, long> kids;
      descendants(r.pid, kids);
      for (auto& [comm, kib] : kids) p.mib[kind_of(comm)] += kib / 1024.0;
      stop(r);
    }
  }

  for (auto& p : programs) {
    auto [lo, hi] = std::minmax_element(p.starts.begin(), p.starts.end());
    std::printf(
        "%s\n  start -> first page command: median %.0f ms (%.0f-%.0f over %zu starts); first-ever start %.0f ms\n",
        p.path.c_str(), median(p.starts), *lo, *hi, p.starts.size(), p.first_ever);
    std::printf("  resident memory:");
    for (const char* k : {"back end", "window host", "web process", "network process"})
      std::printf(" %s %.1f MiB%s", k, p.mib[k] / static_cast<double>(p.starts.size()),
                  std::string(k) == "network process" ? "\n" : ",");
    std::error_code ignored;  // the web view's processes may still be writing their storage
    fs::remove_all(p.home, ignored);
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
