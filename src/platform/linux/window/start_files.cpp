/*
 * Records which files the running process tree has mapped and asks the kernel to load them on a
 * later start. note_mapped_files reads parent links from /proc, grows the tree from its own pid,
 * gathers the mapped paths and stores them one per line; read_ahead takes that list line by line.
 * The two sides share nothing but the list file.
 */
#include "platform/linux/window/start_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "platform/paths.hpp"
#include "util/atomic_file.hpp"

namespace platform::linux_impl {
namespace fs = std::filesystem;

fs::path start_file_list() { return paths::xdg_cache_home() / "vorpane" / "start-files"; }

void read_ahead(const fs::path& list) {
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    // Not blocking: a list may name a pipe, whose opening would wait for a writer.
    int fd = ::open(line.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
  }
}

void read_ahead_in_background(const fs::path& list) {
  // The thread is detached and may outlast the caller's path, so it holds its own copy.
  std::thread([list] { read_ahead(list); }).detach();
}

namespace {

// pid -> parent pid of every process.
std::map<int, int> parents() {
  std::map<int, int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself hold spaces or ')', so the last ')' is the
    // anchor. In "42 (a) b) S 7" the parent pid 7 starts four characters past it, after a space,
    // the state letter and another space.
    auto close = s.rfind(')');
    if (close == std::string::npos || close + 4 > s.size()) continue;
    out[std::stoi(n)] = std::atoi(s.c_str() + close + 4);
  }
  return out;
}

// The paths of a process's file mappings: the sixth field of /proc/<pid>/maps, when absolute.
void mapped(int pid, std::set<std::string>& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find(" /");
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash + 1);
    if (path.ends_with(" (deleted)") || path.rfind("/dev/", 0) == 0 || path.rfind("/memfd:", 0) == 0) continue;
    out.insert(std::move(path));
  }
}

}  // namespace

void note_mapped_files(const fs::path& list) {
  auto table = parents();
  std::set<int> tree{static_cast<int>(::getpid())};
  // Repeated until a pass adds nothing: the table runs in pid order, and a child may have a lower
  // pid than its parent.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, parent] : table)
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
  }
  // The set drops files mapped by several processes and sorts the rest, so equal sets give equal
  // text for the comparison below.
  std::set<std::string> files;
  for (int pid : tree) mapped(pid, files);
  std::string text;
  for (const auto& f : files) {
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) text += f + "\n";
  }
  std::ifstream old(list);
  std::stringstream had;
  had << old.rdbuf();
  // Finding no paths leaves the old list in place.
  if (text.empty() || had.str() == text) return;
  std::error_code ec;
  fs::create_directories(list.parent_path(), ec);
  if (auto r = util::write_file_atomic(list, text); !r)
    vlog::warn(vlog::kRoot, "start file list not written", {vlog::field("error", r.error().text())});
}

}  // namespace platform::linux_impl
