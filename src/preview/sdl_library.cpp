// SDL2 loaded with dlopen, and its video started on an X11 or Wayland desktop only.
#include "preview/sdl_library.h"

#include <cstdlib>
#include <cstring>

#include "readers/shared_library.h"

namespace pcebg {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

const SdlLibrary* LoadSdlLibrary() {
  static const SdlLibrary* const loaded = []() -> const SdlLibrary* {
    static SharedLibrary file(kSdlLibraryName);
    static SdlLibrary sdl;
    SdlLibrary& f = sdl;
    const LibraryStatus status =
        file.Bind({{"SDL_SetHint", f.setHint},
                   {"SDL_Init", f.init},
                   {"SDL_Quit", f.quit},
                   {"SDL_GetCurrentVideoDriver", f.getCurrentVideoDriver},
                   {"SDL_GetDisplayUsableBounds", f.getDisplayUsableBounds},
                   {"SDL_CreateWindow", f.createWindow},
                   {"SDL_DestroyWindow", f.destroyWindow},
                   {"SDL_CreateRenderer", f.createRenderer},
                   {"SDL_DestroyRenderer", f.destroyRenderer},
                   {"SDL_CreateTexture", f.createTexture},
                   {"SDL_DestroyTexture", f.destroyTexture},
                   {"SDL_UpdateTexture", f.updateTexture},
                   {"SDL_RenderCopy", f.renderCopy},
                   {"SDL_RenderPresent", f.renderPresent},
                   {"SDL_PollEvent", f.pollEvent},
                   {"SDL_WaitEventTimeout", f.waitEventTimeout}});
    if (status != LibraryStatus::kLoaded) return nullptr;
    sdl.handle = file.handle();
    return &sdl;
  }();
  return loaded;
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
