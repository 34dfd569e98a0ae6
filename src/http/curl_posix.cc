// libcurl is loaded on first use rather than linked: it brings some thirty
// shared libraries (TLS, Kerberos, LDAP, ...) whose loading would otherwise be
// paid by every run, including the many that never touch the network.
#include <dlfcn.h>

#include <type_traits>

#include "http/curl_api.h"
#include "http/http.h"

namespace qel::http::detail {

CurlApi bindCurl() {
  CurlApi c;
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    c.missing = true;
    return c;
  }
  auto load = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    return fn != nullptr;
  };
  c.ok = load(c.globalInit, "curl_global_init") && load(c.easyInit, "curl_easy_init") &&
         load(c.easyCleanup, "curl_easy_cleanup") && load(c.easySetopt, "curl_easy_setopt") &&
         load(c.easyPerform, "curl_easy_perform") && load(c.slistAppend, "curl_slist_append") &&
         load(c.slistFreeAll, "curl_slist_free_all");
  c.missing = !c.ok;
  return c;
}

}  // namespace qel::http::detail
