// libspng, loaded at run time the first time a run needs it: the PNG decoder of the pictures and
// the PNG encoder of the results share one handle, so that a run on a BMP never maps it.
#pragma once

#include "readers/shared_library.h"

namespace pcebg {

inline SharedLibrary& SpngLibraryFile() {
  static SharedLibrary library("libspng.so.0");
  return library;
}

}  // namespace pcebg
