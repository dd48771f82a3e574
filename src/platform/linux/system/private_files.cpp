/*
 * Narrows permissions in two ways: by repairing a folder tree that exists on disk, and by setting
 * the process's umask for files still to come. The tree walk checks ownership of the top folder
 * before it descends, then treats each entry by its own lstat result. The opener wrapper puts the
 * earlier umask back just for the length of a launch, so child processes inherit it.
 */
#include "platform/linux/system/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace platform::linux_impl {

namespace {

namespace fs = std::filesystem;

std::string failed(std::string_view what, const fs::path& p, int e) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(e);
}

// Only this user's folders and plain files; links are judged by themselves and skipped.
util::Result<void> restrict_one(const fs::path& p, bool top) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return failed("cannot inspect", p, errno);
  // A foreign or linked entry inside the tree is passed over, but as the top folder it is an
  // error, since nothing beneath it could then be kept private.
  if (st.st_uid != ::getuid() || S_ISLNK(st.st_mode)) {
    if (top) return "the folder " + p.string() + " is not this user's own";
    return {};
  }
  // A folder at 0755 becomes 0700 and a plain file at 0644 becomes 0600. Sockets, pipes and
  // devices keep their mode, so no chmod follows for them.
  const mode_t want = S_ISDIR(st.st_mode) ? 0700 : S_ISREG(st.st_mode) ? 0600 : st.st_mode & 07777;
  if ((st.st_mode & 07777) != want && ::chmod(p.c_str(), want) != 0) return failed("cannot restrict", p, errno);
  return {};
}

// The launches of the wrapped opener run with the mask the process had before it was narrowed.
class UserMaskOpener final : public Opener {
 public:
  UserMaskOpener(std::unique_ptr<Opener> inner, mode_t user_mask) : inner_(std::move(inner)), user_(user_mask) {}
  util::Result<void> open_url(const std::string& url) override {
    return with_user_mask([&] { return inner_->open_url(url); });
  }
  util::Result<void> open_path(const std::string& path) override {
    return with_user_mask([&] { return inner_->open_path(path); });
  }
  util::Result<void> reveal_item(const std::string& path) override {
    return with_user_mask([&] { return inner_->reveal_item(path); });
  }

 private:
  template <class F>
  util::Result<void> with_user_mask(F&& launch) {
    // The umask belongs to the whole process. Without the lock, a second launch could save the
    // first one's temporary mask as the process's own and leave it in force afterwards.
    std::lock_guard l(m_);
    const mode_t own = ::umask(user_);
    auto r = launch();
    ::umask(own);
    return r;
  }
  std::unique_ptr<Opener> inner_;
  mode_t user_;
  std::mutex m_;
};

}  // namespace

util::Result<void> make_private_tree(const fs::path& folder) {
  fs::path cur;
  for (const auto& part : folder) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return failed("cannot create", cur, errno);
  }
  if (auto r = restrict_one(folder, true); !r) return r;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return "cannot list " + folder.string() + ": " + ec.message();
  for (; it != end; it.increment(ec)) {
    if (ec) return "cannot list " + folder.string() + ": " + ec.message();
    if (auto r = restrict_one(it->path(), false); !r) return r;
  }
  return {};
}

std::unique_ptr<Opener> create_files_privately(std::unique_ptr<Opener> opener) {
  // umask returns the mask it replaces, and this is the one moment when the user's own value can
  // be captured for the wrapper.
  const mode_t user = ::umask(077);
  return std::make_unique<UserMaskOpener>(std::move(opener), user);
}

}  // namespace platform::linux_impl
