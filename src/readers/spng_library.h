// libspng, loaded at run time the first time a run needs it: the PNG decoder of the pictures and
// the PNG encoder of the results share one handle, so that a run on a BMP never maps it.
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <string_view>

namespace pcebg {

// True when the library could not be loaded for want of memory (a tight `ulimit -v`), not
// because it is missing.
inline bool& SpngLoadRanOutOfMemory() {
  static bool outOfMemory = false;
  return outOfMemory;
}

// The library's handle, or nullptr when it cannot be loaded; loaded once and kept.
inline void* SpngHandle() {
  static void* const handle = [] {
    errno = 0;
    void* loaded = dlopen("libspng.so.0", RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
      const char* text = dlerror();
      const std::string_view reason = text == nullptr ? "" : text;
      SpngLoadRanOutOfMemory() = errno == ENOMEM ||
                                 reason.find("map segment") != std::string_view::npos ||
                                 reason.find("allocate memory") != std::string_view::npos;
    }
    return loaded;
  }();
  return handle;
}

// Looks a function of the library up; false when the library or the function is missing.
template <typename Function>
bool ResolveSpng(const char* name, Function& function) {
  void* handle = SpngHandle();
  function = handle == nullptr ? nullptr : reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

}  // namespace pcebg
