// libcurl, opened at run time for the panel call and closed after it, so that its mappings
// (and those of the libraries it brings) do not stay in the process for its whole life.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "core/error.h"

namespace ingress {

// The libcurl functions the panel client calls, resolved from the opened library. Destroying
// it calls curl_global_cleanup and closes the library.
struct CurlLibrary {
  CurlLibrary() = default;
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
  ~CurlLibrary();

  decltype(&curl_global_init_mem) globalInitMem = nullptr;
  decltype(&curl_global_cleanup) globalCleanup = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_strerror) urlStrerror = nullptr;
  decltype(&curl_free) free = nullptr;

  void* handle = nullptr;    // from dlopen
  bool initialised = false;  // curl_global_init_mem succeeded
};

// The memory functions libcurl is initialised with.
struct CurlAllocator {
  curl_malloc_callback malloc;
  curl_free_callback free;
  curl_realloc_callback realloc;
  curl_strdup_callback strdup;
  curl_calloc_callback calloc;
};

// Opens libcurl, resolves every function above and initialises the library with `memory`.
// Fails with "load libcurl: <reason>" when the library or a function is missing or the
// initialisation fails.
Result<std::unique_ptr<CurlLibrary>> loadCurlLibrary(const CurlAllocator& memory);

}  // namespace ingress
