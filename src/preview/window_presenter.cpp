// The preview window: SDL2, loaded at run time, shows the preview screen scaled to a 4:3 window.
#include "preview/window_presenter.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pcebg {
namespace {

// The window has the 4:3 shape of the screen the frame was made for: 320 x 240 square pixels,
// times kWindowScale.
constexpr int32_t kWindowScale = 3;
constexpr int32_t kDisplayWidth = kScreenWidth;                   // 320
constexpr int32_t kDisplayHeight = kScreenWidth * 3 / 4;          // 240
constexpr int32_t kWindowWidth = kDisplayWidth * kWindowScale;    // 960
constexpr int32_t kWindowHeight = kDisplayHeight * kWindowScale;  // 720
constexpr int32_t kMaxComponent = 63;
constexpr int32_t kMaxChannel = 255;
constexpr uint32_t kOpaque = 0xFF000000u;
constexpr std::chrono::microseconds kRefreshInterval{16667};  // one 60 Hz frame
constexpr const char* kLibraryName = "libSDL2-2.0.so.0";

// The SDL functions the window uses, looked up in the library when it is first needed, so that a
// run without a display never maps it.
struct SdlLibrary {
  void* handle = nullptr;
  decltype(&SDL_SetHint) setHint = nullptr;
  decltype(&SDL_Init) init = nullptr;
  decltype(&SDL_Quit) quit = nullptr;
  decltype(&SDL_GetCurrentVideoDriver) getCurrentVideoDriver = nullptr;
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
};

struct WindowState {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  std::vector<uint32_t> pixels;  // kWindowWidth x kWindowHeight, ARGB8888
  std::chrono::steady_clock::time_point lastPresent;
  bool keyPressed = false;
};

SdlLibrary sdl;
WindowState state;

template <typename Function>
bool BindFunction(void* handle, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(dlsym(handle, name));
  return function != nullptr;
}

// Loads the library once and keeps it loaded: SDL and the display libraries it pulls in are not
// made to be unloaded while the process lives.
bool LoadSdl() {
  if (sdl.handle != nullptr) return true;
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  SdlLibrary bound;
  bound.handle = handle;
  const bool complete =
      BindFunction(handle, "SDL_SetHint", bound.setHint) &&
      BindFunction(handle, "SDL_Init", bound.init) &&
      BindFunction(handle, "SDL_Quit", bound.quit) &&
      BindFunction(handle, "SDL_GetCurrentVideoDriver", bound.getCurrentVideoDriver) &&
      BindFunction(handle, "SDL_CreateWindow", bound.createWindow) &&
      BindFunction(handle, "SDL_DestroyWindow", bound.destroyWindow) &&
      BindFunction(handle, "SDL_CreateRenderer", bound.createRenderer) &&
      BindFunction(handle, "SDL_DestroyRenderer", bound.destroyRenderer) &&
      BindFunction(handle, "SDL_CreateTexture", bound.createTexture) &&
      BindFunction(handle, "SDL_DestroyTexture", bound.destroyTexture) &&
      BindFunction(handle, "SDL_UpdateTexture", bound.updateTexture) &&
      BindFunction(handle, "SDL_RenderCopy", bound.renderCopy) &&
      BindFunction(handle, "SDL_RenderPresent", bound.renderPresent) &&
      BindFunction(handle, "SDL_PollEvent", bound.pollEvent);
  if (!complete) {
    dlclose(handle);
    return false;
  }
  sdl = bound;
  return true;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// The SDL video drivers for the displays the environment names, or nullptr for none.
const char* DisplayDrivers() {
  const bool x11 = IsSet("DISPLAY");
  const bool wayland = IsSet("WAYLAND_DISPLAY");
  if (x11 && wayland) return "x11,wayland";
  if (x11) return "x11";
  if (wayland) return "wayland";
  return nullptr;
}

bool IsOpen() { return state.window != nullptr; }

void DestroyWindow() {
  if (!IsOpen()) return;
  if (state.texture != nullptr) sdl.destroyTexture(state.texture);
  if (state.renderer != nullptr) sdl.destroyRenderer(state.renderer);
  sdl.destroyWindow(state.window);
  state = WindowState{};
  sdl.quit();
}

// Notes key presses and tears the window down when the user closes it; the run goes on without
// it.
void PumpEvents() {
  bool closed = false;
  SDL_Event event;
  while (sdl.pollEvent(&event) != 0) {
    if (event.type == SDL_KEYDOWN) state.keyPressed = true;
    if (event.type == SDL_QUIT) closed = true;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
      closed = true;
    }
  }
  if (closed) DestroyWindow();
}

// A 6-bit component at 8 bits, rounded: 63 is full brightness. Larger values are taken as 63 so
// they cannot spill into the next channel.
constexpr uint32_t ChannelOf(uint8_t component) {
  const int32_t level = std::min<int32_t>(component, kMaxComponent);
  return static_cast<uint32_t>((level * kMaxChannel + kMaxComponent / 2) / kMaxComponent);
}

// Scales the frame into the window pixels, nearest neighbour: window row Y shows frame row
// floor(200 Y / 720), window column X frame column floor(320 X / 960).
void ScaleFrame(const PreviewScreen& screen) {
  std::array<uint32_t, kPreviewPaletteEntries> colours{};
  for (int32_t i = 0; i < kPreviewPaletteEntries; ++i) {
    const PaletteEntry& entry = screen.palette[i];
    colours[i] = kOpaque | (ChannelOf(entry.red) << 16) | (ChannelOf(entry.green) << 8) |
                 ChannelOf(entry.blue);
  }
  int32_t previousSourceRow = -1;
  for (int32_t y = 0; y < kWindowHeight; ++y) {
    uint32_t* row = state.pixels.data() + static_cast<size_t>(y) * kWindowWidth;
    const int32_t sourceRow = kScreenHeight * y / kWindowHeight;
    if (sourceRow == previousSourceRow) {
      // Several window rows show the same frame row: copy the one already made.
      std::memcpy(row, row - kWindowWidth, kWindowWidth * sizeof(uint32_t));
      continue;
    }
    const uint8_t* source = screen.frame.data() + static_cast<size_t>(sourceRow) * kScreenWidth;
    for (int32_t x = 0; x < kWindowWidth; ++x) {
      row[x] = colours[source[kScreenWidth * x / kWindowWidth]];
    }
    previousSourceRow = sourceRow;
  }
}

void ShowFrame(const PreviewScreen& screen) {
  ScaleFrame(screen);
  sdl.updateTexture(state.texture, nullptr, state.pixels.data(),
                    kWindowWidth * static_cast<int>(sizeof(uint32_t)));
  sdl.renderCopy(state.renderer, state.texture, nullptr, nullptr);
  sdl.renderPresent(state.renderer);
  state.lastPresent = std::chrono::steady_clock::now();
}

void PresentWindow(const PreviewScreen& screen) {
  if (!IsOpen()) return;
  PumpEvents();
  if (IsOpen()) ShowFrame(screen);
}

// Called once per picture row: showing every row would cost more than drawing it, so the window
// follows at most at the display's pace.
void RefreshWindow(const PreviewScreen& screen) {
  if (!IsOpen()) return;
  if (std::chrono::steady_clock::now() - state.lastPresent < kRefreshInterval) return;
  PresentWindow(screen);
}

bool TakeWindowKeyPress() {
  if (!IsOpen()) return false;
  PumpEvents();
  const bool pressed = state.keyPressed;
  state.keyPressed = false;
  return pressed;
}

void CloseWindow() { DestroyWindow(); }

constexpr PreviewPresenter kWindowPresenter{RefreshWindow, PresentWindow, TakeWindowKeyPress,
                                            CloseWindow};

// Makes the window, renderer and texture; any refusal leaves SDL shut down and returns false.
bool CreateSdlWindow(const char* title, const char* drivers) {
  // Only the named displays are tried, so that a missing one fails quietly instead of SDL going
  // on to other drivers; an SDL_VIDEODRIVER the user set still comes first.
  sdl.setHint(SDL_HINT_VIDEODRIVER, drivers);
  // The converter keeps its own Ctrl+C behaviour; SDL would turn the signals into quit events.
  sdl.setHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // If the window ends up another size than asked, it is still scaled without smoothing.
  sdl.setHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  if (sdl.init(SDL_INIT_VIDEO) != 0) {
    sdl.quit();
    return false;
  }
  // Only a desktop window will do: a driver that takes over the console is no preview window.
  const char* driver = sdl.getCurrentVideoDriver();
  if (driver == nullptr ||
      (std::strcmp(driver, "x11") != 0 && std::strcmp(driver, "wayland") != 0)) {
    sdl.quit();
    return false;
  }
  state.window = sdl.createWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                  kWindowWidth, kWindowHeight, SDL_WINDOW_SHOWN);
  if (state.window == nullptr) {
    sdl.quit();
    return false;
  }
  state.renderer = sdl.createRenderer(state.window, -1, 0);
  if (state.renderer != nullptr) {
    state.texture = sdl.createTexture(state.renderer, SDL_PIXELFORMAT_ARGB8888,
                                      SDL_TEXTUREACCESS_STREAMING, kWindowWidth, kWindowHeight);
  }
  if (state.texture == nullptr) {
    DestroyWindow();
    return false;
  }
  state.pixels.assign(static_cast<size_t>(kWindowWidth) * kWindowHeight, kOpaque);
  return true;
}

}  // namespace

const PreviewPresenter* OpenPreviewWindow(const char* title) {
  DestroyWindow();
  const char* drivers = DisplayDrivers();
  if (drivers == nullptr || !LoadSdl() || !CreateSdlWindow(title, drivers)) return nullptr;
  return &kWindowPresenter;
}

}  // namespace pcebg
