// The dispatcher: name lookup, argument decoding failures in declaration order, answers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "support/fake_app.hpp"

namespace {

using commands::Invocation;
using commands::Reply;
namespace arg = commands::arg;

// Tests name lookup, argument decoding and reply encoding on a small catalogue of its own, whose
// bodies are short lambdas. The fixture registers a Pages object, fills the context and offers
// call(), which dispatches an invocation and blocks until it is answered, so both command forms
// are tested alike. The prefix held in Pages shows up in the answer, proving that the registered
// object reached the body. Tests that need more than the reply, such as the answering thread or a
// name left unanswered, build their invocations by hand.
struct Pages {
  std::string prefix = "deleted ";
};
// Kept out of the state registry, so that asking for it as an argument fails.
struct NeverRegistered {};

// The descriptors after each body feed its parameters in the same order, and that order also
// decides which bad argument is reported first.
commands::Catalogue test_catalogue() {
  commands::Catalogue cat;
  cat.add_sync(
      "delete_page", [](std::shared_ptr<Pages> p, std::string id) { return p->prefix + id; },
      arg::state<Pages>("state"), arg::json<std::string>("pageId"));
  // Returns the optional untouched, so the answer shows what was decoded: null for none, otherwise
  // the string.
  cat.add_sync(
      "list_buttons", [](std::optional<std::string> id) { return id; },
      arg::json<std::optional<std::string>>("pageId"));
  cat.add_sync(
      "set_grid_size",
      [](std::uint32_t c, std::uint32_t r) {
        // An ordered object fixes cols before rows in the answer, whatever order the payload used.
        return nlohmann::ordered_json{{"cols", c}, {"rows", r}};
      },
      arg::json<std::uint32_t>("cols"), arg::json<std::uint32_t>("rows"));
  cat.add_sync(
      "set_position", [](std::int64_t p) { return p; }, arg::json<std::int64_t>("position"));
  // Negated so that the answer cannot be mistaken for an echo of the payload: true comes back as
  // false.
  cat.add_sync(
      "set_tray_visible", [](bool v) { return !v; }, arg::json<bool>("visible"));
  cat.add_sync(
      "tag_buttons", [](std::vector<std::string> tags) { return tags.size(); },
      arg::json<std::vector<std::string>>("tags"));
  cat.add_sync(
      "needs_unregistered", [](std::shared_ptr<NeverRegistered>) {}, arg::state<NeverRegistered>("reg"));
  // Takes no arguments, so the failure can come only from the body's own error result.
  cat.add_sync("always_fails", []() -> util::Result<void> { return util::err<void>("boom"); });
  cat.add_sync(
      "with_app", [](std::shared_ptr<platform::AppHandle> app) { return app != nullptr; }, arg::app());
  // The text is taken by value because a coroutine's parameters are kept in its frame, where they
  // outlast the call that started it.
  cat.add_async(
      "echo_async",
      [](std::string text) -> boost::asio::awaitable<util::Result<std::string>> { co_return util::ok(text + "!"); },
      arg::json<std::string>("text"));
  cat.add_async("thread_async", []() -> boost::asio::awaitable<bool> { co_return true; });
  return cat;
}

// The context borrows from the other members: it points at `states` and holds an executor of
// `runtime`. Declared last, it is destroyed first, before what it refers to.
struct Dispatch : ::testing::Test {
  util::Runtime runtime{2, 1};
  platform::StateRegistry states;
  commands::Catalogue cat = test_catalogue();
  commands::Context ctx;
  Dispatch() {
    states.manage(std::make_shared<Pages>());
    ctx.app = std::make_shared<testing_support::FakeApp>();
    ctx.states = &states;
    ctx.executor = runtime.executor();
  }
  // Returns the reply of one command, whichever thread it comes from. The responder shares
  // ownership of the promise, so it stays valid wherever the responder is kept. A command that
  // never answered would hang the test here, and a second answer would throw from set_value.
  Reply call(std::string name, std::variant<std::string, commands::Bytes> payload) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(payload);
    inv.respond = [p](Reply r) { p->set_value(std::move(r)); };
    commands::dispatch(cat, ctx, std::move(inv));
    return f.get();
  }
};

