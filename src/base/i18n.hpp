// The back end's own user-facing texts in English, Japanese and Korean, looked up by message key in
// the process-wide current language, with the fallback chain tag -> shorter tags -> "en" -> the key.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace i18n {

// The text of `key` for `language`, or none. Never fails.
std::optional<std::string_view> translate(std::string_view language, std::string_view key);

// The process-wide current language ("en" until first set). Read and replaced as a whole.
std::string current_locale();
void set_locale(std::string code);

// "ko", "ja" or "en" for a language tag such as "ja-JP" or "EN_us"; none otherwise.
std::optional<std::string> normalize_language(std::string_view tag);

// Replaces each "%{name}" whose name is listed by its value; other text stays as it is.
std::string interpolate(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

// The text of `key` in the current language (the key itself when missing), placeholders replaced.
std::string t(std::string_view key, const std::vector<std::pair<std::string_view, std::string>>& values = {});

// Body of the `set_backend_language` command: makes the normalized code current without storing it.
// Error "unsupported language" when the tag is none of ko, ja, en.
util::Result<void> set_backend_language(std::string_view language);

}  // namespace i18n
