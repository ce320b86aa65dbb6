// The libraries loaded at run time: dlopen once, the functions from dlsym, and the loader's
// failure read for a want of memory.
#include "readers/shared_library.h"

#include <dlfcn.h>

#include <array>
#include <string_view>

namespace pcebg {

LibraryStatus StatusOfLoadError(const char* error) {
  // glibc's texts when the library or one it needs cannot be mapped or described for want of
  // memory (under `ulimit -v`, say); dlopen leaves errno alone, so the text is all there is.
  constexpr std::array<std::string_view, 4> kMemoryTexts = {
      "failed to map segment", "annot allocate memory", "cannot map zero-fill pages",
      "out of memory"};
  const std::string_view text = error == nullptr ? "" : error;
  for (const std::string_view memory : kMemoryTexts) {
    if (text.find(memory) != std::string_view::npos) return LibraryStatus::kOutOfMemory;
  }
  return LibraryStatus::kMissing;
}

LibraryStatus SharedLibrary::Open() {
  std::call_once(opening_, [this] {
    // The handle is never closed: the functions bound from it are used until the process ends.
    handle_ = dlopen(fileName_, RTLD_NOW | RTLD_LOCAL);
    status_ = handle_ != nullptr ? LibraryStatus::kLoaded : StatusOfLoadError(dlerror());
  });
  return status_;
}

LibraryStatus SharedLibrary::Bind(std::initializer_list<LibraryFunction> functions) {
  if (const LibraryStatus status = Open(); status != LibraryStatus::kLoaded) return status;
  for (const LibraryFunction& function : functions) {
    void* address = dlsym(handle_, function.name());
    if (address == nullptr) {
      for (const LibraryFunction& cleared : functions) cleared.Set(nullptr);
      return LibraryStatus::kMissing;
    }
    function.Set(address);
  }
  return LibraryStatus::kLoaded;
}

}  // namespace pcebg
