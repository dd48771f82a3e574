/*
 * Turns a phone's JSON text into a ClientMessage and a ServerMessage back into JSON text. Reading
 * takes two steps over one json::Document: read_envelope parses the outer value, takes the "type"
 * out and returns its index in kKinds, then that row's reader builds the record from the nodes
 * left under the root. The shapes list the members of each kind, and the table ties a shape to its
 * type text, phase and handler. The same index serves as the variant's index, so the table's order
 * is checked at compile time. Writing visits the variant, except for a shared layout, whose
 * finished text is only joined around the id.
 */
#include "link/messages.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <type_traits>
#include <variant>

#include "json/parser.hpp"
#include "link/kinds.hpp"
#include "util/encoding.hpp"

namespace phone_link {

using json::Need;
using json::Source;
using json::Value;
using json::detail::Code;
using json::detail::Parser;

namespace {

// ---- variant shapes ----

// A field of the description; a required one is read as its value type (null is refused).
template <class T, auto M, bool Required = false>
json::Result<void> device_field(Value v, T& out, Source src) {
  using Optional = decltype(json::detail::member_type(M));
  using V = std::conditional_t<Required, typename Optional::value_type, Optional>;
  auto r = json::detail::Reader<V>::read(v, src);
  if (!r) return r.error();
  // V is either the optional itself or its value type, and both assign into the same optional
  // member, so one function serves the shapes where a field may be absent and those where it must
  // be present.
  out.device.*M = std::move(*r);
  return {};
}

// Joined to the own fields of three messages, so its length is part of their shapes' sizes: 5 + 11
// = 16 for AuthHandshake, 2 + 11 = 13 for AuthReconnect and PairRequest. A new description field
// needs the 11 raised here and those three totals with it.
template <class T>
constexpr std::array<json::Field<T>, 11> device_fields() {
  using D = DeviceDescription;
  return {{
      {"screenWidth", Need::trailing, &device_field<T, &D::screen_width>},
      {"screenHeight", Need::trailing, &device_field<T, &D::screen_height>},
      {"safeAreaTop", Need::trailing, &device_field<T, &D::safe_area_top>},
      {"safeAreaRight", Need::trailing, &device_field<T, &D::safe_area_right>},
      {"safeAreaBottom", Need::trailing, &device_field<T, &D::safe_area_bottom>},
      {"safeAreaLeft", Need::trailing, &device_field<T, &D::safe_area_left>},
      {"landscapeOrientation", Need::trailing, &device_field<T, &D::landscape_orientation>},
      {"platform", Need::trailing, &device_field<T, &D::platform>},
      {"modelName", Need::trailing, &device_field<T, &D::model_name>},
      {"osVersion", Need::trailing, &device_field<T, &D::os_version>},
      {"clientVersion", Need::trailing, &device_field<T, &D::client_version>},
  }};
}

// Keeps a's entries ahead of b's: with 5 and 11 entries the second list starts at index 5 of 16.
// It runs at compile time, so the shapes built from it can be constexpr.
template <class T, std::size_t A, std::size_t B>
constexpr std::array<json::Field<T>, A + B> join(const std::array<json::Field<T>, A>& a,
                                                 const std::array<json::Field<T>, B>& b) {
  std::array<json::Field<T>, A + B> out{};
  for (std::size_t k = 0; k < A; ++k) out[k] = a[k];
  for (std::size_t k = 0; k < B; ++k) out[A + k] = b[k];
  return out;
}

constexpr json::Shape<AuthHandshake, 16> kAuthHandshake{
    "struct variant ClientMessage::AuthHandshake",
    join(std::array<json::Field<AuthHandshake>, 5>{{
             {"id", Need::required, &json::member<&AuthHandshake::id>},
             {"pubkey", Need::required, &json::member<&AuthHandshake::pubkey>},
             {"pinHmac", Need::required, &json::member<&AuthHandshake::pin_hmac>},
             {"nonce", Need::required, &json::member<&AuthHandshake::nonce>},
             {"deviceName", Need::trailing, &json::member<&AuthHandshake::device_name>},
         }},
         device_fields<AuthHandshake>())};

constexpr json::Shape<AuthReconnect, 13> kAuthReconnect{
    "struct variant ClientMessage::AuthReconnect",
    join(std::array<json::Field<AuthReconnect>, 2>{{
             {"id", Need::required, &json::member<&AuthReconnect::id>},
             {"pubkey", Need::required, &json::member<&AuthReconnect::pubkey>},
         }},
         device_fields<AuthReconnect>())};

constexpr json::Shape<PairRequest, 13> kPairRequest{
    "struct variant ClientMessage::PairRequest",
    join(std::array<json::Field<PairRequest>, 2>{{
             {"id", Need::required, &json::member<&PairRequest::id>},
             {"deviceName", Need::trailing, &json::member<&PairRequest::device_name>},
         }},
         device_fields<PairRequest>())};

// Lists its fields itself instead of joining device_fields, because the seven measurements are
// required here and may not be null. The other description fields, such as the platform and the
// model name, are not part of this message.
constexpr json::Shape<DeviceMetrics, 8> kDeviceMetrics{
    "struct variant ClientMessage::DeviceMetrics",
    {{
        {"id", Need::required, &json::member<&DeviceMetrics::id>},
        {"screenWidth", Need::required, &device_field<DeviceMetrics, &DeviceDescription::screen_width, true>},
        {"screenHeight", Need::required, &device_field<DeviceMetrics, &DeviceDescription::screen_height, true>},
        {"safeAreaTop", Need::required, &device_field<DeviceMetrics, &DeviceDescription::safe_area_top, true>},
        {"safeAreaRight", Need::required, &device_field<DeviceMetrics, &DeviceDescription::safe_area_right, true>},
        {"safeAreaBottom", Need::required, &device_field<DeviceMetrics, &DeviceDescription::safe_area_bottom, true>},
        {"safeAreaLeft", Need::required, &device_field<DeviceMetrics, &DeviceDescription::safe_area_left, true>},
        {"landscapeOrientation", Need::required,
         &device_field<DeviceMetrics, &DeviceDescription::landscape_orientation, true>},
    }}};

constexpr json::Shape<LayoutFetch, 1> kLayoutFetch{"struct variant ClientMessage::LayoutFetch",
                                                   {{{"id", Need::required, &json::member<&LayoutFetch::id>}}}};

constexpr json::Shape<ButtonPress, 2> kButtonPress{
    "struct variant ClientMessage::ButtonPress",
    {{{"id", Need::required, &json::member<&ButtonPress::id>},
      {"buttonId", Need::required, &json::member<&ButtonPress::button_id>}}}};

constexpr json::Shape<LayoutUpsert, 2> kLayoutUpsert{
    "struct variant ClientMessage::LayoutUpsert",
    {{{"id", Need::required, &json::member<&LayoutUpsert::id>},
      {"button", Need::required, &json::member<&LayoutUpsert::button>}}}};

constexpr json::Shape<LayoutDelete, 2> kLayoutDelete{
    "struct variant ClientMessage::LayoutDelete",
    {{{"id", Need::required, &json::member<&LayoutDelete::id>},
      {"buttonId", Need::required, &json::member<&LayoutDelete::button_id>}}}};

constexpr json::Shape<NoiseInit, 2> kNoiseInit{"struct variant ClientMessage::NoiseInit",
                                               {{{"id", Need::required, &json::member<&NoiseInit::id>},
                                                 {"data", Need::required, &json::member<&NoiseInit::data>}}}};

constexpr json::Shape<NoiseFrame, 3> kNoiseFrame{"struct variant ClientMessage::NoiseFrame",
                                                 {{{"id", Need::required, &json::member<&NoiseFrame::id>},
                                                   {"data", Need::required, &json::member<&NoiseFrame::data>},
                                                   {"more", Need::trailing, &json::member<&NoiseFrame::more>}}}};

// T is deduced from the shape, and the alternative is then chosen by type. This compiles only
// while T occurs exactly once in ClientMessage.
template <class T, std::size_t N>
json::Result<ClientMessage> decode_as(Value fields, const json::Shape<T, N>& shape) {
  auto r = json::read_record(fields, shape, Source::message);
  if (!r) return r.error();
  return ClientMessage(std::in_place_type<T>, std::move(*r));
}

// Makes a plain function out of a shape, with the signature KindRow::read asks for. The shape is a
// template argument rather than a captured value, so each one gets a function address of its own
// that a constexpr table can hold.
template <auto& Shape>
json::Result<ClientMessage> read_kind(Value fields) {
  return decode_as(fields, Shape);
}

// Declared without a body: it is named only inside decltype, to get the record type back from a
// shape.
template <class T, std::size_t N>
T record_of(const json::Shape<T, N>&);

template <class M, std::size_t I = 0>
constexpr std::size_t alternative_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, ClientMessage>, M>)
    return I;
  else
    return alternative_of<M, I + 1>();
}

