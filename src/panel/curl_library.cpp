/*
 * Opens libcurl with dlopen, fills a table of its function pointers and initialises it with the
 * caller's allocator. The CurlLibrary object takes over the handle right after opening, so a later
 * failure closes the library through the destructor. Whatever libcurl made must be released before
 * that object goes.
 */
#include "panel/curl_library.h"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace ingress {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& out) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

// dlerror gives its text once and then null, hence the fallback.
std::string lastDlError(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

CurlLibrary::~CurlLibrary() {
  // Cleanup runs code inside the library, so it has to come before dlclose; it is skipped when
  // initialisation did not succeed.
  if (initialised) globalCleanup();
  if (handle != nullptr) ::dlclose(handle);
}

Result<std::unique_ptr<CurlLibrary>> loadCurlLibrary(const CurlAllocator& memory) {
  auto failure = [](const std::string& why) { return fail("load libcurl: " + why); };
  ::dlerror();
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failure(lastDlError(kSoname));
  auto lib = std::make_unique<CurlLibrary>();
  lib->handle = handle;
  // The && chain stops at the first missing function, so the dlerror text read below is about that
  // one.
  const bool resolved = resolve(handle, "curl_global_init_mem", lib->globalInitMem) &&
                        resolve(handle, "curl_global_cleanup", lib->globalCleanup) &&
                        resolve(handle, "curl_easy_init", lib->easyInit) &&
                        resolve(handle, "curl_easy_setopt", lib->easySetopt) &&
                        resolve(handle, "curl_easy_perform", lib->easyPerform) &&
                        resolve(handle, "curl_easy_getinfo", lib->easyGetinfo) &&
                        resolve(handle, "curl_easy_cleanup", lib->easyCleanup) &&
                        resolve(handle, "curl_easy_strerror", lib->easyStrerror) &&
                        resolve(handle, "curl_slist_append", lib->slistAppend) &&
                        resolve(handle, "curl_slist_free_all", lib->slistFreeAll) &&
                        resolve(handle, "curl_url", lib->url) &&
                        resolve(handle, "curl_url_set", lib->urlSet) &&
                        resolve(handle, "curl_url_get", lib->urlGet) &&
                        resolve(handle, "curl_url_cleanup", lib->urlCleanup) &&
                        resolve(handle, "curl_url_strerror", lib->urlStrerror) &&
                        resolve(handle, "curl_free", lib->free);
  if (!resolved) return failure(lastDlError("a function is missing"));
  const CURLcode rc = lib->globalInitMem(CURL_GLOBAL_DEFAULT, memory.malloc, memory.free,
                                         memory.realloc, memory.strdup, memory.calloc);
  // The message is copied into the error before `lib` goes out of scope and unloads the text.
  if (rc != CURLE_OK) return failure(lib->easyStrerror(rc));
  lib->initialised = true;
  return lib;
}

}  // namespace ingress
