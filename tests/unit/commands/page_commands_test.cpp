// Page commands through the dispatcher: answers, error texts, what is stored, and who is told.
#include <gtest/gtest.h>

#include <regex>

#include "command_fixture.hpp"

namespace {

using commands_test::error;
using commands_test::ok;

// Sets up rows with direct SQL instead of commands, so the preparation itself raises no signal or
// event that a test would then count.
class PageCommands : public commands_test::CommandsTest {
 protected:
  // The values are pasted into the statement without escaping, so an id or name with a single
  // quote would break it.
  void page(const std::string& id, const std::string& layout, int position, const std::string& name = "p") {
    sql("INSERT INTO pages (id, layout_key, name, position) VALUES ('" + id + "', '" + layout + "', '" + name + "', " +
        std::to_string(position) + ")");
  }
  // The layout is stored beside the page id, so pass the page's own layout when it is not 2x3.
  void button(const std::string& id, const std::string& page_id, int position, const std::string& layout = "2x3") {
    sql("INSERT INTO buttons (id, layout_key, page_id, position, label, action_type, action_value) VALUES ('" + id +
        "', '" + layout + "', '" + page_id + "', " + std::to_string(position) + ", 'l', 't', 'v')");
  }
  std::vector<std::string> pages() {
    return rows("SELECT id, layout_key, name, position FROM pages ORDER BY layout_key, position");
  }
};

// Listing an empty layout stores its first page, with an id built from the layout key. The second
// call finds that page and adds no other.
TEST_F(PageCommands, ListCreatesTheFirstPageOnce) {
  const std::string first = R"([{"id":"default-2x3","name":"1","position":0}])";
  EXPECT_EQ(call("list_pages"), ok(first));
  EXPECT_EQ(call("list_pages"), ok(first));
  EXPECT_EQ(pages(), (std::vector<std::string>{"default-2x3|2x3|1|0"}));
  // Although the first call wrote a row, nobody is told: a listing raises neither signal nor
  // event.
  EXPECT_EQ(layout_signals(), 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(PageCommands, ListGivesTheCurrentLayoutByPositionWithoutLimit) {
  // Inserted out of order and with a gap at 2, so the answer shows sorting by position and leaves
  // the gap as it is.
  for (int p : {0, 3, 1}) page("a" + std::to_string(p), "2x3", p, "n" + std::to_string(p));
  page("other", "3x4", 0);
  EXPECT_EQ(call("list_pages"), ok(R"([{"id":"a0","name":"n0","position":0},{"id":"a1","name":"n1","position":1},)"
                                   R"({"id":"a3","name":"n3","position":3}])"));
  // Six more pages make nine, one above what create_page allows. The listing does not apply that
  // limit.
  for (int p = 4; p < 10; ++p) page("a" + std::to_string(p), "2x3", p);
  auto all = call("list_pages");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(nlohmann::json::parse(all.text).size(), 9u);

  set("grid_cols", "3");
  set("grid_rows", "4");
  // The layout key is columns, then rows: 3 and 4 select 3x4.
  EXPECT_EQ(call("list_pages"), ok(R"([{"id":"other","name":"p","position":0}])"));
  set("grid_cols", "5");
  // Only the columns changed, so the layout is now 5x4. It has no page yet, and the listing
  // creates one.
  EXPECT_EQ(call("list_pages"), ok(R"([{"id":"default-5x4","name":"1","position":0}])"));
}

TEST_F(PageCommands, CreateAppendsAfterTheHighestPosition) {
  auto a = call("create_page", R"({"name":"A"})");
  ASSERT_TRUE(a.ok) << a.text;
  auto page_a = nlohmann::ordered_json::parse(a.text);
  // The form of a random UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(page_a["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The ordered JSON type keeps the keys as they were sent, so this fixes their order as well as
  // their values.
  EXPECT_EQ(page_a.dump(), R"({"id":")" + page_a["id"].get<std::string>() + R"(","name":"A","position":1})");
  EXPECT_EQ(layout_signals(), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"pages-changed"}));

  // Makes a gap, so that the next position tells the highest plus one (6) from a count of the
  // pages.
  sql("UPDATE pages SET position = 5 WHERE name = 'A'");
  auto b = call("create_page", R"({"name":""})");
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(nlohmann::json::parse(b.text)["position"], 6);
  EXPECT_EQ(nlohmann::json::parse(b.text)["name"], "");
  EXPECT_EQ(rows("SELECT name FROM pages WHERE position = 6"), (std::vector<std::string>{""}));
}

TEST_F(PageCommands, CreateStopsAtEightPages) {
  for (int p = 0; p < 7; ++p) page("p" + std::to_string(p), "2x3", p);
  ASSERT_TRUE(call("create_page", R"({"name":"eighth"})").ok);
  // Takes away what creating the eighth page reported, so the checks below see only the refused
  // call.
  phones();
  events();
  EXPECT_EQ(call("create_page", R"({"name":"ninth"})"), error("page limit reached"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pages"), (std::vector<std::string>{"8"}));
  EXPECT_EQ(layout_signals(), 0);
  EXPECT_TRUE(events().empty());
}

// Covers three layouts: one with a single page, the current one with three pages, and another with
// two.
TEST_F(PageCommands, DeleteAnswersAsTheTableSays) {
  page("only", "1x1", 0);
  page("x", "2x3", 0);
  page("y", "2x3", 1);
  page("z", "2x3", 2);
  page("o1", "4x4", 0);
  page("o2", "4x4", 1);
  button("b-y", "y", 0);
  button("b-x", "x", 0);
  // The refusals come first, on untouched rows. A missing key and a null give different texts.
  struct Case {
    std::string payload;
    commands_test::Answer answer;
  };
  const Case cases[] = {
      {R"({"pageId":"nope"})", error("page nope not found")},
      {R"({"pageId":"only"})", error("cannot delete the only page")},
      {R"({})",
       error("invalid args `pageId` for command `delete_page`: command delete_page missing required key pageId")},
      {R"({"pageId":null})",
       error("invalid args `pageId` for command `delete_page`: invalid type: null, expected a string")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("delete_page", c.payload), c.answer) << c.payload;
    EXPECT_EQ(layout_signals(), 0);
    EXPECT_TRUE(events().empty());
  }
  // A page of the current layout: its buttons go, the others keep their positions.
  EXPECT_EQ(call("delete_page", R"({"pageId":"y"})"), ok("null"));
  EXPECT_EQ(layout_signals(), 1);
  // Both events are raised because buttons went with the page, yet there is a single layout
  // signal.
  EXPECT_EQ(events(), (std::vector<std::string>{"pages-changed", "buttons-changed"}));
  EXPECT_EQ(rows("SELECT id, position FROM pages WHERE layout_key = '2x3' ORDER BY position"),
            (std::vector<std::string>{"x|0", "z|2"}));
  EXPECT_EQ(rows("SELECT id FROM buttons"), (std::vector<std::string>{"b-x"}));
  // A page of another layout that has two.
  EXPECT_EQ(call("delete_page", R"({"pageId":"o2"})"), ok("null"));
  // The rule counts pages in the page's own layout. With o2 gone, o1 is the last of 4x4, although
  // other layouts still have pages.
  EXPECT_EQ(call("delete_page", R"({"pageId":"o1"})"), error("cannot delete the only page"));
}

// Positions are unique within a layout, so writing the new ones directly would collide halfway
// through a swap. The new position is the index in the list: Z 0, X 1, Y 2. An unknown id and a
// page of another layout are skipped without an error.
TEST_F(PageCommands, ReorderParksPagesSoTheyCanSwap) {
  page("X", "2x3", 0);
  page("Y", "2x3", 1);
  page("Z", "2x3", 2);
  page("W", "3x3", 0);
  EXPECT_EQ(call("reorder_pages", R"({"pageIds":["Z","X","Y","nobody","W"]})"), ok("null"));
  EXPECT_EQ(rows("SELECT id, position FROM pages ORDER BY layout_key, position"),
            (std::vector<std::string>{"Z|0", "X|1", "Y|2", "W|0"}));
  EXPECT_EQ(layout_signals(), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"pages-changed"}));

  // Leaving out a page whose place is needed fails as a whole.
  auto r = call("reorder_pages", R"({"pageIds":["Y","Z"]})");
  // Y is to take 0 and Z 1, but X was not listed and still holds 1, so the unique constraint stops
  // the update.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("sqlite: UNIQUE constraint failed", 0), 0u) << r.text;
  // Nothing of the failed call remains, not even the move of Y or the parking.
  EXPECT_EQ(rows("SELECT id, position FROM pages WHERE layout_key = '2x3' ORDER BY position"),
            (std::vector<std::string>{"Z|0", "X|1", "Y|2"}));
  EXPECT_EQ(layout_signals(), 0);
  EXPECT_TRUE(events().empty());

  // An empty list changes no row but still succeeds and tells everyone.
  EXPECT_EQ(call("reorder_pages", R"({"pageIds":[]})"), ok("null"));
  EXPECT_EQ(layout_signals(), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"pages-changed"}));
  EXPECT_EQ(
      call("reorder_pages", R"({"pageIds":"Z"})"),
      error("invalid args `pageIds` for command `reorder_pages`: invalid type: string \"Z\", expected a sequence"));
}

