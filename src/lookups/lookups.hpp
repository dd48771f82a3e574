// The desktop lookups used while editing buttons: installed applications, application icons (PNG
// files in the icon cache), web page titles and icons, images as data URLs. These are the bodies of
// the commands of the same names; failures are plain texts for the UI. What the desktop itself holds
// (its applications, its icon theme) comes from a platform::AppCatalog.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookups/page_head.hpp"
#include "platform/app_catalog.hpp"
#include "platform/file_guard.hpp"
#include "platform/icon_images.hpp"
#include "util/result.hpp"

namespace lookups {

// A text or an error text (a plain util::Result<std::string> cannot tell the two apart on return).
using TextResult = util::Result<std::string, std::string>;
inline TextResult text_ok(std::string s) { return {boost::system::in_place_value, std::move(s)}; }
inline TextResult text_err(std::string s) { return {boost::system::in_place_error, std::move(s)}; }

// The desktop services behind the lookup commands. Set-up registers one (with the desktop's
// catalogue, its icon images and the runtime's blocking pool); all must outlive it.
struct DesktopLookups {
  const platform::AppCatalog& apps;
  platform::IconImages& images;
  boost::asio::thread_pool& blocking;
};

// ---- installed applications ----

using platform::InstalledApp;

// The last listing of installed applications; none until the first.
class InstalledAppsCache {
 public:
  std::optional<std::vector<InstalledApp>> get() const {
    std::lock_guard l(m_);
    return apps_;
  }
  void store(std::vector<InstalledApp> apps) {
    std::lock_guard l(m_);
    apps_ = std::move(apps);
  }
  void clear() {
    std::lock_guard l(m_);
    apps_.reset();
  }

 private:
  mutable std::mutex m_;
  std::optional<std::vector<InstalledApp>> apps_;
};

std::vector<InstalledApp> list_installed_apps(InstalledAppsCache& cache, const platform::AppCatalog& apps);
std::vector<InstalledApp> refresh_installed_apps(InstalledAppsCache& cache, const platform::AppCatalog& apps);
nlohmann::ordered_json installed_apps_json(const std::vector<InstalledApp>& apps);

// ---- application icons ----

struct IconLookup {
  const platform::AppCatalog* apps = nullptr;  // finds the image file of a path
  platform::IconImages* images = nullptr;      // decodes and encodes it
  std::string cache_dir;                       // PNG files "v2-{key}-{mtime}-{size}.png"
  // The paths the page names, and the image files their entries name, are opened through it; none
  // checks nothing (tests of the theme lookup).
  std::shared_ptr<const platform::files::DenyList> deny;
};
// The icon cache of platform::paths (where the window host serves icons from) and this desktop's
// deny-list; the cache folder is empty when no home folder is known.
IconLookup default_icon_lookup(const platform::AppCatalog& apps, platform::IconImages& images);

// The cache file holding the icon of `path` (an application entry, folder or file) at `size`, clamped to
// 16..512; an existing file is reused. Error when no icon can be made or the cache cannot be written.
TextResult app_icon_png(const IconLookup& lookup, std::string_view path, std::uint32_t size);
// "data:image/png;base64,..." of the icon.
TextResult extract_app_icon(const IconLookup& lookup, std::string_view path, std::uint32_t size = 128);
TextResult extract_app_icon_path(const IconLookup& lookup, std::string_view path, std::uint32_t size = 128);
// One entry per path, in order: the cache file's path, or none. Extractions run side by side on `pool`.
boost::asio::awaitable<std::vector<std::optional<std::string>>> extract_app_icon_paths(const IconLookup& lookup,
                                                                                       boost::asio::thread_pool& pool,
                                                                                       std::vector<std::string> paths,
                                                                                       std::uint32_t size = 128);
nlohmann::ordered_json icon_paths_json(const std::vector<std::optional<std::string>>& paths);

// Lanczos (radius 3) scaling of an RGBA image to fit within `size` by `size`, keeping its aspect.
platform::RgbaImage fit_lanczos3(const platform::RgbaImage& image, int size);

// ---- web page metadata ----

struct PageMetadata {
  PageMetadata() = default;  // not an aggregate, so a Result can tell it from an error text
  std::optional<std::string> title;
  std::optional<std::string> icon;  // data URL
};
struct MetadataOptions {
  std::string favicon_service = std::string(kFaviconService);
  std::size_t max_icon_bytes = 4 * 1024 * 1024;
  long timeout_ms = 8000;
};
// Blocking; errors "empty url", "client: {}", "request: {}", "http {status}", "read: {}".
util::Result<PageMetadata> fetch_page_metadata_blocking(std::string_view url, const MetadataOptions& options = {});
boost::asio::awaitable<util::Result<PageMetadata>> fetch_page_metadata(boost::asio::thread_pool& pool, std::string url,
                                                                       MetadataOptions options = {});
nlohmann::ordered_json page_metadata_json(const PageMetadata& m);

// ---- images ----

// The deny-list of this desktop (platform/file_guard.hpp), built once.
std::shared_ptr<const platform::files::DenyList> desktop_deny_list();

// "data:{mime};base64,..." of an image file of at most 12 MiB, opened through `deny`. Errors
// "stat: {}", "read: {}", "path is in sensitive deny-list" and the translated texts of
// "errors.imageTooLarge" and "errors.imageUnsupported".
TextResult read_image_as_data_url(std::string_view path, const platform::files::DenyList& deny);

}  // namespace lookups
