// Pages, buttons, preset seeding, identity and paired devices on a real database file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "base/i18n.hpp"
#include "helpers.hpp"
#include "platform/paths.hpp"

namespace {

using namespace storage_test;
using storage::ButtonDef;
namespace asio = boost::asio;

// Drives storage::sync against a new database file for each test: seeding, pages and buttons, size
// bounds, identity and paired devices, then the awaitable forms and the connection limit. Calls
// under test are mixed with raw SQL through rows(), which plants states the calls would not write
// and shows what the tables hold. Listing a layout can itself seed it, so tests that need exact
// contents set the seeded mark or fill the first page beforehand. The locale is set before each
// test because preset labels are stored in the language current at seeding.
class Layouts : public testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }
  TempDir dir;
  storage::Pool pool = open_or_die(dir.path() / "vorpane.db");

  // The optional texts are left unset, so a test that stores this button expects NULL in those
  // columns unless it fills them itself.
  ButtonDef button(std::string id, std::string page, int pos) {
    ButtonDef b;
    b.id = std::move(id);
    b.page_id = std::move(page);
    b.position = pos;
    b.label = "L";
    b.action_type = "media";
    b.action_value = "play";
    return b;
  }
};

TEST_F(Layouts, NewLayoutIsSeededOnce) {
  // Nothing is seeded beforehand: this listing has to create the pages and presets and return them
  // in the same call.
  auto listed = storage::sync::list_buttons_for_layout(pool, "2x3", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> got;
  for (const auto& b : *listed) {
    got.push_back(b.id + "|" + *b.page_id + "|" + std::to_string(b.position) + "|" + b.label + "|" + *b.icon + "|" +
                  b.action_type + "|" + b.action_value + "|" + (b.show_label ? "1" : "0"));
  }
  // The file manager preset launches the home folder of whoever runs the test, so the expected
  // text is built at run time.
  const std::string home = platform::paths::home_dir().string();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "preset-2x3-0|default-2x3|0|Play|phosphor:PlayPause|media|play|0",
                     "preset-2x3-1|default-2x3|1|File manager|phosphor:FolderOpen|launch|" + home + "|0",
                     "preset-2x3-2|default-2x3|2|Previous|phosphor:SkipBack|media|prev|0",
                     "preset-2x3-3|default-2x3|3|Next|phosphor:SkipForward|media|next|0",
                 }));
  auto pages = *storage::sync::list_pages_for_layout(pool, "2x3");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], (storage::Page{"default-2x3", "1", 0}));
  EXPECT_EQ(pages[1].name, "2");
  EXPECT_EQ(pages[1].position, 1);
  EXPECT_EQ(pages[1].id.size(), 36u);
  // In the text form of a UUID, index 14 is the version digit: 8 digits, a dash, 4 digits and a
  // dash come before it. The second page thus has a random id, unlike the first, whose id follows
  // from the layout key.
  EXPECT_EQ(pages[1].id[14], '4');
  EXPECT_EQ(**storage::sync::get_setting(pool, "default_presets_seeded_v3_2x3"), "true");

  // Deleted presets stay deleted once the layout is marked.
  ASSERT_TRUE(storage::sync::delete_button_by_id(pool, "preset-2x3-0"));
  // This listing would seed again if it went by the missing preset; the mark stops it, so three of
  // the four remain.
  EXPECT_EQ(storage::sync::list_buttons_for_layout(pool, "2x3", std::nullopt)->size(), 3u);
  EXPECT_EQ(storage::sync::list_pages_for_layout(pool, "2x3")->size(), 2u);
}

