// libcurl is opened on the first call into it, not at program start: it brings its TLS, Kerberos
// and LDAP libraries, 10 MB of a back end that may never fetch anything. The program calls libcurl's
// own functions; they are defined here and forward to the library once it is loaded. When it cannot
// be loaded, transfers cannot be created and every call fails with CURLE_FAILED_INIT.
#define CURL_DISABLE_TYPECHECK  // the functions below take the same names as libcurl's checking macros
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Library {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  bool loaded = false;
};

template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

const Library& library() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // GnuTLS's build, the one the program is built against: libcurl.so.4 is OpenSSL's, a second TLS
    // stack that the package does not depend on.
    void* h = dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    Library l;
    bool ok = bind(h, "curl_global_init", l.global_init) && bind(h, "curl_easy_init", l.easy_init) &&
              bind(h, "curl_easy_cleanup", l.easy_cleanup) && bind(h, "curl_easy_setopt", l.easy_setopt) &&
              bind(h, "curl_easy_getinfo", l.easy_getinfo) && bind(h, "curl_easy_perform", l.easy_perform) &&
              bind(h, "curl_easy_strerror", l.easy_strerror) && bind(h, "curl_slist_append", l.slist_append) &&
              bind(h, "curl_slist_free_all", l.slist_free_all) && bind(h, "curl_url", l.url) &&
              bind(h, "curl_url_cleanup", l.url_cleanup) && bind(h, "curl_url_set", l.url_set) &&
              bind(h, "curl_url_get", l.url_get) && bind(h, "curl_url_strerror", l.url_strerror) &&
              bind(h, "curl_free", l.free);
    if (!ok) return;
    l.loaded = true;
    lib = l;
  });
  return lib;
}

constexpr const char* kNotLoaded = "libcurl could not be loaded";

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& l = library();
  return l.loaded ? l.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& l = library();
  return l.loaded ? l.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* c) {
  if (c) library().easy_cleanup(c);
}

// Options carry a long, a pointer, a function pointer or a curl_off_t, told apart by their number
// range as libcurl itself tells them apart.
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  const auto& l = library();
  if (!l.loaded || !c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = l.easy_setopt(c, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = l.easy_setopt(c, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    r = l.easy_setopt(c, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = l.easy_setopt(c, option, va_arg(ap, curl_off_t));
  } else {
    r = l.easy_setopt(c, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  const auto& l = library();
  if (!l.loaded || !c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode r = l.easy_getinfo(c, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

CURLcode curl_easy_perform(CURL* c) {
  const auto& l = library();
  return l.loaded && c ? l.easy_perform(c) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& l = library();
  return l.loaded ? l.easy_strerror(code) : kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& l = library();
  return l.loaded ? l.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list) library().slist_free_all(list);
}

CURLU* curl_url() {
  const auto& l = library();
  return l.loaded ? l.url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (u) library().url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  const auto& l = library();
  return l.loaded && u ? l.url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  const auto& l = library();
  return l.loaded && u ? l.url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  const auto& l = library();
  return l.loaded ? l.url_strerror(code) : kNotLoaded;
}

void curl_free(void* p) {
  if (p) library().free(p);
}

}  // extern "C"
