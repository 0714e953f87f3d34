// Host paths put together from a directory and a name inside it.
#pragma once

#include <optional>
#include <string>

namespace velmar {

// directory + "/" + name, the '/' not doubled after a directory that
// already ends in one.
inline std::string join_host_path(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The same; without a directory, the name alone.
inline std::string join_host_path(const std::optional<std::string>& directory, const std::string& name) {
  return directory ? join_host_path(*directory, name) : name;
}

}  // namespace velmar
