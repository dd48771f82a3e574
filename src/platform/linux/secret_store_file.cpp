// Key files for desktops without a Secret Service: one file of mode 0600 per secret in a folder of
// mode 0700, written atomically (temporary file, fsync, rename).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "platform/linux/secret_store.hpp"
#include "util/atomic_file.hpp"

namespace platform::linux_impl {
namespace {

// Keeps each secret as one file in a private folder and picks between such files and the Secret
// Service at start. Lookup, store and remove first check the name, since it becomes a file name
// under the folder; store also makes or narrows the folder before it writes. System call failures
// become messages through errno, so errno has to be intact when a message is built. The choice at
// the end looks for existing key files first, then asks the bus, then the keyring's state.
bool valid_name(std::string_view name) {
  // A leading dot is refused, which rules out "." and ".." as well as hidden files. With "/"
  // outside the allowed set below, a name such as "../x" cannot leave the folder.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failing call and this one.
std::string sys_error(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

using Lookup = util::Result<std::optional<std::string>>;
// The value type of a lookup holds a string too, so the error is built explicitly and a message
// cannot pass for a found secret.
Lookup lookup_failed(std::string message) { return util::err<std::optional<std::string>>(std::move(message)); }

class KeyFileStore final : public SecretStore {
 public:
  explicit KeyFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  SecretBackend backend() const override { return SecretBackend::KeyFile; }

  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    if (!valid_name(name)) return lookup_failed("invalid secret name");
    auto path = folder_ / std::string(name);
    // O_NOFOLLOW makes a symbolic link in the file's place fail to open instead of being read
    // through, and that failure is reported as an error, not as a missing secret.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A missing file is a normal answer: success with no value. An empty file differs from it
      // and gives a present, empty string.
      if (errno == ENOENT) return std::optional<std::string>{};
      return lookup_failed(sys_error("cannot open key file", path));
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal can interrupt the read before it delivers bytes; the read is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The message is made before the close, which could overwrite errno.
        auto msg = sys_error("cannot read key file", path);
        ::close(fd);
        return lookup_failed(msg);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(out)};
  }

  util::Result<void> store(std::string_view name, std::string_view, std::string_view secret) override {
    if (!valid_name(name)) return std::string("invalid secret name");
    if (auto r = ensure_folder(); !r) return r;
    auto path = folder_ / std::string(name);
    auto w = util::write_file_atomic(path, secret, 0600);
    if (w) return {};
    using Step = util::AtomicWriteError::Step;
    // The writer hands back its error code in a struct; it is put into errno because sys_error
    // takes the reason from there.
    errno = w.error().code;
    switch (w.error().step) {
      case Step::create:
        return sys_error("cannot create key file in", folder_);
      case Step::write:
        return sys_error("cannot write", path);
      case Step::sync:
        return sys_error("cannot sync", path);
      case Step::replace:
        break;
    }
    return sys_error("cannot replace", path);
  }

  util::Result<void> remove(std::string_view name) override {
    if (!valid_name(name)) return std::string("invalid secret name");
    auto path = folder_ / std::string(name);
    // A file that is already gone counts as removed, so removing twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys_error("cannot delete", path);
    return {};
  }

 private:
  util::Result<void> ensure_folder() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return "cannot create " + folder_.string() + ": " + ec.message();
    // lstat looks at the folder entry itself, so a symbolic link to a directory fails the S_ISDIR
    // test below.
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0) return sys_error("cannot inspect", folder_);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      return "key folder " + folder_.string() + " is not a folder of this user";
    }
    // Only the permission bits are compared: a folder of mode 0755 is narrowed to 0700, one
    // already at 0700 is left alone.
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0) {
      return sys_error("cannot restrict", folder_);
    }
    return {};
  }

  std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<SecretStore> make_key_file_store(std::filesystem::path folder) {
  return std::make_shared<KeyFileStore>(std::move(folder));
}

namespace {
// A secret that an earlier start kept in the folder: the program stays with the store it chose.
bool keeps_key_files(const std::filesystem::path& folder) {
  std::error_code ec;
  // With an error code given, a folder that is missing or unreadable yields an empty range, so the
  // answer is false rather than an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (valid_name(e.path().filename().string()) && e.is_regular_file(ec)) return true;
  return false;
}
}  // namespace

SecretStoreChoice choose_secret_store(const std::filesystem::path& fallback_folder, bool keeps_secrets) {
  // Existing key files decide before the bus is asked, so a keyring that appears later does not
  // hide the secrets already kept here.
  if (keeps_key_files(fallback_folder)) return {make_key_file_store(fallback_folder), false};
  if (!secret_service_available()) {
    vlog::warn(vlog::kRoot, "no Secret Service on the session bus; secrets are kept in key files",
               {vlog::field("folder", fallback_folder.string())});
    return {make_key_file_store(fallback_folder), false};
  }
  auto service = make_secret_service_store();
  // The tests run from cheap to costly: the search for our items happens only when the keyring is
  // not ready and the caller keeps no secrets. A locked keyring is still chosen if either of the
  // last two holds, since the secrets are expected there.
  if (service->state() == SecretStoreState::ready || keeps_secrets || secret_service_holds_ours())
    return {std::move(service), false};
  vlog::warn(vlog::kRoot, "the keyring is locked and holds no secret of ours yet; secrets are kept in key files",
             {vlog::field("folder", fallback_folder.string())});
  return {make_key_file_store(fallback_folder), true};
}

}  // namespace platform::linux_impl
