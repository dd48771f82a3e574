// The tray icon with its three-item menu (show, settings, quit). Built once at set-up; the setting
// tray_visible shows or hides it later.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "app/application.hpp"
#include "platform/paths.hpp"
#include "platform/tray.hpp"
#include "util/result.hpp"

namespace app::tray {

// The application id: hosts remember the item's place under it, and the installed icon has its name.
inline constexpr std::string_view kTrayId = platform::paths::kAppIdentifier;
inline constexpr std::string_view kTooltip = "Vorpane";
inline constexpr std::string_view kTitle = "Vorpane";

// The embedded icon set: RGBA PNGs of 16, 22, 24, 32, 48 and 64 pixels, smallest first.
std::span<const std::span<const std::uint8_t>> embedded_icon_set();

// Builds the icon from `pngs`; an image that does not decode logs a warning and leaves the program
// without a tray icon (still success). Other failures are returned.
util::Result<void> build_tray(Application& app, platform::TrayBackend& backend,
                              std::span<const std::span<const std::uint8_t>> pngs = embedded_icon_set());

// Shows or hides the icon (from any thread; carried out on the main thread). No icon: nothing.
void set_visible(Application& app, bool visible);

// Whether a tray host draws the icon now (asked on the bus; no icon: false).
bool hosted(Application& app);

void on_tray_menu_event(Application& app, std::string_view id);
void tray_click_handler(Application& app, const platform::TrayEvent& event);

}  // namespace app::tray
