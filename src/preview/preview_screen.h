// The 320 x 200, 256-colour preview screen in memory, on which the passes draw while they work.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pcebg {

constexpr int32_t kScreenWidth = 320;
constexpr int32_t kScreenHeight = 200;
constexpr int32_t kScreenPixels = kScreenWidth * kScreenHeight;  // 64000
constexpr int32_t kPreviewPaletteEntries = 256;
constexpr int32_t kGlyphSize = 8;
constexpr int32_t kTextColumns = kScreenWidth / kGlyphSize;  // 40
constexpr int32_t kTextRows = kScreenHeight / kGlyphSize;    // 25
constexpr uint8_t kTextColour = 15;
constexpr uint8_t kTextBackground = 0;

// One palette entry with 6-bit components, 0..63.
struct PaletteEntry {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

struct PreviewScreen {
  std::array<uint8_t, kScreenPixels> frame{};  // pixel (x, y) is byte 320 y + x
  std::array<PaletteEntry, kPreviewPaletteEntries> palette{};
  int32_t textRow = 0;
  int32_t textColumn = 0;
};

// Something that shows the frame to the user, such as a window. It only copies the frame out;
// every member may be null.
struct PreviewPresenter {
  // Called often while the passes draw; the presenter decides when it is worth a copy.
  void (*refresh)(const PreviewScreen& screen) = nullptr;
  // Called at the end of each pass and after every console line, so the last state is shown.
  void (*present)(const PreviewScreen& screen) = nullptr;
  // True once a key has been pressed in the presenter's window since the last call.
  bool (*takeKeyPress)() = nullptr;
  void (*close)() = nullptr;
  // True while the frame is on the screen (the user may have closed the window).
  bool (*isShown)() = nullptr;
  // The name of the display that the window was lost with, when its connection broke, or null.
  const char* (*lostDisplay)() = nullptr;
};

// A presenter that shows the frame nowhere, for a caller that reads the frame itself. The frame is
// drawn only while a presenter is attached: a run without a window has nothing that shows it.
constexpr PreviewPresenter kFrameReader{};

// The one screen of the run.
const PreviewScreen& ThePreviewScreen();

// Selects the screen: clears it to entry 0 (while a presenter is attached), puts the text cursor at
// row 0, column 0 and loads the preview palette.
void SetUpPreview();

// The preview palette index of a ColourCode: red and green levels in bits 0-5, the upper two bits
// of the blue level in bits 6-7.
constexpr uint8_t PreviewIndexOf(int32_t code) {
  return static_cast<uint8_t>((code & 63) | ((code >> 1) & 192));
}

// Shows a ColourCode at picture point (x, y); points outside 320 x 200 are dropped.
void ShowPixel(int16_t code, int16_t x, int16_t y);

// Shows the ColourCodes codes[i] at picture points (x + i, y), as ShowPixel would one at a time.
void ShowRow(int32_t x, int32_t y, std::span<const uint16_t> codes);

// Shows the palette colours palette[indices[i]] at picture points (x + i, y), as ShowPixel would
// one at a time; an index picks its entry with its low four bits.
void ShowPaletteRow(int32_t x, int32_t y, std::span<const uint8_t> indices,
                    std::span<const uint16_t, 16> palette);

// Console text at the text cursor, in the text colour, and the line end that moves the cursor to
// the start of the next text row.
void DrawText(std::string_view text);
void DrawLineEnd();

// Attaches the presenter (or detaches it, with nullptr), from which time on the frame is drawn.
// The presenter must outlive the run.
void AttachPresenter(const PreviewPresenter* presenter);
// Lets the presenter copy the frame if it wants to; cheap enough to call once per picture row.
void RefreshPreview();
// Has the presenter show the frame as it is now.
void PresentPreview();
// True if a key was pressed in the presenter's window.
bool TakePreviewKeyPress();
// True while the presenter shows the frame on the screen, such as in an open window.
bool PreviewIsShown();
// The name of the display whose connection broke under the presenter's window, or nullptr.
const char* PreviewLostDisplay();
// Closes the presenter's window, if any, and detaches it.
void ClosePreview();

}  // namespace pcebg
