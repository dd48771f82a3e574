// A request run in the fetch helper answers as the same request made in this process, and a helper
// that cannot start, fails or talks too much is an error of its own.
#include <gtest/gtest.h>

#include <string>

#include "support/file_server.hpp"
#include "util/fetch.hpp"

namespace {

using test_support::FileServer;

std::string text(const util::Result<std::string>& r) { return r ? "body " + *r : "error " + r.error(); }

TEST(Fetch, TheHelperAnswersAsTheRequestInThisProcess) {
  const std::string big(5000, 'b');
  FileServer server({{"/small", "hello"}, {"/big", big}});
  struct Case {
    const char* name;
    std::string url;
    std::size_t limit;
    std::string want;  // empty: libcurl's own text, as this process gets it
  };
  const Case cases[] = {
      {"a body", server.url("/small"), 100, "body hello"},
      {"a body at its limit", server.url("/big"), big.size(), "body " + big},
      {"a body past its limit", server.url("/big"), big.size() - 1, "error response too large"},
      {"an error status", server.url("/missing"), 100, "error HTTP status 404"},
      {"nothing listening", "http://127.0.0.1:9/x", 100, ""},
      {"a scheme other than http", "file:///etc/hostname", 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::fetch::Request r{c.url, c.limit, 10, "vorpane-test"};
    auto child = text(util::fetch::in_child(VORPANE_FETCH_PROGRAM, r));
    EXPECT_EQ(child, text(util::fetch::here(r)));
    if (!c.want.empty()) {
      EXPECT_EQ(child, c.want);
    }
  }
}

TEST(Fetch, AHelperThatCannotStartFailsOrTalksTooMuchIsAnError) {
  util::fetch::Request r{"http://127.0.0.1:9/x", 100, 10, "vorpane-test"};
  struct Case {
    const char* program;
    std::string want;
  };
  const Case cases[] = {
      {"/nonexistent/vorpane-fetch",
       "error cannot start the fetch helper /nonexistent/vorpane-fetch: No such file or directory"},
      {"/bin/false", "error the fetch helper failed with status 1"},
      // Writes its arguments without end: cut off past the limit and ended.
      {"/usr/bin/yes", "error response too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(util::fetch::in_child(c.program, r)), c.want) << c.program;
}

}  // namespace
