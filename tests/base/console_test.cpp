// Standard output as the console writes it: progress flushed when it has
// waited long enough, and every failed write of standard output judged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/fatal.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

using std::chrono::milliseconds;

// A clock the test moves by hand; every reading is counted.
Console::Clock::time_point manual_time;
int clock_readings = 0;
Console::Clock::time_point manual_now() {
  ++clock_readings;
  return manual_time;
}

std::string file_text(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

struct Step {
  int advance_ms;  // the clock moves on by this much, then the text is printed
  const char* text;
  const char* in_file;  // what has reached the file after the print
};

struct FlushCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class ProgressFlushTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(ProgressFlushTest, WritesOutProgressOnlyAfterTheInterval) {
  TempDir dir;
  const auto path = dir / "out";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  clock_readings = 0;
  int progress_lines = 0;
  {
    Console console(out, stderr, &manual_now);
    for (const Step& step : GetParam().steps) {
      manual_time += milliseconds(step.advance_ms);
      // The console tells a progress line by the end of its format, so
      // each text is printed as a format of its own (none holds a '%').
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
      console.print(step.text);
#pragma GCC diagnostic pop
      if (std::string(step.text).ends_with('\r')) ++progress_lines;
      EXPECT_EQ(file_text(path), step.in_file) << step.text;
    }
  }
  std::fclose(out);
  // The clock is read once when the console is made, then at progress
  // lines only.
  EXPECT_EQ(clock_readings, 1 + progress_lines);
}

const FlushCase kFlushCases[] = {
    {"ProgressWithinIntervalStaysBuffered", {{50, "at 1\r", ""}, {49, "at 2\r", ""}}},
    {"ProgressAtIntervalIsWrittenWithWhatCameBefore",
     {{0, "VLM1202I  start\n", ""}, {100, "at 1\r", "VLM1202I  start\nat 1\r"}}},
    {"IntervalCountsFromTheLastFlush",
     {{100, "a\r", "a\r"}, {60, "b\r", "a\r"}, {39, "c\r", "a\r"}, {1, "d\r", "a\rb\rc\rd\r"}}},
    {"OtherLinesNeverFlushByTime", {{500, "line\n", ""}, {500, "part ", ""}, {0, "end\r", "line\npart end\r"}}},
};

INSTANTIATE_TEST_SUITE_P(Console, ProgressFlushTest, ::testing::ValuesIn(kFlushCases),
                         [](const auto& info) { return std::string(info.param.name); });

// How standard output is written before it is judged.
struct FailureCase {
  const char* name;
  void (*use)(Console&);  // must end in the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OutputFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OutputFailureTest, StopsWith1119OnceAndLeavesStandardErrorWorking) {
  TempDir dir;
  std::FILE* out = std::fopen("/dev/full", "w");
  ASSERT_NE(out, nullptr);
  std::FILE* err = std::fopen((dir / "err").c_str(), "w");
  ASSERT_NE(err, nullptr);
  {
    Console console(out, err, &manual_now);
    try {
      GetParam().use(console);
      ADD_FAILURE() << "no failure reported";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.number(), 1119);
      EXPECT_EQ(error.text(), "writing standard output");
    }
    // Judged once: later text for standard output is dropped, and the
    // error still reaches standard error.
    EXPECT_NO_THROW(console.print("more\n"));
    EXPECT_NO_THROW(console.write("more\n"));
    EXPECT_NO_THROW(console.flush());
    console.error("the error line\n");
  }
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(file_text(dir / "err"), "the error line\n");
}

const FailureCase kFailureCases[] = {
    {"AtTheFinalFlush",
     [](Console& console) {
       console.print("VLM1101I  banner\n");
       console.write("a short listing\n");
       console.flush();
     }},
    {"AtAPrintThatFillsTheBuffer",
     [](Console& console) {
       for (int line = 0; line < 100000; ++line) console.print("line %d\n", line);
     }},
    {"AtAWriteThatFillsTheBuffer", [](Console& console) { console.write(std::string(1 << 20, 'x')); }},
    {"AtAProgressLineDue",
     [](Console& console) {
       manual_time += milliseconds(100);
       console.print("at 1\r");
     }},
};

INSTANTIATE_TEST_SUITE_P(Console, OutputFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
