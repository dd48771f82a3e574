// One bounded GET over libcurl (the rules of util/curl.hpp: redirects checked hop by hop, TLS
// verified), either in this process or in a short-lived child, the fetch helper. A rare request
// (the update check at start) goes through the child, so the process that stays running never maps
// libcurl and its TLS, Kerberos and LDAP libraries for it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace util::fetch {

struct Request {
  std::string url;
  std::size_t limit = 0;  // the largest body kept; a larger one fails with "response too large"
  long timeout_s = 30;    // the whole transfer
  std::string user_agent;
};

// The body of a 2xx answer, or the error's text ("HTTP status 404", "response too large",
// "redirect refused: https to http", libcurl's own text).
Result<std::string> here(const Request& r);

// The same answer, from `program` (the fetch helper) run as a child. The child is killed when it
// outlives the request's time-out by a margin; the body is bounded here as well.
Result<std::string> in_child(const std::filesystem::path& program, const Request& r);

// The fetch helper's whole work: `<url> <limit> <timeout_s> <user agent>` in, the body on `out_fd`
// and 0, or the error's text and 1; 2 for bad arguments.
int serve_child(int argc, char** argv, int out_fd);

}  // namespace util::fetch
