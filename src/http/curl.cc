// Binds libcurl once per process, on first use, through the platform's
// bindCurl, and initialises it globally.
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
    CurlApi c = bindCurl();
    c.ok = c.ok && c.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return c;
  }();
  return api;
}

}  // namespace qel::http::detail
