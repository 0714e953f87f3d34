// Running velmar for a test: the built binary in a directory of the test's
// choice, or the driver in-process with a disk service of the test's own;
// both capture the exit status and the exact bytes of both streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "disk/disk_service.h"

namespace velmar::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The two banner lines every run begins with.
inline constexpr const char* kBanner =
    "VLM1101I  Velmar    Ver 1.01\n"
    "VLM1102I                          Velmar disk-image utility\n\n";

// The usage text that follows every error line.
inline constexpr const char* kUsage =
    "VLM9999I  Usage: VELMAR [-a] [-c] [-d] [-f <1|2|3|4|5>] [-l] [-m] [-r]\n"
    "                          [-s] [-t <title>] [-u] [-v] [-w] [-x] [-y] [-z] \n"
    "                          <source> <destination>\n";

// "VLM<number>E  Error: <text>.\n" and the usage text.
std::string error_output(int number, const std::string& text);

// Runs the built binary with the arguments (the program name is added) in
// the working directory; environment variables of env are set (an empty
// value removes one). stdin is /dev/null.
RunResult run_cli(const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                  const std::map<std::string, std::string>& env = {});

// Runs the built binary with the arguments (the program name is added),
// stdin /dev/null and both output streams captured. prepare runs in the
// child once its streams are set, just before the program starts (it
// enters the working directory, sets the environment...); it ends the
// child itself with _exit when it cannot go on. exec_failure is the
// child's exit status when the program cannot be started. With env, the
// program's environment is this one's with env's names set (an empty
// value unsets the name), made before the fork: a child of a process with
// threads must not allocate, since another thread may have held the
// allocator's lock when it forked.
RunResult run_binary(const std::vector<std::string>& arguments, const std::function<void()>& prepare,
                     int exec_failure = 127, const std::map<std::string, std::string>* env = nullptr);

// Runs the built binary like run_cli, but no file it writes may grow past
// limit bytes: the write that would cross the limit puts what fits and the
// next one fails, as on a disk that is full at that very byte. The limit
// holds for the captured output streams too: keep it above what they get.
RunResult run_cli_with_file_limit(const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_directory, std::int64_t limit,
                                  const std::map<std::string, std::string>& env = {});

// Exit status of run_unprivileged when the program cannot be run without
// root's rights (they cannot be dropped, or the binary is out of reach then).
inline constexpr int kCannotRunUnprivileged = 125;

// Runs the built binary like run_cli, but as a user without the right to
// override file permissions: under root the child becomes nobody first, so
// a read-only file really cannot be opened for writing. The directory is
// opened up for that user.
RunResult run_unprivileged(const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                           const std::map<std::string, std::string>& env = {});

// Runs the driver in this process, with the disk service given.
RunResult run_in_process(const std::vector<std::string>& arguments, DiskService& disk);

}  // namespace velmar::testing
