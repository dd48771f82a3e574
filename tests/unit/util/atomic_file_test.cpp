// Replacing a file: the new content with the asked mode, no temporary file left behind, and on a
// failure at any step the old file as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "util/atomic_file.hpp"

namespace fs = std::filesystem;

namespace {

// Replaces one target file in a scratch folder and makes the replacement fail at creation, writing
// or renaming in turn. The tests compare the reported step, then what is left of the target, and
// names() reveals any leftover temporary file. The folder is named by process id, so parallel
// processes stay apart, but tests within one process share the path and depend on the destructor
// emptying it.
class AtomicFile : public ::testing::Test {
 protected:
  AtomicFile() { fs::create_directories(dir_); }
  ~AtomicFile() override {
    std::error_code ec;
    // A test may have taken away write permission, without which the folder's entries cannot be
    // removed. The error_code overloads report failures without throwing out of the destructor.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Must stay before file_, whose initialiser uses it.
  const fs::path dir_ = fs::temp_directory_path() / ("atomic-file-test-" + std::to_string(::getpid()));
  const fs::path file_ = dir_ / "state.json";
};

TEST_F(AtomicFile, ReplacesTheContentWithTheModeAndLeavesNothingElse) {
  ASSERT_TRUE(util::write_file_atomic(file_, "old", 0644));
  ASSERT_TRUE(util::write_file_atomic(file_, "new content", 0600));
  EXPECT_EQ(read(file_), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(util::write_file_atomic(file_, ""));
  EXPECT_EQ(read(file_), "");
}

TEST_F(AtomicFile, AFailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(util::write_file_atomic(file_, "old"));
  // The file size limit makes the write itself fail half way (EFBIG instead of the signal).
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again without privileges. The 1 MiB content is
  // far beyond 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = util::write_file_atomic(file_, std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are restored before r is checked, since a failing ASSERT would return and
  // leave them to later tests.
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, util::AtomicWriteError::Step::write);
  EXPECT_EQ(r.error().code, EFBIG);
  EXPECT_EQ(read(file_), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFile, AFailedRenameKeepsWhatWasThere) {
  // A folder in the file's place cannot be replaced by a file.
  fs::create_directories(file_ / "inside");
  auto r = util::write_file_atomic(file_, "new");
  ASSERT_FALSE(r);
  // Reaching this step means the new content was already written, so the names() check below
  // covers its removal.
  EXPECT_EQ(r.error().step, util::AtomicWriteError::Step::replace);
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFile, AFolderThatCannotTakeANewFileFailsAtCreation) {
  ASSERT_TRUE(util::write_file_atomic(file_, "old"));
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Read and execute still allow opening the old file, while creating an entry needs write
  // permission.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = util::write_file_atomic(file_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, util::AtomicWriteError::Step::create);
  EXPECT_EQ(r.error().text(), std::strerror(EACCES));
  EXPECT_EQ(read(file_), "old");
}

TEST_F(AtomicFile, AMissingFolderFailsAtCreation) {
  auto r = util::write_file_atomic(dir_ / "absent" / "file", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, util::AtomicWriteError::Step::create);
  // Missing parent folders are not created on the way.
  EXPECT_EQ(r.error().code, ENOENT);
}

}  // namespace
