// libcurl, opened at run time on the first outbound request: a program that makes none
// (and every start, until its first one) maps neither libcurl nor the ~30 libraries it
// pulls in. <curl/curl.h> is still the source of the types and constants.
//
// The members are named apart from the library's functions on purpose: curl.h defines
// curl_easy_setopt, curl_easy_getinfo and curl_multi_setopt as type-checking macros, which
// must not apply to calls through this table. The setopt and getinfo members are
// variadic, as in the library.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/result.hpp"

namespace kv::platform {

// The library's run-time name.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Exactly the functions the program calls.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  // The multi interface: many transfers driven by one event loop.
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_assign) multi_assign = nullptr;
};

// The table of kCurlLibrary: loaded, resolved and globally initialised by the first call
// (from any thread, once for the process); every later call returns the same outcome.
// The error names the library and the loader's reason, e.g. "libcurl.so.4 could not be
// loaded: <reason>".
Result<const CurlApi*> curl_api();

// Loads the named library into a new table and initialises it, without caching: what
// curl_api() does once for kCurlLibrary (tests use other names).
Result<std::shared_ptr<const CurlApi>> load_curl_api(const std::string& library);

}  // namespace kv::platform