// Builds the expected error with Reply's own encoding, so quotes inside a message are escaped
// alike on both sides and the cases compare the wording.
std::string err(std::string_view text) { return Reply::error(text).json; }

TEST_F(Dispatch, AnswersAsTheTableSays) {
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
    std::string json;
  };
  // Shared by three cases: an empty object, a key that differs in case, and an array, which has no
  // keys at all.
  const std::string missing_page =
      "invalid args `pageId` for command `delete_page`: command delete_page missing required key pageId";
  // Answers are compared as exact JSON text. The range cases sit on the edges: 4294967296 is one
  // above the largest u32, and 9223372036854775808 one above the largest i64, while the smallest
  // i64 is accepted. With cols -1 and rows 2.5 both are bad, but only cols is named. The "app"
  // member sent to with_app is ignored, since that argument is injected.
  const Case cases[] = {
      // names are matched whole and with case
      {"delete_page", R"({"pageId":"p1"})", true, R"("deleted p1")"},
      {"Delete_page", R"({"pageId":"p1"})", false, err("Command Delete_page not found")},
      {"delete_page ", R"({"pageId":"p1"})", false, err("Command delete_page  not found")},
      {"", "{}", false, err("Command  not found")},
      // missing key, null, case-different key, wrong type
      {"delete_page", "{}", false, err(missing_page)},
      {"delete_page", R"({"PageId":"p1"})", false, err(missing_page)},
      {"delete_page", "[\"p1\"]", false, err(missing_page)},
      {"delete_page", R"({"pageId":null})", false,
       err("invalid args `pageId` for command `delete_page`: invalid type: null, expected a string")},
      {"delete_page", R"({"pageId":5})", false,
       err("invalid args `pageId` for command `delete_page`: invalid type: integer `5`, expected a string")},
      {"delete_page", R"({"pageId":{"a":1}})", false,
       err("invalid args `pageId` for command `delete_page`: invalid type: map, expected a string")},
      // optional arguments: absent and null are none
      {"list_buttons", "{}", true, "null"},
      {"list_buttons", R"({"pageId":null})", true, "null"},
      {"list_buttons", R"({"pageId":"p2"})", true, R"("p2")"},
      {"list_buttons", R"({"pageId":false})", false,
       err("invalid args `pageId` for command `list_buttons`: invalid type: boolean `false`, expected a string")},
      // integers: first bad argument named, fractions and ranges refused, extra members ignored
      {"set_grid_size", R"({"cols":-1,"rows":2.5})", false,
       err("invalid args `cols` for command `set_grid_size`: invalid value: integer `-1`, expected u32")},
      {"set_grid_size", R"({"cols":2.5,"rows":3})", false,
       err("invalid args `cols` for command `set_grid_size`: invalid type: floating point `2.5`, expected u32")},
      {"set_grid_size", R"({"cols":2,"rows":4294967296})", false,
       err("invalid args `rows` for command `set_grid_size`: invalid value: integer `4294967296`, expected u32")},
      {"set_grid_size", R"({"cols":3})", false,
       err("invalid args `rows` for command `set_grid_size`: command set_grid_size missing required key rows")},
      {"set_grid_size", R"({"rows":3,"cols":4,"extra":[1]})", true, R"({"cols":4,"rows":3})"},
      {"set_position", R"({"position":-9223372036854775808})", true, "-9223372036854775808"},
      {"set_position", R"({"position":9223372036854775808})", false,
       err("invalid args `position` for command `set_position`: invalid value: integer `9223372036854775808`, "
           "expected i64")},
      {"set_tray_visible", R"({"visible":"true"})", false,
       err("invalid args `visible` for command `set_tray_visible`: invalid type: string \"true\", expected a boolean")},
      {"set_tray_visible", R"({"visible":true})", true, "false"},
      // lists
      {"tag_buttons", R"({"tags":["a","b"]})", true, "2"},
      {"tag_buttons", R"({"tags":["a",1]})", false,
       err("invalid args `tags` for command `tag_buttons`: invalid type: integer `1`, expected a string")},
      {"tag_buttons", R"({"tags":"a"})", false,
       err("invalid args `tags` for command `tag_buttons`: invalid type: string \"a\", expected a sequence")},
      // injected arguments and body errors
      {"needs_unregistered", "{}", false,
       err("state not managed for field `reg` on command `needs_unregistered`. You must call `.manage()` before "
           "using this command")},
      {"with_app", R"({"app":1})", true, "true"},
      {"always_fails", "{}", false, err("boom")},
      // asynchronous commands decode and answer the same way
      {"echo_async", R"({"text":"hi"})", true, R"("hi!")"},
      {"echo_async", "{}", false,
       err("invalid args `text` for command `echo_async`: command echo_async missing required key text")},
  };
  for (const auto& c : cases) {
    Reply r = call(c.name, c.payload);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.payload;
    EXPECT_EQ(r.json, c.json) << c.name << " " << c.payload;
  }
}

