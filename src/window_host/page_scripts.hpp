// Scripts put into every page of the program: `window.__VORPANE__` (invoke, listen, once, emit)
// over a transport, the relay that carries calls from the page to the native handler, and the
// undo and redo keys of text fields.
#pragma once
#include <string>
#include <string_view>

namespace platform::linux_impl {

inline constexpr std::string_view kBridgeWorld = "vorpane-bridge";
inline constexpr std::string_view kBridgeHandler = "vorpane";
inline constexpr std::string_view kEditingKeysWorld = "vorpane-editing-keys";

// The page API. `transport_js` is an expression giving a function (message) => Promise<{ok, value}>,
// where message is {cmd, payload} with payload the JSON text of the arguments.
std::string page_api_script(std::string_view transport_js);

// The transport of the program's own web view (events to the relay in the bridge's script world).
std::string ipc_transport_script();

// Runs in the bridge's script world of the top frame: hands calls to the native handler.
std::string isolated_relay_script();

// Ctrl+Z undoes and Ctrl+Shift+Z or Ctrl+Y redoes in a text field, unless the page took the key.
std::string editing_keys_script();

}  // namespace platform::linux_impl
