#include "platform/http/curl_library.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <mutex>

namespace mirvale::http::detail {
namespace {

// The shared library the headers belong to, named by the build.
#ifndef MIRVALE_CURL_SONAME
#define MIRVALE_CURL_SONAME "libcurl.so.4"
#endif
constexpr const char* kSoname = MIRVALE_CURL_SONAME;

constexpr const char* kGnutlsNoImplicitInit = "GNUTLS_NO_IMPLICIT_INIT";
// Written before any other thread exists, read by the one that loads libcurl.
bool gnutls_setup_skipped = false;

std::once_flag load_once;
std::expected<const CurlLibrary*, std::string> loaded = std::unexpected(std::string("libcurl was not loaded"));
CurlLibrary library;

// Fills one slot of the table; the first name the library lacks is kept for the error.
template <typename F>
void bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
}

// How the library is opened. By the time the client is built the process holds WebKit's and
// GTK's hundred-odd libraries, and the dynamic loader looks each of the 45,000 symbols that
// libcurl and its dependencies bind at load time up in all of them first: 11 ms of CPU here.
// Looking in libcurl's own dependencies first finds them at once (3.5 ms). AddressSanitizer
// refuses libraries opened that way (its allocator must see every allocation), so those
// builds keep the default order.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIRVALE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(MIRVALE_SANITIZED)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

std::expected<const CurlLibrary*, std::string> load() {
  // Never closed: the process uses the library to its end.
  void* handle = dlopen(kSoname, kOpenFlags);
  if (gnutls_setup_skipped) {
    // Set at the start, so it is the environment's last entry: removing it moves no other
    // entry under a thread that reads the environment meanwhile.
    unsetenv(kGnutlsNoImplicitInit);
    gnutls_setup_skipped = false;
  }
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error"));
  }
  std::string missing;
  CurlLibrary& l = library;
  bind(handle, "curl_global_init", l.global_init, missing);
  bind(handle, "curl_easy_strerror", l.easy_strerror, missing);
  bind(handle, "curl_multi_strerror", l.multi_strerror, missing);
  bind(handle, "curl_easy_init", l.easy_init, missing);
  bind(handle, "curl_easy_setopt", l.easy_setopt, missing);
  bind(handle, "curl_easy_pause", l.easy_pause, missing);
  bind(handle, "curl_easy_cleanup", l.easy_cleanup, missing);
  bind(handle, "curl_multi_init", l.multi_init, missing);
  bind(handle, "curl_multi_setopt", l.multi_setopt, missing);
  bind(handle, "curl_multi_add_handle", l.multi_add_handle, missing);
  bind(handle, "curl_multi_remove_handle", l.multi_remove_handle, missing);
  bind(handle, "curl_multi_perform", l.multi_perform, missing);
  bind(handle, "curl_multi_info_read", l.multi_info_read, missing);
  bind(handle, "curl_multi_poll", l.multi_poll, missing);
  bind(handle, "curl_multi_wakeup", l.multi_wakeup, missing);
  bind(handle, "curl_multi_timeout", l.multi_timeout, missing);
  bind(handle, "curl_multi_cleanup", l.multi_cleanup, missing);
  bind(handle, "curl_slist_append", l.slist_append, missing);
  bind(handle, "curl_slist_free_all", l.slist_free_all, missing);
  bind(handle, "curl_url", l.url, missing);
  bind(handle, "curl_url_set", l.url_set, missing);
  bind(handle, "curl_url_get", l.url_get, missing);
  bind(handle, "curl_url_cleanup", l.url_cleanup, missing);
  bind(handle, "curl_free", l.free, missing);
  if (!missing.empty())
    return std::unexpected(std::string(kSoname) + " is too old: it has no " + missing);
  if (CURLcode rc = l.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK)
    return std::unexpected(std::string("libcurl could not start: ") + l.easy_strerror(rc));
  return &library;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> load_curl() {
  std::call_once(load_once, [] { loaded = load(); });
  return loaded;
}

const CurlLibrary& curl() { return library; }

}  // namespace mirvale::http::detail

namespace mirvale::http {

void skip_gnutls_setup_on_load() {
  if (detail::gnutls_setup_skipped || std::getenv(detail::kGnutlsNoImplicitInit) != nullptr) return;
  detail::gnutls_setup_skipped = setenv(detail::kGnutlsNoImplicitInit, "1", 0) == 0;
}

}  // namespace mirvale::http
