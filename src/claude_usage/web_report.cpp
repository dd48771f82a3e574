/*
 * Polls a window's URL on a timer until a script's report shows up in its fragment or the tries
 * run out.
 */
#include "claude_usage/web_report.hpp"

#include "claude_usage/sleep.hpp"
#include "claude_usage/web_rules.hpp"

namespace claude_usage {

boost::asio::awaitable<std::string> poll_report(WebViews& views, std::string label, std::string web_host, int polls,
                                                std::chrono::milliseconds interval, bool clear) {
  for (int i = 0; i < polls; ++i) {
    auto op = sleep_for(interval);
    co_await std::move(op);
    auto url = views.current_url(label);
    // A window without a URL just costs a try, as a page without a report does.
    if (!url) continue;
    auto report = fragment_report(*url, web_host);
    if (!report) continue;
    if (clear) (void)views.evaluate(label, "location.hash=''");
    co_return *report;
  }
  co_return std::string();
}

}  // namespace claude_usage