// A row, and which alternative of ClientMessage it reads (held to its place below).
struct Kind {
  KindRow row;
  std::size_t alternative;
};
// The alternative comes from the shape's record type, not from where the row stands, which is what
// gives the check below something to compare. Without a handler argument the row holds
// std::monostate, as the handshake and envelope phases require.
template <auto& Shape>
constexpr Kind kind(std::string_view type, Phase phase, KindHandler handle = {}) {
  return {{type, &read_kind<Shape>, phase, handle}, alternative_of<decltype(record_of(Shape))>()};
}

// Taken from the variant, so a row too many does not compile, and a row too few leaves an empty
// one at the end for the check below to find.
constexpr std::size_t kKindCount = std::variant_size_v<ClientMessage>;

// In the variant's order, which is also the order of the unknown-kind failure's list.
constexpr std::array<Kind, kKindCount> kKinds{{
    kind<kAuthHandshake>("auth.handshake", Phase::opening, &open_handshake),
    kind<kAuthReconnect>("auth.reconnect", Phase::opening, &open_reconnect),
    kind<kPairRequest>("pair.request", Phase::opening, &open_pairing),
    kind<kDeviceMetrics>("device.metrics", Phase::request, &on_metrics),
    kind<kLayoutFetch>("layout.fetch", Phase::request, &on_fetch),
    kind<kButtonPress>("button.press", Phase::request, &on_press),
    kind<kLayoutUpsert>("layout.upsert", Phase::request, &on_upsert),
    kind<kLayoutDelete>("layout.delete", Phase::request, &on_delete),
    kind<kNoiseInit>("noise.init", Phase::handshake),
    kind<kNoiseFrame>("noise.frame", Phase::envelope),
}};

