// Installed applications and their icons from a test XDG data folder and icon theme (real
// gdk-pixbuf decoding and PNG encoding), and page metadata from a loopback HTTP server of the test.
#include "util/result.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>

#include "desktop_env.hpp"
#include "lookups/lookups.hpp"
#include "platform/linux/actions_desktop.hpp"
#include "platform/linux/apps/xdg_app_catalog.hpp"
#include "support/loopback_listener.hpp"
#include "util/encoding.hpp"

using namespace actions_it;

namespace {

// Four bytes per pixel, row by row, with alpha 255 so the image is opaque: 256x200 gives 204800
// bytes.
platform::RgbaImage solid(int w, int h) {
  platform::RgbaImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {200, 40, 90, 255});
  return img;
}

// The ASSERT macros need a void function and on failure leave only this helper, so the calling
// test runs on after a failed write.
void write_png(const fs::path& p, int w, int h) {
  auto png = platform::pixbuf_icon_images().encode_png(solid(w, h));
  ASSERT_TRUE(png) << png.error();
  write_file(p, std::string(png->begin(), png->end()));
  // write_file does not report a failed stream, so a short or missing file is caught here, before
  // it shows up as a puzzling icon lookup error.
  ASSERT_EQ(fs::file_size(p), png->size());
  // Byte 0 of a PNG signature is 0x89; the letters follow at bytes 1 to 3.
  ASSERT_EQ(read_file(p).substr(1, 3), "PNG") << png->size();
}

TEST(Lookups, InstalledAppsAndTheirIconsFromTheDesktopFolders) {
  auto& env = DesktopEnv::instance();
  fs::path apps = env.sys / "applications", icons = env.data / "icons/hicolor";
  write_file(apps / "org.test.Editor.desktop",
             "[Desktop Entry]\nType=Application\nName=Editor\nName[ko]=편집기\nIcon=org.test.editor\nExec=true\n");
  write_file(apps / "org.test.Vector.desktop",
             "[Desktop Entry]\nType=Application\nName=Vector\nIcon=org.test.vector\nExec=true\n");
  write_file(apps / "org.test.NoIcon.desktop", "[Desktop Entry]\nType=Application\nName=Plain\nExec=true\n");
  // The sizes declared here belong to the folders filled below: a fixed 256 for Editor, a scalable
  // one for Vector and a fixed 48 for the generic program icon.
  write_file(icons / "index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=256x256/apps,scalable/apps,48x48/apps\n"
             "[256x256/apps]\nSize=256\nType=Fixed\n[48x48/apps]\nSize=48\nType=Fixed\n"
             "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  write_png(icons / "256x256/apps/org.test.editor.png", 256, 200);
  write_file(
      icons / "scalable/apps/org.test.vector.svg",
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="20"><rect width="10" height="20" fill="#08f"/></svg>)");
  write_png(icons / "48x48/apps/application-x-executable.png", 48, 48);

  auto scan = platform::linux_impl::default_app_scan();
  // The user's data folder has to come first and the test's system folder second, because the
  // resize below keeps exactly these two.
  EXPECT_EQ(scan.application_dirs.front(), (env.data / "applications").string());
  EXPECT_EQ(scan.application_dirs.at(1), apps.string());
  scan.application_dirs.resize(2);  // leave out the machine's own applications
  scan.locale = "ko";
  auto list = platform::linux_impl::scan_installed_apps(scan);
  std::vector<std::string> names;
  for (const auto& a : list) names.push_back(a.name);
  // The order follows the displayed name, not the file name: with locale ko, Editor becomes 편집기,
  // whose UTF-8 bytes sort after the ASCII names. Fake Opener is not written by this test; its
  // entry is already in the folders.
  EXPECT_EQ(names, (std::vector<std::string>{"Fake Opener", "Plain", "Vector", "편집기"}));

  auto theme = platform::linux_impl::default_icon_theme(platform::pixbuf_icon_images());
  // A fixed theme name keeps the result independent of the theme chosen on the machine.
  theme.theme = "hicolor";
  auto catalog = platform::linux_impl::make_xdg_app_catalog(scan, theme);
  auto lookup = lookups::default_icon_lookup(*catalog, platform::pixbuf_icon_images());
  EXPECT_EQ(lookup.cache_dir, (env.cache / "vorpane/icons").string());
  boost::asio::thread_pool pool(4);
  // Results are matched to paths by index, so the entry that does not exist sits in the middle: it
  // must leave an empty slot and not shift those after it.
  std::vector<std::string> paths = {(apps / "org.test.Editor.desktop").string(), (apps / "gone.desktop").string(),
                                    (apps / "org.test.Vector.desktop").string(),
                                    (apps / "org.test.NoIcon.desktop").string()};
  boost::asio::io_context io;
  auto op = lookups::extract_app_icon_paths(lookup, pool, paths, 128);
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // The coroutine makes progress only inside run(), which returns once it has finished; calling
  // f.get() before this would block forever.
  io.run();
  auto out = f.get();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], std::nullopt);
  // The longer side becomes 128 and the ratio is kept: 256x200 is halved to 128x100, the 10x20
  // drawing grows 6.4 times to 64x128, and the entry without an icon gets the 48x48 generic one
  // enlarged to 128x128. The {0, 0} only keeps the indexes aligned with the missing entry.
  const std::pair<int, int> dims[] = {{128, 100}, {0, 0}, {64, 128}, {128, 128}};
  for (std::size_t i : {0u, 2u, 3u}) {
    // The streamed text is evaluated only when the assertion fails, so the second lookup, made for
    // its error message, does not run otherwise.
    ASSERT_TRUE(out[i]) << paths[i] << ": " << lookups::app_icon_png(lookup, paths[i], 128).error();
    auto img = platform::pixbuf_icon_images().load(*out[i], 0);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(std::pair(img->width, img->height), dims[i]) << paths[i];
    EXPECT_EQ(fs::path(*out[i]).parent_path(), env.cache / "vorpane/icons");
  }
  // The cache folder must be open to its owner alone (0700). The mask drops the set-id and sticky
  // bits from the comparison.
  EXPECT_EQ(fs::status(env.cache / "vorpane").permissions() & fs::perms::all, fs::perms::owner_all);
  auto data = lookups::extract_app_icon(lookup, paths[0], 128);
  ASSERT_TRUE(data);
  // iVBOR is how the PNG signature begins in base64, and rfind with position 0 tests for a prefix.
  EXPECT_EQ(data->rfind("data:image/png;base64,iVBOR", 0), 0u);
  pool.join();
}

