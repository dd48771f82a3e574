// Storage figures: listing every button of a full 8x8 layout (8 pages of 64, 512 buttons) and
// upserting one button, on a WAL database file in a private temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "storage/storage.hpp"

namespace {

// Builds the database once in its constructor and deletes it in its destructor. A failed open or
// first page throws from value(), since there would be nothing to measure.
struct FullLayout {
  std::filesystem::path dir;
  storage::Pool pool;
  static constexpr const char* kKey = "8x8";

  FullLayout() {
    // mkdtemp replaces the X's in place, so it needs this writable string rather than a constant.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorpane-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    pool = storage::sync::open_database(dir / "vorpane.db").value();
    // The returned id serves as page 0, so the loop inserts rows for pages 1 to 7 only.
    auto first = storage::sync::ensure_first_page(pool, kKey).value();
    (void)storage::sync::set_setting(pool, storage::preset_flag_key(kKey), "true");
    for (int page = 0; page < 8; ++page) {
      std::string page_id = page == 0 ? first : "page-" + std::to_string(page);
      if (page) {
        (void)pool.with_connection([&](storage::sql::Connection& c) {
          // Position counts from 0 and the name from 1: page 3 gets id "page-3", name "4" and
          // position 3.
          c.execute("INSERT INTO pages (id, layout_key, name, position) VALUES (?, ?, ?, ?)", page_id, kKey,
                    std::to_string(page + 1), page);
        });
      }
      for (int pos = 0; pos < 64; ++pos) {
        storage::ButtonDef b;
        // The benchmarks below name buttons by this pattern: "b-3-10" is position 10 on page 3.
        b.id = "b-" + std::to_string(page) + "-" + std::to_string(pos);
        b.page_id = page_id;
        b.position = pos;
        b.label = "Button " + std::to_string(pos);
        b.icon = "phosphor:Play";
        b.action_type = "hotkey";
        b.action_value = "ctrl+shift+" + std::to_string(pos % 10);
        (void)storage::sync::upsert_button_row(pool, kKey, b);
      }
    }
  }
  ~FullLayout() {
    // The pool is closed first, so the database is no longer in use when its folder goes.
    pool.close();
    std::filesystem::remove_all(dir);
  }
};

FullLayout& layout() {
  // Built on the first call and shared by every benchmark, so edits made by one stay for the next.
  // Callers fetch it before their loop, which keeps the building out of the timing.
  static FullLayout l;
  return l;
}

void BM_ListFullLayout(benchmark::State& state) {
  auto& l = layout();
  for (auto _ : state) {
    auto buttons = storage::sync::list_buttons_for_layout(l.pool, FullLayout::kKey, std::nullopt);
    if (!buttons || buttons->size() != 512) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(buttons);
  }
  // Makes the report give buttons per second, not just listings.
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ListFullLayout)->Unit(benchmark::kMicrosecond);

void BM_ListOnePage(benchmark::State& state) {
  auto& l = layout();
  // An id given by the constructor's loop; page 0 has no such fixed name.
  const std::optional<std::string> page = std::string("page-3");
  for (auto _ : state) {
    auto buttons = storage::sync::list_buttons_for_layout(l.pool, FullLayout::kKey, page);
    benchmark::DoNotOptimize(buttons);
  }
}
BENCHMARK(BM_ListOnePage)->Unit(benchmark::kMicrosecond);

// A button of the stored layout, as an edit writes it back.
storage::ButtonDef text_button(std::string id, std::string page, int position) {
  storage::ButtonDef b;
  b.id = std::move(id);
  b.page_id = std::move(page);
  b.position = position;
  b.action_type = "text";
  b.action_value = "hello";
  return b;
}

void BM_UpsertButton(benchmark::State& state) {
  auto& l = layout();
  // Id, page and position match a button already stored, so the total stays at the 512 that the
  // listing benchmark checks.
  auto b = text_button("b-3-10", "page-3", 10);
  int n = 0;
  for (auto _ : state) {
    // A new label each round keeps the written row different from the stored one.
    b.label = "Relabelled " + std::to_string(n++);
    auto r = storage::sync::upsert_button_row(l.pool, FullLayout::kKey, b);
    if (!r) state.SkipWithError("upsert failed");
  }
}
BENCHMARK(BM_UpsertButton)->Unit(benchmark::kMicrosecond);

// What phones wait for after a change: the whole current layout read again, just after a button of
// it was written (not timed).
void BM_ReadLayoutAfterChange(benchmark::State& state) {
  auto& l = layout();
  (void)storage::sync::write_grid_size(l.pool, {8, 8});
  auto b = text_button("b-2-20", "page-2", 20);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.label = "Changed " + std::to_string(n++);
    if (!storage::sync::upsert_button_row(l.pool, FullLayout::kKey, b)) state.SkipWithError("upsert failed");
    state.ResumeTiming();
    auto read = storage::sync::read_current_layout(l.pool);
    // No layout key is passed to this read, so the count also checks that a full layout came back.
    if (!read || read->buttons.size() != 512) state.SkipWithError("reading failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadLayoutAfterChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
