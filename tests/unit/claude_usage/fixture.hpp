// Shared pieces of the Claude meter tests: the fake Claude service (tests/peers/fake_claude.py on
// loopback), a state over a temporary folder with a sealer on an in-memory secret store, fake web
// views, a fake browser opener, and a way to run a coroutine to its end.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "claude_usage/credentials.hpp"
#include "claude_usage/http.hpp"
#include "claude_usage/state.hpp"
#include "claude_usage/usage.hpp"
#include "claude_usage/web_views.hpp"
#include "storage/protect.hpp"
#include "unit/storage/helpers.hpp"
#include "util/runtime.hpp"

namespace claude_test {

// The fake service as a child process; ends when its stdin closes or it is killed by its pid.
class FakeClaude {
 public:
  FakeClaude() {
    // out carries the child's stdout to us, in carries our end to its stdin. If either pipe can't
    // be made, pid_ stays -1 and port_ stays 0.
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    pid_ = ::fork();
    // Each side closes the ends it doesn't use. If the child kept in[1], closing stdin_ would
    // never give it end of file; if the parent kept out[1], the read below would hang when the
    // script dies before printing.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      std::string script = std::string(VORPANE_SOURCE_DIR) + "/tests/peers/fake_claude.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    // Blocks until the script prints its port line, so the port is known once the constructor
    // returns. If exec fails, the child exits with 127, the read meets end of file and port_ stays
    // 0. fclose also closes out[0].
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {0};
    if (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "PORT %d", &port_);
    if (f) std::fclose(f);
  }
  ~FakeClaude() {
    if (stdin_ >= 0) ::close(stdin_);
    // The guard matters: kill with pid -1 would signal every process this user may signal. waitpid
    // then reaps the child so that no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Talks to the service from the calling thread and blocks for the answer. A failed request is
  // recorded as a test failure and gives null JSON, as does an empty body; a null body on POST is
  // sent as an empty object.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    claude_usage::HttpRequest r;
    r.method = method;
    r.url = origin() + path;
    if (method == "POST") r.body = body.is_null() ? "{}" : body.dump();
    auto a = claude_usage::http_send_blocking(r);
    EXPECT_TRUE(a) << (a ? "" : a.error());
    if (!a || a->body.empty()) return {};
    return nlohmann::json::parse(a->body);
  }
  // Queues answers for one method and path.
  void script(const std::string& method, const std::string& path, nlohmann::json responses) {
    control("POST", "/_control/script", {{"method", method}, {"path", path}, {"responses", std::move(responses)}});
  }
  nlohmann::json requests() { return control("GET", "/_control/requests"); }
  // Requests that reached a path other than the control ones.
  std::vector<nlohmann::json> requests_to(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Headers are recorded as name and value pairs. Names match without regard to case, the first
  // match wins, and an absent header gives the same empty string as an empty one.
  static std::string header(const nlohmann::json& request, const std::string& name) {
    for (auto& h : request["headers"]) {
      std::string k = h[0];
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1];
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A browser that hands the authorisation URL to the fake service, which follows it back.
class FakeOpener : public platform::Opener {
 public:
  FakeOpener(FakeClaude& peer, std::string mode) : peer_(peer), mode_(std::move(mode)) {}
  util::Result<void> open_url(const std::string& url) override {
    {
      // The URL is recorded before the failure switch and before the service is called, so
      // opened() shows the attempt in either case. The lock ends first, so a test polling opened()
      // isn't held up by the HTTP exchange.
      std::lock_guard l(m_);
      opened_.push_back(url);
    }
    if (fail) return std::string("no browser");
    peer_.control("POST", "/_control/browse", {{"url", url}, {"mode", mode_}});
    return {};
  }
  util::Result<void> open_path(const std::string&) override { return {}; }
  util::Result<void> reveal_item(const std::string&) override { return {}; }
  std::vector<std::string> opened() {
    std::lock_guard l(m_);
    return opened_;
  }
  // When set, open_url reports an error and the service never hears of the URL.
  bool fail = false;

 private:
  std::mutex m_;
  std::vector<std::string> opened_;
  // Held by reference, so the service must outlive the opener.
  FakeClaude& peer_;
  std::string mode_;
};

// Windows that record what is done to them; tests play the page through `on_evaluate`.
class FakeWebViews : public claude_usage::WebViews {
 public:
  struct Window {
    claude_usage::WebViewOptions options;
    std::string url;
    std::vector<std::string> scripts;
  };
  util::Result<void> create(const claude_usage::WebViewOptions& o) override {
    {
      std::lock_guard l(m_);
      // Recorded before create_error is looked at, so `created` counts refused attempts too, while
      // a refused window never exists. Creating a label again replaces its window.
      created.push_back(o);
      if (create_error) return *create_error;
      windows_[o.label] = Window{o, o.url, {}};
      if (!pages_load) return {};
    }
    // Runs after the lock is released: the mutex isn't recursive, and the callback may call back
    // into this object, for instance to evaluate a script.
    if (o.on_page_finished) o.on_page_finished(o.url);
    return {};
  }
  bool exists(std::string_view label) override {
    std::lock_guard l(m_);
    return windows_.count(std::string(label)) > 0;
  }
  void show_and_focus(std::string_view label) override {
    std::lock_guard l(m_);
    focused.emplace_back(label);
  }
  util::Result<void> close(std::string_view label) override {
    // A label with no window is still recorded and reported as success.
    std::lock_guard l(m_);
    closed.emplace_back(label);
    windows_.erase(std::string(label));
    return {};
  }
  util::Result<void> evaluate(std::string_view label, std::string script) override {
    std::function<void(const std::string&, const std::string&)> hook;
    {
      std::lock_guard l(m_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return std::string("no window ") + std::string(label);
      it->second.scripts.push_back(script);
      all_scripts.emplace_back(std::string(label), script);
      // The hook is copied under the lock and called outside it, so it can play the page by
      // calling navigate, set_url or user_close without a deadlock.
      hook = on_evaluate;
    }
    if (hook) hook(std::string(label), script);
    return {};
  }
  std::optional<std::string> current_url(std::string_view label) override {
    std::lock_guard l(m_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second.url;
  }

  // The page moves to `url` and finishes loading.
  void navigate(const std::string& label, const std::string& url) {
    std::function<void(const std::string&)> loaded;
    {
      std::lock_guard l(m_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      it->second.url = url;
      loaded = it->second.options.on_page_finished;
    }
    if (loaded) loaded(url);
  }
  // Changes the address without a load callback, as when a page is still on its way.
  void set_url(const std::string& label, const std::string& url) {
    std::lock_guard l(m_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.url = url;
  }
  // Drops the window without adding it to `closed`, so tests can tell the user's closing from the
  // code's own.
  void user_close(const std::string& label) {
    std::lock_guard l(m_);
    windows_.erase(label);
  }
  // Reads all_scripts rather than the window's own list, so scripts of windows since closed or
  // replaced are included, in the order they ran.
  std::vector<std::string> scripts_of(const std::string& label) {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (auto& [l2, s] : all_scripts)
      if (l2 == label) out.push_back(s);
    return out;
  }

  std::optional<std::string> create_error;
  bool pages_load = false;  // a new window's page finishes loading at once
  std::function<void(const std::string& label, const std::string& script)> on_evaluate;
  std::vector<claude_usage::WebViewOptions> created;
  std::vector<std::string> focused, closed;
  std::vector<std::pair<std::string, std::string>> all_scripts;

 private:
  std::mutex m_;
  std::map<std::string, Window> windows_;
};

// A file that can't be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on its way to the
  // file system before the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

// A state over a fresh folder: app data in <tmp>/data, home in <tmp>/home, short waits.
class ClaudeTest : public ::testing::Test {
 protected:
  ClaudeTest()
      : secrets_(std::make_shared<storage_test::MemorySecretStore>()),
        protector_(std::make_shared<storage::Protector>(secrets_)),
        views_(std::make_shared<FakeWebViews>()),
        st_(std::make_shared<claude_usage::ClaudeUsageState>()) {
    st_->app_data_dir = dir_.path() / "data";
    st_->home_dir = dir_.path() / "home";
    std::filesystem::create_directories(*st_->app_data_dir);
    st_->sealer = claude_usage::protector_sealer(*protector_);
    st_->web_views = views_;
    st_->blocking = &runtime_.blocking_pool();
    // A reserved test domain, so web requests can't land on a real site.
    st_->endpoints.web_origin = "https://claude.test";
    auto& t = st_->timings;
    // The limits on HTTP requests and on the callback stay in seconds because they bound real
    // loopback exchanges; the pauses below shrink to a few milliseconds.
    t.http_timeout = std::chrono::milliseconds(3000);
    t.hidden_view_settle = t.hidden_poll = t.report_poll = t.login_check = t.logout_pause =
        std::chrono::milliseconds(5);
    t.autofill_pause = t.logout_load_poll = std::chrono::milliseconds(1);
    t.logout_load_deadline = std::chrono::milliseconds(50);
    t.callback_wait = std::chrono::milliseconds(5000);
    // The access token and the rate limit live outside st_ and outlast a test, so each test starts
    // by clearing them.
    claude_usage::clear_access_token();
    claude_usage::set_rate_limited_until(0);
  }
  ~ClaudeTest() override { claude_usage::clear_access_token(); }

  void use_peer(FakeClaude& peer) {
    st_->endpoints.api_origin = peer.origin();
    st_->endpoints.oauth_origin = peer.origin();
  }

  template <class Aw>
  auto run(Aw aw) {
    // Runs the coroutine on the runtime and blocks the test thread until it ends; an exception in
    // it is rethrown here.
    return boost::asio::co_spawn(runtime_.executor(), std::move(aw), boost::asio::use_future).get();
  }

  // These paths read the optional folders directly, so don't call them after a test has reset the
  // folder they build on.
  std::filesystem::path own_file() const { return *st_->app_data_dir / "claude_oauth_creds.json"; }
  std::filesystem::path cli_file() const { return *st_->home_dir / ".claude" / ".credentials.json"; }
  std::filesystem::path cache_file() const { return *st_->app_data_dir / "claude_usage_cache.json"; }

  void write_cli(const std::string& access, const std::string& refresh, std::int64_t expires = 0) {
    write_file(
        cli_file(),
        nlohmann::json{{"claudeAiOauth", {{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", expires}}}}
            .dump());
  }

  // Order matters: secrets_ must exist before protector_ is built from it. Members go in reverse,
  // so st_, which points at the runtime's blocking pool, is released before runtime_, and the
  // folder is removed last.
  storage_test::TempDir dir_;
  util::Runtime runtime_;
  std::shared_ptr<storage_test::MemorySecretStore> secrets_;
  std::shared_ptr<storage::Protector> protector_;
  std::shared_ptr<FakeWebViews> views_;
  std::shared_ptr<claude_usage::ClaudeUsageState> st_;
};

}  // namespace claude_test
