// A library of the system opened when a run first needs it. Loading a
// library at start costs every run its relocations and page faults (some
// milliseconds for libcrypto and libxml2 with what they pull in), which
// the runs that never hash or write XML need not pay.
#pragma once

namespace velmar {

class SharedLibrary {
 public:
  // Opens the library of soname; a fatal error (7305) names it where the
  // system has none.
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // The library stays loaded for the rest of the run.
  ~SharedLibrary() = default;

  // The function of this name, of the type its header declares it with
  // (symbol<decltype(xmlBufferCreate)>("xmlBufferCreate")).
  template <typename Function>
  Function* symbol(const char* name) const {
    return reinterpret_cast<Function*>(find(name));
  }

 private:
  void* find(const char* name) const;

  const char* soname_;
  void* handle_;
};

}  // namespace velmar
