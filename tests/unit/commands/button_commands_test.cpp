// Button and grid commands through the dispatcher: answers, error texts, stored rows, and whether
// phones (layout_changed_tx) and the UI (events) are told.
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/button_commands.hpp"

namespace {

using commands_test::error;
using commands_test::ok;

// page and button write rows straight into the database, which lets a test place them in a layout
// other than the current one, something upsert_button refuses. The tests then call commands and
// compare the answer, the stored rows and the signals sent.
class ButtonCommands : public commands_test::CommandsTest {
 protected:
  void page(const std::string& id, const std::string& layout, int position) {
    sql("INSERT INTO pages (id, layout_key, name, position) VALUES ('" + id + "', '" + layout + "', 'p', " +
        std::to_string(position) + ")");
  }
  // The id doubles as the label, and "2x3" is the grid in force until a test sets another. Values
  // are pasted into the SQL as they are, so ids must not contain quotes.
  void button(const std::string& id, const std::string& page_id, long long position,
              const std::string& layout = "2x3") {
    sql("INSERT INTO buttons (id, layout_key, page_id, position, label, action_type, action_value) VALUES ('" + id +
        "', '" + layout + "', '" + page_id + "', " + std::to_string(position) + ", '" + id + "', 't', 'v')");
  }
  // "id@page:position" of every button, by id.
  std::vector<std::string> placed() {
    return rows("SELECT id || '@' || page_id || ':' || position FROM buttons ORDER BY id");
  }
  // Keeps the order of the answer, so comparing the result checks the sorting too. An error text
  // is not JSON and would throw here.
  static std::string ids(const commands_test::Answer& a) {
    std::string out;
    for (const auto& b : nlohmann::json::parse(a.text)) out += (out.empty() ? "" : ",") + b["id"].get<std::string>();
    return out;
  }
};

TEST_F(ButtonCommands, ListSeedsTheLayoutsPresetsOnce) {
  auto first = call("list_buttons");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(ids(first), "preset-2x3-0,preset-2x3-1,preset-2x3-2,preset-2x3-3");
  // ordered_json keeps the keys as they were sent, whereas plain json would sort them and hide a
  // change in their order.
  EXPECT_EQ(nlohmann::ordered_json::parse(first.text)[0].dump(),
            R"({"id":"preset-2x3-0","pageId":"default-2x3","position":0,"label":"Play","icon":"phosphor:PlayPause",)"
            R"("actionType":"media","actionValue":"play","showLabel":false})");
  EXPECT_EQ(rows("SELECT name, position FROM pages ORDER BY position"), (std::vector<std::string>{"1|0", "2|1"}));
  // A null page id means the same as none. Comparing the whole answer also shows that a second
  // call adds no further presets.
  EXPECT_EQ(call("list_buttons", R"({"pageId":null})"), first);
  EXPECT_EQ(ids(call("list_buttons", R"({"pageId":"default-2x3"})")), ids(first));
  page("far", "3x3", 0);
  button("far-b", "far", 0, "3x3");
  // A page of another layout gives an empty list, not an error, even though it holds a button.
  EXPECT_EQ(call("list_buttons", R"({"pageId":"far"})"), ok("[]"));
  EXPECT_EQ(layout_signals(), 0);
}

TEST_F(ButtonCommands, GridSizeIsClampedStoredAtOnceAndSeedsTheNewLayout) {
  EXPECT_EQ(call("get_grid_size"), ok(R"({"cols":2,"rows":3})"));
  // Each side is held to the range 1 to 8, so 0 becomes 1 and 9 becomes 8, and the answer carries
  // the corrected size.
  EXPECT_EQ(call("set_grid_size", R"({"cols":0,"rows":9})"), ok(R"({"cols":1,"rows":8})"));
  EXPECT_EQ(rows("SELECT key, value FROM settings WHERE key LIKE 'grid_%' ORDER BY key"),
            (std::vector<std::string>{"grid_cols|1", "grid_rows|8"}));
  // Reading the signals also resets them: each check counts what happened since the one before.
  // The recorded events work the same way.
  EXPECT_EQ(layout_signals(), 1);
  using Emitted = std::vector<std::pair<std::string, std::string>>;
  // The window reads the grid from this event, not from a poll: it carries the size as stored.
  EXPECT_EQ(emitted(), (Emitted{{"grid-size-changed", R"({"cols":1,"rows":8})"}}));
  // One cell has room for a single preset, but the layout still gets its two pages.
  EXPECT_EQ(call("set_grid_size", R"({"cols":1,"rows":1})"), ok(R"({"cols":1,"rows":1})"));
  EXPECT_EQ(rows("SELECT id FROM buttons WHERE layout_key = '1x1'"), (std::vector<std::string>{"preset-1x1-0"}));
  EXPECT_EQ(rows("SELECT name || ':' || position FROM pages WHERE layout_key = '1x1' ORDER BY position"),
            (std::vector<std::string>{"1:0", "2:1"}));
  // Leaves the 1x1 layout and comes back to it. The counts below stay at one button and two pages,
  // so returning does not seed it again.
  ASSERT_TRUE(call("set_grid_size", R"({"cols":2,"rows":2})").ok);
  ASSERT_TRUE(call("set_grid_size", R"({"cols":1,"rows":1})").ok);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM buttons WHERE layout_key = '1x1'"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pages WHERE layout_key = '1x1'"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(layout_signals(), 3);
  // Both values are wrong, but the error names the first one, `cols`. Unlike 0 or 9, a negative or
  // fractional number is refused and not clamped.
  EXPECT_EQ(call("set_grid_size", R"({"cols":-1,"rows":2.5})"),
            error("invalid args `cols` for command `set_grid_size`: invalid value: integer `-1`, expected u32"));
  EXPECT_EQ(call("set_grid_size", R"({"cols":2.5,"rows":3})"),
            error("invalid args `cols` for command `set_grid_size`: invalid type: floating point `2.5`, expected u32"));
  EXPECT_EQ(layout_signals(), 0);
  EXPECT_EQ(emitted().size(), 3u);  // the three sizes set above, none for the refused ones
}

TEST_F(ButtonCommands, UpsertWritesIntoTheCurrentLayoutAndAnswersThePage) {
  ASSERT_TRUE(call("list_pages").ok);
  page("p2", "2x3", 1);
  page("far", "4x4", 0);
  // Sits in another layout, so that upserting the same id later has a stored row to move.
  button("moved", "far", 7, "4x4");
  const std::string p2 = R"("pageId":"p2")";
  struct Case {
    std::string button;
    commands_test::Answer answer;
    int signals;
  };
  // The cases share one database and build on each other. "a" is stored at -4 and so appears in
  // the answer for "moved"; "moved" takes position 99, so "b" collides there. Unknown fields such
  // as `color` are dropped without an error. The size error counts the long value plus 5 bytes: id
  // "b", page "p2", label "B" and type "t" make 1 + 2 + 1 + 1.
  const Case cases[] = {
      {R"({"id":"a","position":0,"label":"A","actionType":"t","actionValue":"v"})", error("button.page_id is required"),
       0},
      {R"({"id":"a","pageId":"far","position":0,"label":"A","actionType":"t","actionValue":"v"})",
       error("page far not found"), 0},
      {R"({"id":"a","pageId":"nowhere","position":0,"label":"A","actionType":"t","actionValue":"v"})",
       error("page nowhere not found"), 0},
      {R"({"id":"a",)" + p2 +
           R"(,"position":-4,"label":"","actionType":"t","actionValue":"v","categoryKey":"c",)"
           R"("missingPlugin":true,"popoverRows":[{"label":"l","value":"v"}],"color":"red"})",
       ok(R"([{"id":"a","pageId":"p2","position":-4,"label":"","icon":null,"actionType":"t","actionValue":"v",)"
          R"("showLabel":false}])"),
       1},
      // an id stored in another layout moves into this page
      {R"({"id":"moved",)" + p2 +
           R"(,"position":99,"label":"M","subLabel":"s","icon":"i","toggleIcon":"j",)"
           R"("actionType":"x","actionValue":"y","showLabel":true})",
       ok(R"([{"id":"a","pageId":"p2","position":-4,"label":"","icon":null,"actionType":"t","actionValue":"v",)"
          R"("showLabel":false},{"id":"moved","pageId":"p2","position":99,"label":"M","subLabel":"s","icon":"i",)"
          R"("toggleIcon":"j","actionType":"x","actionValue":"y","showLabel":true}])"),
       1},
      {R"({"id":"b",)" + p2 + R"(,"position":99,"label":"B","actionType":"t","actionValue":"v"})",
       error("sqlite: UNIQUE constraint failed: buttons.layout_key, buttons.page_id, buttons.position"), 0},
      // past a button's bound: refused, nothing stored, nobody told
      {R"({"id":"b",)" + p2 + R"(,"position":5,"label":"B","actionType":"t","actionValue":")" +
           std::string(storage::kMaxButtonBytes, 'v') + "\"}",
       error(storage::button_too_large(storage::kMaxButtonBytes + 5)), 0},
      {R"({"id":"b",)" + p2 + R"(,"position":1.0,"label":"B","actionType":"t","actionValue":"v"})",
       error("invalid args `button` for command `upsert_button`: invalid type: floating point `1.0`, expected i32"), 0},
      {R"({"id":"b",)" + p2 + R"(,"position":1,"label":"B","actionType":"t"})",
       error("invalid args `button` for command `upsert_button`: missing field `actionValue`"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    EXPECT_EQ(call("upsert_button", R"({"button":)" + c.button + "}"), c.answer);
    // Read once per case, which also resets the count, so a refused upsert cannot hide behind an
    // earlier signal.
    EXPECT_EQ(layout_signals(), c.signals);
  }
  // The row changed its layout together with its page; with the old layout key the button would be
  // missing from the current grid.
  EXPECT_EQ(rows("SELECT layout_key FROM buttons WHERE id = 'moved'"), (std::vector<std::string>{"2x3"}));
}

TEST_F(ButtonCommands, DeleteByIdInAnyLayoutAnswersTheCurrentOne) {
  ASSERT_TRUE(call("list_buttons").ok);
  page("far", "4x4", 0);
  button("far-b", "far", 0, "4x4");
  // The deleted button was in another layout, yet the answer lists the current one.
  EXPECT_EQ(ids(call("delete_button", R"({"id":"far-b"})")), "preset-2x3-0,preset-2x3-1,preset-2x3-2,preset-2x3-3");
  EXPECT_EQ(layout_signals(), 1);
  EXPECT_EQ(ids(call("delete_button", R"({"id":"nobody","pageId":"default-2x3"})")),
            "preset-2x3-0,preset-2x3-1,preset-2x3-2,preset-2x3-3");
  // An unknown id is neither an error nor a silent no-op: the list comes back and the phones are
  // told all the same.
  EXPECT_EQ(layout_signals(), 1);
  EXPECT_EQ(ids(call("delete_button", R"({"id":"preset-2x3-1","pageId":"default-2x3"})")),
            "preset-2x3-0,preset-2x3-2,preset-2x3-3");
  // Four presets and "far-b" make five, less the two deleted ones.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM buttons"), (std::vector<std::string>{"3"}));
}

// Each case starts from: page A (current layout) with a@0, b@1, c@-1; page B with d@0; page F of
// another layout with f@0.
TEST_F(ButtonCommands, MoveSwapsAndNeverParksOnAStoredButton) {
  struct Case {
    std::string name;
    std::string payload;
    commands_test::Answer answer;  // ids of the answered list, or the error
    std::vector<std::string> after;
    int signals;
  };
  // Also the expected placement for the refused moves: they must leave the five buttons exactly
  // where they were.
  const std::vector<std::string> start{"a@A:0", "b@A:1", "c@A:-1", "d@B:0", "f@F:0"};
  // Answers are sorted by page, then position, and `pageId` narrows them to one page. After "a"
  // trades places with "d" on page B, page A reads "c,d,b" and "a" is not listed. "Onto the parked
  // -1" moves "b" to a cell "c" really holds, so -1 cannot serve as a spare place during the swap:
  // "b" ends at -1 and "c" at 1. Without `newPageId` a button stays on its own page, so moving "f"
  // fails on page F. 4294967296 is 2^32, which would become 0 if cut to 32 bits.
  const Case cases[] = {
      {"empty cell",
       R"({"buttonId":"a","newPosition":5,"pageId":"A"})",
       ok("c,b,a"),
       {"a@A:5", "b@A:1", "c@A:-1", "d@B:0", "f@F:0"},
       1},
      {"swap in page",
       R"({"buttonId":"a","newPosition":1,"pageId":"A"})",
       ok("c,b,a"),
       {"a@A:1", "b@A:0", "c@A:-1", "d@B:0", "f@F:0"},
       1},
      {"onto the parked -1",
       R"({"buttonId":"b","newPosition":-1,"newPageId":"A","pageId":"A"})",
       ok("b,a,c"),
       {"a@A:0", "b@A:-1", "c@A:1", "d@B:0", "f@F:0"},
       1},
      {"other page, occupied",
       R"({"buttonId":"a","newPosition":0,"newPageId":"B","pageId":"A"})",
       ok("c,d,b"),
       {"a@B:0", "b@A:1", "c@A:-1", "d@A:0", "f@F:0"},
       1},
      {"other page, empty",
       R"({"buttonId":"b","newPosition":3,"newPageId":"B"})",
       ok("c,a,d,b"),
       {"a@A:0", "b@B:3", "c@A:-1", "d@B:0", "f@F:0"},
       1},
      {"own place", R"({"buttonId":"a","newPosition":0})", ok("c,a,b,d"), start, 1},
      {"unknown button", R"({"buttonId":"zz","newPosition":0})", error("button not found"), start, 0},
      {"page of another layout", R"({"buttonId":"a","newPosition":0,"newPageId":"F"})", error("page F not found"),
       start, 0},
      {"button of another layout", R"({"buttonId":"f","newPosition":2})", error("page F not found"), start, 0},
      {"beyond 32 bits", R"({"buttonId":"a","newPosition":4294967296})", error("position 4294967296 is out of range"),
       start, 0},
      {"below 32 bits", R"({"buttonId":"a","newPosition":-2147483649})", error("position -2147483649 is out of range"),
       start, 0},
      {"position as text", R"({"buttonId":"a","newPosition":"1"})",
       error("invalid args `newPosition` for command `move_button`: invalid type: string \"1\", expected i64"), start,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves change the rows, so each case starts from an empty board that is filled again by hand.
    sql("DELETE FROM buttons; DELETE FROM pages;");
    page("A", "2x3", 0);
    page("B", "2x3", 1);
    page("F", "4x4", 0);
    button("a", "A", 0);
    button("b", "A", 1);
    button("c", "A", -1);
    button("d", "B", 0);
    button("f", "F", 0, "4x4");
    set("default_presets_seeded_v3_2x3", "true");
    phones();
    auto r = call("move_button", c.payload);
    if (c.answer.ok) {
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(ids(r), c.answer.text);
    } else {
      // For a refused move the whole answer is compared, the failed state and the exact text.
      EXPECT_EQ(r, c.answer);
    }
    EXPECT_EQ(placed(), c.after);
    // Moving a button to its own place changes no row but still counts as one signal; a refused
    // move sends none.
    EXPECT_EQ(layout_signals(), c.signals);
  }
}

TEST_F(ButtonCommands, ResetRestoresThePresetsKeepsPagesAndTellsOnlyTheUi) {
  ASSERT_TRUE(call("list_buttons").ok);
  // The second page's id is looked up by its position, and the same id has to be there after the
  // reset.
  auto second = rows("SELECT id FROM pages WHERE position = 1").at(0);
  ASSERT_TRUE(call("delete_button", R"({"id":"preset-2x3-0"})").ok);
  ASSERT_TRUE(call("upsert_button", R"({"button":{"id":"mine","pageId":")" + second +
                                        R"(","position":0,"label":"m","actionType":"t","actionValue":"v"}})")
                  .ok);
  // Takes position 0, which the delete above set free; with the preset still there the position
  // would be a duplicate. The reset has to remove this button before the preset can return to its
  // place.
  ASSERT_TRUE(call("upsert_button", R"({"button":{"id":"mine2","pageId":"default-2x3","position":0,"label":"m",)"
                                    R"("actionType":"t","actionValue":"v"}})")
                  .ok);
  page("far", "3x3", 0);
  button("far-b", "far", 0, "3x3");
  // The delete and the upserts have already signalled, so what they left behind is taken out here
  // and the checks at the end see the reset alone.
  phones();
  events();
  EXPECT_EQ(call("reset_buttons_to_defaults"), ok("null"));
  // Both added buttons are gone, the one on the second page too, and the deleted preset is back.
  EXPECT_EQ(rows("SELECT id || '@' || page_id FROM buttons WHERE layout_key = '2x3' ORDER BY id"),
            (std::vector<std::string>{"preset-2x3-0@default-2x3", "preset-2x3-1@default-2x3",
                                      "preset-2x3-2@default-2x3", "preset-2x3-3@default-2x3"}));
  EXPECT_EQ(rows("SELECT id FROM pages WHERE layout_key = '2x3' ORDER BY position"),
            (std::vector<std::string>{"default-2x3", second}));
  // A reset is limited to the current layout, so the 3x3 button is untouched.
  EXPECT_EQ(rows("SELECT id FROM buttons WHERE layout_key = '3x3'"), (std::vector<std::string>{"far-b"}));
  // The mark that this layout has been seeded is still set after the reset.
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key = 'default_presets_seeded_v3_2x3'"),
            (std::vector<std::string>{"true"}));
  EXPECT_EQ(layout_signals(), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"buttons-changed"}));
}

