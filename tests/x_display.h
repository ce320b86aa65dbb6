// Test helpers for windows on a private X server: Xvfb, finding windows, screenshots, and the
// picture the preview window must show for a frame.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "preview/preview_screen.h"

namespace pcebg::test {

// The preview window's size: the frame at 4:3, three times 320 x 240.
constexpr int32_t kWindowWidth = 960;
constexpr int32_t kWindowHeight = 720;
constexpr int32_t kMaxComponent = 63;
constexpr int32_t kMaxChannel = 255;
constexpr const char* kSdlLibrary = "libSDL2-2.0.so.0";
// How often, 20 ms apart, to look again for something another process is still doing.
constexpr int32_t kPollAttempts = 250;
constexpr std::chrono::milliseconds kPollPause{20};

struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom

  std::array<uint8_t, 3> At(int32_t x, int32_t y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

struct WindowGeometry {
  std::string id;  // as xwininfo prints it, 0x...
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command and takes what it writes on standard output; standard error is dropped
// because the X tools chatter there.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 65536> buffer{};
  size_t count = 0;
  while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), count);
  }
  result.status = pclose(pipe);
  return result;
}

inline bool HasProgram(const std::string& name) {
  return RunCommand("command -v " + ShellQuote(name)).status == 0;
}

// Why windows cannot be opened and screenshot here, or empty when they can.
inline std::string WhyNoWindowScreenshots() {
#ifndef PCEBG_HAVE_SDL2
  return "built without SDL2 headers (Debian package libsdl2-dev)";
#else
  void* sdl = dlopen(kSdlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (sdl == nullptr) {
    return std::string(kSdlLibrary) + " cannot be loaded (Debian package libsdl2-2.0-0)";
  }
  dlclose(sdl);
  for (const char* tool : {"xwininfo", "xwd", "convert"}) {
    if (!HasProgram(tool)) {
      return std::string(tool) + " is not installed (Debian packages x11-utils, x11-apps, " +
             "imagemagick)";
    }
  }
  return "";
#endif
}

// A private X server, Xvfb on a display number it picks itself; stopped when this goes away.
class XvfbServer {
 public:
  // The server, or nullptr with the reason in *whyNot.
  static std::unique_ptr<XvfbServer> Start(std::string* whyNot) {
    if (!HasProgram("Xvfb")) {
      *whyNot = "Xvfb is not installed (Debian package xvfb)";
      return nullptr;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      *whyNot = "no pipe for Xvfb";
      return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      // Without -noreset the server starts afresh each time its last client leaves, and refuses
      // the next run that connects meanwhile.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it takes connections.
    std::string number;
    char c = 0;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid <= 0 || number.empty()) {
      if (pid > 0) waitpid(pid, nullptr, 0);
      *whyNot = "Xvfb did not start";
      return nullptr;
    }
    return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
  }

  ~XvfbServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Ends the server at once, as a crash or a lost connection would.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

  pid_t pid_;
  std::string display_;
};

inline int32_t NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
}

// Where the top-level window of that title is on the X root, if there is one.
inline std::optional<WindowGeometry> FindWindow(const std::string& display,
                                                const std::string& title) {
  const CommandResult info =
      RunCommand("xwininfo -display " + ShellQuote(display) + " -name " + ShellQuote(title));
  if (info.status != 0) return std::nullopt;
  WindowGeometry geometry;
  const size_t idAt = info.output.find("Window id: ");
  if (idAt != std::string::npos) {
    std::istringstream(info.output.substr(idAt + 11)) >> geometry.id;
  }
  geometry.x = NumberAfter(info.output, "Absolute upper-left X:");
  geometry.y = NumberAfter(info.output, "Absolute upper-left Y:");
  geometry.width = NumberAfter(info.output, "Width:");
  geometry.height = NumberAfter(info.output, "Height:");
  return geometry;
}

// Waits for the window of another process (or of this one, on its way through the server).
inline std::optional<WindowGeometry> WaitForWindow(const std::string& display,
                                                   const std::string& title) {
  for (int32_t attempt = 0; attempt < kPollAttempts; ++attempt) {
    if (auto geometry = FindWindow(display, title)) return geometry;
    std::this_thread::sleep_for(kPollPause);
  }
  return std::nullopt;
}

