// SDL2, loaded at run time for the preview window and the result window: the functions they use,
// and the start of SDL's video on the desktop that the environment names.
#pragma once

#include <SDL.h>

namespace pcebg {

struct SdlLibrary {
  void* handle = nullptr;
  decltype(&SDL_SetHint) setHint = nullptr;
  decltype(&SDL_Init) init = nullptr;
  decltype(&SDL_Quit) quit = nullptr;
  decltype(&SDL_GetCurrentVideoDriver) getCurrentVideoDriver = nullptr;
  decltype(&SDL_GetDisplayUsableBounds) getDisplayUsableBounds = nullptr;
  decltype(&SDL_CreateWindow) createWindow = nullptr;
  decltype(&SDL_DestroyWindow) destroyWindow = nullptr;
  decltype(&SDL_CreateRenderer) createRenderer = nullptr;
  decltype(&SDL_DestroyRenderer) destroyRenderer = nullptr;
  decltype(&SDL_CreateTexture) createTexture = nullptr;
  decltype(&SDL_DestroyTexture) destroyTexture = nullptr;
  decltype(&SDL_UpdateTexture) updateTexture = nullptr;
  decltype(&SDL_RenderCopy) renderCopy = nullptr;
  decltype(&SDL_RenderPresent) renderPresent = nullptr;
  decltype(&SDL_PollEvent) pollEvent = nullptr;
  decltype(&SDL_WaitEventTimeout) waitEventTimeout = nullptr;
};

// The library's file name.
constexpr const char* kSdlLibraryName = "libSDL2-2.0.so.0";

// The library, loaded the first time it is asked for and then kept (SDL and the display libraries
// it pulls in are not made to be unloaded while the process lives); nullptr when it cannot be
// loaded or lacks a function.
const SdlLibrary* LoadSdlLibrary();

// The SDL video drivers for the displays that the environment names, or nullptr for none.
const char* DisplayDrivers();

// Starts SDL's video on one of those drivers, with the hints that both windows need; false, with
// SDL shut down again, when none starts or SDL chose a driver that is no desktop window.
bool StartSdlVideo(const SdlLibrary& sdl, const char* drivers);

}  // namespace pcebg