// A small HTTP/1.1 server on 127.0.0.1: a table from path to answer, one connection at a time.
class LoopbackServer {
 public:
  struct Answer {
    int status = 200;
    std::string headers;  // extra header lines, each ending in \r\n
    std::string body;
  };
  // The server thread reads this table without taking m_, so tests change it only between fetches,
  // when no request is being answered.
  std::map<std::string, Answer> routes;
  std::vector<std::string> requests;  // request lines with their Referer

  // The thread starts in the constructor body, when the members declared below, m_ and stop_ among
  // them, are already initialised; serve() uses them at once.
  LoopbackServer() {
    auto l = test_support::listen_loopback();
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes an accept that is blocking, and its error ends serve(). The join
  // has to happen here, since destroying a joinable std::thread terminates the process.
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Hands out a copy made under the lock, so a test can search it while the server thread goes on
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard l(m_);
    return requests;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{1, 0};  // a client that never sends a request (a TLS hello) is dropped quickly
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on to the blank line that ends the
      // headers. On a time-out or a closed connection the loop stops with what came, and that is
      // still logged and answered like a request.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string line = req.substr(0, req.find("\r\n"));
      // "GET /a HTTP/1.1" becomes "/a HTTP/1.1" here and "/a" on the next line. Without a space,
      // npos + 1 wraps to 0 and the whole line is kept.
      std::string path = line.substr(line.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string referer;
      // The searched text is 11 characters long, which is the offset of the value; the search for
      // its end starts at r + 2 to skip the line break in front of the header.
      if (auto r = req.find("\r\nReferer: "); r != std::string::npos)
        referer = req.substr(r + 11, req.find("\r\n", r + 2) - r - 11);
      {
        // Logged before the answer is sent, so a client that has its answer is sure to find its
        // request in seen().
        std::lock_guard l(m_);
        requests.push_back(path + (referer.empty() ? "" : " <- " + referer));
      }
      // Only the lookup drops the query: "/x?y=1" is answered by the route "/x" but logged in
      // full.
      auto it = routes.find(path.substr(0, path.find('?')));
      Answer a = it == routes.end() ? Answer{404, "Content-Type: text/plain\r\n", "missing"} : it->second;
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" + a.headers +
                         "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string all = head + a.body;
      // send may take only part of a large answer, hence the loop. MSG_NOSIGNAL turns a client
      // that hung up into an error return instead of a SIGPIPE that would kill the test process.
      for (std::size_t done = 0; done < all.size();) {
        ssize_t n = ::send(c, all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
};

// Only the eight signature bytes are real; the tests expect these bytes back unchanged in base64,
// so no decodable image is needed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fake-png-bytes";

class Metadata : public testing::Test {
 protected:
  LoopbackServer server;
  lookups::MetadataOptions options;
  // Points the favicon service at the test's own server, so no lookup leaves the machine. None of
  // the tests adds a route for it, so it answers 404.
  void SetUp() override { options.favicon_service = server.url("/s2/favicons"); }
  util::Result<lookups::PageMetadata> fetch(std::string_view url) {
    return lookups::fetch_page_metadata_blocking(url, options);
  }
  static LoopbackServer::Answer html(std::string body) {
    return {200, "Content-Type: text/html; charset=utf-8\r\n", std::move(body)};
  }
  static LoopbackServer::Answer image(std::string type, std::string body) {
    return {200, "Content-Type: " + type + "\r\n", std::move(body)};
  }
};

// /start leads to /hop by a relative address and from there to /site/final.html by an absolute
// one. The icon's relative "icon.png" must then become /site/icon.png; resolved against /start it
// would be /icon.png, which has no route.
TEST_F(Metadata, RedirectsResolveAgainstTheFinalAddress) {
  server.routes["/start"] = {302, "Location: /hop\r\n", ""};
  server.routes["/hop"] = {301, "Location: " + server.url("/site/final.html") + "\r\n", ""};
  server.routes["/site/final.html"] = html(R"(<html><head><title> Final &amp; Page </title>
      <link rel="icon" href="icon.png"></head><body>)" +
                                           std::string(100000, 'x') + "</body></html>");
  server.routes["/site/icon.png"] = image("image/png", kPng);
  auto r = fetch("  " + server.url("/start") + "  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "Final & Page");
  EXPECT_EQ(r->icon, "data:image/png;base64," + util::to_base64(kPng));
  auto seen = server.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/site/icon.png <- " + server.url("/site/final.html")), seen.end());
}

// The first three links fail for different reasons: an HTML type, 5000 bytes against a limit of
// 1000, and an empty body. Only the GIF is left.
TEST_F(Metadata, NonImageAndOversizedAnswersArePassedOver) {
  options.max_icon_bytes = 1000;
  server.routes["/"] =
      html(R"(<head><link rel="apple-touch-icon" href="/touch.png"><link rel="icon" sizes="64x64" href="/big.png">
      <link rel="icon" href="/empty.png"><link rel="icon" href="/ok.gif"></head>)");
  server.routes["/touch.png"] = html("<html>not an icon</html>");
  server.routes["/big.png"] = image("image/png", std::string(5000, 'p'));
  server.routes["/empty.png"] = image("image/png", "");
  server.routes["/ok.gif"] = {200, "", "GIF89a"};  // no Content-Type: guessed from the address
  auto r = fetch(server.url("/"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, std::nullopt);
  EXPECT_EQ(r->icon, "data:image/gif;base64," + util::to_base64("GIF89a"));
}

TEST_F(Metadata, MissingFaviconAndAPageWithoutHead) {
  server.routes["/a"] = html("<title>Only A Title</title>");
  auto r = fetch(server.url("/a"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "Only A Title");
  EXPECT_EQ(r->icon, std::nullopt);
  // Taken before the second fetch, because the log keeps growing for the whole test.
  auto seen = server.seen();
  EXPECT_EQ(seen.size(), 3u);  // the page, the favicon service, /favicon.ico

  server.routes["/plain"] = html("<html><body>no head at all</body></html>");
  server.routes["/favicon.ico"] = image("image/x-icon", "ICO");
  r = fetch(server.url("/plain"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, std::nullopt);
  EXPECT_EQ(r->icon, "data:image/x-icon;base64," + util::to_base64("ICO"));
}

// The manifest lies in /static, so its "icon.png" means /static/icon.png and not /icon.png beside
// the page. Its icon is also preferred to the apple-touch-icon.
TEST_F(Metadata, ManifestIconsResolveAgainstTheManifest) {
  server.routes["/"] = html(
      R"(<head><link rel="apple-touch-icon" href="/touch.png"><link rel="manifest" href="/static/m.json"></head>)");
  server.routes["/static/m.json"] = {200, "Content-Type: application/manifest+json\r\n",
                                     R"({"name":"x","icons":[{"src":"icon.png","sizes":"512x512"}]})"};
  server.routes["/static/icon.png"] = image("image/png", kPng);
  server.routes["/touch.png"] = image("image/png", "touch");
  auto r = fetch(server.url("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->icon, "data:image/png;base64," + util::to_base64(kPng));

  // One icon without "src" discards the whole manifest.
  server.routes["/static/m.json"].body = R"({"icons":[{"src":"icon.png","sizes":"512x512"},{"sizes":"48x48"}]})";
  // The first manifest icon is still valid and served, yet the result falls back to the touch
  // icon.
  r = fetch(server.url("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->icon, "data:image/png;base64," + util::to_base64("touch"));
}

TEST_F(Metadata, PageFailures) {
  server.routes["/err"] = {500, "", "boom"};
  server.routes["/to-file"] = {302, "Location: file:///etc/passwd\r\n", ""};
  EXPECT_EQ(fetch(server.url("/err")).error(), "http 500");
  EXPECT_EQ(fetch(server.url("/nothing")).error(), "http 404");
  // U+3000, the ideographic space, counts as blank too, so nothing is left after trimming.
  EXPECT_EQ(fetch(" \u3000 ").error(), "empty url");
  for (std::string url : {std::string("ftp://127.0.0.1/x"), server.url("/to-file"),
                          "127.0.0.1:" + server.url("").substr(17) + "/x"}) {  // no scheme: https to a plain server
    auto r = fetch(url);
    ASSERT_FALSE(r) << url;
    // Only the prefix is compared, as the rest of the text differs with the kind of failure.
    EXPECT_EQ(r.error().rfind("request: ", 0), 0u) << url << " -> " << r.error();
  }
  // Missing values are written as null; the keys stay in the object.
  EXPECT_EQ(lookups::page_metadata_json(lookups::PageMetadata{}).dump(), R"({"title":null,"icon":null})");
}

}  // namespace
