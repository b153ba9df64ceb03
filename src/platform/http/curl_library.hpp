// libcurl, loaded when the first HTTP client is built instead of with the program. The
// library brings a dozen of its own (two TLS stacks, SSH, LDAP, SASL, RTMP) that the
// dynamic loader would otherwise map and relocate before main(), on the road to the first
// window; the client is built on a thread of its own while the window comes up, and it
// pays for them there.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace mirvale::http::detail {

// The functions of libcurl that the client calls, by their names without "curl_".
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_timeout) multi_timeout;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// Loads libcurl and runs its global initialisation, once per process; later calls give
// the same answer. The error names the library and what failed.
std::expected<const CurlLibrary*, std::string> load_curl();

// The loaded library. Only for code that runs after load_curl() has succeeded: every
// transfer belongs to an engine that started only once it had.
const CurlLibrary& curl();

}  // namespace mirvale::http::detail

namespace mirvale::http {

// Called at the start of main, while the process still has a single thread: the next
// load_curl() leaves out GnuTLS's own set-up. libcurl talks TLS through OpenSSL; GnuTLS
// comes in only because the RTMP library it links needs it, and GnuTLS sets itself up when
// it is loaded (its system configuration, random generator and self-checks: 0.7 MiB and
// about half a millisecond) unless GNUTLS_NO_IMPLICIT_INIT is 1 at that moment. That is
// arranged here and taken back once libcurl is loaded, so that the processes the program
// starts later do not inherit it; a GNUTLS_NO_IMPLICIT_INIT the user set is left as it is.
// What uses GnuTLS sets it up itself, as GnuTLS asks of its users: in this process the
// print dialog's CUPS back end; in WebKit's network process, which may start meanwhile and
// inherit the setting, GLib's TLS module.
void skip_gnutls_setup_on_load();

}  // namespace mirvale::http