// Every alternative has its row, in its place, with the handler its phase calls for. (`kind` always
// sets the reader; the sanitizer build does not fold a function pointer's null test at compile time.)
constexpr bool rows_match_the_variant() {
  for (std::size_t k = 0; k < kKindCount; ++k) {
    const Kind& r = kKinds[k];
    // A row left out is value-initialised and shows up by its empty type. Two rows swapped show up
    // by their number: with the fetch and press rows exchanged, k = 4 would meet alternative 5.
    if (r.alternative != k || r.row.type.empty()) return false;
    // The handler must fit the phase exactly: a request row with an opening's handler, or a
    // handshake row with any handler at all, stops the build.
    const bool wants = r.row.phase == Phase::opening   ? std::holds_alternative<Opening>(r.row.handle)
                       : r.row.phase == Phase::request ? std::holds_alternative<Request>(r.row.handle)
                                                       : std::holds_alternative<std::monostate>(r.row.handle);
    if (!wants) return false;
  }
  return true;
}
// message_type and kind_of index the table with the variant's index and rely on this; without it a
// misplaced row would give a message another kind's type, phase and handler.
static_assert(rows_match_the_variant(), "kKinds needs one row per ClientMessage kind, in the variant's order");

// Drawn from the table so that the names listed in the unknown-kind failure cannot drift from the
// kinds that are accepted.
constexpr std::array<std::string_view, kKindCount> kKindNames = [] {
  std::array<std::string_view, kKindCount> out{};
  for (std::size_t k = 0; k < kKindCount; ++k) out[k] = kKinds[k].row.type;
  return out;
}();