TEST_F(Layouts, PresetCountFollowsTheGrid) {
  // The count is the number of cells, capped at four: 1x3 gives 3, 2x2 gives 4, and 10x20 still
  // gives 4.
  const struct {
    const char* key;
    std::size_t presets;
  } cases[] = {{"1x1", 1}, {"1x2", 2}, {"1x3", 3}, {"2x2", 4}, {"8x8", 4}, {"10x20", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(storage::sync::list_buttons_for_layout(pool, c.key, std::nullopt)->size(), c.presets) << c.key;
  }
}

TEST_F(Layouts, LabelsAreTranslatedWhenSeeded) {
  i18n::set_locale("ko");
  ASSERT_TRUE(storage::sync::seed_default_presets(pool, "3x3"));
  // Going back to English before the read shows that the Korean label was stored, not translated
  // while reading.
  i18n::set_locale("en");
  auto b = *storage::sync::get_button(pool, "preset-3x3-0");
  EXPECT_EQ(b->label, "재생");
  i18n::set_locale("ja");
  ASSERT_TRUE(storage::sync::seed_default_presets(pool, "3x4"));
  EXPECT_EQ((*storage::sync::get_button(pool, "preset-3x4-0"))->label, "再生");
}

TEST_F(Layouts, UnparsableKeyLeavesTheDatabaseAlone) {
  auto before = content_dump(pool);
  // The keys are empty, lacking a number, zero in one dimension, and written with a capital X.
  // Each call succeeds without writing, so a bad key is no error to the caller.
  for (const char* key : {"", "2x", "0x3", "3X4"}) ASSERT_TRUE(storage::sync::seed_default_presets(pool, key));
  EXPECT_EQ(content_dump(pool), before);
}

TEST_F(Layouts, LayoutWithButtonsOnItsFirstPageIsOnlyMarked) {
  ASSERT_TRUE(storage::sync::ensure_first_page(pool, "4x4"));
  // One button on the first page is enough to make seeding hold back, whichever cell it takes.
  ASSERT_TRUE(storage::sync::upsert_button_row(pool, "4x4", button("mine", "default-4x4", 5)));
  for (const char* flag : {"false", "TRUE"}) {  // only the exact text "true" counts as seeded
    ASSERT_TRUE(storage::sync::set_setting(pool, "default_presets_seeded_v3_4x4", flag));
    ASSERT_EQ(storage::sync::list_buttons_for_layout(pool, "4x4", std::nullopt)->size(), 1u);
    EXPECT_EQ(**storage::sync::get_setting(pool, "default_presets_seeded_v3_4x4"), "true");
  }
  // The second page belongs to seeding too, so a layout that is merely marked keeps its single
  // page.
  EXPECT_EQ(storage::sync::list_pages_for_layout(pool, "4x4")->size(), 1u);
}

TEST_F(Layouts, ResetRestoresPresetsWithoutAThirdPage) {
  ASSERT_TRUE(storage::sync::seed_default_presets(pool, "2x3"));
  // This empties the layout but leaves both pages, and dropping the mark below lets seeding run
  // again. It must then find the page named "2" from the first round, or a third page would
  // appear.
  rows(pool, "DELETE FROM buttons WHERE layout_key = '2x3'");
  ASSERT_TRUE(storage::sync::delete_setting(pool, "default_presets_seeded_v3_2x3"));
  ASSERT_TRUE(storage::sync::seed_default_presets(pool, "2x3"));
  EXPECT_EQ(storage::sync::list_buttons_for_layout(pool, "2x3", std::nullopt)->size(), 4u);
  EXPECT_EQ(storage::sync::list_pages_for_layout(pool, "2x3")->size(), 2u);
}

TEST_F(Layouts, ConcurrentSeedingsActLikeOne) {
  for (int round = 0; round < 10; ++round) {
    std::string key = "3x" + std::to_string(round + 1);
    // 3x1 is swapped for 4x4, so the rounds use 4x4 and 3x2 to 3x10, each with at least four
    // cells.
    if (round == 0) key = "4x4";
    std::vector<std::thread> threads;
    // Several threads may count a failure at once, hence the atomic.
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // All four threads list the same unseeded key, so each may find the mark missing and try
        // to seed.
        if (!storage::sync::list_buttons_for_layout(pool, key, std::nullopt)) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto dims = *storage::split_dimensions(key);
    std::size_t want = std::min<std::size_t>(dims.first * dims.second, 4);
    // The tables are read directly because another listing could seed by itself and hide a gap
    // left by the race.
    EXPECT_EQ(rows(pool, "SELECT COUNT(*) FROM buttons WHERE layout_key = '" + key + "'"),
              std::vector<std::string>{std::to_string(want)});
    EXPECT_EQ(rows(pool, "SELECT name, position FROM pages WHERE layout_key = '" + key + "' ORDER BY position"),
              (std::vector<std::string>{"1|0", "2|1"}));
    EXPECT_EQ(rows(pool, "SELECT COUNT(*) FROM settings WHERE key = 'default_presets_seeded_v3_" + key + "'"),
              std::vector<std::string>{"1"});
  }
}

TEST_F(Layouts, FirstPageIsTheLowestPositionAndIsCreatedOnce) {
  // Position -1 beats 3, so "other" is the first page although its id does not have the default
  // form. Since a page exists, no default one may be added.
  rows(pool, "INSERT INTO pages VALUES ('other', '5x5', 'Z', -1), ('later', '5x5', 'Y', 3)");
  EXPECT_EQ(*storage::sync::ensure_first_page(pool, "5x5"), "other");
  EXPECT_TRUE(rows(pool, "SELECT id FROM pages WHERE id = 'default-5x5'").empty());

  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> ids(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] { ids[i] = storage::sync::ensure_first_page(pool, "6x6").value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, "default-6x6");
}

TEST_F(Layouts, UpsertChecksThePageAndMovesExistingIds) {
  ASSERT_TRUE(storage::sync::ensure_first_page(pool, "2x3"));
  ASSERT_TRUE(storage::sync::ensure_first_page(pool, "3x3"));
  auto no_page = button("b", "", 0);
  // A missing page id gets its own message, different from the one for an id that matches no page
  // of the layout.
  no_page.page_id.reset();
  EXPECT_EQ(storage::sync::upsert_button_row(pool, "2x3", no_page).error().text(), "button.page_id is required");
  // default-3x3 does exist, but under 3x3. The lookup has to include the layout, or a button could
  // sit on another layout's page.
  EXPECT_EQ(storage::sync::upsert_button_row(pool, "2x3", button("b", "default-3x3", 0)).error().text(),
            "page default-3x3 not found");
  EXPECT_EQ(storage::sync::upsert_button_row(pool, "2x3", button("b", "p1", 0)).error().text(), "page p1 not found");
  EXPECT_TRUE(rows(pool, "SELECT id FROM buttons").empty());

  auto full = button("b", "default-3x3", -7);
  full.sub_label = "sub";
  full.icon = "i";
  full.toggle_icon = "t";
  full.show_label = true;
  full.category_key = "never stored";
  ASSERT_TRUE(storage::sync::upsert_button_row(pool, "3x3", full));
  // Same id, other layout: the row is replaced, not copied. The new button has no sub label or
  // icon, so the old "sub" and "i" become NULL instead of lingering.
  ASSERT_TRUE(storage::sync::upsert_button_row(pool, "2x3", button("b", "default-2x3", 2)));  // moves it
  EXPECT_EQ(rows(pool, "SELECT layout_key, page_id, position, sub_label, icon, show_label FROM buttons"),
            std::vector<std::string>{"2x3|default-2x3|2|NULL|NULL|0"});

  // c asks for the cell that b now holds. The id is new, so this is no update, and the unique rule
  // on the cell stops it. The error kind is Database, not the Refused used for size bounds.
  auto clash = storage::sync::upsert_button_row(pool, "2x3", button("c", "default-2x3", 2));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, storage::StorageError::Kind::Database);
  EXPECT_NE(clash.error().text().find("UNIQUE"), std::string::npos) << clash.error().text();
  // Deleting an id that is not there succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(storage::sync::delete_button_by_id(pool, "no-such-button"));
}

