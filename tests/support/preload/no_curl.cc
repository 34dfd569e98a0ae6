// Preloaded into qel to stand for a machine without libcurl: every dlopen of
// a libcurl fails as it would if the library were not installed; everything
// else is loaded as usual.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
  if (file != nullptr && std::strstr(file, "libcurl") != nullptr) return nullptr;
  using Open = void* (*)(const char*, int);
  static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  return next(file, mode);
}
