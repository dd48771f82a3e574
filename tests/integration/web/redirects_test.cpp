// Every web client of the program follows a redirect from http up to https, and none comes back down
// to http: neither straight from https nor after starting on http. Real TLS on loopback, trusted
// through the system's CA bundle in a child of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "claude_usage/http.hpp"
#include "lookups/lookups.hpp"
#include "platform/linux/system/updater.hpp"
#include "support/redirect_peers.hpp"

namespace {

using test_support::RedirectPeers;

// What a client made of a URL: "ok" or its error text.
using Client = std::function<std::string(const std::string& url)>;

std::string claude(const std::string& url) {
  claude_usage::HttpRequest req;
  req.url = url;
  auto r = claude_usage::http_send_blocking(req);
  return r ? "ok" : r.error();
}

std::string updater(const std::string& url) {
  platform::linux_impl::UpdaterConfig config;
  config.install_path = "/nonexistent/vorpane";
  config.fetch_program = VORPANE_FETCH_PROGRAM;
  auto u = platform::linux_impl::make_updater(config);
  platform::UpdateInfo info;
  info.url = url;
  auto r = u->download_and_install(info, {});
  return r ? "ok" : r.error();
}

struct Case {
  const char* name;
  Client client;
  std::string refused;  // the text of a refused redirect
  std::string served;   // the text after a good redirect from http to https
};

TEST(WebClients, RedirectsGoUpToHttpsAndNeverBackDown) {
  if (!RedirectPeers::can_trust()) GTEST_SKIP() << "needs root to trust the test certificate in a mount namespace";
  RedirectPeers peers;
  ASSERT_TRUE(peers.ready());
  auto page_metadata = [&peers](const std::string& url) -> std::string {
    lookups::MetadataOptions options;
    options.favicon_service = peers.http("/favicons");  // nothing leaves loopback
    auto r = lookups::fetch_page_metadata_blocking(url, options);
    return r ? "ok" : r.error();
  };
  const std::string down = "redirect refused: https to http";
  const Case cases[] = {
      {"page metadata", page_metadata, "request: " + down, "ok"},
      {"claude", claude, down, "ok"},
      // The package arrives and is then refused for its signature.
      {"updater", updater, "download failed: " + down, "the update public key is not valid"},
  };
  // The client's text for `url`, and the requests the servers received meanwhile.
  auto fetch = [&peers](const Client& client, const std::string& url) {
    const auto before = peers.requests().size();
    auto text = peers.trusting([&] { return client(url); });
    auto all = peers.requests();
    return std::make_pair(text, std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));
  };
  using Requests = std::vector<std::string>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch(c.client, peers.https("/to/http/landed")),
              std::make_pair(c.refused, Requests{"https /to/http/landed"}));
    EXPECT_EQ(fetch(c.client, peers.http("/to/https/to/http/landed")),
              std::make_pair(c.refused, Requests{"http /to/https/to/http/landed", "https /to/http/landed"}));
    auto [text, sent] = fetch(c.client, peers.http("/to/https/landed"));
    EXPECT_EQ(text, c.served);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(Requests(sent.begin(), sent.begin() + 2), (Requests{"http /to/https/landed", "https /landed"}));
  }
}

}  // namespace
