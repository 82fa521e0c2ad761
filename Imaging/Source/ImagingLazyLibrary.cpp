// Opening codec libraries on first use.
#include "ImagingLazyLibrary.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "Imaging.h"

namespace Imaging {

void* LazyLibrarySymbol(const char* Library, const char* Symbol) {
  static std::mutex lock;
  static std::map<std::string, void*> opened;  // never closed: tables keep their addresses
  std::lock_guard<std::mutex> guard(lock);
  void*& handle = opened[Library];
  if (!handle) {
    // The soname only, never a path: the library is found exactly where the
    // dynamic linker would have found it for the program itself.
    handle = dlopen(Library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      RaiseImagingError("The codec library %s could not be loaded: %s", Library, why ? why : "unknown error");
    }
  }
  dlerror();
  void* address = dlsym(handle, Symbol);
  if (!address) RaiseImagingError("The codec library %s lacks the function %s.", Library, Symbol);
  return address;
}

}  // namespace Imaging
