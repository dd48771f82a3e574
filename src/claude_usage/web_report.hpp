// Reading a script's report back from a web view: the script writes "VORPANE_DATA:..." or
// "VORPANE_ERR:..." into the page's fragment; the caller polls the window's URL for it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "claude_usage/web_views.hpp"

namespace claude_usage {

// Up to `polls` times: wait `interval`, read the URL and take a report from a service page. With
// `clear` the fragment is emptied once read. "" when none came.
boost::asio::awaitable<std::string> poll_report(WebViews& views, std::string label, std::string web_host, int polls,
                                                std::chrono::milliseconds interval, bool clear);

}  // namespace claude_usage
