// The glob pattern matcher of the plug-in file services. "?" matches one character, "*" any run of
// characters within one name, "**" (a whole path component) any number of folder levels, and
// "[abc]", "[a-z]" or "[!abc]" one character of a set; "*" and "?" also match a leading dot; names
// are matched case-sensitively. glibc's glob(3) has no "**", hence our own.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plugins {

class GlobPattern {
 public:
  // Error: "Pattern syntax error near position {pos}: {reason}" (pos counts characters).
  static util::Result<GlobPattern> compile(std::string_view pattern);

  // Whether one file name matches the component at `index` (for tests and the walk).
  bool matches_name(std::size_t index, std::string_view name) const;

  // Calls `found` with every existing path that matches, as written from the pattern's own text
  // joined with the names found. Folders that cannot be listed are skipped. "**" does not descend
  // through links to folders, so a link cycle ends the walk. The walk stops as soon as `found`
  // returns false or `go_on` (asked before each name a folder lists) does; it returns whether it
  // went to its end.
  using Found = std::function<bool(const std::filesystem::path&)>;
  bool walk(const Found& found, const std::function<bool()>& go_on = {}) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace plugins
