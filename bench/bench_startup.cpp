// Start-up and idle memory of the real program under a display (run under scripts/with-desktop):
// time from process start to the page's first command reaching the back end, and the resident
// memory of the back end once idle, with the window host (GTK + WebKit's UI side) and the web view's
// own processes counted apart.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "vorpane"; }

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
};

Run start(const fs::path& home) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  int pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    execl(program().c_str(), "vorpane", nullptr);
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

bool wait_for_line(int fd, const std::string& needle) {
  std::string buf;
  char c[4096];
  while (true) {
    ssize_t n = read(fd, c, sizeof c);
    if (n <= 0) return false;
    buf.append(c, n);
    if (buf.find(needle) != std::string::npos) return true;
  }
}

void stop(Run& r) {
  kill(r.pid, SIGTERM);
  int st;
  waitpid(r.pid, &st, 0);
  close(r.out);
}

void BM_StartToFirstCommand(benchmark::State& state) {
  char t[] = "/tmp/vorpane-bench-XXXXXX";
  fs::path home = mkdtemp(t);
  {  // first start creates the database and the keys; measure the starts after it
    Run r = start(home);
    wait_for_line(r.out, "first command");
    stop(r);
  }
  double backend = 0, window_host = 0, web = 0, network = 0;
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Run r = start(home);
    if (!wait_for_line(r.out, "first command")) {
      state.SkipWithError("the program did not reach its first command");
      stop(r);
      break;
    }
    auto dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    times.push_back(dt * 1e3);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
    backend += rss_kib(r.pid) / 1024.0;
    std::map<std::string, long> kids;
    descendants(r.pid, kids);
    for (auto& [name, kib] : kids) {
      if (name == "vorpane-window")
        window_host += kib / 1024.0;
      else if (name.find("WebProces") != std::string::npos)
        web += kib / 1024.0;
      else if (name.find("NetworkPr") != std::string::npos)
        network += kib / 1024.0;
    }
    stop(r);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["backend_rss_MiB"] = backend / n;
  state.counters["windowhost_rss_MiB"] = window_host / n;
  state.counters["webprocess_rss_MiB"] = web / n;
  state.counters["networkprocess_rss_MiB"] = network / n;
  // The median, which one start slowed by the machine does not move.
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
  // The web view's own processes may still be writing their storage as the back end ends.
  std::error_code ignored;
  fs::remove_all(home, ignored);
}
BENCHMARK(BM_StartToFirstCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