// The value of "type" (or the array form's first element): a string naming a kind.
json::Result<std::size_t> read_tag(Parser& p) {
  auto c = p.skip_whitespace();
  if (!c) return p.peek_error(Code::eof_value);
  if (*c != '"') return p.peek_invalid_type("variant identifier");
  p.eat();
  // Parsing the string appends its node at this index, so the mark both finds the tag and tells
  // where to cut the nodes back to.
  auto mark = static_cast<std::uint32_t>(p.doc().nodes.size());
  if (auto r = p.parse_string(); !r) return r.error();
  std::string_view tag = p.doc().value_at(mark).as_string();
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    if (kKinds[k].row.type == tag) {
      // The tag's node is dropped so that the record reader finds only the other members under the
      // root.
      p.doc().nodes.resize(mark);
      return k;
    }
  }
  return p.fix_position(json::unknown_variant(tag, kKindNames));
}

// Reads the outer value: the kind, and a node holding the other members (or the other elements).
json::Result<std::size_t> read_envelope(Parser& p) {
  auto c = p.skip_whitespace();
  if (!c) return p.peek_error(Code::eof_value);
  if (*c == '{') {
    auto root = p.open_container(json::Kind::object);
    // The container's node is opened before its members are parsed and completed by
    // close_container, since their number is known only at the end.
    if (!root) return root.error();
    std::optional<std::size_t> kind;
    std::uint32_t count = 0;
    bool first = true;
    for (;;) {
      c = p.skip_whitespace();
      if (!c) return p.peek_error(Code::eof_object);
      if (*c == '}') break;
      // A comma is taken only between members. In `{,` it falls to the first-member branch and is
      // then refused as a key that is not a string, while `{"a":1 "b":2}` ends in the
      // missing-comma error.
      if (*c == ',' && !first) {
        p.eat();
        c = p.skip_whitespace();
      } else if (first) {
        first = false;
      } else {
        return p.peek_error(Code::expected_object_comma_or_end);
      }
      if (!c) return p.peek_error(Code::eof_value);
      // Only reached after a comma: a brace closing an empty object or following a value has
      // already left the loop.
      if (*c == '}') return p.peek_error(Code::trailing_comma);
      if (*c != '"') return p.peek_error(Code::key_must_be_a_string);
      p.eat();
      auto key = static_cast<std::uint32_t>(p.doc().nodes.size());
      if (auto r = p.parse_string(); !r) return r.error();
      // "type" may stand anywhere among the members. For `{"type":"layout.fetch","id":"7"}` its
      // key and value nodes are both removed, the kind becomes 4, and the root is closed with a
      // count of 1, for the id alone.
      if (p.doc().value_at(key).as_string() == "type") {
        p.doc().nodes.resize(key);
        // A second "type" is refused even when it repeats the first one's value, and before its
        // own value is read.
        if (kind) {
          // Placed where the object's end check leaves the reader: past blanks and a closing brace.
          if (p.skip_whitespace() == '}') p.eat();
          return p.fix_position(json::duplicate_field("type"));
        }
        if (auto r = p.parse_colon(); !r) return r.error();
        auto k = read_tag(p);
        if (!k) return k.error();
        kind = *k;
        continue;
      }
      // Other members are parsed into nodes without regard to the kind, which may not be known
      // yet. Whether they belong to the message is decided later by the row's reader.
      if (auto r = p.parse_colon(); !r) return r.error();
      if (auto r = p.parse_value(); !r) return r.error();
      // Counts members, not nodes: a key and its value together make one, and "type" is left out.
      ++count;
    }
    p.eat();
    p.close_container(*root, count);
    // Checked only after the closing brace, so malformed JSON anywhere in the object is reported
    // ahead of a missing "type".
    if (!kind) return p.fix_position(json::missing_field("type"));
    return *kind;
  }
  // In the array form the first element is the tag, and the rest stay under the root:
  // `["layout.fetch","7"]` gives kind 4 and an array with a count of 1.
  if (*c == '[') {
    auto root = p.open_container(json::Kind::array);
    if (!root) return root.error();
    c = p.skip_whitespace();
    if (!c) return p.peek_error(Code::eof_list);
    if (*c == ']') {
      p.eat();
      return p.fix_position(json::missing_field("type"));
    }
    auto kind = read_tag(p);
    if (!kind) return kind.error();
    std::uint32_t count = 0;
    for (;;) {
      c = p.skip_whitespace();
      if (!c) return p.peek_error(Code::eof_list);
      if (*c == ']') break;
      if (*c != ',') return p.peek_error(Code::expected_list_comma_or_end);
      p.eat();
      c = p.skip_whitespace();
      if (!c) return p.peek_error(Code::eof_value);
      if (*c == ']') return p.peek_error(Code::trailing_comma);
      if (auto r = p.parse_value(); !r) return r.error();
      ++count;
    }
    p.eat();
    p.close_container(*root, count);
    return *kind;
  }
  // A number, string or other plain value is parsed in full first, so broken text gets its syntax
  // error and only a well-formed value is reported as the wrong type.
  if (auto r = p.parse_value(); !r) return r.error();
  return p.fix_position(json::invalid_type(p.doc().root(), "internally tagged enum ClientMessage"));
}