TEST_F(ButtonCommands, ShowLabelsAreReadExactlyAndWrittenAsTrueOrFalse) {
  struct Case {
    const char* stored;  // nullptr: no row
    bool shown;
  };
  // Just the exact text "true" turns labels on. Other case, "1", a leading space or a missing row
  // all read as off.
  for (const Case& c :
       {Case{nullptr, false}, Case{"true", true}, Case{"TRUE", false}, Case{"1", false}, Case{" true", false}}) {
    // Removes the row left by the previous case, so the nullptr case really runs without one.
    sql("DELETE FROM settings WHERE key = 'show_labels'");
    if (c.stored) set("show_labels", c.stored);
    EXPECT_EQ(call("get_show_labels"), ok(c.shown ? "true" : "false")) << (c.stored ? c.stored : "no row");
  }
  EXPECT_EQ(layout_signals(), 0);
  EXPECT_EQ(call("set_show_labels", R"({"value":false})"), ok("false"));
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key = 'show_labels'"), (std::vector<std::string>{"false"}));
  // One signal per write, and the reads before it sent none.
  EXPECT_EQ(layout_signals(), 1);
  EXPECT_EQ(call("set_show_labels", R"({"value":true})"), ok("true"));
  EXPECT_EQ(layout_signals(), 1);
  // The setting is stored as text, but the command accepts a JSON boolean and refuses the string
  // "true", without a signal or an event.
  EXPECT_EQ(
      call("set_show_labels", R"({"value":"true"})"),
      error("invalid args `value` for command `set_show_labels`: invalid type: string \"true\", expected a boolean"));
  EXPECT_EQ(layout_signals(), 0);
  // Reads emit nothing; each write tells the window its value.
  using Emitted = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(emitted(), (Emitted{{"show-labels-changed", "false"}, {"show-labels-changed", "true"}}));
}

}  // namespace
