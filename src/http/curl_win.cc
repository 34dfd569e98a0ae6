// On Windows libcurl is linked statically, with Schannel for TLS: there is no
// system copy to load, and the library only adds Windows' own DLLs.
#include "http/curl_api.h"

namespace qel::http::detail {

CurlApi bindCurl() {
  CurlApi c;
  // Parenthesised: curl.h makes curl_easy_setopt a type-checking macro.
  c.globalInit = &curl_global_init;
  c.easyInit = &curl_easy_init;
  c.easyCleanup = &curl_easy_cleanup;
  c.easySetopt = &(curl_easy_setopt);
  c.easyPerform = &curl_easy_perform;
  c.slistAppend = &curl_slist_append;
  c.slistFreeAll = &curl_slist_free_all;
  c.ok = true;
  return c;
}

}  // namespace qel::http::detail
