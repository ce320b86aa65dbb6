// Test helper for windows on a private X server: the request that a window manager sends when the
// user clicks a window's close button. Include it last: Xlib's macros (None, Status, True...)
// would change the headers after it.
#pragma once

#include <dlfcn.h>

#include <string>

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#define PCEBG_HAVE_XLIB_HEADERS
#endif

namespace pcebg::test {

#ifdef PCEBG_HAVE_XLIB_HEADERS
// The code of the last X error of a request of ours, instead of Xlib's default, which ends the
// process: a window that is replaced between the test's looking and its request is no reason to.
inline int& LastXError() {
  static int code = 0;
  return code;
}
inline int RecordXError(Display*, XErrorEvent* error) {
  LastXError() = error->error_code;
  return 0;
}
#endif

// Asks the owner of the window to close it, as a window manager does when the user clicks the
// window's close button; the reason it could not, or empty.
inline std::string RequestWindowClose(const std::string& display, const std::string& windowId) {
#ifndef PCEBG_HAVE_XLIB_HEADERS
  (void)display;
  (void)windowId;
  return "no X11 headers (Debian package libx11-dev)";
#else
  void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (xlib == nullptr) return "libX11.so.6 cannot be loaded";
  auto openDisplay = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(xlib, "XOpenDisplay"));
  auto internAtom = reinterpret_cast<decltype(&XInternAtom)>(dlsym(xlib, "XInternAtom"));
  auto sendEvent = reinterpret_cast<decltype(&XSendEvent)>(dlsym(xlib, "XSendEvent"));
  auto sync = reinterpret_cast<decltype(&XSync)>(dlsym(xlib, "XSync"));
  auto closeDisplay = reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(xlib, "XCloseDisplay"));
  auto setErrorHandler =
      reinterpret_cast<decltype(&XSetErrorHandler)>(dlsym(xlib, "XSetErrorHandler"));
  std::string problem;
  Display* connection = nullptr;
  if (!openDisplay || !internAtom || !sendEvent || !sync || !closeDisplay || !setErrorHandler) {
    problem = "libX11.so.6 lacks a function";
  } else if ((connection = openDisplay(display.c_str())) == nullptr) {
    problem = "no connection to " + display;
  } else {
    const XErrorHandler before = setErrorHandler(RecordXError);
    LastXError() = 0;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(windowId, nullptr, 16));
    event.xclient.message_type = internAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(internAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (sendEvent(connection, event.xclient.window, False, NoEventMask, &event) == 0) {
      problem = "the close request was not sent";
    }
    // Once the server has answered, the request is on its way to the window's owner.
    sync(connection, False);
    if (problem.empty() && LastXError() != 0) {
      problem = "X error " + std::to_string(LastXError()) + " (the window went meanwhile)";
    }
    closeDisplay(connection);
    setErrorHandler(before);
  }
  dlclose(xlib);
  return problem;
#endif
}

}  // namespace pcebg::test
