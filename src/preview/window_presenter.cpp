// The preview window: SDL2, loaded at run time, shows the preview screen scaled to a 4:3 window.
#include "preview/window_presenter.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "preview/display_loss.h"
#include "preview/sdl_library.h"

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
// The display that the window was on, kept once the connection to it has broken.
std::string lostDisplay;

// Takes the shared library's functions; false when it cannot be loaded.
bool LoadSdl() {
  if (sdl.handle != nullptr) return true;
  const SdlLibrary* loaded = LoadSdlLibrary();
  if (loaded == nullptr) return false;
  sdl = *loaded;
  return true;
}

bool IsOpen() { return state.window != nullptr; }

// Makes the SDL calls; when the display goes away meanwhile, the window is left as it is (SDL
// cannot be called again) and false comes back.
template <typename Call>
bool OnWindow(Call&& call) {
  if (OnDisplay(call)) return true;
  if (lostDisplay.empty()) {
    const char* display = std::getenv("DISPLAY");
    lostDisplay = display != nullptr && display[0] != '\0' ? display : "the display";
  }
  state = WindowState{};
  return false;
}

void DestroyWindow() {
  if (!IsOpen()) return;
  (void)OnWindow([] {
    if (state.texture != nullptr) sdl.destroyTexture(state.texture);
    if (state.renderer != nullptr) sdl.destroyRenderer(state.renderer);
    sdl.destroyWindow(state.window);
    state.texture = nullptr;
    state.renderer = nullptr;
    state.window = nullptr;
    sdl.quit();
  });
  state = WindowState{};
}

// Notes key presses and tears the window down when the user closes it; the run goes on without
// it.
void PumpEvents() {
  bool closed = false;
  const bool shown = OnWindow([&closed] {
    SDL_Event event;
    while (sdl.pollEvent(&event) != 0) {
      if (event.type == SDL_KEYDOWN) state.keyPressed = true;
      if (event.type == SDL_QUIT) closed = true;
      if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
        closed = true;
      }
    }
  });
  if (shown && closed) DestroyWindow();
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
  const bool shown = OnWindow([] {
    sdl.updateTexture(state.texture, nullptr, state.pixels.data(),
                      kWindowWidth * static_cast<int>(sizeof(uint32_t)));
    sdl.renderCopy(state.renderer, state.texture, nullptr, nullptr);
    sdl.renderPresent(state.renderer);
  });
  if (shown) state.lastPresent = std::chrono::steady_clock::now();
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

const char* LostDisplay() { return lostDisplay.empty() ? nullptr : lostDisplay.c_str(); }

constexpr PreviewPresenter kWindowPresenter{RefreshWindow, PresentWindow, TakeWindowKeyPress,
                                            CloseWindow,   IsOpen,        LostDisplay};

// Makes the window, renderer and texture; any refusal leaves SDL shut down and returns false.
bool CreateSdlWindow(const char* title, const char* drivers) {
  bool made = false;
  const bool reached = OnWindow([&] {
    if (!StartSdlVideo(sdl, drivers)) return;
    // The frame is drawn by SDL's software renderer into a plain X11 or Wayland surface: the
    // OpenGL driver that the accelerated renderer loads could crash the run (it did, when the
    // display went away while the window was being made), and the preview needs none of it.
    sdl.setHint(SDL_HINT_RENDER_DRIVER, "software");
    sdl.setHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    state.window = sdl.createWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                    kWindowWidth, kWindowHeight, SDL_WINDOW_SHOWN);
    if (state.window == nullptr) {
      sdl.quit();
      return;
    }
    state.renderer = sdl.createRenderer(state.window, -1, 0);
    if (state.renderer != nullptr) {
      state.texture = sdl.createTexture(state.renderer, SDL_PIXELFORMAT_ARGB8888,
                                        SDL_TEXTUREACCESS_STREAMING, kWindowWidth, kWindowHeight);
    }
    made = state.texture != nullptr;
  });
  if (!reached) return false;
  if (!made) {
    DestroyWindow();
    return false;
  }
  state.pixels.assign(static_cast<size_t>(kWindowWidth) * kWindowHeight, kOpaque);
  return true;
}

}  // namespace

const PreviewPresenter* OpenPreviewWindow(const char* title) {
  DestroyWindow();
  if (DisplayLost()) return nullptr;
  const char* drivers = DisplayDrivers();
  if (drivers == nullptr || !LoadSdl() || !CreateSdlWindow(title, drivers)) return nullptr;
  return &kWindowPresenter;
}

}  // namespace pcebg
