// The result window: SDL2, loaded at run time, shows the views of the run's results in a 4:3
// window and switches between them on the keys.
#include "preview/result_window.h"

#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "preview/display_loss.h"
#include "preview/result_views.h"
#include "preview/sdl_library.h"
#include "results/result_picture.h"
#include "run/interrupts.h"
#include "run/messages.h"
#include "run/run_driver.h"

namespace pcebg {
namespace {

constexpr int32_t kLargestScale = 3;  // 1056 x 792
constexpr int32_t kFallbackScale = 2;
// Room that the window manager's frame and title bar may take beside the window.
constexpr int32_t kFrameAllowance = 64;
// How long to wait for an event before looking for an interrupt again.
constexpr int kEventWaitMs = 100;

void SayNoWindow(Note why, const std::vector<std::string>& arguments = {}) {
  std::fputs(NoteLine(why, arguments).c_str(), stderr);
}

// The largest scale at which the window fits the desktop's usable area.
ViewSize WindowSize(const SdlLibrary& sdl) {
  SDL_Rect bounds{};
  int refused = 0;
  // A display lost here is found by the next call.
  (void)OnDisplay([&] { refused = sdl.getDisplayUsableBounds(0, &bounds); });
  if (refused != 0) return ViewSizeAt(kFallbackScale);
  for (int32_t scale = kLargestScale; scale > 1; --scale) {
    const ViewSize size = ViewSizeAt(scale);
    if (size.width <= bounds.w && size.height + kFrameAllowance <= bounds.h) return size;
  }
  return ViewSizeAt(1);
}

// The window, its renderer and its texture; SDL is shut down when it goes, unless the display
// was lost, when it is left as it is.
class ResultWindow {
 public:
  explicit ResultWindow(const SdlLibrary& sdl) : sdl_(sdl) {}
  ~ResultWindow() {
    (void)OnDisplay([this] {
      if (texture_ != nullptr) sdl_.destroyTexture(texture_);
      if (renderer_ != nullptr) sdl_.destroyRenderer(renderer_);
      if (window_ != nullptr) sdl_.destroyWindow(window_);
      sdl_.quit();
    });
  }
  ResultWindow(const ResultWindow&) = delete;
  ResultWindow& operator=(const ResultWindow&) = delete;

  // Makes the window; false when the display refuses any part of it or is lost meanwhile.
  bool Open(const std::string& title, ViewSize size) {
    return OnDisplay([&] {
             window_ =
                 sdl_.createWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                   size.width, size.height, SDL_WINDOW_SHOWN);
             if (window_ == nullptr) return;
             // The software renderer copies the pixels as they are, whatever the display's
             // drivers.
             renderer_ = sdl_.createRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
             if (renderer_ == nullptr) return;
             texture_ = sdl_.createTexture(renderer_, SDL_PIXELFORMAT_ARGB8888,
                                           SDL_TEXTUREACCESS_STREAMING, size.width, size.height);
           }) &&
           texture_ != nullptr;
  }

  // False when the display is lost.
  bool Show(const ViewImage& image) {
    return OnDisplay([&] {
      sdl_.updateTexture(texture_, nullptr, image.pixels.data(),
                         image.width * static_cast<int>(sizeof(uint32_t)));
      sdl_.renderCopy(renderer_, texture_, nullptr, nullptr);
      sdl_.renderPresent(renderer_);
    });
  }

 private:
  const SdlLibrary& sdl_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
};

// What a key does: another view, closing the window, or nothing.
enum class KeyAction { kNone, kView, kClose };

KeyAction ActionOf(SDL_Keycode key, ResultView& view) {
  if (key == SDLK_q || key == SDLK_ESCAPE) return KeyAction::kClose;
  if (key >= SDLK_1 && key < SDLK_1 + kResultViewCount) {
    view = static_cast<ResultView>(key - SDLK_1);
    return KeyAction::kView;
  }
  if (key == SDLK_TAB || key == SDLK_SPACE) {
    view = static_cast<ResultView>((static_cast<int32_t>(view) + 1) % kResultViewCount);
    return KeyAction::kView;
  }
  return KeyAction::kNone;
}

// Shows the views until the window is closed, an interrupt comes or the display is lost.
void RunWindow(const SdlLibrary& sdl, ResultWindow& window, const ResultPicture& result,
               const Picture& picture, ViewImage& image) {
  ResultView view = ResultView::kResult;
  DrawView(view, result, picture, image);
  if (!window.Show(image)) return;
  while (PendingInterrupt() == 0) {
    SDL_Event event;
    int got = 0;
    if (!OnDisplay([&] { got = sdl.waitEventTimeout(&event, kEventWaitMs); })) return;
    if (got == 0) continue;
    if (event.type == SDL_QUIT) return;
    if (event.type == SDL_WINDOWEVENT) {
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) return;
      if (!window.Show(image)) return;  // uncovered, moved or resized: shown again
      continue;
    }
    if (event.type != SDL_KEYDOWN) continue;
    const KeyAction action = ActionOf(event.key.keysym.sym, view);
    if (action == KeyAction::kClose) return;
    if (action == KeyAction::kView) {
      DrawView(view, result, picture, image);
      if (!window.Show(image)) return;
    }
  }
}

}  // namespace

void ShowRunResult(const std::string& title, const std::string& directory, const Picture& picture,
                   const ResultLayout& layout) {
  ResultFiles files;
  ResultPicture result;
  RunFailure failure = ReadResultFiles(directory, layout, files);
  if (!failure) failure = DecodeResults(files, layout, result);
  if (failure) {
    SayNoWindow(Note::kShowCannotRead, {MessageOf(failure)});
    return;
  }
  const char* drivers = DisplayDrivers();
  if (drivers == nullptr) {
    SayNoWindow(Note::kShowNoDisplay);
    return;
  }
  // SDL is not used again on a display that the preview window lost.
  if (DisplayLost()) {
    SayNoWindow(Note::kShowDisplayLost);
    return;
  }
  const SdlLibrary* sdl = LoadSdlLibrary();
  if (sdl == nullptr) {
    SayNoWindow(Note::kShowNoSdl);
    return;
  }
  bool started = false;
  if (!OnDisplay([&] { started = StartSdlVideo(*sdl, drivers); }) || !started) {
    SayNoWindow(DisplayLost() ? Note::kShowDisplayLost : Note::kShowDisplayRefused);
    return;
  }
  {
    const ViewSize size = WindowSize(*sdl);
    ResultWindow window(*sdl);
    if (!window.Open(title, size)) {
      SayNoWindow(DisplayLost() ? Note::kShowDisplayLost : Note::kShowNoWindow);
      return;
    }
    ViewImage image{size.width, size.height, {}};
    RunWindow(*sdl, window, result, picture, image);
  }
  // The window went with its display: the results are there all the same.
  if (DisplayLost()) SayNoWindow(Note::kShowDisplayLost);
  RaisePendingInterrupt();
}

}  // namespace pcebg
