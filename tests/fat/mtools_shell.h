// mtools and the shell for the tests of names: volumes that mformat and
// mcopy make, what mdir lists of them.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velmar::testing {

// mtools without its drive checks, in a UTF-8 locale, so that mdir and
// mcopy show names as a host of today would. Exported for the whole shell
// line, so that every command of it (`mdir a; mdir b`, a pipe) runs so,
// whatever the caller's environment (none at all under `env -i`).
inline const char* const kMtoolsEnvironment =
    "export PATH=\"$PATH:/sbin:/usr/sbin\" MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; ";

inline bool mtools_installed() {
  const std::string check = std::string(kMtoolsEnvironment) +
                            "sh -c 'command -v mformat && command -v mcopy && command -v mmd && "
                            "command -v mdir && command -v iconv' >/dev/null 2>&1";
  return std::system(check.c_str()) == 0;
}

// The standard output of a shell command; a failing command throws.
inline std::string shell_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> chunk;
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), got);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// The same, run with mtools' environment.
inline std::string mtools_shell(const std::string& command) {
  return shell_output(std::string(kMtoolsEnvironment) + command);
}

}  // namespace velmar::testing
