/*
 * Loads libcurl with dlopen the first time curl_library is called and fills a table of function
 * pointers that callers use in place of linked symbols. load binds each function by name and then
 * runs curl_global_init; a missing library, a missing symbol or a failed init throws ClientError
 * of kind kOther. curl_library holds a mutex around the load and caches the table after the first
 * success.
 */
#include "http/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "http/client.h"

namespace http {

namespace {

// Stores the named symbol cast to the slot's type, which must match libcurl's real signature; a
// missing symbol throws.
template <class F>
void bind(void* library, const char* name, F*& slot) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr)
    throw ClientError(ClientError::Kind::kOther, fmt::format("libcurl lacks {}", name));
  slot = reinterpret_cast<F*>(symbol);
}

CurlLibrary load() {
  // The handle is never closed: libcurl stays for the life of the process once loaded.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw ClientError(ClientError::Kind::kOther,
                      fmt::format("cannot load libcurl: {}", why ? why : "unknown error"));
  }
  CurlLibrary curl{};
  CURLcode (*global_init)(long) = nullptr;
  bind(library, "curl_global_init", global_init);
  bind(library, "curl_easy_init", curl.easy_init);
  bind(library, "curl_easy_setopt", curl.easy_setopt);
  bind(library, "curl_easy_perform", curl.easy_perform);
  bind(library, "curl_easy_getinfo", curl.easy_getinfo);
  bind(library, "curl_easy_cleanup", curl.easy_cleanup);
  bind(library, "curl_easy_strerror", curl.easy_strerror);
  bind(library, "curl_slist_append", curl.slist_append);
  bind(library, "curl_slist_free_all", curl.slist_free_all);
  // Runs only after every bind has succeeded, so easy_strerror is there to word the message.
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    throw ClientError(ClientError::Kind::kOther,
                      fmt::format("cannot initialise libcurl: {}", curl.easy_strerror(code)));
  }
  return curl;
}

}  // namespace

const CurlLibrary& curl_library() {
  // A failed load is retried by the next request; a loaded library is kept.
  static std::mutex mutex;
  static CurlLibrary loaded{};
  static bool ready = false;
  std::lock_guard lock(mutex);
  if (!ready) {
    loaded = load();
    ready = true;
  }
  return loaded;
}

}  // namespace http