TEST_F(PageCommands, RenameAnyLayoutsPageById) {
  page("p", "2x3", 0, "old");
  page("elsewhere", "5x5", 0, "far");
  struct Case {
    std::string payload;
    commands_test::Answer answer;
    std::vector<std::string> names;  // after the call
    bool told;
  };
  // The cases run in order on the same rows, so each list of names builds on the one before.
  // Setting the same name again still counts as a change, an empty name is allowed, and ids are
  // case-sensitive.
  const Case cases[] = {
      {R"({"pageId":"p","name":"Media"})", ok("null"), {"Media", "far"}, true},
      {R"({"pageId":"p","name":"Media"})", ok("null"), {"Media", "far"}, true},
      {R"({"pageId":"p","name":""})", ok("null"), {"", "far"}, true},
      {R"({"pageId":"elsewhere","name":" spaced "})", ok("null"), {"", " spaced "}, true},
      {R"({"pageId":"P","name":"x"})", error("page P not found"), {"", " spaced "}, false},
      {R"({"pageId":"p"})",
       error("invalid args `name` for command `rename_page`: command rename_page missing required key name"),
       {"", " spaced "},
       false},
      {R"({"name":"x","pageId":7})",
       error("invalid args `pageId` for command `rename_page`: invalid type: integer `7`, expected a string"),
       {"", " spaced "},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(call("rename_page", c.payload), c.answer);
    // Sorted by layout key, so the 2x3 page comes before the 5x5 one whatever their names are.
    EXPECT_EQ(rows("SELECT name FROM pages ORDER BY layout_key"), c.names);
    EXPECT_EQ(layout_signals(), c.told ? 1 : 0);
    EXPECT_EQ(events(), c.told ? std::vector<std::string>{"pages-changed"} : std::vector<std::string>{});
  }
}

}  // namespace
