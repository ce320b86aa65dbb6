// SDL2 loaded with dlopen, and its video started on an X11 or Wayland desktop only.
#include "preview/sdl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace pcebg {
namespace {

template <typename Function>
bool BindFunction(void* handle, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(dlsym(handle, name));
  return function != nullptr;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

const SdlLibrary* LoadSdlLibrary() {
  static SdlLibrary sdl;
  if (sdl.handle != nullptr) return &sdl;
  void* handle = dlopen(kSdlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  SdlLibrary bound;
  bound.handle = handle;
  const bool complete =
      BindFunction(handle, "SDL_SetHint", bound.setHint) &&
      BindFunction(handle, "SDL_Init", bound.init) &&
      BindFunction(handle, "SDL_Quit", bound.quit) &&
      BindFunction(handle, "SDL_GetCurrentVideoDriver", bound.getCurrentVideoDriver) &&
      BindFunction(handle, "SDL_GetDisplayUsableBounds", bound.getDisplayUsableBounds) &&
      BindFunction(handle, "SDL_CreateWindow", bound.createWindow) &&
      BindFunction(handle, "SDL_DestroyWindow", bound.destroyWindow) &&
      BindFunction(handle, "SDL_CreateRenderer", bound.createRenderer) &&
      BindFunction(handle, "SDL_DestroyRenderer", bound.destroyRenderer) &&
      BindFunction(handle, "SDL_CreateTexture", bound.createTexture) &&
      BindFunction(handle, "SDL_DestroyTexture", bound.destroyTexture) &&
      BindFunction(handle, "SDL_UpdateTexture", bound.updateTexture) &&
      BindFunction(handle, "SDL_RenderCopy", bound.renderCopy) &&
      BindFunction(handle, "SDL_RenderPresent", bound.renderPresent) &&
      BindFunction(handle, "SDL_PollEvent", bound.pollEvent) &&
      BindFunction(handle, "SDL_WaitEventTimeout", bound.waitEventTimeout);
  if (!complete) {
    dlclose(handle);
    return nullptr;
  }
  sdl = bound;
  return &sdl;
}

const char* DisplayDrivers() {
  const bool x11 = IsSet("DISPLAY");
  const bool wayland = IsSet("WAYLAND_DISPLAY");
  if (x11 && wayland) return "x11,wayland";
  if (x11) return "x11";
  if (wayland) return "wayland";
  return nullptr;
}

bool StartSdlVideo(const SdlLibrary& sdl, const char* drivers) {
  // Only the named displays are tried, so that a missing one fails quietly instead of SDL going
  // on to other drivers; an SDL_VIDEODRIVER the user set still comes first.
  sdl.setHint(SDL_HINT_VIDEODRIVER, drivers);
  // The converter keeps its own Ctrl+C behaviour; SDL would turn the signals into quit events.
  sdl.setHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // If a window ends up another size than asked, it is still scaled without smoothing.
  sdl.setHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  if (sdl.init(SDL_INIT_VIDEO) != 0) {
    sdl.quit();
    return false;
  }
  // Only a desktop window will do: a driver that takes over the console is no window.
  const char* driver = sdl.getCurrentVideoDriver();
  if (driver == nullptr ||
      (std::strcmp(driver, "x11") != 0 && std::strcmp(driver, "wayland") != 0)) {
    sdl.quit();
    return false;
  }
  return true;
}

}  // namespace pcebg
