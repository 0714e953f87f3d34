// The error line and usage text of a fatal error.
#include "cli/usage.h"

#include <cstdio>

namespace velmar {

std::string fatal_error_lines(const FatalError& error) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "VLM%04dE  Error: ", error.number());
  std::string lines = prefix;
  lines += error.text();
  lines += ".\n";
  lines += kUsageText;
  return lines;
}

}  // namespace velmar
