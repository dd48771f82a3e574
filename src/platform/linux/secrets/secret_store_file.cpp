// Key files for desktops without a Secret Service: one file of mode 0600 per secret in a folder of
// mode 0700, written atomically (temporary file, fsync, rename).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/linux/secrets/secret_store.hpp"
#include "util/atomic_file.hpp"

namespace platform::linux_impl {
namespace {

// Keeps secrets as private files and, where they were only a stopgap, moves them into the keyring
// once it is usable. A marker file beside the keys records that they are waiting; key files
// without it are a settled choice and stay. The choice at start reads the folder first, tries the
// move if the marker is there, and otherwise weighs the state of the Secret Service. The move
// copies and checks all secrets before it deletes a file, so stopping midway leaves the files
// complete.
bool valid_name(std::string_view name) {
  // Refusing a leading dot excludes "." and "..", and also keeps the marker file from being taken
  // for a secret.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The reason comes from errno, so call this right after the failure, before other calls can change
// it.
std::string sys_error(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

using Lookup = util::Result<std::optional<std::string>>;
Lookup lookup_failed(std::string message) { return util::err<std::optional<std::string>>(std::move(message)); }

class KeyFileStore final : public SecretStore {
 public:
  explicit KeyFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  SecretBackend backend() const override { return SecretBackend::KeyFile; }

  util::Result<std::optional<std::string>> lookup(std::string_view name) override {
    if (!valid_name(name)) return lookup_failed("invalid secret name");
    auto path = folder_ / std::string(name);
    // A symbolic link in place of the key file is refused with an error instead of being followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Absent is success with no value, whereas a file of zero bytes gives an empty string; the
      // move below tells the two apart.
      if (errno == ENOENT) return std::optional<std::string>{};
      return lookup_failed(sys_error("cannot open key file", path));
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Built before the close so that the reason for the failed read is kept.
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
    // Runs on each store, so a folder that was deleted is made again and one with wider
    // permissions is narrowed before the secret is written.
    if (auto r = ensure_folder(); !r) return r;
    auto path = folder_ / std::string(name);
    auto w = util::write_file_atomic(path, secret, 0600);
    if (w) return {};
    using Step = util::AtomicWriteError::Step;
    // Restores the writer's saved code, since sys_error reads errno. The step then decides which
    // path the message names: the folder if the temporary file could not be made, else the key
    // file.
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
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys_error("cannot delete", path);
    return {};
  }

 private:
  util::Result<void> ensure_folder() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return "cannot create " + folder_.string() + ": " + ec.message();
    struct stat st {};
    // Examines the entry itself, not a link's target, so a linked folder is rejected below even if
    // its target belongs to this user.
    if (::lstat(folder_.c_str(), &st) != 0) return sys_error("cannot inspect", folder_);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      return "key folder " + folder_.string() + " is not a folder of this user";
    }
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

// Beside the key files while they were chosen only for want of a usable keyring; its name is no
// secret's name, so no lookup reads it.
constexpr const char* kWaitMarker = ".waiting-for-keyring";

// Lists regular files whose names could be secrets, which leaves out the marker. A missing folder
// gives an empty list. Sorting makes the order independent of the file system, so a move handles
// the names in the same order each time.
std::vector<std::string> key_file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (valid_name(e.path().filename().string()) && e.is_regular_file(ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool waits_for_keyring(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / kWaitMarker, ec);
}

// Made before the first key file, so that a start that ends between the two still waits.
void mark_waiting(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The folder was created with the process's default permissions; it is narrowed to its owner
  // before anything is written into it.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  auto w = util::write_file_atomic(folder / kWaitMarker,
                                   "These keys move into the keyring once it is available and unlocked.\n", 0600);
  // A failure is only logged and the key files are used all the same, but without the marker a
  // later start takes them for a settled choice and does not move them.
  if (!w)
    vlog::warn(vlog::kRoot, "cannot note that the key files wait for the keyring",
               {vlog::field("folder", folder.string())});
}

void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

// Works in two passes: copy and verify each secret, then delete the files. Null means that the
// caller goes on with the key files. Running it again after a stop is fine: if "a" was copied and
// "b" failed, the next run finds "a" equal in the keyring, skips its write and goes on to "b".
std::shared_ptr<SecretStore> move_key_files_to_keyring(const std::filesystem::path& folder) {
  auto service = make_secret_service_store();
  // Does not try to unlock, so a start is not held up by a password prompt.
  if (service->state() != SecretStoreState::ready) return nullptr;
  auto files = make_key_file_store(folder);
  const auto names = key_file_names(folder);
  auto stay = [&](std::string_view why, const std::string& name, const std::string& error) {
    vlog::warn(vlog::kRoot, "the key files stay until the keyring can take them",
               {vlog::field("reason", why), vlog::field("secret", name), vlog::field("error", error)});
    return nullptr;
  };
  for (const auto& name : names) {
    auto value = files->lookup(name);
    // A listed file that has vanished since is treated like an unreadable one: the move stops
    // rather than leave a secret out.
    if (!value || !*value) return stay("unreadable key file", name, value ? "empty" : value.error());
    auto there = service->lookup(name);
    if (!there) return stay("keyring read failed", name, there.error());
    // With two different values under one name there is no telling which is current, so neither is
    // overwritten and the files stay.
    if (*there && **there != **value) {
      wipe(**there);
      wipe(**value);
      return stay("the keyring holds another secret of this name", name, "");
    }
    if (!*there) {
      if (auto r = service->store(name, "Vorpane " + name, **value); !r) {
        wipe(**value);
        return stay("keyring write failed", name, r.error());
      }
      // Read back through a new lookup, because the file may be deleted later on the strength of
      // this copy. A failed read, a missing item and a different value all count as not the same.
      auto back = service->lookup(name);
      const bool same = back && *back && **back == **value;
      if (back && *back) wipe(**back);
      if (!same) {
        wipe(**value);
        return stay("the keyring gave back something else", name, back ? "" : back.error());
      }
    } else {
      wipe(**there);
    }
    wipe(**value);
  }
  // Every secret is in the keyring now: a file that cannot be removed is only a stale copy.
  for (const auto& name : names)
    if (auto r = files->remove(name); !r)
      vlog::warn(vlog::kRoot, "a moved key file could not be removed", {vlog::field("error", r.error())});
  std::error_code ec;
  // The marker goes last, after the copies are verified, so a move that stops earlier is tried
  // again at the next start.
  std::filesystem::remove(folder / kWaitMarker, ec);
  vlog::info(vlog::kRoot, "the keys moved from key files into the keyring",
             {vlog::field("secrets", names.size()), vlog::field("folder", folder.string())});
  return service;
}

SecretStoreChoice choose_secret_store(const std::filesystem::path& fallback_folder, bool keeps_secrets) {
  // Existing key files come before any question to the keyring. Without the marker they are final;
  // with it the move is tried, and if it gives null the files stay in use and keep waiting.
  if (!key_file_names(fallback_folder).empty()) {
    if (!waits_for_keyring(fallback_folder)) return {make_key_file_store(fallback_folder), false, false};
    if (secret_service_available())
      if (auto moved = move_key_files_to_keyring(fallback_folder)) return {std::move(moved), false, false};
    return {make_key_file_store(fallback_folder), false, true};
  }
  if (!secret_service_available()) {
    vlog::warn(vlog::kRoot, "no Secret Service on the session bus; secrets are kept in key files until there is one",
               {vlog::field("folder", fallback_folder.string())});
    // Marked before the store is handed out, so the marker precedes the first key written through
    // it.
    mark_waiting(fallback_folder);
    return {make_key_file_store(fallback_folder), false, true};
  }
  auto service = make_secret_service_store();
  // A locked keyring is still the answer when secrets are expected in it; starting with new key
  // files would make those secrets look missing.
  if (service->state() == SecretStoreState::ready || keeps_secrets || secret_service_holds_ours())
    return {std::move(service), false, false};
  vlog::warn(vlog::kRoot,
             "the keyring is locked and holds no secret of ours yet; secrets are kept in key files until it is "
             "unlocked",
             {vlog::field("folder", fallback_folder.string())});
  mark_waiting(fallback_folder);
  // Both flags are set here, while the case without a service sets only the waiting one: there, no
  // keyring was passed over.
  return {make_key_file_store(fallback_folder), true, true};
}

}  // namespace platform::linux_impl
