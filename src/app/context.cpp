/*
 * Fills the application's configuration from constants, build-time macros and the script hashes of
 * the embedded pages. The startup code creates the windows listed in the result, hands the content
 * policy to the window host and makes the updater from the endpoint and key.
 */
#include "app/context.hpp"

#include "platform/paths.hpp"
#include "platform/web_assets.hpp"

namespace app {

const char* const kProductName = "Vorpane";
const char* const kVersion = VORPANE_VERSION;

AppContext build_context() {
  AppContext c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = platform::paths::kAppIdentifier;
  c.deep_link_scheme = "vorpane";
  WindowConfig main;
  // The second-launch handler finds the window to bring forward by this label, so the two must
  // match.
  main.label = "main";
  main.url = "index.html";
  main.title = "Vorpane";
  main.width = 330;
  main.height = 550;
  main.center = false;
  main.visible = true;
  main.focus = true;
  main.resizable = false;
  main.minimizable = true;
  main.maximizable = true;
  main.closable = true;
  main.fullscreen = false;
  main.maximized = false;
  main.transparent = false;
  main.always_on_top = false;
  main.always_on_bottom = false;
  main.skip_taskbar = false;
  main.shadow = true;
  main.drag_drop = true;
  main.decorations = true;
  c.windows.push_back(main);
  // When this is empty, the startup code picks the package-managed updater instead.
  c.update_endpoint = VORPANE_UPDATE_ENDPOINT;
  c.update_public_key = VORPANE_UPDATE_PUBKEY;
  std::string hashes = platform::embedded_inline_script_hashes();
  // The separating space is added only when there are hashes. script-src has no 'unsafe-inline',
  // so an inline script needs its hash listed here to run, while inline styles are allowed.
  std::string inline_scripts = hashes.empty() ? "" : " " + hashes;
  c.content_security_policy =
      "default-src 'self' app:; script-src 'self' app: asset:" + inline_scripts +
      "; style-src 'self' app: asset: 'unsafe-inline'; img-src 'self' app: asset: data: blob: https: http:; "
      "font-src 'self' app: data:; connect-src 'self' app: asset: ipc: https: http://127.0.0.1:* ws://127.0.0.1:* "
      "ws://localhost:*; media-src 'self' app: asset: data: blob:; object-src 'none'; base-uri 'self'; "
      "frame-ancestors 'none'";
  return c;
}

}  // namespace app
