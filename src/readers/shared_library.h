// The libraries that the program loads at run time (libspng, libjpeg-turbo, SDL2): each opened the
// first time a run needs it, its functions looked up from a table, and kept while the process
// lives. A library that is there but does not fit into the address space left is told apart from
// one that is not installed, so that a run short of memory says so.
#pragma once

#include <initializer_list>
#include <mutex>

namespace pcebg {

enum class LibraryStatus {
  kLoaded,
  kMissing,      // not installed, not loadable, or lacking one of the functions asked for
  kOutOfMemory,  // installed, but the system refused the memory to map it
};

// One function of a library and the pointer that receives its address.
class LibraryFunction {
 public:
  template <typename Function>
  LibraryFunction(const char* name, Function*& pointer)
      : name_(name), pointer_(&pointer), store_(&Store<Function>) {}

  const char* name() const { return name_; }
  void Set(void* address) const { store_(pointer_, address); }

 private:
  template <typename Function>
  static void Store(void* pointer, void* address) {
    *static_cast<Function**>(pointer) = reinterpret_cast<Function*>(address);
  }

  const char* name_;
  void* pointer_;
  void (*store_)(void* pointer, void* address);
};

// A library of the system by its file name ("libspng.so.0"). Meant to live as a static object:
// the first Open() calls dlopen, every later one (from any thread) gives the same answer.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* fileName) : fileName_(fileName) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  LibraryStatus Open();

  // Opens the library and sets every pointer of the table to its function; kMissing, with every
  // pointer null, when one of them is missing (a library of another version).
  LibraryStatus Bind(std::initializer_list<LibraryFunction> functions);

  // dlopen's handle once Open() succeeded, else nullptr.
  void* handle() const { return handle_; }

 private:
  const char* fileName_;
  std::once_flag opening_;
  LibraryStatus status_ = LibraryStatus::kMissing;
  void* handle_ = nullptr;
};

// How the dynamic loader's failure to open a library reads: a want of memory or anything else.
LibraryStatus StatusOfLoadError(const char* error);

// A table of a library's functions, bound once: the status of that binding, and the table.
template <typename Table>
struct BoundLibrary {
  LibraryStatus status = LibraryStatus::kMissing;
  Table functions;
  bool loaded() const { return status == LibraryStatus::kLoaded; }
};

}  // namespace pcebg