inline bool WaitForWindowGone(const std::string& display, const std::string& title) {
  for (int32_t attempt = 0; attempt < kPollAttempts; ++attempt) {
    if (!FindWindow(display, title)) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

// The next number of a PPM header, past white space and # comments.
inline int32_t ReadPpmNumber(std::istream& in) {
  while (in && (std::isspace(in.peek()) != 0 || in.peek() == '#')) {
    if (in.get() == '#') in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  int32_t number = -1;
  in >> number;
  return number;
}

inline std::optional<RgbImage> ReadPpm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic(2, ' ');
  in.read(magic.data(), 2);
  RgbImage image;
  image.width = ReadPpmNumber(in);
  image.height = ReadPpmNumber(in);
  const int32_t maxValue = ReadPpmNumber(in);
  if (magic != "P6" || maxValue != kMaxChannel || image.width <= 0 || image.height <= 0) {
    return std::nullopt;
  }
  in.get();  // the one white space before the pixels
  image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()),
          static_cast<std::streamsize>(image.rgb.size()));
  if (in.gcount() != static_cast<std::streamsize>(image.rgb.size())) return std::nullopt;
  return image;
}

// Screenshots the whole X root with xwd and crops out the window of that title with ImageMagick,
// so what is checked is what the server shows, not what the program meant to draw.
inline std::optional<RgbImage> CaptureWindow(const std::string& display, const std::string& title) {
  const std::optional<WindowGeometry> window = FindWindow(display, title);
  if (!window) return std::nullopt;
  const std::string crop = std::to_string(window->width) + "x" + std::to_string(window->height) +
                           "+" + std::to_string(window->x) + "+" + std::to_string(window->y);
  const CommandResult shot = RunCommand("xwd -root -silent -display " + ShellQuote(display) +
                                        " | convert xwd:- -crop " + crop + " +repage ppm:-");
  if (shot.status != 0) return std::nullopt;
  return ReadPpm(shot.output);
}

// The first pixel where the two differ, described, or empty when they are the same.
inline std::string FirstDifference(const RgbImage& actual, const RgbImage& expected) {
  if (actual.width != expected.width || actual.height != expected.height) {
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
           ", expected " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
  }
  for (int32_t y = 0; y < actual.height; ++y) {
    for (int32_t x = 0; x < actual.width; ++x) {
      const auto a = actual.At(x, y);
      const auto e = expected.At(x, y);
      if (a != e) {
        std::ostringstream text;
        text << "pixel (" << x << ", " << y << ") is " << int{a[0]} << "," << int{a[1]} << ","
             << int{a[2]} << ", expected " << int{e[0]} << "," << int{e[1]} << "," << int{e[2]};
        return text.str();
      }
    }
  }
  return "";
}

// Screenshots the window until it shows the expected picture, since the server may still be
// drawing; the last difference seen, or empty.
inline std::string WaitForPicture(const std::string& display, const std::string& title,
                                  const RgbImage& expected) {
  std::string difference = "no window to screenshot";
  for (int32_t attempt = 0; attempt < kPollAttempts / 25; ++attempt) {
    if (const auto shot = CaptureWindow(display, title)) {
      difference = FirstDifference(*shot, expected);
      if (difference.empty()) return difference;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return difference;
}

// The frame as the window shows it: window row Y is frame row floor(200 Y / 720), column X frame
// column floor(320 X / 960), components 0..63 at round(v * 255 / 63).
inline RgbImage ExpectedWindow(const PreviewScreen& screen) {
  RgbImage image{kWindowWidth, kWindowHeight, {}};
  image.rgb.reserve(static_cast<size_t>(kWindowWidth) * kWindowHeight * 3);
  for (int32_t y = 0; y < kWindowHeight; ++y) {
    for (int32_t x = 0; x < kWindowWidth; ++x) {
      const int32_t row = y * kScreenHeight / kWindowHeight;
      const int32_t column = x * kScreenWidth / kWindowWidth;
      const PaletteEntry& entry = screen.palette[screen.frame[row * kScreenWidth + column]];
      for (uint8_t component : {entry.red, entry.green, entry.blue}) {
        image.rgb.push_back(
            static_cast<uint8_t>((component * kMaxChannel + kMaxComponent / 2) / kMaxComponent));
      }
    }
  }
  return image;
}

// Tests on a private X server, one for each test suite; each test skips, with the reason, where
// no server or no screenshot tool can be had.
class XvfbTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    whyNot_ = WhyNoWindowScreenshots();
    if (whyNot_.empty()) server_ = XvfbServer::Start(&whyNot_);
  }

  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << whyNot_;
  }

  static const std::string& display() { return server_->display(); }

  static inline std::unique_ptr<XvfbServer> server_;
  static inline std::string whyNot_;
};

}  // namespace pcebg::test
