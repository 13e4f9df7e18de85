// libcurl, mapped on the first HTTP request of the process rather than at its
// start: the library draws in some thirty others (TLS, Kerberos, LDAP, SSH,
// IDN, ...), and the processes that never speak HTTP (the dr-helper and the
// other short sub-commands) would otherwise pay for mapping and relocating
// all of them on every start.
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace tavrin::httpc::detail {

// The libcurl functions the client uses, resolved from the shared library.
struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// Maps the library of that name, binds the functions above and runs its
// global initialisation. Curl() calls it once per process; a second call
// for the same library shares the first one's mapping.
[[nodiscard]] Result<CurlLib> LoadCurl(const char* soname);

// The library, loaded and globally initialised once per process; the same
// failure on every call when it cannot be. It stays loaded until the process
// ends.
[[nodiscard]] Result<const CurlLib*> Curl();

// The library, for a thread that has had a successful Curl() (every thread
// holding a handle has).
const CurlLib& LoadedCurl();

}  // namespace tavrin::httpc::detail
