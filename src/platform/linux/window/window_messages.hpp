// What the back end and its window host say to each other over the window channel: the names of
// the frames and the JSON forms of window options, dialog options and menus.
//   back end -> host: config, create, op, emit, answer, eval, dialog, menu, capture, quit
//   host -> back end: ready, fatal, invoke, event, state, page, evaluated, dialog_result, menu_item, menu_quit,
//                     capture_started, capture_stopped, captured, log
//   (page: a window's page started or finished loading, or its URL changed within the page;
//   capture "1"/"0": the focused window takes or gives back the keyboard for the recorder, answered
//   by capture_started "1", or "0" and why, and by capture_stopped once let go; captured: keysym of
//   a taken key's plain level, and "ctrl alt shift cmd" held as four "1"/"0")
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "platform/app_menu.hpp"
#include "platform/linux/window/window_channel.hpp"
#include "platform/services.hpp"
#include "platform/window.hpp"

namespace platform::linux_impl::window_messages {

std::string event_name(WindowEventKind kind);

// The kinds of "page" frames: "started", "finished" and "url" (same page, new URL).
inline constexpr std::string_view kPageStarted = "started";
inline constexpr std::string_view kPageFinished = "finished";
inline constexpr std::string_view kPageUrl = "url";
std::optional<WindowEventKind> event_kind(std::string_view name);

std::string options_json(const WindowOptions& o);
WindowOptions options_from_json(std::string_view json);

std::string dialog_json(const FileDialogOptions& o);
FileDialogOptions dialog_from_json(std::string_view json);

std::string menu_json(const std::vector<Submenu>& menu);
std::vector<Submenu> menu_from_json(std::string_view json);

// A log line of the host, for the back end to write: {"log", level, target, message, name, value, ...}.
Frame log_frame(vlog::Level level, std::string_view target, std::string_view message,
                std::span<const vlog::Field> fields);
// Writes a "log" frame through the back end's own log; a malformed one is dropped.
void relay_log_frame(const Frame& f);

}  // namespace platform::linux_impl::window_messages
