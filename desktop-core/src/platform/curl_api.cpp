#include "platform/curl_api.hpp"

#include "platform/shared_library.hpp"

namespace kv::platform {

namespace {

// The table together with the library it points into; the library stays loaded for as
// long as the table lives (and SharedLibrary never unloads it anyway).
struct LoadedCurl {
  std::shared_ptr<SharedLibrary> library;
  CurlApi api;
};

template <class F>
bool resolve(const SharedLibrary& lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(lib.symbol(name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace

Result<std::shared_ptr<const CurlApi>> load_curl_api(const std::string& library) {
  auto lib = SharedLibrary::open(library);
  if (!lib.ok()) return Error(library + " could not be loaded: " + lib.error().full());
  auto loaded = std::make_shared<LoadedCurl>();
  loaded->library = std::move(lib).value();
  const SharedLibrary& l = *loaded->library;
  CurlApi& a = loaded->api;
  std::string missing;
  resolve(l, "curl_global_init", a.global_init, missing);
  resolve(l, "curl_easy_init", a.easy_init, missing);
  resolve(l, "curl_easy_cleanup", a.easy_cleanup, missing);
  resolve(l, "curl_easy_setopt", a.easy_setopt, missing);
  resolve(l, "curl_easy_perform", a.easy_perform, missing);
  resolve(l, "curl_easy_getinfo", a.easy_getinfo, missing);
  resolve(l, "curl_easy_strerror", a.easy_strerror, missing);
  resolve(l, "curl_free", a.free, missing);
  resolve(l, "curl_slist_append", a.slist_append, missing);
  resolve(l, "curl_slist_free_all", a.slist_free_all, missing);
  resolve(l, "curl_url", a.url, missing);
  resolve(l, "curl_url_cleanup", a.url_cleanup, missing);
  resolve(l, "curl_url_get", a.url_get, missing);
  resolve(l, "curl_url_set", a.url_set, missing);
  resolve(l, "curl_multi_init", a.multi_init, missing);
  resolve(l, "curl_multi_cleanup", a.multi_cleanup, missing);
  resolve(l, "curl_multi_setopt", a.multi_setopt, missing);
  resolve(l, "curl_multi_add_handle", a.multi_add_handle, missing);
  resolve(l, "curl_multi_remove_handle", a.multi_remove_handle, missing);
  resolve(l, "curl_multi_socket_action", a.multi_socket_action, missing);
  resolve(l, "curl_multi_info_read", a.multi_info_read, missing);
  resolve(l, "curl_multi_assign", a.multi_assign, missing);
  if (!missing.empty()) return Error(library + " could not be loaded: it has no " + missing);
  const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Error(library + " could not be initialised: " + a.easy_strerror(rc));
  // The table shares the ownership of the library it points into.
  return std::shared_ptr<const CurlApi>(loaded, &loaded->api);
}

Result<const CurlApi*> curl_api() {
  // A function-local static: initialised once, by the first caller, while any other
  // caller waits for the outcome.
  static const Result<std::shared_ptr<const CurlApi>> loaded = load_curl_api(kCurlLibrary);
  if (!loaded.ok()) return loaded.error();
  return loaded.value().get();
}

}  // namespace kv::platform
