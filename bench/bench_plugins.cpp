// The plug-in file services: a "**" glob over a folder tree with the deny-list applied to every
// match, the deny-list test of one path, and the manifest listing of a plug-in folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/file_access.hpp"
#include "plugins/folder.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  plugins::PluginEnvironment env;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "vorpane-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    // 20 folders of 5 sub-folders with 10 files each: 1,000 files, half of them matching.
    for (int a = 0; a < 20; ++a)
      for (int b = 0; b < 5; ++b) {
        fs::path d = root / "home/projects" / std::to_string(a) / std::to_string(b);
        fs::create_directories(d);
        for (int f = 0; f < 10; ++f) std::ofstream(d / (std::to_string(f) + (f % 2 ? ".txt" : ".md"))) << "x";
      }
    for (int p = 0; p < 30; ++p) {
      fs::path d = root / "data/plugins" / ("com.example.p" + std::to_string(p));
      fs::create_directories(d / "dist");
      std::ofstream(d / "manifest.json") << R"({"id":"com.example.p)" << p
                                         << R"(","name":"P","version":"1.0.0","vorpaneApi":"1","entry":"dist/index.js"})";
      std::ofstream(d / "dist/index.js") << "export default () => {}";
    }
    env.home_dir = root / "home";
    env.app_data_dir = [r = root] { return util::Result<fs::path>(boost::system::in_place_value, r / "data"); };
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_GlobRecursive(benchmark::State& state) {
  const std::string pattern = (tree().root / "home/projects/**/*.txt").string();
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = plugins::glob_files(tree().env, pattern);
    n = r->size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_GlobRecursive)->Unit(benchmark::kMillisecond);

void BM_DenyListCheck(benchmark::State& state) {
  const plugins::DenyList deny(tree().env);
  const fs::path p = tree().root / "home/projects/3/2/7.txt";
  for (auto _ : state) benchmark::DoNotOptimize(deny.denies(p));
}
BENCHMARK(BM_DenyListCheck);

void BM_ListPlugins(benchmark::State& state) {
  for (auto _ : state) {
    auto r = plugins::list_plugins(tree().env);
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_ListPlugins)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
