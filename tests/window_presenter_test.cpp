// Tests of the preview window: real windows on a private X server, checked by screenshots.
#include "preview/window_presenter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "x_display.h"

#ifdef PCEBG_HAVE_SDL2
#include <SDL.h>
#endif

namespace pcebg::test {
namespace {

constexpr const char* kTitle = "pcebg - window test";

// A frame in which neighbouring pixels, across and down, always differ, and a palette of 256
// different colours that takes every component through all 64 levels.
std::unique_ptr<PreviewScreen> MakePatternScreen() {
  auto screen = std::make_unique<PreviewScreen>();
  for (int32_t y = 0; y < kScreenHeight; ++y) {
    for (int32_t x = 0; x < kScreenWidth; ++x) {
      screen->frame[y * kScreenWidth + x] = static_cast<uint8_t>(x + 97 * y);
    }
  }
  for (int32_t i = 0; i < kPreviewPaletteEntries; ++i) {
    screen->palette[i] = {static_cast<uint8_t>(i & 63), static_cast<uint8_t>((i >> 2) & 63),
                          static_cast<uint8_t>((i * 5 + 17) & 63)};
  }
  return screen;
}

bool MapsContain(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find(name) != std::string::npos;
}

// ---- Without a display. ----

TEST(PreviewWindowHeadlessTest, NoDisplayGivesNoWindowAndLoadsNoSdl) {
  // A fresh process, so that SDL loaded by other tests cannot be in its maps.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Case {
          const char* display;  // nullptr: unset
          const char* waylandDisplay;
        };
        for (const Case& c : {Case{nullptr, nullptr}, Case{"", ""}, Case{"", nullptr}}) {
          unsetenv("DISPLAY");
          unsetenv("WAYLAND_DISPLAY");
          if (c.display != nullptr) setenv("DISPLAY", c.display, 1);
          if (c.waylandDisplay != nullptr) setenv("WAYLAND_DISPLAY", c.waylandDisplay, 1);
          if (OpenPreviewWindow(kTitle) != nullptr) {
            std::fprintf(stderr, "a window was opened\n");
            std::exit(1);
          }
          if (MapsContain("libSDL2")) {
            std::fprintf(stderr, "libSDL2 was mapped\n");
            std::exit(1);
          }
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PreviewWindowHeadlessTest, UnreachableDisplayGivesNoWindow) {
  const char* saved = std::getenv("DISPLAY");
  const std::string savedDisplay = saved != nullptr ? saved : "";
  // A display number no server is expected to have.
  setenv("DISPLAY", ":32767", 1);
  EXPECT_EQ(OpenPreviewWindow(kTitle), nullptr);
  if (saved != nullptr) {
    setenv("DISPLAY", savedDisplay.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// ---- On a private X server. ----

class PreviewWindowTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    setenv("DISPLAY", server_->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    presenter_ = OpenPreviewWindow(kTitle);
    ASSERT_NE(presenter_, nullptr) << "no window on " << server_->display();
    ASSERT_TRUE(WaitForWindow(display(), kTitle)) << "the window never appeared";
  }

  void TearDown() override {
    if (presenter_ != nullptr) presenter_->close();
  }

  const PreviewPresenter* presenter_ = nullptr;
  std::unique_ptr<PreviewScreen> screen_ = MakePatternScreen();
};

TEST_F(PreviewWindowTest, WindowIsTheFrameScaledToFourByThree) {
  const std::optional<WindowGeometry> window = FindWindow(display(), kTitle);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, kWindowWidth);
  EXPECT_EQ(window->height, kWindowHeight);

  presenter_->present(*screen_);
  EXPECT_EQ(WaitForPicture(display(), kTitle, ExpectedWindow(*screen_)), "");

  // A refresh a screen frame after the last present shows the new palette too.
  std::rotate(screen_->palette.begin(), screen_->palette.begin() + 1, screen_->palette.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  presenter_->refresh(*screen_);
  EXPECT_EQ(WaitForPicture(display(), kTitle, ExpectedWindow(*screen_)), "");
}

TEST_F(PreviewWindowTest, KeyPressedInTheWindowIsTakenOnce) {
  if (!HasProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
  presenter_->present(*screen_);
  EXPECT_FALSE(presenter_->takeKeyPress());
  const std::optional<WindowGeometry> window = FindWindow(display(), kTitle);
  ASSERT_TRUE(window);
  ASSERT_EQ(RunCommand("xdotool windowfocus --sync " + window->id + " key space").status, 0);
  bool pressed = false;
  for (int32_t attempt = 0; attempt < kPollAttempts && !pressed; ++attempt) {
    pressed = presenter_->takeKeyPress();
    if (!pressed) std::this_thread::sleep_for(kPollPause);
  }
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(presenter_->takeKeyPress());
}

#ifdef PCEBG_HAVE_SDL2
// The user closing the window reaches the program as one of these SDL events.
class PreviewWindowCloseTest : public PreviewWindowTest,
                               public testing::WithParamInterface<uint32_t> {};

TEST_P(PreviewWindowCloseTest, ClosedWindowGoesAndLeavesTheRunGoingOn) {
  // The window's own copy of SDL: dlopen hands back the library already loaded.
  void* sdl = dlopen(kSdlLibrary, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(sdl, nullptr);
  auto pushEvent = reinterpret_cast<decltype(&SDL_PushEvent)>(dlsym(sdl, "SDL_PushEvent"));
  ASSERT_NE(pushEvent, nullptr);
  SDL_Event event{};
  event.type = GetParam();
  if (event.type == SDL_WINDOWEVENT) event.window.event = SDL_WINDOWEVENT_CLOSE;
  ASSERT_EQ(pushEvent(&event), 1);
  EXPECT_TRUE(presenter_->isShown());
  presenter_->present(*screen_);
  EXPECT_TRUE(WaitForWindowGone(display(), kTitle));
  // The window is no longer on the screen, so a failed run would not wait for a key.
  EXPECT_FALSE(presenter_->isShown());
  // Every call after that does nothing, and none fails.
  presenter_->refresh(*screen_);
  presenter_->present(*screen_);
  EXPECT_FALSE(presenter_->takeKeyPress());
  presenter_->close();
  EXPECT_FALSE(FindWindow(display(), kTitle));
  dlclose(sdl);
}

INSTANTIATE_TEST_SUITE_P(UserCloses, PreviewWindowCloseTest,
                         testing::Values(SDL_QUIT, SDL_WINDOWEVENT),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return info.param == SDL_QUIT ? "Quit" : "WindowClose";
                         });
#endif

}  // namespace
}  // namespace pcebg::test
