// Label and icon patches through the dispatcher: which rows change, and exactly what phones are
// told (a fresh layout, the changed buttons, or nothing).
#include <gtest/gtest.h>

#include <atomic>

#include "command_fixture.hpp"

namespace {

using commands_test::error;
using commands_test::ok;

// The database hook holds its own reference to this flag, so flipping it takes effect on a
// database that is already open.
std::shared_ptr<std::atomic<bool>> fail_sub_label = std::make_shared<std::atomic<bool>>(false);

storage::DatabaseOptions with_fault() {
  storage::DatabaseOptions o;
  // Receives the text of a statement. Returned text becomes the statement's error, and nullopt
  // lets it run. Only text containing "SET sub_label" is matched, so patches that change just the
  // label still succeed while the flag is on.
  o.fault_hook = [f = fail_sub_label](std::string_view sql) -> std::optional<std::string> {
    if (*f && sql.find("SET sub_label") != std::string_view::npos) return std::string("disk I/O error");
    return std::nullopt;
  };
  return o;
}

// Current layout 2x3: pages P (first) and Q; type "pl:a" with values v1 (two buttons, one per page)
// and v2; type "pl:b"; the same "pl:a"/v1 in layout 4x4.
class LabelCommands : public commands_test::CommandsTest {
 protected:
  // The flag is global and outlives each fixture, so it is cleared before the rows are inserted
  // and again in the destructor.
  LabelCommands() : CommandsTest(with_fault()) {
    *fail_sub_label = false;
    // The rows are chosen so that a wrong match shows: far has the type and value of a1 in another
    // layout, b has its value under another type, a2 has its type with another value, and a1q sits
    // on another page. Only a1 starts with a sub label and only a1q with a toggle icon, so an
    // unwanted overwrite of either shows too.
    sql("INSERT INTO pages (id, layout_key, name, position) VALUES ('P','2x3','1',0), ('Q','2x3','2',1), "
        "('F','4x4','1',0);"
        "INSERT INTO settings (key, value) VALUES ('default_presets_seeded_v3_2x3','true');"
        "INSERT INTO buttons (id, layout_key, page_id, position, label, sub_label, icon, toggle_icon, action_type, "
        "action_value) VALUES "
        "('a1','2x3','P',0,'A1','s','X',NULL,'pl:a','v1'), ('a1q','2x3','Q',0,'A1Q',NULL,'X','T','pl:a','v1'), "
        "('a2','2x3','P',1,'A2',NULL,NULL,NULL,'pl:a','v2'), ('b','2x3','P',2,'B',NULL,'X',NULL,'pl:b','v1'), "
        "('far','4x4','F',0,'FAR',NULL,'X',NULL,'pl:a','v1');");
  }
  ~LabelCommands() override { *fail_sub_label = false; }
  std::vector<std::string> labels() {
    // Joining NULL to text gives NULL in SQL, which would lose the whole line, so a missing sub
    // label becomes a dash. A stored empty one leaves nothing between the slashes, which keeps the
    // two apart.
    return rows(
        "SELECT id || '=' || label || '/' || COALESCE(sub_label, '-') || '/' || action_value FROM buttons "
        "ORDER BY id");
  }
  std::vector<std::string> icons() {
    return rows(
        "SELECT id || '=' || COALESCE(icon, '-') || '/' || COALESCE(toggle_icon, '-') FROM buttons ORDER BY id");
  }
  // Ids (with value and popover labels) of each patch pushed to phones.
  static std::vector<std::string> pushed(const commands_test::PhoneSignals& s) {
    // One string per patch, with its buttons in the order sent, such as "a1:n1[cpu],a1q:n1[cpu]".
    // A button sent twice therefore appears twice.
    std::vector<std::string> out;
    for (const auto& patch : s.patches) {
      std::string line;
      for (const auto& b : patch) {
        line += (line.empty() ? "" : ",") + b.id + ":" + b.action_value;
        // A button without rows gets no brackets, while an empty list of rows would give "[]". Row
        // labels run together without a separator.
        if (b.popover_rows) {
          line += "[";
          for (const auto& r : *b.popover_rows) line += r.label;
          line += "]";
        }
      }
      out.push_back(line);
    }
    return out;
  }
};

// The calls build on each other's rows. Each expected signal count covers the calls made since the
// previous count was read.
TEST_F(LabelCommands, PatchButtonLabelChangesOneActionOfTheCurrentLayout) {
  EXPECT_EQ(call("patch_button_label", R"({"actionType":"pl:a","actionValue":"v1","label":"New"})"), ok("null"));
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"a1=New/s/v1", "a1q=New/-/v1", "a2=A2/-/v2", "b=B/-/v1", "far=FAR/-/v1"}));
  EXPECT_EQ(layout_signals(), 1);
  // Null fields ask for no change, yet the command still sends a fresh layout.
  EXPECT_EQ(call("patch_button_label",
                 R"({"actionType":"pl:a","actionValue":"v1","label":null,"subLabel":null,"icon":null})"),
            ok("null"));
  EXPECT_EQ(layout_signals(), 1);
  // An empty sub label is a value, not an absent one, and is stored as such. The icon is replaced
  // without moving the old one to the toggle icon: a1q keeps its T.
  EXPECT_EQ(call("patch_button_label", R"({"actionType":"pl:a","actionValue":"v1","subLabel":"","icon":"I"})"),
            ok("null"));
  EXPECT_EQ(rows("SELECT sub_label || '|' || icon || '|' || COALESCE(toggle_icon, '-') FROM buttons WHERE id IN "
                 "('a1','a1q') ORDER BY id"),
            (std::vector<std::string>{"|I|-", "|I|T"}));
  EXPECT_EQ(call("patch_button_label", R"({"actionType":"nobody","actionValue":"v1","label":"x"})"), ok("null"));
  // One signal is from the call with the empty sub label, the other from the unknown type, which
  // matched no row and is still announced.
  EXPECT_EQ(layout_signals(), 2);
  // This command needs actionValue, unlike the one by type. The refused call sends no signal, as
  // the zero after it checks.
  EXPECT_EQ(call("patch_button_label", R"({"actionType":"pl:a","label":"x"})"),
            error("invalid args `actionValue` for command `patch_button_label`: command patch_button_label missing "
                  "required key actionValue"));
  EXPECT_EQ(layout_signals(), 0);
}

