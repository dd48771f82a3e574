// The desktop lookups used while editing buttons: installed applications, application icons (PNG
// files in the icon cache), web page titles and icons, images as data URLs. These are the bodies of
// the commands of the same names; failures are plain texts for the UI.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/page_head.hpp"
#include "actions/state.hpp"
#include "platform/file_guard.hpp"
#include "platform/icon_images.hpp"
#include "platform/key_file.hpp"
#include "util/result.hpp"

namespace actions {

// A text or an error text (a plain util::Result<std::string> cannot tell the two apart on return).
using TextResult = util::Result<std::string, std::string>;
inline TextResult text_ok(std::string s) { return {boost::system::in_place_value, std::move(s)}; }
inline TextResult text_err(std::string s) { return {boost::system::in_place_error, std::move(s)}; }

// ---- installed applications (XDG desktop entries) ----

struct AppScan {
  std::vector<std::string> application_dirs;  // searched in order; an earlier entry shadows a later one of the same id
  std::vector<std::string> current_desktops;  // $XDG_CURRENT_DESKTOP, for OnlyShowIn/NotShowIn
  std::string locale;                         // whose Name translation is shown (desktop_entry_locale)
  const platform::KeyFiles* key_files = nullptr;
};
// The XDG folders ($XDG_DATA_HOME, then $XDG_DATA_DIRS), the current desktop and the current language.
AppScan default_app_scan(const platform::KeyFiles& key_files);
// The locale an entry's name is translated for: the messages locale (`LC_ALL`, `LC_MESSAGES` or `LANG`),
// codeset dropped, when it is of the program's language, so that its country and modifier count;
// else the program's language alone.
std::string desktop_entry_locale(std::string_view language, std::string_view messages_locale);
std::vector<InstalledApp> scan_installed_apps(const AppScan& scan);
std::vector<InstalledApp> list_installed_apps(InstalledAppsCache& cache, const AppScan& scan);
std::vector<InstalledApp> refresh_installed_apps(InstalledAppsCache& cache, const AppScan& scan);
nlohmann::ordered_json installed_apps_json(const std::vector<InstalledApp>& apps);

// ---- application icons ----

struct IconLookup {
  platform::IconImages* images = nullptr;
  std::string cache_dir;               // PNG files "v2-{key}-{mtime}-{size}.png"
  std::vector<std::string> icon_dirs;  // icon theme base folders, in order
  std::string theme;                   // the desktop's icon theme; hicolor is always searched last
  // The paths the page names, and the image files their entries name, are opened through it; none
  // checks nothing (tests of the theme lookup).
  std::shared_ptr<const platform::files::DenyList> deny;
  const platform::KeyFiles* key_files = nullptr;  // reads desktop entries and theme indexes
};
// $XDG_CACHE_HOME/vorpane/icons (else ~/.cache/vorpane/icons).
std::string icon_cache_dir();
IconLookup default_icon_lookup(platform::IconImages& images, const platform::KeyFiles& key_files);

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
inline constexpr std::string_view kDeniedPath = "path is in sensitive deny-list";

// "data:{mime};base64,..." of an image file of at most 12 MiB, opened through `deny`. Errors
// "stat: {}", "read: {}", "path is in sensitive deny-list" and the translated texts of
// "errors.imageTooLarge" and "errors.imageUnsupported".
TextResult read_image_as_data_url(std::string_view path, const platform::files::DenyList& deny);

}  // namespace actions
