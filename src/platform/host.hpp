// Facts about the machine and the user's session: host name and preferred UI languages.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The machine's host name as the system gives it (may be empty when it cannot be read).
std::string machine_host_name();

// The user's preferred UI languages, most preferred first, as locale tags such as "ko_KR" or "ja".
std::vector<std::string> preferred_ui_languages();

// The same, read through `getenv` (for tests): LANGUAGE's list unless the messages locale is C or
// POSIX, then LC_ALL, else LC_MESSAGES, else LANG; codesets and modifiers are dropped.
std::vector<std::string> preferred_ui_languages_from(const std::function<const char*(const char*)>& getenv);

}  // namespace platform
