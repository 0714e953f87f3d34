// One run of the built binary over a catalogued tree and what it must
// print, for the tables of the -l and the -m tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/cli.h"

namespace velmar::testing {

struct CatalogueCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string working_directory;  // relative to the tree's root
  std::string out;                // after the banner
  int error_number;               // 0: none, exit status 0
  std::string error_text;
};

inline void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.name; }

// Runs the case in root / its working directory and compares the exit
// status and both streams byte for byte.
inline void expect_catalogue_run(const CatalogueCase& c, const std::filesystem::path& root) {
  const RunResult result = run_cli(c.arguments, root / c.working_directory);
  EXPECT_EQ(result.out, kBanner + c.out);
  if (c.error_number == 0) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, error_output(c.error_number, c.error_text));
  }
}

}  // namespace velmar::testing
