/*
 * Turns an image file into a base64 data URL. The file is opened through the deny-list, then its
 * size and its extension are checked before a byte is read, so a refused file costs no memory. The
 * type comes from the extension alone; the content is not examined.
 */
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/i18n.hpp"
#include "lookups/lookups.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace lookups {

namespace {
constexpr std::uintmax_t kMaxImageBytes = 12582912;
struct Mime {
  std::string_view ext, type;
};
constexpr std::array kImageTypes = {Mime{"png", "image/png"},  Mime{"jpg", "image/jpeg"},    Mime{"jpeg", "image/jpeg"},
                                    Mime{"gif", "image/gif"},  Mime{"svg", "image/svg+xml"}, Mime{"bmp", "image/bmp"},
                                    Mime{"webp", "image/webp"}};
}  // namespace

std::shared_ptr<const platform::files::DenyList> desktop_deny_list() {
  // A function-local static is initialised once even when threads race here; callers share one
  // list.
  static const auto deny = std::make_shared<const platform::files::DenyList>(platform::files::GuardFolders::desktop());
  return deny;
}

TextResult read_image_as_data_url(std::string_view path_in, const platform::files::DenyList& deny) {
  namespace fs = std::filesystem;
  auto file = platform::files::open_checked(path_in, deny, platform::files::Access::read);
  if (!file)
    return text_err(file.error().denied ? std::string(platform::files::kDeniedText) : "stat: " + file.error().text);
  const auto size = static_cast<std::uintmax_t>(file->stat().st_size);
  if (size > kMaxImageBytes) return text_err(i18n::t("errors.imageTooLarge"));
  std::string name = fs::path(std::string(path_in)).filename().string();
  auto dot = name.rfind('.');
  // "Photo.PNG" gives "png"; a name without a dot, or ending in one, gives an empty text and is
  // refused as unsupported.
  std::string ext = dot == std::string::npos ? "" : util::text::ascii_lower(name.substr(dot + 1));
  const Mime* mime = nullptr;
  for (const Mime& m : kImageTypes)
    if (!ext.empty() && m.ext == ext) mime = &m;
  if (!mime) return text_err(i18n::t("errors.imageUnsupported"));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  // One read may return less than asked, so reading goes on until the size is reached or the file
  // ends; the resize below drops the unread tail of a file that shrank.
  while (got < bytes.size()) {
    ssize_t n = ::read(file->fd(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return text_err(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return text_ok("data:" + std::string(mime->type) + ";base64," + util::to_base64(bytes));
}

}  // namespace lookups
