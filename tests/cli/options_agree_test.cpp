// The options the program's help, the manual page's synopsis and the bash
// completion know are the same ones: an option added to the program is
// added to all three, or this fails.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

using OptionSet = std::set<std::string>;

std::string source_text(const std::string& relative) {
  std::ifstream in(std::string(VELMAR_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text_of(const OptionSet& options) {
  std::string text;
  for (const std::string& option : options) text += option + " ";
  return text;
}

// The first word of each help line that begins with "-": "-v <image>
// <drive>" gives -v.
OptionSet options_of_help(const std::string& help) {
  OptionSet options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    options.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  return options;
}

// Every option the SYNOPSIS section names: "\-x" or "\-\-word" in roff.
OptionSet options_of_synopsis(const std::string& page) {
  const std::size_t start = page.find(".SH SYNOPSIS\n");
  const std::size_t end = page.find("\n.SH ", start + 1);
  const std::string synopsis = page.substr(start, end - start);
  OptionSet options;
  const std::regex option(R"(\\-\\-([a-z]+)|\\-([A-Za-z])(?![A-Za-z]))");
  for (auto it = std::sregex_iterator(synopsis.begin(), synopsis.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert((*it)[1].matched ? "--" + (*it)[1].str() : "-" + (*it)[2].str());
  }
  return options;
}

// The words the completion offers as options: each assignment to its
// "options" list.
OptionSet options_of_completion(const std::string& script) {
  OptionSet options;
  const std::regex list(R"--(\boptions\+?="([^"]*)")--");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), list); it != std::sregex_iterator(); ++it) {
    std::istringstream words((*it)[1].str());
    for (std::string word; words >> word;) options.insert(word);
  }
  return options;
}

TEST(OptionsAgree, HelpManualSynopsisAndCompletion) {
  TempDir dir;
  const RunResult help = run_cli({"--help"}, dir.path());
  ASSERT_EQ(help.status, 0);
  const OptionSet from_help = options_of_help(help.out);
  const OptionSet from_manual = options_of_synopsis(source_text("doc/velmar.1"));
  const OptionSet from_completion = options_of_completion(source_text("scripts/completion/velmar"));
  // Each reader found what it looks for.
  for (const OptionSet* options : {&from_help, &from_manual, &from_completion}) {
    EXPECT_TRUE(options->contains("--help") && options->contains("-h") && options->contains("-c")) << text_of(*options);
  }
  EXPECT_EQ(text_of(from_manual), text_of(from_help)) << "the manual page's SYNOPSIS and --help";
  EXPECT_EQ(text_of(from_completion), text_of(from_help)) << "the completion and --help";
}

}  // namespace
}  // namespace velmar::testing
