// Page edits, button moves, resets and the relabelling of buttons by action, on a real database file.
#include "base/i18n.hpp"
#include "helpers.hpp"

namespace {

using namespace storage_test;
using storage::ButtonDef;
using storage::ButtonFields;

// Each test gets its own database. In layout 2x3 four presets fill positions 0 to 3 of default-2x3
// and the second page is empty; default-3x3 is the foreign page that edits of 2x3 must not reach.
class Arrange : public testing::Test {
 protected:
  void SetUp() override {
    i18n::set_locale("en");
    // Layout 2x3 with its two seeded pages; a page of another layout.
    ASSERT_TRUE(storage::sync::list_buttons_for_layout(pool, "2x3", std::nullopt));
    second = storage::sync::list_pages_for_layout(pool, "2x3")->at(1).id;
    ASSERT_TRUE(storage::sync::ensure_first_page(pool, "3x3"));
  }
  // The layout follows from the page: default-3x3 means 3x3 and another id is taken as a 2x3 page,
  // so a test with a third layout needs a change here.
  void put(std::string id, std::string page, int pos, std::string type = "media", std::string value = "play") {
    ButtonDef b;
    b.id = std::move(id);
    b.page_id = std::move(page);
    b.position = pos;
    b.label = "L";
    b.action_type = std::move(type);
    b.action_value = std::move(value);
    ASSERT_TRUE(storage::sync::upsert_button_row(pool, b.page_id == "default-3x3" ? "3x3" : "2x3", b));
  }
  // One text per button, such as a|default-2x3|3, in page order and then by position. Buttons of
  // other layouts are left out, so a comparison says nothing about them.
  std::vector<std::string> places() {
    return rows(pool,
                "SELECT b.id, b.page_id, b.position FROM buttons b JOIN pages p ON p.id = b.page_id "
                "WHERE b.layout_key = '2x3' ORDER BY p.position, b.position");
  }

