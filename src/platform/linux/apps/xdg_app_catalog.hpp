// The application catalogue of a freedesktop desktop: installed applications from the desktop entries
// of the XDG data folders, icons from the icon theme (our own lookup: the GTK one is not thread-safe).
// The scan and the theme are plain values, so that tests can point them at folders of their own.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_catalog.hpp"
#include "platform/icon_images.hpp"

namespace platform::linux_impl {

struct AppScan {
  std::vector<std::string> application_dirs;  // searched in order; an earlier entry shadows a later one of the same id
  std::vector<std::string> current_desktops;  // $XDG_CURRENT_DESKTOP, for OnlyShowIn/NotShowIn
  std::string locale;                         // whose Name translation is shown (desktop_entry_locale)
};
// The XDG folders (platform::paths::xdg_data_dirs), the current desktop and the current language.
AppScan default_app_scan();
// The locale an entry's name is translated for: the messages locale (`LC_ALL`, `LC_MESSAGES` or `LANG`),
// codeset dropped, when it is of the program's language, so that its country and modifier count;
// else the program's language alone.
std::string desktop_entry_locale(std::string_view language, std::string_view messages_locale);
std::vector<InstalledApp> scan_installed_apps(const AppScan& scan);

struct IconTheme {
  IconImages* images = nullptr;        // the icon names of a file's type
  std::vector<std::string> icon_dirs;  // icon theme base folders, in order
  std::string theme;                   // the desktop's icon theme; hicolor is always searched last
};
// ~/.icons and the data folders' icons, with the desktop's theme.
IconTheme default_icon_theme(IconImages& images);
// The body of AppCatalog::icon_file.
util::Result<std::string, std::string> find_icon_file(const IconTheme& theme, const std::string& path, int size,
                                                      const files::DenyList* deny);

// The catalogue of this desktop's folders; its icon theme is read on the first icon asked for.
std::unique_ptr<AppCatalog> make_xdg_app_catalog(IconImages& images);
// A catalogue of the given folders (tests).
std::unique_ptr<AppCatalog> make_xdg_app_catalog(AppScan scan, IconTheme theme);

}  // namespace platform::linux_impl