// Three calls give three signals, including the icon call that names no icon. Both pages change,
// a2 gets an icon although it had none, and far stays as it was in the other layout.
TEST_F(LabelCommands, ByTypeAndIconCoverEveryValueOfTheType) {
  EXPECT_EQ(call("patch_button_label_by_type", R"({"actionType":"pl:a","subLabel":"S"})"), ok("null"));
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"a1=A1/S/v1", "a1q=A1Q/S/v1", "a2=A2/S/v2", "b=B/-/v1", "far=FAR/-/v1"}));
  EXPECT_EQ(call("patch_button_icon", R"({"actionType":"pl:a"})"), ok("null"));
  EXPECT_EQ(call("patch_button_icon", R"({"actionType":"pl:a","icon":"Y"})"), ok("null"));
  EXPECT_EQ(icons(), (std::vector<std::string>{"a1=Y/-", "a1q=Y/T", "a2=Y/-", "b=X/-", "far=X/-"}));
  EXPECT_EQ(layout_signals(), 3);
}

// Each case restores the rows, runs one batch, and checks the rows, the number of fresh layouts
// and the pushed patches together, so a change that is stored but announced the wrong way fails as
// well.
TEST_F(LabelCommands, LabelBatchTellsPhonesAsTheTableSays) {
  struct Case {
    std::string name;
    std::string payload;
    std::vector<std::string> labels;
    int full;                          // fresh layouts
    std::vector<std::string> patches;  // pushed patches
  };
  const std::vector<std::string> unchanged{"a1=A1/s/v1", "a1q=A1Q/-/v1", "a2=A2/-/v2", "b=B/-/v1", "far=FAR/-/v1"};
  // An absent or null notify counts as true. Phones get a patch when an entry naming a value
  // matched a button, and otherwise a fresh layout, except for an empty batch. A rename matches
  // the old value but is pushed with the new one: v1 is looked up and n1 is sent. When a2 is
  // patched twice it is pushed twice, both times with the later row y.
  const Case cases[] = {
      {"empty batch", R"({"patches":[],"notify":true})", unchanged, 0, {}},
      {"by type only: a fresh layout",
       R"({"patches":[{"actionType":"pl:a","label":"L"}]})",
       {"a1=L/s/v1", "a1q=L/-/v1", "a2=L/-/v2", "b=B/-/v1", "far=FAR/-/v1"},
       1,
       {}},
      {"nothing matched: a fresh layout",
       R"({"patches":[{"actionType":"none","actionValue":"v1","label":"L"}]})",
       unchanged,
       1,
       {}},
      {"notify false",
       R"({"patches":[{"actionType":"pl:a","actionValue":"v1","label":"L"}],"notify":false})",
       {"a1=L/s/v1", "a1q=L/-/v1", "a2=A2/-/v2", "b=B/-/v1", "far=FAR/-/v1"},
       0,
       {}},
      {"renamed value with rows",
       R"({"patches":[{"actionType":"pl:a","actionValue":"v1","nextActionValue":"n1",)"
       R"("label":"L","popoverRows":[{"label":"cpu","value":"1"}]}],"notify":null})",
       {"a1=L/s/n1", "a1q=L/-/n1", "a2=A2/-/v2", "b=B/-/v1", "far=FAR/-/v1"},
       0,
       {"a1:n1[cpu],a1q:n1[cpu]"}},
      {"same value twice, later rows win",
       R"({"patches":[{"actionType":"pl:a","actionValue":"v2","nextActionValue":"v2","popoverRows":[{"label":"x","value":"1"}]},)"
       R"({"actionType":"pl:a","actionValue":"v2","subLabel":"S","popoverRows":[{"label":"y","value":"2"}]}]})",
       {"a1=A1/s/v1", "a1q=A1Q/-/v1", "a2=A2/S/v2", "b=B/-/v1", "far=FAR/-/v1"},
       0,
       {"a2:v2[y],a2:v2[y]"}},
      {"by type beside a value patch travels in the patch",
       R"({"patches":[{"actionType":"pl:b","label":"BB"},{"actionType":"pl:a","actionValue":"v2","label":"L2"}]})",
       {"a1=A1/s/v1", "a1q=A1Q/-/v1", "a2=L2/-/v2", "b=BB/-/v1", "far=FAR/-/v1"},
       0,
       {"b:v1,a2:v2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what any case may have changed, including a renamed value: the label of a1 becomes
    // "A1" again and n1 becomes v1. A CASE without ELSE yields NULL, which clears the other sub
    // labels.
    sql("UPDATE buttons SET label = UPPER(id), action_value = CASE WHEN id = 'a2' THEN 'v2' ELSE 'v1' END, "
        "sub_label = CASE WHEN id = 'a1' THEN 's' END");
    // Drops signals from before this case, so the ones read after the call belong to it alone.
    phones();
    EXPECT_EQ(call("patch_button_labels_batch", c.payload), ok("null"));
    EXPECT_EQ(labels(), c.labels);
    auto s = phones();
    EXPECT_EQ(s.layout_changed, c.full);
    EXPECT_EQ(pushed(s), c.patches);
  }
}

TEST_F(LabelCommands, LabelBatchStopsAtTheFirstFailureAndTellsNobody) {
  *fail_sub_label = true;
  // The first two entries set only labels and are stored. The third writes a sub label and hits
  // the fault, and the fourth is never reached, so b keeps the label "B" instead of "four".
  auto r = call("patch_button_labels_batch", R"({"patches":[{"actionType":"pl:a","actionValue":"v1","label":"one"},)"
                                             R"({"actionType":"pl:a","actionValue":"v2","label":"two"},)"
                                             R"({"actionType":"pl:b","actionValue":"v1","subLabel":"three"},)"
                                             R"({"actionType":"pl:b","actionValue":"v1","label":"four"}]})");
  EXPECT_EQ(r, error("sqlite: disk I/O error"));
  // The batch is not undone as a whole: "one" and "two" stay stored, although phones hear nothing
  // about them.
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"a1=one/s/v1", "a1q=one/-/v1", "a2=two/-/v2", "b=B/-/v1", "far=FAR/-/v1"}));
  auto s = phones();
  EXPECT_EQ(s.layout_changed, 0);
  EXPECT_TRUE(s.patches.empty());
}

