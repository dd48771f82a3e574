// The plug-in file services: a "**" glob over a folder tree with the deny-list applied to every
// match, the deny-list test of one path, the manifest listing of a plug-in folder, and
// plugin_fs_read_bytes and its binary form of 1 and 5 MiB through the dispatcher (the back end's
// share of a plug-in's read; bench/plugin_read_load.py times the whole of it in the window), beside
// the former encoding (one JSON value per byte) for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/support/invoke.hpp"
#include "commands/dispatcher.hpp"
#include "commands/plugin_commands.hpp"
#include "plugins/file_access.hpp"
#include "plugins/folder.hpp"
#include "util/runtime.hpp"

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
      std::ofstream(d / "manifest.json")
          << R"({"id":"com.example.p)" << p
          << R"(","name":"P","version":"1.0.0","vorpaneApi":"1","entry":"dist/index.js"})";
      std::ofstream(d / "dist/index.js") << "export default () => {}";
    }
    for (int mib : {1, 5}) {
      std::ofstream out(blob(mib), std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) & 0xFF);
      for (int k = 0; k < mib; ++k) out << chunk;
    }
    env.home_dir = root / "home";
    env.app_data_dir = [r = root] { return util::ok(r / "data"); };
  }
  fs::path blob(int mib) const { return root / ("blob-" + std::to_string(mib) + ".bin"); }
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
    n = r->entries.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_GlobRecursive)->Unit(benchmark::kMillisecond);

void BM_DenyListCheck(benchmark::State& state) {
  const platform::files::DenyList deny = plugins::deny_list(tree().env);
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

// The command as the UI calls it: dispatcher, file thread, answer text.
struct Commands {
  util::Runtime runtime{2, 1};
  platform::StateRegistry states;
  commands::Catalogue catalogue;
  commands::Context ctx;
  Commands() {
    states.manage(std::make_shared<plugins::PluginEnvironment>(tree().env));
    commands::register_plugin_commands(catalogue);
    ctx.states = &states;
    ctx.executor = runtime.executor();
  }
  commands::Reply call(const std::string& name, std::string payload) {
    return testing_support::invoke(catalogue, ctx, name, std::move(payload));
  }
};

Commands& commands() {
  static Commands cmds;
  return cmds;
}

void read_command(benchmark::State& state, const std::string& name) {
  const std::string payload = R"({"path":")" + tree().blob(static_cast<int>(state.range(0))).string() + R"("})";
  std::size_t answer = 0;
  for (auto _ : state) {
    auto r = commands().call(name, payload);
    if (!r.ok) state.SkipWithError(r.json.c_str());
    answer = r.json.size();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
  state.counters["answer_bytes"] = static_cast<double>(answer);
}

// The back end's share of a plug-in's read: the array of numbers a caller by name gets, and the
// bytes as they are that the plug-in host asks for.
void BM_ReadBytesCommand(benchmark::State& state) { read_command(state, "plugin_fs_read_bytes"); }
BENCHMARK(BM_ReadBytesCommand)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ReadBytesBinaryCommand(benchmark::State& state) { read_command(state, "plugin_fs_read_bytes_binary"); }
BENCHMARK(BM_ReadBytesBinaryCommand)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former answer: the file copied into a byte vector, one JSON value per byte, then written out.
void BM_ReadBytesAsValueTree(benchmark::State& state) {
  const fs::path p = tree().blob(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = plugins::read_bytes(tree().env, p.string(), std::nullopt);
    std::vector<std::uint8_t> bytes(r->begin(), r->end());
    benchmark::DoNotOptimize(commands::Json(std::move(bytes)).dump().size());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_ReadBytesAsValueTree)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
