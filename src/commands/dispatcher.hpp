// The command dispatcher: a table of entries {name, form, arguments in order, body}. A page invokes
// a command by name with a JSON payload; arguments are obtained one by one (injected objects or JSON
// members decoded by their type) and the body's value or error text answers the call exactly once.
//
// Registering (one function per area, called from the catalogue):
//   cat.add_sync("delete_page", body, commands::arg::state<link::WsServerState>("state"),
//                commands::arg::json<std::string>("pageId"));
// A sync body returns V, util::Result<V> or util::Result<void>; an async body returns
// asio::awaitable<...> of the same. V is anything nlohmann::ordered_json can be built from.
// Argument types decode with the strict JSON reader (json/decode.hpp): a record type joins in by
// specialising json::detail::Reader<T>; nlohmann::ordered_json takes any value as it is.
#pragma once
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "commands/arg_value.hpp"
#include "platform/app_handle.hpp"
#include "platform/state_registry.hpp"
#include "platform/window.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

// Optional values encode as their value, or null when none.
namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
};
}  // namespace nlohmann

namespace commands {

namespace asio = boost::asio;
// JSON in: always the strict reader in src/json (exact keys, repeated keys refused, the error texts
// the UI and phones expect, byte offsets). JSON out: records go through json::Writer straight to
// text (JsonText), and the small ad-hoc answers are built as nlohmann trees, which keep their
// member order and are only ever dumped, never parsed back.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// One outcome: the JSON text of the success value, or of the error value (a JSON string); or, for
// a command whose value is bytes, the bytes themselves (`bytes` set, `json` holding them).
struct Reply {
  bool ok = false;
  std::string json;
  bool bytes = false;
  static Reply value(std::string json_text) { return {true, std::move(json_text), false}; }
  static Reply raw(std::string data) { return {true, std::move(data), true}; }
  static Reply error(std::string_view text) { return {false, Json(std::string(text)).dump(), false}; }
};
using Responder = std::function<void(Reply)>;

// A success value already written as JSON text (large arrays built without a tree of values).
struct JsonText {
  std::string text;
};

// A success value that is bytes: it reaches the page as bytes, never as JSON text.
struct RawBytes {
  std::string data;
};

struct Invocation {
  std::string name;
  std::variant<std::string, Bytes> payload = std::string("{}");  // JSON text, or a raw byte payload
  std::shared_ptr<platform::Window> window;                      // the calling window (may be null)
  Responder respond;                                             // thread-safe; called exactly once
};

// Where injected arguments come from.
struct Context {
  std::shared_ptr<platform::AppHandle> app;
  platform::StateRegistry* states = nullptr;
  asio::any_io_executor executor;  // the runtime that runs asynchronous commands
};

enum class Form { sync, async };
enum class Source { json, app, state, window };

struct ArgSpec {
  std::string key;
  Source source;
};

// The text of the answer to a name that no entry has.
std::string not_found_text(std::string_view name);
// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// One invocation while its arguments are obtained: the payload is parsed once, on first use.
class Call {
 public:
  Call(const Invocation& inv, const Context& ctx) : inv_(inv), ctx_(ctx) {}
  const Invocation& invocation() const { return inv_; }
  const Context& context() const { return ctx_; }
  // The payload member `key`: a failure text, or the member (none when absent).
  util::Result<std::optional<ArgValue>> member(std::string_view key, std::string_view command);

