// The preview window: shows the preview screen on the desktop, when there is one, through SDL2
// loaded at run time.
#pragma once

#include "preview/preview_screen.h"

namespace pcebg {

// Opens the preview window when a display is available (DISPLAY or WAYLAND_DISPLAY set and SDL2
// can be loaded and gives a window); returns the presenter to attach, or nullptr for no window.
// There is one window at a time: opening again replaces the window that is open.
const PreviewPresenter* OpenPreviewWindow(const char* title);

}  // namespace pcebg
