// The end of the display under a window: Xlib ends the process when its connection to the X
// server breaks, so every SDL call of the windows goes through here, where a broken connection
// ends the call instead and marks the display lost.
#pragma once

#include <type_traits>

namespace pcebg {

// Runs call(context) with the X server's connection guarded: false, with the display marked
// lost, when the connection breaks during the call (the call is then left where it was, so the
// code it runs must own nothing that needs a destructor); false at once, without the call, once
// the display is lost. After a loss nothing may use SDL again: its state and Xlib's are left
// as they were, and the windows are abandoned.
bool CallOnDisplay(void (*call)(void* context), void* context);

// Runs the callable as CallOnDisplay does.
template <typename Call>
bool OnDisplay(Call&& call) {
  using Callable = std::remove_reference_t<Call>;
  return CallOnDisplay([](void* context) { (*static_cast<Callable*>(context))(); }, &call);
}

// True once a window's display has been lost; nothing of SDL may be called after that.
bool DisplayLost();

}  // namespace pcebg