util::Result<ClientMessage> failure(const json::Error& e) { return util::err<ClientMessage>(e.text()); }

}  // namespace

// The document holds its own copy of the text, and the nodes live only for this call. Errors come
// in a fixed order: the envelope's syntax and kind, then the record's fields, then anything left
// after the value.
util::Result<ClientMessage> parse_client_message(std::string_view text) {
  json::Document doc;
  doc.text_.assign(text);
  doc.nodes.reserve(32);
  Parser p(doc);
  auto kind = read_envelope(p);
  if (!kind) return failure(kind.error());
  // The index from read_envelope picks the reader, which sees the root without its "type".
  auto message = kKinds[*kind].row.read(doc.root());
  if (!message) return failure(message.error());
  // Only blanks may follow the message. A complete object with an `x` after it is refused,
  // although its record has already been read.
  if (p.skip_whitespace()) return failure(p.peek_error(Code::trailing_characters));
  return std::move(*message);
}

// Views the bytes as characters without copying them first. An empty span fails like empty text,
// with the end-of-input error.
util::Result<ClientMessage> parse_client_message(std::span<const std::uint8_t> bytes) {
  return parse_client_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view message_type(const ClientMessage& m) { return kKinds[m.index()].row.type; }

// The row belongs to a constant table, so the reference stays valid after the message is gone.
const KindRow& kind_of(const ClientMessage& m) { return kKinds[m.index()].row; }

// Compiles only while every kind has a std::string member named id. The lambda spells out its
// reference return type, since a deduced one would return a copy and leave the result dangling.
// The reference points into m and must not outlive it.
const std::string& message_id(const ClientMessage& m) {
  return std::visit([](const auto& v) -> const std::string& { return v.id; }, m);
}

// ---- server messages ----

namespace {

// Joins several lambdas into one visitor; the using-declaration puts their call operators into one
// overload set. As no lambda below takes just any type, a new kind of ServerMessage does not
// compile until it is given a case.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The key is written for an empty list too, as `"buttons":[]`.
void write_buttons(json::Writer& w, const std::vector<ButtonDef>& buttons) {
  w.key("buttons").begin_array();
  for (const auto& b : buttons) write(w, b);
  w.end_array();
}

}  // namespace

std::string write_server_message(const ServerMessage& m) {
  if (const auto* shared = std::get_if<SharedLayout>(&m)) {
    std::string out;
    // The 2 is for the quotes around the id. An id that needs escapes comes out longer, and the
    // string then simply grows.
    out.reserve(shared->head.size() + shared->id.size() + 2 + shared->tail.size());
    // The head ends just before the id's value and the tail starts just after it, so the quoted id
    // completes the JSON: id 7 gives `"id":"7"` between the two.
    out.append(shared->head).append(json::quote(shared->id)).append(shared->tail);
    return out;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  std::visit(
      Overloaded{
          [&](const AuthOk& v) {
            w.member("type", "auth.ok").member("id", v.id).member("sessionToken", v.session_token);
            w.member("serverId", v.server_id).member("desktopName", v.desktop_name);
            w.member("desktopNoisePub", v.desktop_noise_pub);
          },
          [&](const AuthFail& v) { w.member("type", "auth.fail").member("id", v.id).member("reason", v.reason); },
          [&](const PairAck& v) { w.member("type", "pair.ack").member("id", v.id); },
          [&](const LayoutFull& v) {
            // make_snapshot in layout_cache.cpp writes a layout with an empty id and cuts off a
            // fixed number of characters to get the tail. So "type" and "id" must stay the first
            // two members, in this order and without blanks; otherwise every shared layout would
            // be cut in the wrong place.
            w.member("type", "layout.full").member("id", v.id);
            write_buttons(w, v.buttons);
            w.member("cols", v.cols).member("rows", v.rows);
            // Left out when false, so the member is either true or absent. Pages likewise appear
            // only when set, though a set but empty list is written as `[]`.
            if (v.show_labels) w.member("showLabels", true);
            if (v.pages) {
              w.key("pages").begin_array();
              for (const auto& p : *v.pages) write(w, p);
              w.end_array();
            }
          },
          [&](const LayoutPatch& v) {
            w.member("type", "layout.patch").member("id", v.id);
            write_buttons(w, v.buttons);
          },
          [&](const ErrorReply& v) {
            w.member("type", "error").member("id", v.id).member("code", v.code).member("message", v.message);
          },
          [&](const ObsUpdate& v) {
            w.member("type", "obs.update").member("id", v.id).member("connected", v.connected);
          },
          [&](const NoiseResp& v) { w.member("type", "noise.resp").member("id", v.id).member("data", v.data); },
          [&](const NoiseFrameOut& v) {
            w.member("type", "noise.frame").member("id", v.id).member("data", v.data);
            // Present only while further pieces follow; the last piece of a message, or its only
            // one, goes without it.
            if (v.more) w.member("more", true);
          },
          [&](const Toast& v) {
            w.member("type", "toast").member("id", v.id).member("message", v.message);
            w.member("tone", v.tone).member("pluginId", v.plugin_id);
          },
          [&](const Popover& v) {
            w.member("type", "popover").member("id", v.id).member("buttonId", v.button_id);
            w.key("rows").begin_array();
            for (const auto& r : v.rows) write(w, r);
            w.end_array();
          },
          [&](const SharedLayout&) {},  // written above, as it lies
      },
      m);
  w.end_object();
  return out;
}

std::string error_text::button_not_found(std::string_view button_id) {
  return fmt::format("button {} not found", button_id);
}

std::string error_text::no_route(std::string_view type) { return fmt::format("no handler for {}", type); }

std::string error_text::off_grid(std::int64_t position, std::uint32_t cols, std::uint32_t rows) {
  // The product is widened to 64 bits before multiplying, so large grid sizes do not wrap.
  // Positions count from 0: on a 4x3 grid the last one is 11, and position 12 is reported as off
  // the grid (0 to 11).
  return fmt::format("button position {} is off the {}x{} grid (0 to {}); nothing was stored", position, cols, rows,
                     std::int64_t{cols} * rows - 1);
}

std::string error_text::icon_too_large(std::string_view which, std::uint64_t bytes, std::uint64_t limit) {
  return fmt::format("button {} is an image of {} bytes, more than {}; nothing was stored", which, bytes, limit);
}

// The code is copied into the reply, so the view passed in need not outlive the call.
ErrorReply make_error(std::string id, std::string_view code, std::string message) {
  return ErrorReply{std::move(id), std::string(code), std::move(message)};
}

// Draws a new random UUID on each call, so no counter has to be kept or shared between sessions.
std::string push_id() { return "push-" + util::new_uuid_v4(); }

}  // namespace phone_link