// A full 8 x 8 page with a real icon in every cell fits; a button or an edit past the bounds is
// refused and stores nothing; a button may grow up to the layout's bound exactly, and shrink again.
TEST_F(Layouts, ButtonsAndLayoutsHaveBounds) {
  const std::string layout = "8x8";
  ASSERT_TRUE(storage::sync::list_buttons_for_layout(pool, layout, std::nullopt));  // seeds the presets
  const std::string page = storage::sync::create_page(pool, layout, "full")->id;
  auto with_icon = [&](std::string id, int pos, std::size_t icon) {
    ButtonDef b = button(std::move(id), page, pos);
    // The prefix makes it look like a data URL; the bytes after it are filler, and nothing here
    // decodes them.
    b.icon = "data:image/png;base64," + std::string(icon, 'A');
    return b;
  };
  // A button of exactly `bytes`.
  auto sized = [&](std::string id, int pos, std::uint64_t bytes) {
    // Measures the button with an empty icon and pads the icon by the difference, which works
    // because each icon character adds one byte. The sum is unsigned, so `bytes` must not be below
    // the size of the unpadded button.
    return with_icon(id, pos, bytes - storage::button_bytes(with_icon(id, pos, 0)));
  };
  // Adds up what listing returns. That equals what is stored only while the layout is within its
  // bound, since a listing past it leaves icons out.
  auto total = [&] {
    std::uint64_t n = 0;
    for (const auto& b : *storage::sync::list_buttons_for_layout(pool, layout, std::nullopt))
      n += storage::button_bytes(b);
    return n;
  };
  // 64 icons of 400 KiB come to 25 MiB, with the labels and other texts on top.
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(storage::sync::upsert_button_row(pool, layout, with_icon("cell" + std::to_string(i), i, 400u << 10)))
        << i;
  const std::uint64_t full_page = total();
  const ButtonDef cell1 = with_icon("cell1", 1, 400u << 10);
  // Everything except cell1. A cell1 of kMaxLayoutBytes minus this fills the layout to the last
  // byte.
  const std::uint64_t others = full_page - storage::button_bytes(cell1);

  ButtonDef long_label = button("label", page, 0);
  // The label alone uses up the whole button bound, so the id and other texts push it over. This
  // shows the bound covers the whole button, not just its icon.
  long_label.label.assign(storage::kMaxButtonBytes, 'x');
  const ButtonDef big = sized("big", 0, storage::kMaxButtonBytes + 1);
  // An 8 MiB icon is within the button bound, but together with the 25 MiB already on the page it
  // passes the layout's.
  const ButtonDef past = with_icon("past", 0, 8u << 20);
  const ButtonDef grown = sized("cell1", 1, storage::kMaxLayoutBytes - others);
  // Placed on the default page, where the presets take cells 0 to 3, so cell 10 is free and size
  // alone decides.
  const ButtonDef tiny = button("tiny", "default-8x8", 10);
  struct Case {
    ButtonDef button;
    std::string refusal;  // empty: stored
  };
  // The order matters, as each case starts from what the earlier ones stored. `grown` fills the
  // layout exactly, so `tiny` and one more byte in cell1 are refused; once cell1 is back to its
  // old size, the same `tiny` fits. The new ids at cell 0 clash with cell0, yet are refused for
  // size, so the bounds are checked before the insert.
  const std::vector<Case> cases = {
      {big, storage::button_too_large(storage::kMaxButtonBytes + 1)},
      {long_label, storage::button_too_large(storage::button_bytes(long_label))},
      {sized("at", 0, storage::kMaxButtonBytes), storage::layout_too_large(full_page + storage::kMaxButtonBytes)},
      {past, storage::layout_too_large(full_page + storage::button_bytes(past))},
      {grown, ""},
      {tiny, storage::layout_too_large(storage::kMaxLayoutBytes + storage::button_bytes(tiny))},
      {sized("cell1", 1, storage::kMaxLayoutBytes - others + 1),
       storage::layout_too_large(storage::kMaxLayoutBytes + 1)},
      {cell1, ""},
      {tiny, ""},
  };
  for (const Case& c : cases) {
    auto r = storage::sync::upsert_button_row(pool, layout, c.button);
    // Read after the attempt in both outcomes: a stored button must show the new icon, and a
    // refused one either has no row or keeps its earlier icon.
    const auto stored = *storage::sync::get_button(pool, c.button.id);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.button.id << ": " << r.error().text();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->icon, c.button.icon) << c.button.id;
      continue;
    }
    ASSERT_FALSE(r) << c.button.id;
    EXPECT_EQ(r.error().kind, storage::StorageError::Kind::Refused) << c.button.id;
    EXPECT_EQ(r.error().text(), c.refusal) << c.button.id;
    if (stored) {
      EXPECT_NE(stored->icon, c.button.icon) << c.button.id;  // the stored one stays as it was
    }
  }
  // cell1 is back at its first size and `tiny` is the one addition, so the refused cases left no
  // bytes behind.
  EXPECT_EQ(total(), full_page + storage::button_bytes(tiny));
}

