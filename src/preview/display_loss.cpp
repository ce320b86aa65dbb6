// A broken X connection ends the SDL call of a window, not the process. Xlib calls its I/O error
// handler when the connection to the server breaks and ends the process once the handler
// returns; the handler here jumps back out of Xlib and SDL to the call that the window made
// instead. Neither library is in a state to be used again after that (Xlib keeps the display
// locked and broken), so the windows never call SDL again, not even to shut it down.
#include "preview/display_loss.h"

#include <dlfcn.h>

#include <csetjmp>

namespace pcebg {
namespace {

struct XDisplay;  // Xlib's Display, used only as a pointer
using IoErrorHandler = int (*)(XDisplay*);
using SetIoErrorHandler = IoErrorHandler (*)(IoErrorHandler);

// The library SDL loads for its X11 driver: one copy per process, so the handler set here is the
// one that SDL's connections meet.
constexpr const char* kXlibName = "libX11.so.6";

sigjmp_buf callJump;
volatile bool inCall = false;
volatile bool lost = false;
IoErrorHandler earlierHandler = nullptr;

int OnIoError(XDisplay* display) {
  lost = true;
  if (inCall) {
    inCall = false;
    siglongjmp(callJump, 1);
  }
  // Outside a window's call (none is): as before, Xlib's own handling ends the process.
  return earlierHandler != nullptr ? earlierHandler(display) : 0;
}

// Sets the handler before SDL makes its first connection; without Xlib (a desktop that is only
// Wayland) there is no X connection to guard.
void SetHandlerOnce() {
  static bool set = false;
  if (set) return;
  set = true;
  void* xlib = dlopen(kXlibName, RTLD_NOW | RTLD_LOCAL);
  if (xlib == nullptr) return;
  auto setHandler = reinterpret_cast<SetIoErrorHandler>(dlsym(xlib, "XSetIOErrorHandler"));
  if (setHandler != nullptr) earlierHandler = setHandler(OnIoError);
}

}  // namespace

bool CallOnDisplay(void (*call)(void* context), void* context) {
  if (lost) return false;
  if (inCall) {  // within a guarded call already: a loss jumps back out of that one
    call(context);
    return true;
  }
  SetHandlerOnce();
  // No signal mask is saved or restored: the jump comes from a function call, not a signal.
  if (sigsetjmp(callJump, 0) != 0) return false;
  inCall = true;
  call(context);
  inCall = false;
  return true;
}

bool DisplayLost() { return lost; }

}  // namespace pcebg
