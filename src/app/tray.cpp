/*
 * Links the icon PNGs into the executable, has the back end decode them, and keeps the finished
 * icon in the state registry, where set_visible and hosted look it up. Until build_tray has
 * registered the holder, set_visible does nothing and hosted answers false. Menu choices and
 * clicks come back through callbacks that hold the Application by reference, so it must outlive
 * the icon.
 */
#include "app/tray.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "app/window_rules.hpp"
#include "base/log.hpp"

// The icon set travels inside the binary, pre-scaled to the sizes hosts draw, so that start-up
// decodes a few small images; the assembler finds them through the source include path.
#define VORPANE_TRAY_SIZES(X) X(16) X(22) X(24) X(32) X(48) X(64)
// For size 16 this yields the labels vorpane_tray_16_begin and vorpane_tray_16_end around the raw
// file bytes. The end label sits one past the last byte, so the two form a half-open range.
#define VORPANE_TRAY_INCBIN(size)                 \
  ".balign 16\n"                                  \
  "vorpane_tray_" #size                           \
  "_begin:\n"                                     \
  ".incbin \"../resources/icons/tray/tray-" #size \
  ".png\"\n"                                      \
  "vorpane_tray_" #size "_end:\n"
// .previous returns to the section in use before; without it, whatever the compiler emits next
// would land in .rodata.
__asm__(".section .rodata\n" VORPANE_TRAY_SIZES(VORPANE_TRAY_INCBIN) ".previous\n");
// These names must match the assembler labels exactly, hence the C linkage.
#define VORPANE_TRAY_EXTERN(size) \
  extern "C" const std::uint8_t vorpane_tray_##size##_begin[], vorpane_tray_##size##_end[];
VORPANE_TRAY_SIZES(VORPANE_TRAY_EXTERN)

namespace app::tray {

namespace {
// The one tray icon of the process, kept in the state registry.
struct TrayHolder {
  std::unique_ptr<platform::TrayIcon> icon;
};
}  // namespace

std::span<const std::span<const std::uint8_t>> embedded_icon_set() {
#define VORPANE_TRAY_SPAN(size) std::span<const std::uint8_t>(vorpane_tray_##size##_begin, vorpane_tray_##size##_end),
  static const std::span<const std::uint8_t> set[] = {VORPANE_TRAY_SIZES(VORPANE_TRAY_SPAN)};
  return set;
}

util::Result<void> build_tray(Application& app, platform::TrayBackend& backend,
                              std::span<const std::span<const std::uint8_t>> pngs) {
  // All or nothing: one image that fails to decode returns before create, so no holder is
  // registered.
  std::vector<platform::RgbaImage> icons;
  for (auto png : pngs) {
    auto image = backend.decode_png(png.data(), png.size());
    if (!image) {
      vlog::warn(vlog::kTray, "failed to load tray icon; skipping tray", {vlog::field("error", image.error())});
      return {};
    }
    icons.push_back(std::move(*image));
  }
  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.title = std::string(kTitle);
  spec.icon_name = std::string(kTrayId);
  spec.icons = std::move(icons);
  spec.tooltip = std::string(kTooltip);
  // The ids are the strings on_tray_menu_event compares; an id changed only here would make its
  // item do nothing.
  spec.menu = {{"show", "Show Vorpane", ""}, {"settings", "Settings\xE2\x80\xA6", "CmdOrCtrl+,"}, {"quit", "Quit", ""}};
  spec.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  spec.on_event = [&app](const platform::TrayEvent& e) { tray_click_handler(app, e); };
  auto icon = backend.create(std::move(spec));
  if (!icon) return icon.error();
  app.states().manage(std::make_shared<TrayHolder>(TrayHolder{std::move(*icon)}));
  return {};
}

void set_visible(Application& app, bool visible) {
  auto holder = app.states().get<TrayHolder>();
  if (!holder || !holder->icon) return;
  util::Result<void> outcome;
  // The lambda writes to a local by reference, so this relies on run_on_main returning only once
  // the lambda has finished or will never run.
  bool ran = app.handle().run_on_main([&] { outcome = holder->icon->set_visible(visible); });
  // A default outcome means success, so a call that never ran needs an error of its own to reach
  // the log.
  if (!ran) outcome = std::string("main loop is gone");
  if (!outcome)
    vlog::warn(vlog::kTray, "tray set_visible failed",
               {vlog::field("error", outcome.error()), vlog::field("visible", visible)});
}

bool hosted(Application& app) {
  auto holder = app.states().get<TrayHolder>();
  return holder && holder->icon && holder->icon->hosted();
}

void on_tray_menu_event(Application& app, std::string_view id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "settings") {
    if (auto r = open_settings(app); !r)
      vlog::warn(vlog::kTray, "open settings from tray failed", {vlog::field("error", r.error())});
  } else if (id == "quit") {
    // Exits outright, since a close request on the main window is turned into hiding it.
    app.exit(0);
  }
}

void tray_click_handler(Application& app, const platform::TrayEvent& e) {
  using platform::TrayEventKind;
  // Only the release counts, so a left press followed by its release shows the window once, not
  // twice.
  const bool left_release =
      e.kind == TrayEventKind::click && e.button == platform::MouseButton::left && e.state == platform::ButtonState::up;
  if (left_release || e.kind == TrayEventKind::activate) show_main_window(app);
}

}  // namespace app::tray