// A bytes payload has no keys to look up, so the first JSON argument fails. A command with
// injected arguments only never looks at the payload and still runs.
TEST_F(Dispatch, BytesPayloadIsRefusedForJsonArgumentsOnly) {
  Reply r = call("delete_page", commands::Bytes{1, 2, 3});
  EXPECT_EQ(r.json, err("invalid args `pageId` for command `delete_page`: command delete_page expected a value for key "
                        "pageId but the IPC call used a bytes payload"));
  EXPECT_TRUE(call("with_app", commands::Bytes{1}).ok);
}

TEST_F(Dispatch, UnknownNamesAreLeftToTheCaller) {
  Invocation inv;
  inv.name = "nope";
  bool answered = false;
  inv.respond = [&](Reply) { answered = true; };
  // Goes to the catalogue directly instead of through dispatch(). False means that the responder
  // was not called and the caller still owes the answer.
  EXPECT_FALSE(cat.invoke(std::move(inv), ctx));
  EXPECT_FALSE(answered);
}

TEST_F(Dispatch, AsyncCommandsRunOnTheRuntimeAndSyncOnTheCaller) {
  auto p = std::make_shared<std::promise<std::thread::id>>();
  auto f = p->get_future();
  commands::Catalogue c2;
  c2.add_sync("where_sync", [] { return 1; });
  c2.add_async("where_async", []() -> boost::asio::awaitable<int> { co_return 1; });
  std::thread::id sync_thread;
  Invocation inv;
  inv.name = "where_sync";
  // Capturing a local by reference works because a synchronous command answers before dispatch()
  // returns; the check below relies on that too, as it does not wait.
  inv.respond = [&](Reply) { sync_thread = std::this_thread::get_id(); };
  commands::dispatch(c2, ctx, std::move(inv));
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  // The invocation was moved from, so it gets a fresh value before it is filled again.
  inv = Invocation{};
  inv.name = "where_async";
  // This answer may arrive after dispatch() has returned, so the thread id travels through a
  // shared promise, and get() waits for it.
  inv.respond = [p](Reply) { p->set_value(std::this_thread::get_id()); };
  commands::dispatch(c2, ctx, std::move(inv));
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST_F(Dispatch, EntriesDescribeTheirArguments) {
  const auto* e = cat.find("delete_page");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->form, commands::Form::sync);
  // Injected arguments are listed beside the JSON ones in declaration order, and `source` tells
  // them apart.
  ASSERT_EQ(e->args.size(), 2u);
  EXPECT_EQ(e->args[0].key, "state");
  EXPECT_EQ(e->args[0].source, commands::Source::state);
  EXPECT_EQ(e->args[1].key, "pageId");
  EXPECT_EQ(e->args[1].source, commands::Source::json);
  EXPECT_EQ(cat.find("echo_async")->form, commands::Form::async);
  // A name can be registered once only; a second body under it throws, even with other arguments.
  EXPECT_THROW(cat.add_sync("delete_page", [] {}), std::logic_error);
}

}  // namespace
