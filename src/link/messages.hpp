// The phone protocol's messages: `ClientMessage` read from a phone's text (or decrypted bytes) by
// `parse_client_message`, whose failure text goes back to the phone as it stands, and
// `ServerMessage` written compactly with `type` first and the omission rules of each kind.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/records.hpp"
#include "util/result.hpp"

namespace phone_link {

// ---- phone to desktop ----

struct AuthHandshake {
  std::string id, pubkey, pin_hmac, nonce;
  std::optional<std::string> device_name;
  DeviceDescription device;
  friend bool operator==(const AuthHandshake&, const AuthHandshake&) = default;
};
struct AuthReconnect {
  std::string id, pubkey;
  DeviceDescription device;
  friend bool operator==(const AuthReconnect&, const AuthReconnect&) = default;
};
struct PairRequest {
  std::string id;
  std::optional<std::string> device_name;
  DeviceDescription device;
  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};
// The screen part of the description, every field required.
struct DeviceMetrics {
  std::string id;
  DeviceDescription device;
  friend bool operator==(const DeviceMetrics&, const DeviceMetrics&) = default;
};
struct LayoutFetch {
  std::string id;
  friend bool operator==(const LayoutFetch&, const LayoutFetch&) = default;
};
struct ButtonPress {
  std::string id, button_id;
  friend bool operator==(const ButtonPress&, const ButtonPress&) = default;
};
struct LayoutUpsert {
  std::string id;
  ButtonDef button;
  friend bool operator==(const LayoutUpsert&, const LayoutUpsert&) = default;
};
struct LayoutDelete {
  std::string id, button_id;
  friend bool operator==(const LayoutDelete&, const LayoutDelete&) = default;
};
struct NoiseInit {
  std::string id, data;
  friend bool operator==(const NoiseInit&, const NoiseInit&) = default;
};
struct NoiseFrame {
  std::string id, data;
  bool more = false;
  friend bool operator==(const NoiseFrame&, const NoiseFrame&) = default;
};

using ClientMessage = std::variant<AuthHandshake, AuthReconnect, PairRequest, DeviceMetrics, LayoutFetch, ButtonPress,
                                   LayoutUpsert, LayoutDelete, NoiseInit, NoiseFrame>;

// The kind's "type" text ("layout.fetch") and the message's "id".
std::string_view message_type(const ClientMessage& m);
const std::string& message_id(const ClientMessage& m);

// Reads one whole message; the error is the one-line failure text the phone is sent.
util::Result<ClientMessage> parse_client_message(std::string_view text);
util::Result<ClientMessage> parse_client_message(std::span<const std::uint8_t> bytes);

// ---- desktop to phone ----

struct AuthOk {
  std::string id, session_token, server_id, desktop_name, desktop_noise_pub;
};
struct AuthFail {
  std::string id, reason;
};
struct PairAck {
  std::string id;
};
struct LayoutFull {
  std::string id;
  std::vector<ButtonDef> buttons;
  std::uint32_t cols = 0, rows = 0;
  bool show_labels = false;                // written only when true
  std::optional<std::vector<Page>> pages;  // written only when present
};
struct LayoutPatch {
  std::string id;
  std::vector<ButtonDef> buttons;
};
struct ErrorReply {
  std::string id, code, message;
};
struct ObsUpdate {
  std::string id;
  bool connected = false;
};
struct NoiseResp {
  std::string id, data;
};
struct NoiseFrameOut {
  std::string id, data;
  bool more = false;  // written only when true
};
struct Toast {
  std::string id, message;
  std::optional<std::string> tone, plugin_id;
};
struct Popover {
  std::string id, button_id;
  std::vector<PopoverRow> rows;
};

// A `layout.full` already written once and shared by every reply and push: the text before the id's
// value and after it, kept alive by `owner`.
struct SharedLayout {
  std::string id;
  std::shared_ptr<const void> owner;
  std::string_view head, tail;
};

using ServerMessage = std::variant<AuthOk, AuthFail, PairAck, LayoutFull, LayoutPatch, ErrorReply, ObsUpdate, NoiseResp,
                                   NoiseFrameOut, Toast, Popover, SharedLayout>;

// The compact JSON text of a message.
std::string write_server_message(const ServerMessage& m);

// Error codes sent in `error` replies, and the fixed messages that go with some of them.
namespace error_code {
inline constexpr std::string_view bad_frame = "bad_frame";
inline constexpr std::string_view bad_json = "bad_json";
inline constexpr std::string_view expected_handshake = "expected_handshake";
inline constexpr std::string_view expected_noise_init = "expected_noise_init";
inline constexpr std::string_view already_authenticated = "already_authenticated";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view storage_error = "storage_error";
inline constexpr std::string_view exec_error = "exec_error";
inline constexpr std::string_view invalid_button = "invalid_button";
}  // namespace error_code

namespace error_text {
inline constexpr std::string_view binary_frame = "binary frames not accepted";
inline constexpr std::string_view expected_handshake = "first message must be auth.handshake or auth.reconnect";
inline constexpr std::string_view expected_noise_init = "first post-auth message must be noise.init";
inline constexpr std::string_view nested_noise_frame =
    "noise.frame should be unwrapped before reaching handle_authenticated";
inline constexpr std::string_view already_authenticated = "already authenticated";
inline constexpr std::string_view noise_init_after_handshake =
    "noise.init is only valid before the Noise handshake completes";
// "button {id} not found"
std::string button_not_found(std::string_view button_id);
// "no handler for {type}": a request kind the table names no handler for.
std::string no_route(std::string_view type);
// "button position {position} is off the {cols}x{rows} grid (0 to {last}); nothing was stored"
std::string off_grid(std::int64_t position, std::uint32_t cols, std::uint32_t rows);
// "button {which} is an image of {bytes} bytes, more than {limit}; nothing was stored"
std::string icon_too_large(std::string_view which, std::uint64_t bytes, std::uint64_t limit);
}  // namespace error_text

ErrorReply make_error(std::string id, std::string_view code, std::string message);

// "push-" followed by a fresh random UUID version 4: the id of every push.
std::string push_id();

}  // namespace phone_link
