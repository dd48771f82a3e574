// Image facilities behind application icons: decoding icon files, the icon names of a file's type,
// the desktop's icon theme name, PNG encoding. Safe to call from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

// 8-bit RGBA, rows top to bottom, no padding.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

class IconImages {
 public:
  virtual ~IconImages() = default;
  // Decodes an image file; vector images are rendered to fit `size` by `size`.
  virtual util::Result<RgbaImage> load(const std::string& file, int size) = 0;
  // Icon names for a file's content type, most specific first (for example "text-x-python", "text-x-generic").
  virtual std::vector<std::string> icon_names_for_file(const std::string& path) = 0;
  // The desktop's icon theme name ("hicolor" when none is configured).
  virtual std::string theme_name() = 0;
  virtual util::Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) = 0;
};

}  // namespace platform
