// The list of files a start reads: it names what this process and its children map, nothing that
// is not a regular file, and reading it ahead passes over what cannot be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/linux/window/start_files.hpp"

namespace {
namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("start-files-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

std::set<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::set<std::string> out;
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

bool maps_name(pid_t pid, const fs::path& file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string l; std::getline(in, l);)
    if (l.ends_with(" " + file.string())) return true;
  return false;
}

TEST(StartFiles, ListsWhatThisProcessAndItsChildrenMap) {
  Folder dir;
  const fs::path sleeper = fs::canonical("/bin/sleep");
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);
  // The exec names the new program before it maps it, so wait for the mapping itself.
  while (!maps_name(child, sleeper)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const fs::path list = dir.path / "cache" / "start-files";
  platform::linux_impl::note_mapped_files(list);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  auto named = lines(list);
  EXPECT_TRUE(named.contains(sleeper.string()));
  EXPECT_TRUE(named.contains(fs::read_symlink("/proc/self/exe").string()));
  for (const auto& f : named) {
    EXPECT_TRUE(fs::is_regular_file(f)) << f;
    EXPECT_EQ(f.find("(deleted)"), std::string::npos) << f;
  }
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StartFiles, ReadingAheadPassesOverWhatIsNoRegularFile) {
  Folder dir;
  const fs::path pipe = dir.path / "pipe", file = dir.path / "file", list = dir.path / "list";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(file) << "bytes";
  std::ofstream(list) << (dir.path / "missing").string() << "\n"
                      << pipe.string() << "\n"
                      << dir.path.string() << "\n"
                      << "\n"
                      << file.string() << "\n";
  // Returns: a pipe without a writer would hold a blocking open for ever.
  platform::linux_impl::read_ahead(list);
  platform::linux_impl::read_ahead(dir.path / "no list");
}

}  // namespace
