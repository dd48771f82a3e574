// Typed settings readers as tables of stored texts and what they read as.
#include "helpers.hpp"

namespace {

using namespace storage_test;

// Stores raw texts under setting keys and checks what the typed readers make of them. Each test
// gets a new fixture and so its own pool, while the loops over a table reuse the same keys, so a
// row has to store or delete each key that its readers look at. Readers return a result around the
// value: text that does not parse is still a successful read, giving a default or nullopt, and the
// outer result turns false once the pool is closed.
class Settings : public testing::Test {
 protected:
  // An empty optional deletes the key, so a value from the previous row cannot leak into an
  // "absent" case. A failed ASSERT returns from this helper alone, and the calling loop carries
  // on.
  void store(std::string_view key, const std::optional<std::string>& text) {
    if (text) {
      ASSERT_TRUE(storage::sync::set_setting(pool, key, *text));
    } else {
      ASSERT_TRUE(storage::sync::delete_setting(pool, key));
    }
  }
  TempDir dir;
  // Declared after dir because members are built in order and destroyed in reverse: the folder
  // exists before the database opens and outlives the pool.
  storage::Pool pool = open_or_die(dir.path() / "vorpane.db");
};

const std::optional<std::string> kAbsent;

TEST_F(Settings, UnsignedNumbers) {
  const struct {
    std::optional<std::string> stored;
    // One leading plus and leading zeros are accepted. 4294967295 is the largest 32-bit value; one
    // more reads as absent, neither wrapped nor clamped.
    std::optional<std::uint32_t> read;
  } cases[] = {
      {"5", 5},    {"+5", 5},   {"005", 5},    {"4294967295", 4294967295u},
      {"", {}},    {"+", {}},   {"-", {}},     {"-5", {}},
      {" 5", {}},  {"5 ", {}},  {"5x", {}},    {"4294967296", {}},
      {"++5", {}}, {"5.0", {}}, {kAbsent, {}},
  };
  for (const auto& c : cases) {
    store("n", c.stored);
    auto r = storage::sync::get_setting_u32(pool, "n");
    // The outer result says whether the read worked; *r is the optional number.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.read) << "stored: " << c.stored.value_or("(absent)");
  }
}

TEST_F(Settings, Flags) {
  const struct {
    std::optional<std::string> stored;
    // Exactly "false" switches these off, so "FALSE", "false " and an absent key all leave them
    // on.
    bool on_unless_false;  // tray_visible, notifications_enabled
    // The opposite default: exactly "true" switches it on, and "True" or "1" reads as off.
    bool only_true;        // show_labels
  } cases[] = {
      {kAbsent, true, false},  {"true", true, true}, {"false", false, false}, {"FALSE", true, false},
      {"false ", true, false}, {"no", true, false},  {"0", true, false},      {"True", true, false},
      {" true", true, false},  {"1", true, false},   {"yes", true, false},    {"", true, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.stored.value_or("(absent)");
    store("tray_visible", c.stored);
    store("notifications_enabled", c.stored);
    store("show_labels", c.stored);
    EXPECT_EQ(*storage::sync::get_tray_visible(pool), c.on_unless_false) << shown;
    EXPECT_EQ(*storage::sync::get_notifications_enabled(pool), c.on_unless_false) << shown;
    EXPECT_EQ(*storage::sync::read_show_labels(pool), c.only_true) << shown;
  }
}

TEST_F(Settings, TrimmedTexts) {
  const struct {
    std::optional<std::string> stored;
    // White space goes from both ends only, and a text with nothing left reads as absent.
    std::optional<std::string> read;
  } cases[] = {
      {kAbsent, {}},
      {"   ", {}},
      {"", {}},
      {"  ja\n", "ja"},
      {"  Den PC \t", "Den PC"},
      {"\u3000Büro\u00a0", "Büro"},  // ideographic and no-break spaces
      {"\u2028\u205f", {}},          // only Unicode white space
      {"a\u200bb", "a\u200bb"},      // zero-width space is not white space
      {"\u2003 Mac mini \u0085", "Mac mini"},
  };
  for (const auto& c : cases) {
    store("language", c.stored);
    store("desktop_name", c.stored);
    EXPECT_EQ(*storage::sync::get_language(pool), c.read) << c.stored.value_or("(absent)");
    EXPECT_EQ(*storage::sync::read_desktop_name(pool), c.read) << c.stored.value_or("(absent)");
  }
}

TEST_F(Settings, GridSize) {
  const struct {
    std::optional<std::string> cols, rows;
    // Each dimension falls back or clamps on its own. "4000000000" fits 32 bits and clamps to 8,
    // but "99999999999" does not parse and gives the default of 2 columns.
    storage::GridSize size;
    const char* key;
  } cases[] = {
      {kAbsent, kAbsent, {2, 3}, "2x3"},   {"0", "0", {1, 1}, "1x1"},          {"9", "64", {8, 8}, "8x8"},
      {"4000000000", "+4", {8, 4}, "8x4"}, {"007", kAbsent, {7, 3}, "7x3"},    {"-3", " 4", {2, 3}, "2x3"},
      {"4.0", "four", {2, 3}, "2x3"},      {"99999999999", "", {2, 3}, "2x3"}, {kAbsent, "12", {2, 8}, "2x8"},
  };
  for (const auto& c : cases) {
    store("grid_cols", c.cols);
    store("grid_rows", c.rows);
    EXPECT_EQ(*storage::sync::read_grid_size(pool), c.size) << c.key;
    EXPECT_EQ(*storage::sync::current_layout_key(pool), c.key);
  }
}

TEST(LayoutKey, SplitDimensions) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  const struct {
    const char* key;
    // Zero or malformed dimensions give nullopt. Nothing is clamped here: "10x20" keeps both
    // numbers, although a stored grid size stops at 8.
    std::optional<P> dims;
  } cases[] = {
      {"3x4", P{3, 4}}, {"+3x+4", P{3, 4}}, {"10x20", P{10, 20}}, {"3x", {}},    {"x4", {}},  {"0x4", {}}, {"3x0", {}},
      {"3x4x", {}},     {"3x4x5", {}},      {"3X4", {}},          {"3 x 4", {}}, {"3×4", {}}, {"", {}},    {"x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::split_dimensions(c.key), c.dims) << c.key;
}

TEST_F(Settings, WritesReplaceAndKeysAreCaseSensitive) {
  ASSERT_TRUE(storage::sync::set_setting(pool, "k", "one"));
  ASSERT_TRUE(storage::sync::set_setting(pool, "k", "two"));
  ASSERT_TRUE(storage::sync::set_setting(pool, "K", "upper"));
  // Upper case sorts before lower case in SQLite's default byte order, hence "K" first.
  EXPECT_EQ(rows(pool, "SELECT key, value FROM settings WHERE key IN ('k', 'K') ORDER BY key"),
            (std::vector<std::string>{"K|upper", "k|two"}));
  // Deleting a key without a row succeeds, which store() relies on for absent cases.
  ASSERT_TRUE(storage::sync::delete_setting(pool, "never-written"));
  ASSERT_TRUE(storage::sync::delete_setting(pool, "k"));
  EXPECT_EQ(*storage::sync::get_setting(pool, "k"), std::nullopt);
}

TEST_F(Settings, ValueThatIsNotTextReadsAsAbsent) {
  // The blob holds the bytes of "05", which as text would give 5 columns; reading 2x3 proves that
  // the stored type counts.
  rows(pool, "INSERT INTO settings (key, value) VALUES ('grid_cols', x'3035'), ('show_labels', 1)");
  EXPECT_EQ(*storage::sync::get_setting(pool, "grid_cols"), std::nullopt);
  EXPECT_EQ(*storage::sync::read_grid_size(pool), (storage::GridSize{2, 3}));
  EXPECT_FALSE(*storage::sync::read_show_labels(pool));
}

TEST_F(Settings, GridSizeWriteClampsBothInOneTransaction) {
  // 0 is raised to 1 and 12 lowered to 8, giving "1x8".
  ASSERT_TRUE(storage::sync::write_grid_size(pool, {0, 12}));
  EXPECT_EQ(*storage::sync::current_layout_key(pool), "1x8");
}

TEST_F(Settings, DatabaseFailureIsTheOnlyError) {
  pool.close();
  auto r = storage::sync::get_tray_visible(pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: the database pool is closed");
}

}  // namespace