// A layout stored beyond the bound (before there was one) is read within it: the buttons past it
// come without their icons, or not at all, and they can be shrunk and deleted.
TEST_F(Layouts, ALayoutStoredBeyondItsBoundIsReadWithinIt) {
  const std::string layout = "8x8";
  ASSERT_TRUE(storage::sync::list_buttons_for_layout(pool, layout, std::nullopt));
  // Twelve buttons of 12 MiB icons and one whose label alone is 40 MiB, written as an older version
  // would have stored them.
  for (int i = 0; i < 12; ++i)
    rows(pool,
         "INSERT INTO buttons (id, layout_key, page_id, position, label, icon, action_type, action_value, "
         "show_label) VALUES ('huge" +
             std::to_string(10 + i) + "', '8x8', 'default-8x8', " + std::to_string(10 + i) +
             ", 'L', printf('%.*c', 12582912, 'A'), 'media', 'play', 0)");
  // SQLite's printf repeats the character as often as the precision says: 41943040 is 40 times
  // 1048576, and 12582912 above is 12 times that. Raw SQL is needed since an upsert would refuse
  // these sizes.
  rows(pool,
       "INSERT INTO buttons (id, layout_key, page_id, position, label, action_type, action_value, show_label) "
       "VALUES ('label', '8x8', 'default-8x8', 40, printf('%.*c', 41943040, 'x'), 'media', 'play', 0)");

  auto listed = *storage::sync::list_buttons_for_layout(pool, layout, std::nullopt);
  std::uint64_t n = 0;
  std::vector<std::string> whole, bare;
  for (const auto& b : listed) {
    n += storage::button_bytes(b);
    // The seeded presets are listed as well, so the id prefix picks out the big ones. They are
    // then split by whether their icon came along.
    if (b.id.starts_with("huge")) (b.icon ? whole : bare).push_back(b.id);
    EXPECT_NE(b.id, "label");
  }
  EXPECT_LE(n, storage::kMaxLayoutBytes);
  // huge10 and huge11 bring 24 MiB of icons; a third would make 36 MiB and pass the bound. The
  // other ten still come, without icons, so they can be seen and edited.
  EXPECT_EQ(whole, (std::vector<std::string>{"huge10", "huge11"}));
  EXPECT_EQ(bare.size(), 10u);

  // A button past the bound may shrink, not grow; deleting makes room for the next one's icon.
  ButtonDef shrunk = button("huge15", "default-8x8", 15);
  // The layout is still over its bound after this write. It is accepted because the button gets
  // smaller, which is the way back under the bound.
  shrunk.icon = "phosphor:Play";
  EXPECT_TRUE(storage::sync::upsert_button_row(pool, layout, shrunk));
  ButtonDef grown = button("huge16", "default-8x8", 16);
  // 13 MiB against the stored 12 MiB: this one grows in a layout already too large, so it is
  // refused.
  grown.icon = std::string(13u << 20, 'A');
  EXPECT_EQ(storage::sync::upsert_button_row(pool, layout, grown).error().kind, storage::StorageError::Kind::Refused);
  ASSERT_TRUE(storage::sync::delete_button_by_id(pool, "huge10"));
  ASSERT_TRUE(storage::sync::delete_button_by_id(pool, "label"));
  whole.clear();
  // huge15 now has the short icon name from above; the size check keeps it out, leaving the 12 MiB
  // icons. With huge10 gone, there is room for huge11 and huge12.
  for (const auto& b : *storage::sync::list_buttons_for_layout(pool, layout, std::nullopt))
    if (b.id.starts_with("huge") && b.icon && b.icon->size() > 100) whole.push_back(b.id);
  EXPECT_EQ(whole, (std::vector<std::string>{"huge11", "huge12"}));
}

