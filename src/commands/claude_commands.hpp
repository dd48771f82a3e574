// The Claude usage meters' commands: usage figures, the browser (OAuth) sign-in, the web sign-in,
// the sign-in status and the sign-out. They need the ClaudeUsageState registered at set-up.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// claude_code_usage, claude_oauth_login, claude_oauth_status, claude_oauth_logout, claude_web_login
void register_claude_commands(Catalogue& cat);

}  // namespace commands
