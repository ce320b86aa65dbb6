// libspng, loaded at run time the first time a run needs it: the PNG decoder of the pictures and
// the PNG encoder of the results share one handle, so that a run on a BMP never maps it.
#pragma once

#include <dlfcn.h>

namespace pcebg {

// The library's handle, or nullptr when it cannot be loaded; loaded once and kept.
inline void* SpngHandle() {
  static void* const handle = dlopen("libspng.so.0", RTLD_NOW | RTLD_LOCAL);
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
