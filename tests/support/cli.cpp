#include "support/cli.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cli/driver.h"
#include "support/captured_console.h"
#include "support/temp_dir.h"

namespace velmar::testing {

// The number is padded to four digits, so 12 gives VLM0012E; 32 bytes hold the prefix for any int.
std::string error_output(int number, const std::string& text) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "VLM%04dE  Error: ", number);
  return prefix + text + ".\n" + kUsage;
}

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This process's environment with env's names set or, for an empty
// value, taken out.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (!env.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) entries.push_back(name + "=" + value);
  }
  return entries;
}

}  // namespace

RunResult run_binary(const std::vector<std::string>& arguments, const std::function<void()>& prepare, int exec_failure,
                     const std::map<std::string, std::string>* env) {
  TempDir capture;
  const std::string out_path = (capture / "stdout").string();
  const std::string err_path = (capture / "stderr").string();
  std::vector<std::string> argv_text{VELMAR_BINARY};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> envp_text;
  std::vector<char*> envp;
  if (env != nullptr) {
    envp_text = environment_with(*env);
    for (auto& text : envp_text) envp.push_back(text.data());
    envp.push_back(nullptr);
  }

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    prepare();
    if (env != nullptr) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      execv(argv[0], argv.data());
    }
    _exit(exec_failure);
  }
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
  }
  RunResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

RunResult run_cli(const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                  const std::map<std::string, std::string>& env) {
  return run_binary(
      arguments,
      [&] {
        if (chdir(working_directory.c_str()) != 0) _exit(126);
      },
      127, &env);
}

RunResult run_cli_with_file_limit(const std::vector<std::string>& arguments,
                                  const std::filesystem::path& working_directory, std::int64_t limit,
                                  const std::map<std::string, std::string>& env) {
  return run_binary(
      arguments,
      [&] {
        if (chdir(working_directory.c_str()) != 0) _exit(126);
        // Past the limit a write fails with EFBIG; the signal that comes with
        // it would end the program instead.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit file_size{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(126);
      },
      127, &env);
}

RunResult run_unprivileged(const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                           const std::map<std::string, std::string>& env) {
  std::filesystem::permissions(working_directory, std::filesystem::perms::all);
  const bool dropped = geteuid() == 0;
  return run_binary(
      arguments,
      [&] {
        if (dropped) {
          constexpr uid_t kNobody = 65534;
          if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(kCannotRunUnprivileged);
          }
        }
        if (chdir(working_directory.c_str()) != 0) _exit(dropped ? kCannotRunUnprivileged : 126);
      },
      dropped ? kCannotRunUnprivileged : 127, &env);
}

RunResult run_in_process(const std::vector<std::string>& arguments, DiskService& disk) {
  std::vector<std::string> argv{"velmar"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CapturedConsole captured;
  RunResult result;
  result.status = run_velmar(argv, captured.console(), disk);
  result.out = captured.out();
  result.err = captured.err();
  return result;
}

}  // namespace velmar::testing
