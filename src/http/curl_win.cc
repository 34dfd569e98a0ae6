// On Windows libcurl is linked statically, with Schannel for TLS: there is no
// system copy to load, and the library only adds Windows' own DLLs.
#include <atomic>

#include "http/curl_api.h"

namespace qel::http::detail {
namespace {

std::atomic<bool> tried{false};

}  // namespace

bool curlTried() { return tried.load(); }

const CurlApi& curl() {
  static const CurlApi api = [] {
    tried.store(true);
    CurlApi c;
    // Parenthesised: curl.h makes curl_easy_setopt a type-checking macro.
    c.globalInit = &curl_global_init;
    c.easyInit = &curl_easy_init;
    c.easyCleanup = &curl_easy_cleanup;
    c.easySetopt = &(curl_easy_setopt);
    c.easyPerform = &curl_easy_perform;
    c.slistAppend = &curl_slist_append;
    c.slistFreeAll = &curl_slist_free_all;
    c.ok = c.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return c;
  }();
  return api;
}

}  // namespace qel::http::detail
