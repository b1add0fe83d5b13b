#pragma once
// libcurl, loaded when it is first needed instead of at start-up. Loading it
// brings some thirty shared libraries with it, a cost every run of every
// program would pay, while most commands never make a transfer. The programs
// are therefore not linked with it: the first user loads the runtime library
// and calls it through this table of its functions. <curl/curl.h> still
// gives the types and constants.

#include <curl/curl.h>

#include "sl_nexrad/error.hpp"

namespace sl_nexrad::s3 {

/// The libcurl functions this library calls, each of its declared type.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

/// The runtime library's soname, the only name ever loaded.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

/// The functions of the process's libcurl, loaded on the first call (the
/// first of concurrent callers loads, the others wait); later calls return
/// the same table. Fails, on every call, with "cannot load libcurl.so.4:
/// {reason}" when the library cannot be loaded or lacks one of the functions.
/// It runs no set-up of the library: the agent does that (curl_global_init)
/// before its first handle.
Result<const CurlApi*> curl_api();

}  // namespace sl_nexrad::s3
