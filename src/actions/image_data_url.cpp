/*
 * Turns an image file into a base64 data URL. Size and file type are checked before the content is
 * read, and the type comes from the file name's extension alone.
 */
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "actions/lookups.hpp"
#include "actions/text_util.hpp"
#include "app/i18n.hpp"

namespace actions {

namespace {
// 12 * 1024 * 1024 bytes, that is 12 MiB; a file of exactly this size is still accepted.
constexpr std::uintmax_t kMaxImageBytes = 12582912;
struct Mime {
  std::string_view ext, type;
};
constexpr std::array kImageTypes = {Mime{"png", "image/png"},  Mime{"jpg", "image/jpeg"},     Mime{"jpeg", "image/jpeg"},
                                    Mime{"gif", "image/gif"},  Mime{"svg", "image/svg+xml"}, Mime{"bmp", "image/bmp"},
                                    Mime{"webp", "image/webp"}};
}  // namespace

std::string base64(std::string_view bytes) {
  // The length from libsodium includes the closing NUL, which the resize below cuts off: three
  // bytes need 5 here and leave a text of 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

TextResult read_image_as_data_url(std::string_view path_in) {
  namespace fs = std::filesystem;
  fs::path path{std::string(path_in)};
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return text_err("stat: " + ec.message());
  if (size > kMaxImageBytes) return text_err(i18n::t("errors.imageTooLarge"));
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // "Photo.PNG" gives "png", and so does a file named just ".png". A name without a dot, or ending
  // in one, gives an empty extension and is refused as unsupported.
  std::string ext = dot == std::string::npos ? "" : ascii_lower(name.substr(dot + 1));
  const Mime* mime = nullptr;
  for (const Mime& m : kImageTypes)
    if (!ext.empty() && m.ext == ext) mime = &m;
  if (!mime) return text_err(i18n::t("errors.imageUnsupported"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return text_err(std::string("read: ") + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return text_err("read: read failed");
  return text_ok("data:" + std::string(mime->type) + ";base64," + base64(bytes));
}

}  // namespace actions