 private:
  const Invocation& inv_;
  const Context& ctx_;
  bool parsed_ = false;
  std::optional<json::Document> doc_;
  std::string parse_error_;
};

// Argument types are decoded by commands::ArgCodec<T> (arg_value.hpp), which uses the reader's
// json::detail::Reader<T>; specialise ArgCodec only for a type the reader does not know.

namespace arg {

template <class T>
struct Json {
  std::string_view key;
  using type = T;
  static constexpr Source source = Source::json;
};
template <class T>
struct State {
  std::string_view key;
  using type = std::shared_ptr<T>;
  static constexpr Source source = Source::state;
};
struct App {
  std::string_view key = "app";
  using type = std::shared_ptr<platform::AppHandle>;
  static constexpr Source source = Source::app;
};
struct Window {
  std::string_view key = "window";
  using type = std::shared_ptr<platform::Window>;
  static constexpr Source source = Source::window;
};

template <class T>
Json<T> json(std::string_view key) {
  return {key};
}
template <class T>
State<T> state(std::string_view key) {
  return {key};
}
inline App app(std::string_view key = "app") { return {key}; }
inline Window window() { return {}; }

}  // namespace arg

namespace detail {

template <class T>
util::Result<T> obtain(Call& call, std::string_view command, const arg::Json<T>& spec) {
  auto m = call.member(spec.key, command);
  if (!m) return util::err<T>(m.error());
  const std::optional<ArgValue>& v = *m;
  if (!v || arg_is_null(*v)) {
    if constexpr (ArgCodec<T>::optional) {
      return util::ok<T>(T{});
    } else if (!v) {
      return util::err<T>(invalid_args_text(
          spec.key, command, "command " + std::string(command) + " missing required key " + std::string(spec.key)));
    }
  }
  auto r = ArgCodec<T>::decode(*v);
  if (!r) return util::err<T>(invalid_args_text(spec.key, command, r.error()));
  return r;
}

std::string missing_state_text(std::string_view key, std::string_view command);

template <class T>
util::Result<std::shared_ptr<T>> obtain(Call& call, std::string_view command, const arg::State<T>& spec) {
  auto p = call.context().states ? call.context().states->get<T>() : nullptr;
  if (!p) return util::err<std::shared_ptr<T>>(missing_state_text(spec.key, command));
  return p;
}

inline util::Result<std::shared_ptr<platform::AppHandle>> obtain(Call& call, std::string_view, const arg::App&) {
  return call.context().app;
}

inline util::Result<std::shared_ptr<platform::Window>> obtain(Call& call, std::string_view, const arg::Window&) {
  return call.invocation().window;
}

// Obtains every argument in declaration order, stopping at the first failure.
template <class... A, std::size_t... I>
util::Result<std::tuple<typename A::type...>> obtain_all(Call& call, std::string_view command,
                                                         const std::tuple<A...>& specs, std::index_sequence<I...>) {
  std::tuple<std::optional<typename A::type>...> slots;
  std::optional<std::string> failure;
  [[maybe_unused]] auto step = [&](auto& slot, const auto& spec) {
    if (failure) return;
    auto r = obtain(call, command, spec);
    if (!r) {
      failure = r.error();
      return;
    }
    slot.emplace(std::move(*r));
  };
  (step(std::get<I>(slots), std::get<I>(specs)), ...);
  if (failure) return util::err<std::tuple<typename A::type...>>(*failure);
  return std::tuple<typename A::type...>(std::move(*std::get<I>(slots))...);
}

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<boost::system::result<T, E>> : std::true_type {};

template <class V>
Reply encode_value(V&& v) {
  if constexpr (std::is_same_v<std::decay_t<V>, JsonText>) {
    return Reply::value(std::move(v.text));
  } else if constexpr (std::is_same_v<std::decay_t<V>, RawBytes>) {
    return Reply::raw(std::move(v.data));
  } else {
    try {
      return Reply::value(Json(std::forward<V>(v)).dump());
    } catch (const std::exception& e) {
      return Reply::error(e.what());
    }
  }
}

template <class R>
Reply encode(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r) return Reply::error(r.error());
    if constexpr (std::is_void_v<typename D::value_type>) {
      return Reply::value("null");
    } else {
      return encode_value(std::move(*r));
    }
  } else {
    return encode_value(std::forward<R>(r));
  }
}

template <class F, class Tuple>
Reply run_sync_body(F& body, Tuple&& args) {
  using R = decltype(std::apply(body, std::forward<Tuple>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(body, std::forward<Tuple>(args));
    return Reply::value("null");
  } else {
    return encode(std::apply(body, std::forward<Tuple>(args)));
  }
}

template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<asio::awaitable<T>> {
  using type = T;
};

}  // namespace detail

struct Entry {
  std::string name;
  Form form = Form::sync;
  std::vector<ArgSpec> args;
  // Obtains the arguments, runs the body and answers (async entries start a task and return).
  std::function<void(Invocation, const Context&)> run;
};

class Catalogue {
 public:
  template <class F, class... A>
  void add_sync(std::string name, F body, A... specs) {
    Entry e{name, Form::sync, {ArgSpec{std::string(specs.key), A::source}...}, {}};
    e.run = [name, body = std::move(body), specs = std::make_tuple(specs...)](Invocation inv,
                                                                              const Context& ctx) mutable {
      Call call(inv, ctx);
      Reply reply;
      try {
        auto args = detail::obtain_all(call, name, specs, std::index_sequence_for<A...>{});
        reply = args ? detail::run_sync_body(body, std::move(*args)) : Reply::error(args.error());
      } catch (const std::exception& ex) {
        reply = Reply::error(ex.what());
      }
      inv.respond(std::move(reply));
    };
    add(std::move(e));
  }

  template <class F, class... A>
  void add_async(std::string name, F body, A... specs) {
    Entry e{name, Form::async, {ArgSpec{std::string(specs.key), A::source}...}, {}};
    e.run = [name, body = std::move(body), specs = std::make_tuple(specs...)](Invocation inv, const Context& ctx) {
      // Arguments are obtained inside the task, so their failures are answered asynchronously too.
      asio::co_spawn(
          ctx.executor,
          [name, body, specs, inv = std::move(inv), ctx]() mutable -> asio::awaitable<void> {
            Call call(inv, ctx);
            Reply reply;
            try {
              auto args = detail::obtain_all(call, name, specs, std::index_sequence_for<A...>{});
              if (!args) {
                reply = Reply::error(args.error());
              } else {
                using Aw = decltype(std::apply(body, std::move(*args)));
                using R = typename detail::AwaitableValue<Aw>::type;
                if constexpr (std::is_void_v<R>) {
                  co_await std::apply(body, std::move(*args));
                  reply = Reply::value("null");
                } else {
                  reply = detail::encode(co_await std::apply(body, std::move(*args)));
                }
              }
            } catch (const std::exception& ex) {
              reply = Reply::error(ex.what());
            }
            inv.respond(std::move(reply));
          },
          asio::detached);
    };
    add(std::move(e));
  }

  // Runs the entry named exactly `inv.name`. False, with nothing answered, when there is none.
  bool invoke(Invocation inv, const Context& ctx) const;
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  void add(Entry e);
  std::unordered_map<std::string, Entry> entries_;
};

// What the page bridges call: runs the command, or answers "Command {name} not found".
void dispatch(const Catalogue& catalogue, const Context& ctx, Invocation inv);

}  // namespace commands
