#include "internal/httpc/curl_lib.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <mutex>
#include <string>

namespace tavrin::httpc::detail {

namespace {

// The run-time name of the library the headers describe.
constexpr const char* kSoname = "libcurl.so.4";

std::once_flag g_once;
// Written once, under g_once; never destroyed: handles may still be released
// while the process exits.
const Result<CurlLib>* g_loaded = nullptr;

template <class Fn>
bool bind(void* handle, Fn& fn, const char* name, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

Result<CurlLib> LoadCurl(const char* soname) {
  // Local binding: the library's symbols never mix with the program's own.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return Fail(fmt::format("load {}: {}", soname, why != nullptr ? why : "unknown error"));
  }
  CurlLib c{};
  std::string missing;
  bool ok = bind(h, c.global_init, "curl_global_init", missing);
  ok = bind(h, c.easy_init, "curl_easy_init", missing) && ok;
  ok = bind(h, c.easy_cleanup, "curl_easy_cleanup", missing) && ok;
  ok = bind(h, c.easy_setopt, "curl_easy_setopt", missing) && ok;
  ok = bind(h, c.easy_getinfo, "curl_easy_getinfo", missing) && ok;
  ok = bind(h, c.easy_strerror, "curl_easy_strerror", missing) && ok;
  ok = bind(h, c.slist_append, "curl_slist_append", missing) && ok;
  ok = bind(h, c.slist_free_all, "curl_slist_free_all", missing) && ok;
  ok = bind(h, c.multi_init, "curl_multi_init", missing) && ok;
  ok = bind(h, c.multi_cleanup, "curl_multi_cleanup", missing) && ok;
  ok = bind(h, c.multi_add_handle, "curl_multi_add_handle", missing) && ok;
  ok = bind(h, c.multi_remove_handle, "curl_multi_remove_handle", missing) && ok;
  ok = bind(h, c.multi_perform, "curl_multi_perform", missing) && ok;
  ok = bind(h, c.multi_poll, "curl_multi_poll", missing) && ok;
  ok = bind(h, c.multi_wakeup, "curl_multi_wakeup", missing) && ok;
  ok = bind(h, c.multi_info_read, "curl_multi_info_read", missing) && ok;
  ok = bind(h, c.multi_strerror, "curl_multi_strerror", missing) && ok;
  ok = bind(h, c.url, "curl_url", missing) && ok;
  ok = bind(h, c.url_cleanup, "curl_url_cleanup", missing) && ok;
  ok = bind(h, c.url_set, "curl_url_set", missing) && ok;
  ok = bind(h, c.url_get, "curl_url_get", missing) && ok;
  ok = bind(h, c.url_strerror, "curl_url_strerror", missing) && ok;
  ok = bind(h, c.free, "curl_free", missing) && ok;
  // The library stays mapped on failure too: unloading one whose
  // initialisers may have run gains nothing.
  if (!ok) return Fail(fmt::format("load {}: no function {}", soname, missing));
  // Not safe to run concurrently with other curl calls: Curl() runs it once,
  // before the first handle of the process exists.
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(fmt::format("initialise libcurl: {}", c.easy_strerror(rc)));
  }
  return c;
}

Result<const CurlLib*> Curl() {
  std::call_once(g_once, [] { g_loaded = new Result<CurlLib>(LoadCurl(kSoname)); });
  if (!*g_loaded) return Fail(g_loaded->error());
  return &**g_loaded;
}

const CurlLib& LoadedCurl() { return **g_loaded; }

}  // namespace tavrin::httpc::detail
