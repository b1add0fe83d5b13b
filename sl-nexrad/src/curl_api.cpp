#include "curl_api.hpp"

#include <dlfcn.h>

#include <string>

namespace sl_nexrad::s3 {

namespace {

// The last loader failure of this thread, as the loader words it.
std::string loader_failure() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader failure");
}

Error load_failure(const std::string& reason) {
  return boxed_error(std::string("cannot load ") + kCurlSoname + ": " + reason);
}

// Sets `fn` to the library's function `name`; false when it has none.
template <class Fn>
bool resolve(void* library, const char* name, Fn& fn) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  fn = reinterpret_cast<Fn>(symbol);
  return true;
}

// The name of the first function the library lacks, or null when it has all.
// Each field is named after its function without the "curl_" prefix.
const char* resolve_all(void* library, CurlApi& api) {
#define SL_RESOLVE(field) \
  if (!resolve(library, "curl_" #field, api.field)) return "curl_" #field
  SL_RESOLVE(global_init);
  SL_RESOLVE(easy_init);
  SL_RESOLVE(easy_cleanup);
  SL_RESOLVE(easy_setopt);
  SL_RESOLVE(easy_perform);
  SL_RESOLVE(easy_getinfo);
  SL_RESOLVE(easy_strerror);
  SL_RESOLVE(slist_append);
  SL_RESOLVE(slist_free_all);
  SL_RESOLVE(url);
  SL_RESOLVE(url_set);
  SL_RESOLVE(url_get);
  SL_RESOLVE(url_cleanup);
  SL_RESOLVE(free);
#undef SL_RESOLVE
  return nullptr;
}

Result<CurlApi> load() {
  // Only the fixed soname, found the way the loader finds a linked library.
  void* library = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(load_failure(loader_failure()));
  CurlApi api;
  if (const char* missing = resolve_all(library, api)) {
    std::string reason = std::string("no function ") + missing;
    if (const char* text = dlerror()) reason = text;
    dlclose(library);
    return std::unexpected(load_failure(reason));
  }
  return api;
}

}  // namespace

Result<const CurlApi*> curl_api() {
  // The process's one loaded copy of libcurl: loaded by the first caller
  // (a function-local static is initialised once, other threads waiting) and
  // never unloaded, since handles made from it may live until exit. A
  // failure is kept too, so every later user gets the same message.
  static const Result<CurlApi> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace sl_nexrad::s3
