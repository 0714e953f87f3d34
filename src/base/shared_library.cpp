#include "base/shared_library.h"

#include <dlfcn.h>

#include "base/fatal.h"

namespace velmar {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = dlerror();
    stop_with_error(7305, "cannot load the system library %s: %s", soname, why != nullptr ? why : "not found");
  }
}

void* SharedLibrary::find(const char* name) const {
  void* found = dlsym(handle_, name);
  if (found == nullptr) stop_with_error(7305, "cannot load the system library %s: it has no %s", soname_, name);
  return found;
}

}  // namespace velmar