// A patch that would take a button or the layout past its bound is refused as an edit is: nothing
// changes and nobody is told.
TEST_F(LabelCommands, PatchesPastTheBoundsAreRefusedAndChangeNothing) {
  // Sizes come from the storage constants, so the cases follow if the bounds change. The long text
  // alone is as big as a whole button may be, and the half text placed in two buttons comes to
  // about a whole layout.
  const std::string big(storage::kMaxButtonBytes, 'i'), half(storage::kMaxLayoutBytes / 2, 'h');
  struct Case {
    std::string name, payload, refusal;
  };
  // The first three entries go past the button bound through an icon, a label and a sub label, the
  // last of these by type without a value. The fourth matches a1 and a1q.
  const std::vector<Case> cases = {
      {"patch_button_icons_batch", R"({"patches":[["pl:b","v1",")" + big + R"(",null]]})", "the button holds "},
      {"patch_button_labels_batch", R"({"patches":[{"actionType":"pl:b","actionValue":"v1","label":")" + big + "\"}]}",
       "the button holds "},
      {"patch_button_labels_batch", R"({"patches":[{"actionType":"pl:b","subLabel":")" + big + "\"}]}",
       "the button holds "},
      // Two buttons match: each stays within its own bound, the layout would not.
      {"patch_button_icons_batch", R"({"patches":[["pl:a","v1",")" + half + R"(",null]]})", "the layout would hold "},
  };
  // Lengths stand in for the icons themselves: an "X" has length 1, so storing one of the long
  // texts would change the snapshot.
  const auto before = rows("SELECT id, label, length(icon), length(toggle_icon) FROM buttons ORDER BY id");
  phones();
  // The rows are not reset between cases, since no case may change them. One comparison after the
  // loop covers them all.
  for (const Case& c : cases) {
    auto r = call(c.name, c.payload);
    EXPECT_FALSE(r.ok) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The sizes that follow in the message are left unchecked.
    EXPECT_EQ(r.text.rfind(c.refusal, 0), 0u) << r.text;
    EXPECT_NE(r.text.find("; nothing was stored"), std::string::npos) << r.text;
  }
  EXPECT_EQ(rows("SELECT id, label, length(icon), length(toggle_icon) FROM buttons ORDER BY id"), before);
  auto s = phones();
  EXPECT_EQ(s.layout_changed, 0);
  EXPECT_TRUE(s.patches.empty());
}

