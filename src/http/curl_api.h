// libcurl's entry points as the transport uses them, bound once per process
// (curl.cc) by the platform's file: curl_posix.cc loads the shared library on
// first use, curl_win.cc takes the statically linked functions.
// Nothing outside the transport includes this header.
#pragma once

#include <curl/curl.h>

namespace qel::http::detail {

struct CurlApi {
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
  bool ok = false;       // bound and globally initialised
  bool missing = false;  // the library or one of its functions could not be found
};

// Binds the entry points on the first call and initialises the library.
const CurlApi& curl();

// The platform's binding, not yet initialised: ok when every entry point was
// found, missing when the library or one of them was not.
CurlApi bindCurl();

// Whether curl() has been called, so that asking whether the library is
// missing never loads it.
bool curlTried();

}  // namespace qel::http::detail