TEST_F(Layouts, RowsBecomeRecords) {
  ASSERT_TRUE(storage::sync::ensure_first_page(pool, "2x3"));
  // Setting the mark by hand keeps the listing below from adding presets, or looking for them,
  // next to the one button.
  ASSERT_TRUE(storage::sync::set_setting(pool, "default_presets_seeded_v3_2x3", "true"));
  auto b = button("full", "default-2x3", 1);
  b.sub_label = "s";
  b.icon = "i";
  b.toggle_icon = "t";
  b.show_label = true;
  ASSERT_TRUE(storage::sync::upsert_button_row(pool, "2x3", b));
  auto listed = *storage::sync::list_buttons_for_layout(pool, "2x3", std::string("default-2x3"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], b);
  // The outer star unwraps the result, the inner one the optional; a missing id is a success
  // holding nothing, as checked below.
  auto got = **storage::sync::get_button(pool, "full");
  b.sub_label.reset();  // the lookup by id does not read it
  EXPECT_EQ(got, b);
  EXPECT_EQ(*storage::sync::get_button(pool, "missing"), std::nullopt);

  // show_label: any integer other than 0 is true; a non-integer is false.
  rows(pool, "UPDATE buttons SET show_label = 7");
  EXPECT_TRUE((*storage::sync::get_button(pool, "full"))->show_label);
  // SQLite keeps text that is no number as text even in an integer column, so this plants a value
  // of the wrong kind.
  rows(pool, "UPDATE buttons SET show_label = 'yes'");
  EXPECT_FALSE((*storage::sync::get_button(pool, "full"))->show_label);
  // A required column of the wrong kind fails the whole read.
  rows(pool, "UPDATE buttons SET label = x'35'");
  // The label is now a blob. The lookup must report an error here, not the empty success it gives
  // for a missing id, and the listing fails as a whole instead of skipping the row.
  EXPECT_FALSE(storage::sync::get_button(pool, "full"));
  EXPECT_FALSE(storage::sync::list_buttons_for_layout(pool, "2x3", std::nullopt));
}

