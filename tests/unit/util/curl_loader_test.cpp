// libcurl is loaded on the first call into it, and calls reach it with their arguments intact.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "support/file_server.hpp"
#include "util/curl.hpp"

namespace {

using test_support::mapped;

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One test: the first half only holds before anything in this process has touched libcurl.
TEST(CurlLoader, OpensTheLibraryOnFirstUseAndForwardsEveryKindOfArgument) {
  EXPECT_FALSE(mapped("libcurl")) << "libcurl is mapped before any request";
  util::curl::global_init();
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  // GnuTLS's libcurl, never OpenSSL's (a second TLS stack, and not what the package depends on).
  EXPECT_TRUE(mapped("/libcurl-gnutls.so.4"));
  EXPECT_FALSE(mapped("/libcurl.so.4"));

  // A pointer, a long, a curl_off_t and a function pointer.
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, "http://127.0.0.1:1/nothing"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard), CURLE_OK);
  util::curl::limit_body(c, 1024);
  EXPECT_EQ(curl_easy_perform(c), CURLE_COULDNT_CONNECT);  // nothing listens on port 1
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "http://127.0.0.1:1/nothing");
  long code = -1;
  ASSERT_EQ(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_easy_cleanup(c);

  curl_slist* list = curl_slist_append(nullptr, "Accept: text/plain");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "Accept: text/plain");
  curl_slist_free_all(list);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(curl_url_set(u, CURLUPART_URL, "https://example.invalid/a?b=c", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.invalid");
  curl_free(host);
  EXPECT_NE(curl_url_set(u, CURLUPART_URL, "http://[::1/", 0), CURLUE_OK);
  EXPECT_STRNE(curl_url_strerror(CURLUE_MALFORMED_INPUT), "");
  curl_url_cleanup(u);
}

}  // namespace