// A record may be an object with named fields or an array with fields by position. The array form
// needs exactly six elements, with null for those not used, and both shorter and longer arrays are
// refused with their own messages.
TEST_F(LabelCommands, LabelPatchRecordsReadAsObjectsOrArrays) {
  const std::string prefix = "invalid args `patches` for command `patch_button_labels_batch`: ";
  struct Case {
    std::string patches;
    commands_test::Answer answer;
  };
  // Errors inside a record are reported against the whole patches argument, even for a popover row
  // without its value. The two accepted records are one that changes nothing and one in array
  // form, whose null second element means every value of the type.
  const Case cases[] = {
      {R"([{"label":"x"}])", error(prefix + "missing field `actionType`")},
      {R"([{"actionType":"pl:a","label":5}])", error(prefix + "invalid type: integer `5`, expected a string")},
      {R"([{"actionType":"pl:a","actionType":"pl:b"}])", error(prefix + "duplicate field `actionType`")},
      {R"(["pl:a"])", error(prefix + "invalid type: string \"pl:a\", expected struct LabelPatch")},
      {R"([["pl:a","v1","L"]])", error(prefix + "invalid length 3, expected struct LabelPatch with 6 elements")},
      {R"([["pl:a","v1","L",null,null,null,7]])", error(prefix + "invalid length 7, expected fewer elements in array")},
      {R"([{"actionType":"pl:a","actionValue":"v1","popoverRows":[{"label":"l"}]}])",
       error(prefix + "missing field `value`")},
      {R"({"actionType":"pl:a"})", error(prefix + "invalid type: map, expected a sequence")},
      {R"([{"actionType":"pl:a","actionValue":"v1"}])", ok("null")},
      {R"([["pl:b",null,"ARR",null,null,null]])", ok("null")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("patch_button_labels_batch", R"({"patches":)" + c.patches + "}"), c.answer) << c.patches;
  }
  // Shows that the third position of the array form is the label.
  EXPECT_EQ(rows("SELECT label FROM buttons WHERE id = 'b'"), (std::vector<std::string>{"ARR"}));
}