TEST_F(Layouts, WholeLayoutIsOrderedByPageIdTextThenPosition) {
  // The positions (5 and 9) would put default-2x3 first, but as text "0aaa" sorts before
  // "default-2x3". The expected order can thus come from the ids alone.
  rows(pool, "INSERT INTO pages VALUES ('default-2x3', '2x3', '1', 5), ('0aaa', '2x3', '2', 9)");
  ASSERT_TRUE(storage::sync::set_setting(pool, "default_presets_seeded_v3_2x3", "true"));
  // Inserted out of order on both pages, so a listing in insertion order would fail the check.
  for (auto [id, page, pos] :
       {std::tuple{"d1", "default-2x3", 1}, {"a2", "0aaa", 2}, {"d0", "default-2x3", 0}, {"a0", "0aaa", 0}}) {
    ASSERT_TRUE(storage::sync::upsert_button_row(pool, "2x3", button(id, page, pos)));
  }
  std::vector<std::string> ids;
  for (const auto& b : *storage::sync::list_buttons_for_layout(pool, "2x3", std::nullopt)) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a2", "d0", "d1"}));
  // A page id that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(storage::sync::list_buttons_for_layout(pool, "2x3", std::string("elsewhere"))->empty());
}

// A phone's first read of a new layout sees it seeded: both its pages and its presets.
TEST_F(Layouts, ANewCurrentLayoutIsReadSeeded) {
  // The grid {2, 3} belongs to the key "2x3". Nothing has listed that layout yet, so the read
  // below has to seed it.
  ASSERT_TRUE(storage::sync::write_grid_size(pool, {2, 3}));
  auto now = storage::sync::read_current_layout(pool);
  ASSERT_TRUE(now) << now.error().text();
  ASSERT_EQ(now->pages.size(), 2u);
  EXPECT_EQ(now->pages[0], (storage::Page{"default-2x3", "1", 0}));
  EXPECT_EQ(now->pages[1].name, "2");
  EXPECT_EQ(now->buttons.size(), 4u);
  // The second page's id is random, so equal lists mean that the first read returned the stored
  // pages and the later listing made no new ones.
  EXPECT_EQ(now->pages, *storage::sync::list_pages_for_layout(pool, "2x3"));
}

TEST_F(Layouts, TheCurrentLayoutIsReadWholeFromTheCurrentGrid) {
  // A button in 2x3 that must not show up once the grid has changed to 3x2.
  ASSERT_TRUE(storage::sync::upsert_button_row(pool, "2x3",
                                               button("elsewhere", *storage::sync::ensure_first_page(pool, "2x3"), 7)));
  ASSERT_TRUE(storage::sync::write_grid_size(pool, {3, 2}));
  ASSERT_TRUE(storage::sync::list_buttons_for_layout(pool, "3x2", std::nullopt));  // seeded, so listing adds nothing
  ASSERT_TRUE(storage::sync::set_setting(pool, "show_labels", "true"));
  auto now = storage::sync::read_current_layout(pool);
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->grid, (storage::GridSize{3, 2}));
  EXPECT_EQ(now->pages, *storage::sync::list_pages_for_layout(pool, "3x2"));
  EXPECT_EQ(now->buttons, *storage::sync::list_buttons_for_layout(pool, "3x2", std::nullopt));
  EXPECT_EQ(now->buttons.size(), 4u);  // the seeded presets, none of the other layout's
  EXPECT_EQ(now->pages.size(), 2u);
  EXPECT_TRUE(now->show_labels);

  // "yes" counts as false, though "true" above turned labels on.
  ASSERT_TRUE(storage::sync::set_setting(pool, "show_labels", "yes"));
  EXPECT_FALSE(storage::sync::read_current_layout(pool)->show_labels);
  // A second pool on the file whose page reads fail: the whole read fails.
  storage::DatabaseOptions failing;
  // The fixture's own pool has no hook, so this pool gets one. It fails the page query alone,
  // which shows that a layout is not returned with its pages missing.
  failing.fault_hook = [](std::string_view sql) -> std::optional<std::string> {
    if (sql.starts_with("SELECT id, name, position FROM pages")) return "disk I/O error (injected)";
    return std::nullopt;
  };
  auto broken = storage::sync::read_current_layout(open_or_die(dir.path() / "vorpane.db", std::move(failing)));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "sqlite: disk I/O error (injected)");
}

