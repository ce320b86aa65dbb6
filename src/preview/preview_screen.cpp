// The preview screen in memory: frame, preview palette, console text and the presenter hook.
#include "preview/preview_screen.h"

#include <algorithm>

#include "preview/font8x8.h"

namespace pcebg {
namespace {

// Keeps one indexed-colour frame, its palette and a text cursor for the process, and passes them
// to an attached presenter. Pixels, rows and text are written into the frame first; a presenter
// sees them only when a refresh or present call hands it the whole screen. With no presenter
// attached, drawing calls return early and leave frame and cursor untouched.
PreviewScreen screen;
const PreviewPresenter* presenter = nullptr;

// Entry i = 64 b + 8 g + r has the 6-bit components 9 r, 9 g and 21 b.
void LoadPreviewPalette() {
  // The loop nesting sets the index order, red fastest, and must agree with PreviewIndexOf: code
  // 511 gives 63 | 192 = 255, the last entry made here, with components 63, 63, 63.
  int32_t i = 0;
  for (int32_t b = 0; b < 4; ++b) {
    for (int32_t g = 0; g < 8; ++g) {
      for (int32_t r = 0; r < 8; ++r) {
        screen.palette[static_cast<size_t>(i)] = {
            static_cast<uint8_t>(9 * r), static_cast<uint8_t>(9 * g), static_cast<uint8_t>(21 * b)};
        ++i;
      }
    }
  }
}

// Draws one character cell: the glyph in the text colour over the text background.
void DrawGlyph(char c, int32_t column, int32_t row) {
  // No bounds check here: the caller must pass a cell inside the 40 x 25 grid, or the write lands
  // outside the frame.
  const Glyph& glyph = GlyphOf(c);
  for (int32_t gy = 0; gy < kGlyphSize; ++gy) {
    const int32_t y = row * kGlyphSize + gy;
    for (int32_t gx = 0; gx < kGlyphSize; ++gx) {
      const int32_t x = column * kGlyphSize + gx;
      const bool set = (glyph[static_cast<size_t>(gy)] >> (7 - gx)) & 1;
      screen.frame[static_cast<size_t>(y * kScreenWidth + x)] = set ? kTextColour : kTextBackground;
    }
  }
}

}  // namespace

const PreviewScreen& ThePreviewScreen() { return screen; }

void SetUpPreview() {
  // Only the clearing depends on a presenter; cursor and palette are reset regardless, so one
  // attached later still finds a valid palette.
  if (presenter != nullptr) screen.frame.fill(0);
  screen.textRow = 0;
  screen.textColumn = 0;
  LoadPreviewPalette();
  PresentPreview();
}

void ShowPixel(int16_t code, int16_t x, int16_t y) {
  if (presenter == nullptr) return;
  if (x < 0 || x >= kScreenWidth || y < 0 || y >= kScreenHeight) return;
  screen.frame[static_cast<size_t>(y * kScreenWidth + x)] = PreviewIndexOf(code);
}

void ShowRow(int32_t x, int32_t y, std::span<const uint16_t> codes) {
  if (presenter == nullptr || y < 0 || y >= kScreenHeight) return;
  // Clips to the frame without touching x: at x = -3 drawing starts with codes[3] in column 0, at
  // x = 310 it ends after 10 codes, and at x = 320 or more the loop does not run.
  const int32_t first = std::max(0, -x);
  const int32_t end = std::min(static_cast<int32_t>(codes.size()), kScreenWidth - x);
  uint8_t* row = screen.frame.data() + static_cast<size_t>(y * kScreenWidth);
  for (int32_t i = first; i < end; ++i) {
    row[x + i] = PreviewIndexOf(codes[static_cast<size_t>(i)]);
  }
}

void ShowPaletteRow(int32_t x, int32_t y, std::span<const uint8_t> indices,
                    std::span<const uint16_t, 16> palette) {
  if (presenter == nullptr || y < 0 || y >= kScreenHeight) return;
  std::array<uint8_t, 16> shown;
  // Converts the 16 colours once, so each pixel costs only a table lookup.
  for (size_t e = 0; e < shown.size(); ++e) shown[e] = PreviewIndexOf(palette[e]);
  const int32_t first = std::max(0, -x);
  const int32_t end = std::min(static_cast<int32_t>(indices.size()), kScreenWidth - x);
  uint8_t* row = screen.frame.data() + static_cast<size_t>(y * kScreenWidth);
  for (int32_t i = first; i < end; ++i) row[x + i] = shown[indices[static_cast<size_t>(i)] & 15];
}

void DrawText(std::string_view text) {
  if (presenter == nullptr) return;
  for (const char c : text) {
    // The screen never scrolls: text beyond the last row or column is not drawn.
    if (screen.textRow < kTextRows && screen.textColumn < kTextColumns) {
      DrawGlyph(c, screen.textColumn, screen.textRow);
    }
    // Advances even past the last column, so long text is cut off, not wrapped. A newline
    // character is drawn as '?'; only DrawLineEnd changes rows.
    ++screen.textColumn;
  }
}

void DrawLineEnd() {
  if (presenter == nullptr) return;
  screen.textColumn = 0;
  ++screen.textRow;
  PresentPreview();
}

void AttachPresenter(const PreviewPresenter* newPresenter) { presenter = newPresenter; }

void RefreshPreview() {
  // Members are checked as well as the pointer, because kFrameReader is attached with all of them
  // null.
  if (presenter != nullptr && presenter->refresh != nullptr) presenter->refresh(screen);
}

void PresentPreview() {
  if (presenter != nullptr && presenter->present != nullptr) presenter->present(screen);
}

bool TakePreviewKeyPress() {
  // With the window presenter this also handles waiting events, so it can close the window, and it
  // clears the noted key press.
  return presenter != nullptr && presenter->takeKeyPress != nullptr && presenter->takeKeyPress();
}

bool PreviewIsShown() {
  return presenter != nullptr && presenter->isShown != nullptr && presenter->isShown();
}

const char* PreviewLostDisplay() {
  return presenter != nullptr && presenter->lostDisplay != nullptr ? presenter->lostDisplay()
                                                                   : nullptr;
}

void ClosePreview() {
  if (presenter != nullptr && presenter->close != nullptr) presenter->close();
  // Detaching comes after close, which needs the pointer. From here PreviewLostDisplay returns
  // nullptr, so ask for the name before closing.
  presenter = nullptr;
}

}  // namespace pcebg
