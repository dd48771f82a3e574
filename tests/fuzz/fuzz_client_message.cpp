// Feeds arbitrary bytes to the phone message reader and the document reader. Besides crashes and
// sanitizer reports it checks that a button that reads also reads back unchanged from what is written,
// and that the reader accepts exactly the texts an independent strict reader (nlohmann) accepts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "link/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto message = phone_link::parse_client_message(bytes);
  if (!message && message.error().empty()) std::abort();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text);
  // nlohmann skips a leading byte-order mark, stops at a NUL byte and has no nesting limit; elsewhere
  // the two must agree.
  bool bom = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
  bool too_deep = !doc && doc.error().message == "recursion limit exceeded";
  if (!bom && !too_deep && nlohmann::json::accept(text) != bool(doc)) std::abort();
  if (!doc) {
    if (doc.error().line == 0) std::abort();  // syntax failures always have a place
    return 0;
  }
  (void)doc->root().describe();
  for (auto src : {json::Source::message, json::Source::argument}) {
    auto button = phone_link::read_button_def(doc->root(), src);
    if (!button) continue;
    auto written = phone_link::to_json(*button);
    auto again = json::parse(written);
    if (!again) std::abort();
    auto reread = phone_link::read_button_def(again->root(), src);
    if (!reread || !(*reread == *button)) std::abort();
  }
  return 0;
}
