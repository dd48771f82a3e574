// Application icons: the image the desktop's catalogue finds for an application entry, folder or file,
// scaled with Lanczos and kept as PNG files in the icon cache.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lookups/lookups.hpp"
#include "platform/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/encoding.hpp"
#include "util/join.hpp"
#include "util/runtime.hpp"

namespace lookups {

namespace fs = std::filesystem;

namespace {

// Keeps the first 8 digest bytes, so a path of any length, slashes included, becomes 16 hex digits
// that fit in a file name.
std::string hex_key(std::string_view path) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(path.data()), path.size());
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

// Creates `dir` and its missing parents with mode 0700.
bool make_private_dirs(const std::string& dir) {
  std::string cur;
  // Each prefix ending before a slash is created in turn: "/a/b" makes "/a", then "/a/b". Starting
  // at 1 keeps a leading slash from yielding an empty prefix.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    cur = dir.substr(0, i);
    // EEXIST passes for a plain file too, which is why the finished path is checked to be a
    // directory below. Directories already there keep their mode.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty result means success; otherwise the text names the step that failed, with every step
// other than create and replace reported as "write".
util::Result<void> write_atomically(const std::string& dir, const std::string& file,
                                    const std::vector<std::uint8_t>& bytes) {
  using Step = util::AtomicWriteError::Step;
  if (!make_private_dirs(dir)) return fmt::format("create {}: {}", dir, std::strerror(errno));
  auto w =
      util::write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
  if (w) return {};
  std::string_view verb = w.error().step == Step::create    ? "create"
                          : w.error().step == Step::replace ? "rename"
                                                            : "write";
  return fmt::format("{} {}: {}", verb, file, w.error().text());
}

// ---- Lanczos resampling ----

double lanczos3(double x) {
  x = std::abs(x);
  // At zero the formula below would divide 0 by 0; its limit there is 1.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Resamples rows of `src` (width sw, `rows` rows, 4 floats per pixel) to width dw.
std::vector<float> resample(const std::vector<float>& src, int sw, int rows, int dw, int stride_px, int step_px) {
  // Generic along one axis: pixel i of line r is at src[(r * stride_px + i * step_px) * 4].
  std::vector<float> dst(static_cast<std::size_t>(dw) * rows * 4);
  double scale = static_cast<double>(dw) / sw;
  // Shrinking widens the kernel to cover the source pixels merged into one: 128 to 32 gives fscale
  // 4 and a support of 12 pixels. Enlarging keeps the support at 3.
  double fscale = std::max(1.0, 1.0 / scale);
  double support = 3.0 * fscale;
  for (int x = 0; x < dw; ++x) {
    // Maps pixel centres, not corners: going from 4 to 2 pixels, x = 0 lands at 0.5, midway
    // between source pixels 0 and 1.
    double center = (x + 0.5) / scale - 0.5;
    // The window is cut at the image border. The +1 leaves out a pixel lying exactly at the
    // support's edge, where the weight is zero.
    int lo = std::max(0, static_cast<int>(std::floor(center - support)) + 1);
    int hi = std::min(sw - 1, static_cast<int>(std::floor(center + support)));
    std::vector<double> w;
    double total = 0;
    for (int i = lo; i <= hi; ++i) total += w.emplace_back(lanczos3((i - center) / fscale));
    if (total == 0) total = 1;
    for (int r = 0; r < rows; ++r) {
      double acc[4] = {0, 0, 0, 0};
      for (int i = lo; i <= hi; ++i) {
        const float* p = &src[(static_cast<std::size_t>(r) * stride_px + static_cast<std::size_t>(i) * step_px) * 4];
        // Dividing by the sum makes the weights add up to 1, so a flat colour stays the same even
        // where the border cut the window.
        double wi = w[static_cast<std::size_t>(i - lo)] / total;
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * wi;
      }
      // Output is always packed line after line, whatever strides the input used; the second pass
      // therefore comes out transposed.
      float* d = &dst[(static_cast<std::size_t>(r) * dw + x) * 4];
      for (int c = 0; c < 4; ++c) d[c] = static_cast<float>(acc[c]);
    }
  }
  return dst;
}

}  // namespace

// Fits the image inside a size by size square, keeping its proportions: 100x50 at size 64 becomes
// 64x32. Width and height must be at least 1, since both are divisors here; app_icon_png checks
// this before calling.
platform::RgbaImage fit_lanczos3(const platform::RgbaImage& in, int size) {
  double scale = std::min(static_cast<double>(size) / in.width, static_cast<double>(size) / in.height);
  // A very flat or narrow image would round to nothing: 1000x1 at size 16 gives a height of 0.016,
  // raised to 1.
  int nw = std::max(1, static_cast<int>(std::lround(in.width * scale)));
  int nh = std::max(1, static_cast<int>(std::lround(in.height * scale)));
  // Filter premultiplied colours so transparent pixels do not bleed dark fringes.
  std::vector<float> px(in.pixels.size());
  for (std::size_t i = 0; i < in.pixels.size(); i += 4) {
    // Only the colours are multiplied by alpha as a fraction; alpha itself stays on the 0 to 255
    // scale through both passes.
    float a = in.pixels[i + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) px[i + c] = in.pixels[i + c] * a;
    px[i + 3] = in.pixels[i + 3];
  }
  std::vector<float> h = resample(px, in.width, in.height, nw, in.width, 1);  // rows: nw by height
  // Columns of h: line r = column x, pixel i = row; stored at (i * nw + x).
  std::vector<float> v = resample(h, in.height, nw, nh, 1, nw);  // result laid out column-major: (x * nh + y)
  platform::RgbaImage out;
  out.width = nw;
  out.height = nh;
  out.pixels.resize(static_cast<std::size_t>(nw) * nh * 4);
  for (int x = 0; x < nw; ++x)
    for (int y = 0; y < nh; ++y) {
      // Reads column-major and writes row-major, undoing the transposition of the second pass.
      const float* s = &v[(static_cast<std::size_t>(x) * nh + y) * 4];
      std::uint8_t* d = &out.pixels[(static_cast<std::size_t>(y) * nw + x) * 4];
      // The kernel has negative lobes, so sharp edges can overshoot 0 to 255; values are clamped
      // before they are narrowed to a byte.
      float a = std::clamp(s[3], 0.0f, 255.0f);
      d[3] = static_cast<std::uint8_t>(std::lround(a));
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication: 100.4 at alpha 128 returns to 200. A fully transparent
        // pixel has no colour to recover and becomes black.
        float value = a > 0 ? s[c] / (a / 255.0f) : 0.0f;
        d[c] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
      }
    }
  return out;
}

// The lookup keeps the addresses of both arguments, so they must outlive it and its copies.
// Without a cache folder cache_dir is left as it was, and an empty one makes app_icon_png fail.
IconLookup default_icon_lookup(const platform::AppCatalog& apps, platform::IconImages& images) {
  IconLookup l;
  l.apps = &apps;
  l.images = &images;
  if (auto dir = platform::paths::icon_cache_dir()) l.cache_dir = dir->string();
  l.deny = desktop_deny_list();
  return l;
}

TextResult app_icon_png(const IconLookup& lookup, std::string_view path_in, std::uint32_t requested) {
  // Bounds the work and the number of cached sizes: 0 becomes 16 and 4096 becomes 512.
  int size = static_cast<int>(std::clamp<std::uint32_t>(requested, 16, 512));
  std::string path(path_in);
  // A denied path is refused before its cache file can answer for it.
  if (lookup.deny) {
    auto o = platform::files::open_checked(path, *lookup.deny, platform::files::Access::metadata);
    // Only a denial stops here; a path that fails to open for another reason goes on to the
    // catalogue.
    if (!o && o.error().denied) return text_err(std::string(platform::files::kDeniedText));
  }
  if (lookup.cache_dir.empty()) return text_err("write cache: no home folder");
  struct stat st {};
  // The modification time in seconds is part of the file name, so a changed entry misses the old
  // icon and is rendered again. A path that cannot be read by stat uses 0.
  long long version = ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
  std::string file = fmt::format("{}/v2-{}-{}-{}.png", lookup.cache_dir, hex_key(path), version, size);
  struct stat cached {};
  // A hit returns before the catalogue or the image loader is touched.
  if (::stat(file.c_str(), &cached) == 0) return text_ok(file);

  auto source = lookup.apps->icon_file(path, size, lookup.deny.get());
  if (!source) return source;
  auto image = lookup.images->load(*source, size);
  if (!image) return text_err(fmt::format("load {}: {}", *source, image.error()));
  // Guards the divisions in fit_lanczos3.
  if (image->width < 1 || image->height < 1) return text_err("bitmap has zero dimension");
  platform::RgbaImage img = image->width == size ? std::move(*image) : fit_lanczos3(*image, size);
  auto png = lookup.images->encode_png(img);
  if (!png) return text_err("encode png: " + png.error());
  // A cache file that could not be written is an error: its path would name nothing.
  if (auto w = write_atomically(lookup.cache_dir, file, *png); !w) return text_err("write cache: " + w.error());
  return text_ok(file);
}

// Goes through the cache file even for a fresh icon, then returns its bytes as a data URL instead
// of its path.
TextResult extract_app_icon(const IconLookup& lookup, std::string_view path, std::uint32_t size) {
  auto file = app_icon_png(lookup, path, size);
  if (!file) return file;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return text_err(fmt::format("read cache: {}", std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return text_err("read cache: read failed");
  return text_ok("data:image/png;base64," + util::to_base64(bytes));
}

TextResult extract_app_icon_path(const IconLookup& lookup, std::string_view path, std::uint32_t size) {
  return app_icon_png(lookup, path, size);
}

boost::asio::awaitable<std::vector<std::optional<std::string>>> extract_app_icon_paths(const IconLookup& lookup,
                                                                                       boost::asio::thread_pool& pool,
                                                                                       std::vector<std::string> paths,
                                                                                       std::uint32_t size) {
  // Every extraction is started at once on the pool; each answers for its own path.
  auto shared_lookup = std::make_shared<const IconLookup>(lookup);
  std::vector<boost::asio::awaitable<std::optional<std::string>>> ops;
  ops.reserve(paths.size());
  for (std::string& p : paths)
    ops.push_back(util::spawn_blocking(pool, [shared_lookup, p = std::move(p), size]() -> std::optional<std::string> {
      // An exception or an error result turns into an empty entry, so one bad icon does not fail
      // the whole batch.
      try {
        if (auto r = app_icon_png(*shared_lookup, p, size)) return std::move(*r);
      } catch (...) {
      }
      return std::nullopt;
    }));
  auto all = util::join_all(std::move(ops));
  co_return co_await std::move(all);
}

// A missing icon is written as null rather than skipped, which keeps positions aligned with the
// input: a found path and a miss give ["/x.png", null].
nlohmann::ordered_json icon_paths_json(const std::vector<std::optional<std::string>>& paths) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : paths) out.push_back(p ? nlohmann::ordered_json(*p) : nlohmann::ordered_json(nullptr));
  return out;
}

}  // namespace lookups
