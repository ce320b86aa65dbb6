// The preview window of a build without SDL2 headers: there is never a window.
#include "preview/window_presenter.h"

namespace pcebg {

const PreviewPresenter* OpenPreviewWindow(const char* /*title*/) { return nullptr; }

}  // namespace pcebg
