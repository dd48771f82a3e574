// Key files as XDG desktop entries, icon theme indexes and GTK settings write them: [groups] of
// key=value lines with escapes, lists and localised keys, read through GKeyFile. Only the Linux
// services read them: the rest of the program asks those services.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform {

class KeyFile {
 public:
  virtual ~KeyFile() = default;
  // The value with its escapes resolved; none when the group or key is missing or not UTF-8.
  virtual std::optional<std::string> string(std::string_view group, std::string_view key) const = 0;
  // The translation for `locale` ("lang_COUNTRY.CODESET@MODIFIER" or any part of it): key[lang_COUNTRY@MODIFIER],
  // key[lang_COUNTRY], key[lang@MODIFIER], key[lang], in that order, then the untranslated key.
  virtual std::optional<std::string> locale_string(std::string_view group, std::string_view key,
                                                   std::string_view locale) const = 0;
  // The items of a list value, split at the file's separator; an escaped separator stays in its item.
  virtual std::vector<std::string> list(std::string_view group, std::string_view key) const = 0;
  virtual std::optional<bool> boolean(std::string_view group, std::string_view key) const = 0;
  virtual std::optional<int> integer(std::string_view group, std::string_view key) const = 0;
};

class KeyFiles {
 public:
  virtual ~KeyFiles() = default;
  // Lists in desktop entries are separated by ";", in icon theme indexes by ",". Error: the reader's
  // text when the file cannot be read or is not a key file.
  virtual util::Result<std::unique_ptr<KeyFile>> read(const std::string& file, char list_separator = ';') const = 0;
};

// The process-wide reader.
const KeyFiles& glib_key_files();

}  // namespace platform