TEST_F(Layouts, BatchRelabelAndReicon) {
  ASSERT_TRUE(storage::sync::ensure_first_page(pool, "2x3"));
  ASSERT_TRUE(storage::sync::ensure_first_page(pool, "3x3"));
  // The lambda returns nothing because a failing ASSERT leaves it with a plain return. That ends
  // the lambda, not the test.
  auto obs = [&](std::string id, std::string layout, int pos, std::string value) {
    auto b = button(std::move(id), "default-" + layout, pos);
    b.action_type = "obs";
    b.action_value = std::move(value);
    ASSERT_TRUE(storage::sync::upsert_button_row(pool, layout, b));
  };
  obs("r1", "2x3", 0, "record");
  obs("r2", "2x3", 1, "stream");
  obs("other", "3x3", 0, "record");
  // With neither text given the call still succeeds.
  ASSERT_TRUE(storage::sync::set_labels_by_type(pool, "2x3", "obs", std::nullopt, std::nullopt));
  // An empty string is a value and is stored, unlike nullopt. That is why the rows below show an
  // empty sub label where the untouched button shows NULL.
  ASSERT_TRUE(storage::sync::set_labels_by_type(pool, "2x3", "obs", std::string("REC"), std::string("")));
  // The last argument narrows the change to one action value, so r2 (stream) gets the icon and r1
  // (record) does not. Without it, as in the next call, both change.
  ASSERT_TRUE(
      storage::sync::set_icons_by_action(pool, "2x3", "obs", std::string("i"), std::nullopt, std::string("stream")));
  EXPECT_EQ(rows(pool, "SELECT id, label, sub_label, icon, toggle_icon FROM buttons ORDER BY id"),
            (std::vector<std::string>{"other|L|NULL|NULL|NULL", "r1|REC||NULL|NULL", "r2|REC||i|NULL"}));
  ASSERT_TRUE(storage::sync::set_icons_by_action(pool, "2x3", "obs", std::string("j"), std::string("k"), std::nullopt));
  auto found = *storage::sync::find_buttons_by_action(pool, "2x3", "obs", "record");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "r1");
  EXPECT_EQ(found[0].icon, "j");
  EXPECT_EQ(found[0].toggle_icon, "k");
}

TEST_F(Layouts, DeletingAPageDeletesItsButtons) {
  ASSERT_TRUE(storage::sync::seed_default_presets(pool, "2x3"));
  // The SQL names the page alone, so the database has to remove the buttons by itself. SQLite
  // applies foreign keys only on connections where they are switched on, which the last test
  // checks.
  rows(pool, "DELETE FROM pages WHERE id = 'default-2x3'");
  EXPECT_TRUE(rows(pool, "SELECT id FROM buttons WHERE layout_key = '2x3'").empty());
}

// ---- identity ----