// Works like the label batch table, but here phones hear nothing unless notify or notifyPatch asks
// for it.
TEST_F(LabelCommands, IconBatchTellsPhonesAsTheTableSays) {
  struct Case {
    std::string name;
    std::string payload;
    std::vector<std::string> icons;
    int full;
    std::vector<std::string> patches;
  };
  const std::vector<std::string> start{"a1=X/-", "a1q=X/T", "a2=-/-", "b=X/-", "far=X/-"};
  // Without notify, an icon given alone moves the old icon to the toggle icon: a1 goes from X/- to
  // Y/X. With notify the same entry sets both, giving Y/Y. Pushed buttons follow page and then
  // position, so a2 comes before a1q. Unlike in the label batch, an entry that matches nothing
  // causes no fresh layout.
  const Case cases[] = {
      {"empty batch", R"({"patches":[],"notify":true,"notifyPatch":true})", start, 0, {}},
      {"flags absent: rotate, nobody told",
       R"({"patches":[{"actionType":"pl:a","actionValue":"v1","icon":"Y"}]})",
       {"a1=Y/X", "a1q=Y/X", "a2=-/-", "b=X/-", "far=X/-"},
       0,
       {}},
      {"notify: both icons set",
       R"({"patches":[{"actionType":"pl:a","actionValue":"v1","icon":"Y"}],"notify":true})",
       {"a1=Y/Y", "a1q=Y/Y", "a2=-/-", "b=X/-", "far=X/-"},
       1,
       {}},
      {"notify wins over notifyPatch",
       R"({"patches":[{"actionType":"pl:a","icon":"Y","toggleIcon":"Z"}],"notify":true,"notifyPatch":true})",
       {"a1=Y/Z", "a1q=Y/Z", "a2=Y/Z", "b=X/-", "far=X/-"},
       1,
       {}},
      {"notifyPatch by type",
       R"({"patches":[{"actionType":"pl:a","icon":"Y","toggleIcon":"Z"}],"notifyPatch":true})",
       {"a1=Y/Z", "a1q=Y/Z", "a2=Y/Z", "b=X/-", "far=X/-"},
       0,
       {"a1:v1,a2:v2,a1q:v1"}},
      {"notifyPatch, nothing matched",
       R"({"patches":[{"actionType":"none","icon":"Y"}],"notifyPatch":true})",
       start,
       0,
       {}},
      {"toggle icon alone applies",
       R"({"patches":[{"actionType":"pl:b","actionValue":"v1","toggleIcon":"T2"}],"notifyPatch":true})",
       {"a1=X/-", "a1q=X/T", "a2=-/-", "b=X/T2", "far=X/-"},
       0,
       {"b:v1"}},
      {"neither icon: skipped",
       R"({"patches":[{"actionType":"pl:b","actionValue":"v1"}],"notifyPatch":true})",
       start,
       0,
       {}},
      {"twice in one batch, each as stored then",
       R"({"patches":[{"actionType":"pl:b","actionValue":"v1","icon":"Y"},{"actionType":"pl:b","actionValue":"v1",)"
       R"("icon":"Z"}],"notifyPatch":true})",
       {"a1=X/-", "a1q=X/T", "a2=-/-", "b=Z/Y", "far=X/-"},
       0,
       {"b:v1,b:v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives every button the icon X except a2, which has none, and leaves a toggle icon on a1q
    // only, because the second CASE yields NULL for the rest.
    sql("UPDATE buttons SET icon = CASE WHEN id = 'a2' THEN NULL ELSE 'X' END, toggle_icon = CASE WHEN id = 'a1q' "
        "THEN 'T' END");
    phones();
    EXPECT_EQ(call("patch_button_icons_batch", c.payload), ok("null"));
    EXPECT_EQ(icons(), c.icons);
    auto s = phones();
    EXPECT_EQ(s.layout_changed, c.full);
    EXPECT_EQ(pushed(s), c.patches);
  }
  // The pushed button carries the icons as stored after its patch.
  phones();
  // The last case left b with Z/Y. The first entry makes it P/Z and the second Q/P, so the toggle
  // icon P in the second pushed copy can only come from the entry before it.
  ASSERT_TRUE(call("patch_button_icons_batch",
                   R"({"patches":[["pl:b","v1","P",null],["pl:b","v1","Q",null]],"notifyPatch":true})")
                  .ok);
  auto s = phones();
  ASSERT_EQ(s.patches.size(), 1u);
  // The same button twice in one patch, each copy taken after its own entry rather than both at
  // the end.
  ASSERT_EQ(s.patches[0].size(), 2u);
  EXPECT_EQ(s.patches[0][0].icon, "P");
  EXPECT_EQ(s.patches[0][1].icon, "Q");
  EXPECT_EQ(s.patches[0][1].toggle_icon, "P");
  EXPECT_EQ(call("patch_button_icons_batch", R"({"patches":[["pl:b","v1"]]})"),
            error("invalid args `patches` for command `patch_button_icons_batch`: invalid length 2, expected struct "
                  "IconPatch with 4 elements"));
}

}  // namespace