  // The directory has to be declared before the pool: the pool's path comes from it, and members
  // are destroyed in reverse order, so the pool goes while its directory still exists.
  TempDir dir;
  storage::Pool pool = open_or_die(dir.path() / "vorpane.db");
  std::string second;
};

TEST_F(Arrange, MoveSwapsWithTheOccupantWithinAndAcrossPages) {
  put("a", second, 0);
  put("b", second, 1);
  ASSERT_TRUE(storage::sync::move_button(pool, "2x3", "a", 1, std::nullopt));
  // The occupant takes the place the mover left, page included: "a", which the first move put at
  // position 1 of the second page, ends at position 3 of default-2x3.
  ASSERT_TRUE(storage::sync::move_button(pool, "2x3", "preset-2x3-3", 1, second));  // onto "a"
  const std::vector<std::string> moved{"preset-2x3-0|default-2x3|0", "preset-2x3-1|default-2x3|1",
                                       "preset-2x3-2|default-2x3|2", "a|default-2x3|3",
                                       "b|" + second + "|0",         "preset-2x3-3|" + second + "|1"};
  EXPECT_EQ(places(), moved);
  // To its own place: nothing changes.
  ASSERT_TRUE(storage::sync::move_button(pool, "2x3", "b", 0, std::nullopt));
  EXPECT_EQ(places(), moved);
}

TEST_F(Arrange, MoveRefusesWhatItCannotDo) {
  // Gives the foreign page an occupant at position 0, so a move that ignored the layout would find
  // a button to swap with.
  put("x", "default-3x3", 0);
  // Two positions lie just outside 32 bits. Cut down to int32, 4294967296 would become 0 and pass
  // as a valid place, and -2147483649 would become 2147483647, so the range has to be checked
  // before narrowing.
  struct Case {
    std::string button;
    std::int64_t position;
    std::optional<std::string> page;
    std::string error;
  } cases[] = {
      {"nobody", 0, std::nullopt, "button not found"},
      {"preset-2x3-0", 4294967296, std::nullopt, "position 4294967296 is out of range"},
      {"preset-2x3-0", -2147483649, std::nullopt, "position -2147483649 is out of range"},
      {"preset-2x3-0", 0, "missing", "page missing not found"},
      {"preset-2x3-0", 0, "default-3x3", "page default-3x3 not found"},  // another layout's page
  };
  const auto before = places();
  for (const auto& c : cases) {
    auto r = storage::sync::move_button(pool, "2x3", c.button, c.position, c.page);
    ASSERT_FALSE(r) << c.button;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(places(), before);
}

TEST_F(Arrange, PagesAreCreatedUpToTheLimitRenamedAndDeletedButNeverTheLast) {
  // Positions 0 and 1 belong to the seeded pages, so page n is appended at position n, and the
  // loop ends with the layout exactly full.
  for (std::size_t n = 2; n < storage::kMaxPagesPerLayout; ++n) {
    auto page = storage::sync::create_page(pool, "2x3", "p" + std::to_string(n));
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->position, static_cast<std::int32_t>(n));
  }
  EXPECT_EQ(storage::sync::create_page(pool, "2x3", "one too many").error().text(), "page limit reached");

  ASSERT_TRUE(storage::sync::rename_page(pool, second, "Media"));
  EXPECT_EQ(rows(pool, "SELECT name FROM pages WHERE id = '" + second + "'"), std::vector<std::string>{"Media"});
  EXPECT_EQ(storage::sync::rename_page(pool, "missing", "x").error().text(), "page missing not found");

  // The first page goes with its buttons; the only page of 3x3 stays.
  ASSERT_TRUE(storage::sync::delete_page(pool, "default-2x3"));
  EXPECT_EQ(rows(pool, "SELECT COUNT(*) FROM buttons WHERE page_id = 'default-2x3'"), std::vector<std::string>{"0"});
  EXPECT_EQ(storage::sync::delete_page(pool, "default-3x3").error().text(), "cannot delete the only page");
  EXPECT_EQ(storage::sync::delete_page(pool, "missing").error().text(), "page missing not found");
}

TEST_F(Arrange, ReorderSwapsPagesAndSkipsForeignIds) {
  // A page's new position is its index in the given list, and skipped ids still use up theirs:
  // default-2x3 stands at index 3 and gets 3, while 1 and 2 stay unused. The foreign page keeps
  // its 0.
  ASSERT_TRUE(storage::sync::reorder_pages(pool, "2x3", {second, "default-3x3", "missing", "default-2x3"}));
  EXPECT_EQ(rows(pool, "SELECT id, position FROM pages ORDER BY layout_key, position"),
            (std::vector<std::string>{second + "|0", "default-2x3|3", "default-3x3|0"}));
}

TEST_F(Arrange, ResetBringsThePresetsBackAndKeepsPages) {
  // With one button added and one preset deleted, the reset has to remove the first and restore
  // the second, leaving the second page in place but empty.
  put("mine", second, 0);
  ASSERT_TRUE(storage::sync::delete_button_by_id(pool, "preset-2x3-0"));
  ASSERT_TRUE(storage::sync::reset_to_presets(pool, "2x3"));
  EXPECT_EQ(rows(pool, "SELECT id FROM buttons WHERE layout_key = '2x3' ORDER BY id"),
            (std::vector<std::string>{"preset-2x3-0", "preset-2x3-1", "preset-2x3-2", "preset-2x3-3"}));
  EXPECT_EQ(storage::sync::list_pages_for_layout(pool, "2x3")->size(), 2u);
}

TEST_F(Arrange, GridChangeStoresTheSizeAndSeedsItsLayout) {
  ASSERT_TRUE(storage::sync::change_grid_size(pool, {4, 2}));
  EXPECT_EQ(*storage::sync::current_layout_key(pool), "4x2");
  // Counted with plain SQL, because list_buttons_for_layout seeds a layout, as SetUp relies on,
  // and would hide a grid change that stored only the size.
  EXPECT_EQ(rows(pool, "SELECT COUNT(*) FROM buttons WHERE layout_key = '4x2'"), std::vector<std::string>{"4"});
}

TEST_F(Arrange, FieldsAreWrittenWithTheActionValueLast) {
  put("p1", second, 0, "plugin", "old");
  put("p2", second, 1, "plugin", "other");
  ButtonFields fields;
  fields.label = "New";
  fields.icon = "i";
  fields.action_value = "new";
  // The value "old" selects the button and is itself replaced. Were it written before the label
  // and the icon, a later update looking for "old" would no longer find p1.
  ASSERT_TRUE(storage::sync::set_button_fields(pool, "2x3", "plugin", std::string("old"), fields));
  EXPECT_EQ(rows(pool,
                 "SELECT id, label, IFNULL(icon, '-'), action_value FROM buttons WHERE action_type = 'plugin' "
                 "ORDER BY id"),
            (std::vector<std::string>{"p1|New|i|new", "p2|L|-|other"}));
  // Without a value every button of the type.
  ButtonFields sub;
  sub.sub_label = "s";
  ASSERT_TRUE(storage::sync::set_button_fields(pool, "2x3", "plugin", std::nullopt, sub));
  EXPECT_EQ(storage::sync::find_buttons_by_type(pool, "2x3", "plugin")->size(), 2u);
  EXPECT_EQ(rows(pool, "SELECT DISTINCT sub_label FROM buttons WHERE action_type = 'plugin'"),
            std::vector<std::string>{"s"});
}

TEST_F(Arrange, IconBatchSwapsAsAsked) {
  put("t", second, 0, "toggle", "mute");
  ASSERT_TRUE(
      storage::sync::set_button_fields(pool, "2x3", "toggle", std::nullopt, ButtonFields{{}, {}, "old", {}, {}}));
  auto icons = [&] { return rows(pool, "SELECT icon, IFNULL(toggle_icon, '-') FROM buttons WHERE id = 't'").at(0); };
  std::vector<storage::IconPatch> patch{{"toggle", std::string("mute"), std::string("new"), std::nullopt}};

  // The replaced icon moves to the toggle icon, so "old" alone becomes new|old. The final true
  // asks for the changed buttons to be returned.
  auto listed = storage::sync::apply_icon_patches(pool, "2x3", patch, storage::IconSwap::old_to_toggle, true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*listed->at(0).icon, "new");
  EXPECT_EQ(icons(), "new|old");

  patch[0].icon = "newer";
  // With keep_toggle the new icon lands in both columns, so new|old turns into newer|newer. The
  // false leaves the returned list empty although a button was changed.
  EXPECT_TRUE(storage::sync::apply_icon_patches(pool, "2x3", patch, storage::IconSwap::keep_toggle, false)->empty());
  EXPECT_EQ(icons(), "newer|newer");

  // A toggle icon alone leaves the icon.
  patch[0] = {"toggle", std::nullopt, std::nullopt, std::string("on")};
  ASSERT_TRUE(storage::sync::apply_icon_patches(pool, "2x3", patch, storage::IconSwap::old_to_toggle, false));
  EXPECT_EQ(icons(), "newer|on");
}

TEST_F(Arrange, LabelBatchRenamesValuesAndCarriesPopovers) {
  put("v", second, 0, "plugin", "a");
  storage::PopoverRow row;
  row.label = "row";
  row.value = "1";
  std::vector<storage::PopoverRow> popover{row};
  // The first patch finds its button by the value "a" and renames that value to "b"; the second
  // has no value and so takes each media button of the layout.
  std::vector<storage::LabelPatch> patches{
      {"plugin", std::string("a"), std::string("A"), std::nullopt, std::string("b"), popover},
      {"media", std::nullopt, std::string("M"), std::nullopt, std::nullopt, std::nullopt},
  };
  auto out = storage::sync::apply_label_patches(pool, "2x3", patches);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->value_matched);
  ASSERT_EQ(out->affected.size(), 4u);  // "v", then the three media presets
  EXPECT_EQ(out->affected[0].action_value, "b");
  EXPECT_EQ(out->affected[0].label, "A");
  EXPECT_EQ(out->affected[0].popover_rows, popover);
  EXPECT_FALSE(out->affected[1].popover_rows);
  EXPECT_EQ(out->affected[1].label, "M");
}

TEST_F(Arrange, ForgettingADeviceDeletesOnlyItsRow) {
  for (const char* key : {"aa", "bb"}) {
    auto r = pool.with_connection([&](storage::sql::Connection& c) {
      c.execute("INSERT INTO devices (pubkey, name, paired_at) VALUES (?, 'phone', 1)", std::string(key));
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  ASSERT_TRUE(storage::sync::forget_device(pool, "aa"));
  // Forgetting a key that has no row is not an error, so the call can be repeated.
  ASSERT_TRUE(storage::sync::forget_device(pool, "unknown"));
  EXPECT_EQ(rows(pool, "SELECT pubkey FROM devices"), std::vector<std::string>{"bb"});
}

}  // namespace
