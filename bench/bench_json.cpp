// The strict reader beside nlohmann::json on the same bytes: a `layout.upsert` carrying a 64 KiB
// icon, and a `layout.full` of 512 buttons; plus writing that `layout.full`.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "json/value.hpp"
#include "link/messages.hpp"
#include "util/heap.hpp"

namespace {

using namespace phone_link;

// Derives each field from k alone, so every run measures the same data. For example, k = 100 gives
// page-2, position 4, no icon, and a label that is shown.
ButtonDef sample_button(int k) {
  ButtonDef b;
  b.id = "btn-" + std::to_string(k) + "-3f2a9c1e-7d4b-4e8a-9b1c-2f6d8e0a4c5b";
  b.page_id = "page-" + std::to_string(k / 48);
  b.position = k % 48;
  // Quotes and non-ASCII bytes make the writers escape and the readers take more than the
  // plain-character path.
  b.label = "Button \"" + std::to_string(k) + "\" \xE2\x96\xB6";
  if (k % 3 == 0) b.sub_label = "sub label";
  b.icon = k % 2 ? std::optional<std::string>("phosphor:play-circle|#ff8800") : std::nullopt;
  b.action_type = k % 5 ? "hotkey" : "com.vorpane.obs:scene";
  // JSON text inside a JSON string: each of its quotes has to be escaped once more when the button
  // is written.
  b.action_value = "{\"keys\":[\"ctrl\",\"shift\",\"" + std::to_string(k % 10) + "\"]}";
  b.show_label = k % 2 == 0;
  return b;
}

const std::string& upsert_text() {
  // Built once, on first use, and then shared, so both parsers get identical bytes and no timed
  // loop pays for the building.
  static const std::string text = [] {
    ButtonDef b = sample_button(7);
    std::string icon = "data:image/png;base64,";
    // The index moves 7 places per character and, as 7 and 64 share no factor, visits the whole
    // alphabet. The 22-character prefix counts towards the 64 KiB, so the first index is 22 * 7 %
    // 64 = 26, an 'a', and the next is 33, an 'h'.
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (icon.size() < 64 * 1024) icon += alphabet[(icon.size() * 7) % 64];
    b.icon = icon;
    return R"({"type":"layout.upsert","id":"req-42","button":)" + to_json(b) + "}";
  }();
  return text;
}

LayoutFull full_message() {
  LayoutFull m;
  m.id = "push-6f1c0f0e-3c1a-4f57-a1f2-9a7d2c4b8e10";
  for (int k = 0; k < 512; ++k) m.buttons.push_back(sample_button(k));
  m.cols = 8;
  m.rows = 8;
  m.show_labels = true;
  // The optional needs an empty list first; the loop below appends through it.
  m.pages = std::vector<Page>{};
  for (int k = 0; k < 8; ++k) m.pages->push_back(Page{"page-" + std::to_string(k), std::to_string(k + 1), k});
  return m;
}

const std::string& full_text() {
  static const std::string text = write_server_message(full_message());
  return text;
}

void BM_UpsertStrict(benchmark::State& state) {
  const auto& text = upsert_text();
  for (auto _ : state) {
    // Yields a typed message, checked as a client message, whereas the nlohmann run on this text
    // stops at a generic document.
    auto m = parse_client_message(text);
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Total bytes over all iterations, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_UpsertNlohmann(benchmark::State& state) {
  const auto& text = upsert_text();
  for (auto _ : state) {
    // Signals bad input by throwing, so there is no result to test here.
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FullStrictDocument(benchmark::State& state) {
  const auto& text = full_text();
  for (auto _ : state) {
    auto doc = json::parse(text);
    if (!doc) state.SkipWithError(doc.error().text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The document and then every button read into its record.
void BM_FullStrictRecords(benchmark::State& state) {
  const auto& text = full_text();
  for (auto _ : state) {
    auto doc = json::parse(text);
    // Created anew in each iteration, so allocating and freeing the records is part of the
    // measured cost.
    std::vector<ButtonDef> buttons;
    if (auto list = doc->root().find("buttons")) {
      auto r =
          json::read_list<ButtonDef>(*list, [](json::Value v) { return read_button_def(v, json::Source::message); });
      if (!r)
        state.SkipWithError(r.error().text().c_str());
      else
        buttons = std::move(*r);
    }
    benchmark::DoNotOptimize(buttons);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FullNlohmann(benchmark::State& state) {
  const auto& text = full_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FullWriteOurs(benchmark::State& state) {
  // The message is built outside the loop: only turning it into text is timed.
  auto m = ServerMessage(full_message());
  for (auto _ : state) {
    auto text = write_server_message(m);
    benchmark::DoNotOptimize(text);
  }
}

void BM_FullWriteOrderedJson(benchmark::State& state) {
  // ordered_json keeps members in the order they were read, so dump() writes them in the same
  // order as our writer did.
  auto j = nlohmann::ordered_json::parse(full_text());
  for (auto _ : state) {
    auto text = j.dump();
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace

// No iteration count is fixed, so the library may call a function several times while it settles
// on one; the static texts survive between those calls.
BENCHMARK(BM_UpsertStrict);
BENCHMARK(BM_UpsertNlohmann);
BENCHMARK(BM_FullStrictDocument);
BENCHMARK(BM_FullStrictRecords);
BENCHMARK(BM_FullNlohmann);
BENCHMARK(BM_FullWriteOurs);
BENCHMARK(BM_FullWriteOrderedJson);

// The program's heap settings, so that page reuse between parses is measured as the program sees it.
int main(int argc, char** argv) {
  util::tune_heap();
  benchmark::Initialize(&argc, argv);
  // Arguments left over after Initialize are reported and end the program before anything is
  // measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