TEST_F(Layouts, ServerIdIsMadeOnceEvenWhenCallersRace) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i) {
    // All eight threads may find no stored id at once. If each kept its own, phones could see
    // different identities, so all must return the one that was stored.
    threads.emplace_back([&, i] { ids[i] = storage::sync::get_or_create_server_id(pool).value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(ids[0][14], '4');
  // Index 19 is the variant digit, the first after the third dash; for a random UUID it is 8, 9, a
  // or b.
  EXPECT_NE(std::string("89ab").find(ids[0][19]), std::string::npos);
  EXPECT_EQ(ids[0].find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST_F(Layouts, ServerIdReadRules) {
  // Surrounding blanks are trimmed on reading, but the form is not checked, so "not a uuid" is
  // kept as an identity. Text that is blank after trimming counts as missing.
  const struct {
    const char* stored;
    const char* read;  // nullptr: a new identifier
  } cases[] = {{"  abc-id \n", "abc-id"}, {"not a uuid", "not a uuid"}, {"   ", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    ASSERT_TRUE(storage::sync::set_setting(pool, "server_id", c.stored));
    auto id = *storage::sync::get_or_create_server_id(pool);
    if (c.read) {
      EXPECT_EQ(id, c.read);
      EXPECT_EQ(**storage::sync::get_setting(pool, "server_id"), c.stored);  // not rewritten
    } else {
      EXPECT_EQ(id.size(), 36u);
      // The second call must give the same id, which shows that the replacement was stored and not
      // made up for one answer.
      EXPECT_EQ(*storage::sync::get_or_create_server_id(pool), id);
    }
  }
}

TEST_F(Layouts, DesktopNameFallsBackToTheHostName) {
  EXPECT_EQ(*storage::sync::desktop_name_or_host(pool), storage::host_name());
  // The tab goes as well as the space, while the space inside the name stays.
  ASSERT_TRUE(storage::sync::set_setting(pool, "desktop_name", " Den PC\t"));
  EXPECT_EQ(*storage::sync::desktop_name_or_host(pool), "Den PC");
}

// ---- paired devices ----

TEST_F(Layouts, PairedDevicesInTheirFixedOrderWithOptionalMembers) {
  EXPECT_TRUE(storage::sync::list_paired_devices(pool)->empty());
  rows(pool,
       "INSERT INTO devices (pubkey, name, paired_at, platform, model_name, os_version, last_disconnected_at) VALUES "
       "('W', 'w', 100, NULL, NULL, NULL, NULL), ('X', 'x', 200, 'ios', 'iPhone 15', '17.2', NULL), "
       "('Y', 'y', 50, 'Android', NULL, '14', 500), ('Z', 'z', 300, NULL, 'Pixel', NULL, 400)");
  auto list = *storage::sync::list_paired_devices(pool);
  using storage::PairedDevice;
  // Phones without a disconnection time come first, latest pairing first: X (200) before W (100).
  // The rest follow by latest disconnection: Y (500) before Z (400), although Z was paired later.
  EXPECT_EQ(list, (std::vector<PairedDevice>{
                      {"X", "x", 200, "ios", "iPhone 15", "17.2", std::nullopt},
                      {"W", "w", 100, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      {"Y", "y", 50, "Android", std::nullopt, "14", 500},
                      {"Z", "z", 300, std::nullopt, "Pixel", std::nullopt, 400},
                  }));
  EXPECT_EQ(*storage::sync::get_device_platform(pool, "Y"), "Android");
  EXPECT_EQ(*storage::sync::get_device_platform(pool, "W"), std::nullopt);
  // An unknown key and a row without a platform give the same answer, so this call cannot tell
  // whether a phone is paired.
  EXPECT_EQ(*storage::sync::get_device_platform(pool, "nobody"), std::nullopt);
  rows(pool, "UPDATE devices SET platform = x'33' WHERE pubkey = 'W'");
  // A platform that is not text is an error here, whereas opening a paired phone treats it as
  // having none.
  EXPECT_FALSE(storage::sync::get_device_platform(pool, "W"));
  rows(pool, "UPDATE devices SET name = x'77' WHERE pubkey = 'W'");
  // One unreadable name fails the whole list, so a caller never gets a list with a phone silently
  // left out.
  EXPECT_FALSE(storage::sync::list_paired_devices(pool));
}

// ---- the awaitable forms and the pool ----

TEST_F(Layouts, AwaitableFormsRunOnThePoolWorkers) {
  util::Runtime rt(2, 2);
  // The test thread waits on this promise. The body sets it at its end or in the catch, so an
  // exception fails the comparison instead of leaving the wait hanging.
  std::promise<std::string> done;
  // A named coroutine lambda: its captures must outlive the coroutine.
  auto body = [&]() -> asio::awaitable<void> {
    try {
      // No grid has been stored, so the default key 2x3 is expected.
      auto key = co_await storage::current_layout_key(pool);
      auto buttons = co_await storage::list_buttons_for_layout(pool, *key, std::nullopt);
      // The listing before it created the default-2x3 page and filled cells 0 to 3, so cell 5 is
      // free. The steps depend on each other and must stay in this order.
      auto up = co_await storage::upsert_button_row(pool, *key, button("async", "default-2x3", 5));
      auto got = co_await storage::get_button(pool, "async");
      done.set_value(*key + " " + std::to_string(buttons->size()) + " " + (up ? "ok" : up.error().text()) + " " +
                     (*got)->id);
    } catch (const std::exception& e) {
      done.set_value(std::string("exception: ") + e.what());
    }
  };
  asio::co_spawn(rt.executor(), body(), asio::detached);
  EXPECT_EQ(done.get_future().get(), "2x3 4 ok async");
  // Stopped after the value has arrived, so the coroutine's work is not cut off.
  rt.stop();
}

TEST_F(Layouts, PoolKeepsAtMostFiveConnections) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      // 240 reads from twelve threads at once press the pool to open more connections. The key is
      // never set, and a missing setting still counts as a success.
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(storage::sync::get_setting(pool, "x"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.open_connections(), storage::kMaxConnections);
  // SQLite keeps this switch per connection, so the pool has to set it on opening; the file does
  // not remember it.
  EXPECT_EQ(rows(pool, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

}  // namespace
