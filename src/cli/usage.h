// The command line's usage text, and how a fatal error is shown: its error
// line, then the usage.
#pragma once

#include <string>

#include "base/fatal.h"

namespace velmar {

// The three usage lines that follow every error line.
inline constexpr const char* kUsageText =
    "VLM9999I  Usage: VELMAR [-a] [-c] [-d] [-f <1|2|3|4|5>] [-l] [-m] [-r]\n"
    "                          [-s] [-t <title>] [-u] [-v] [-w] [-x] [-y] [-z] \n"
    "                          <source> <destination>\n";

// The error line and the three usage lines, as they go to standard error.
std::string fatal_error_lines(const FatalError& error);

}  // namespace velmar
