// What the Claude usage meters need from the program: the service's addresses, where files live,
// the sealer for the program's own credentials, the browser opener, the web views, the blocking pool
// for HTTP transfers and the waits. Set-up registers one ClaudeUsageState; tests build their own.
#pragma once
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services.hpp"
#include "util/result.hpp"

namespace storage {
class Protector;
}

namespace claude_usage {

class WebViews;

// Origins ("scheme://host[:port]") of the service's three hosts.
struct Endpoints {
  std::string web_origin = "https://claude.ai";                // login page, sign-out, web API
  std::string oauth_origin = "https://console.anthropic.com";  // authorisation page and token endpoint
  std::string api_origin = "https://api.anthropic.com";        // OAuth usage endpoint
};

// Seals the program's own credentials at rest (the settings protector over the secret store).
struct Sealer {
  std::function<util::Result<std::string>(std::string_view plain)> seal;
  // None when the bytes were not sealed by this user's key.
  std::function<util::Result<std::optional<std::string>>(std::string_view sealed)> open;
};

struct Timings {
  using ms = std::chrono::milliseconds;
  ms http_timeout{15000};
  ms hidden_view_settle{3000};
  ms hidden_poll{1000};
  int hidden_polls = 10;
  ms callback_wait{120000};
  ms callback_request_wait{5000};  // each connection to the sign-in's listener, for its request
  int autofill_tries = 24;
  ms autofill_pause{500};
  ms login_deadline{120000};
  ms login_check{2000};
  ms report_poll{1000};
  int report_polls = 15;
  ms logout_pause{2000};  // the sign-out page's least wait before its script
  ms logout_load_poll{200};
  ms logout_load_deadline{30000};  // the sign-out page's loading, before the sign-out is said to fail
};

struct ClaudeUsageState {
  Endpoints endpoints;
  std::optional<std::filesystem::path> app_data_dir;  // none when it cannot be determined
  std::optional<std::filesystem::path> home_dir;      // the user's home (the command-line client's files)
  Sealer sealer;
  platform::Opener* opener = nullptr;            // opens the authorisation page
  std::shared_ptr<WebViews> web_views;           // sign-in, hidden usage and sign-out windows
  boost::asio::thread_pool* blocking = nullptr;  // libcurl transfers
  Timings timings;
};

// Seals with the settings protector (which must outlive the sealer).
Sealer protector_sealer(storage::Protector& protector);

// The program's state: the application data folder and home of this desktop, and the given parts.
std::shared_ptr<ClaudeUsageState> make_state(Sealer sealer, platform::Opener* opener,
                                             std::shared_ptr<WebViews> web_views, boost::asio::thread_pool& blocking);

}  // namespace claude_usage
