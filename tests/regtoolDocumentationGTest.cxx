/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// The man page and the bash completion against the program: every option of the usage is documented and
// completed, the man page carries the build's version and renders without a warning.
#include "regtoolTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using regtool_test::ProcessResult;
using regtool_test::ReadFile;
using regtool_test::RunProcess;
using regtool_test::RunRegtool;

namespace
{
const std::string  manPage = std::string(REGTOOL_BINARY_DIR) + "/regtool.1";
const std::string  completionFile = std::string(REGTOOL_SOURCE_DIR) + "/docs/regtool.bash-completion";
const char * const bashCompletion = "/usr/share/bash-completion/bash_completion";

/** Every long option that the usage shows, without its value ("--output-grid"). */
std::set<std::string>
UsageLongOptions()
{
  const ProcessResult   usage = RunRegtool({ "--help" });
  std::set<std::string> options;
  const std::regex      longOption("--([a-z][a-z-]*)");
  for (const auto & line : regtool_test::SplitLines(usage.standardOutput))
  {
    // The option column only: the help texts mention other options.
    const std::string column = line.substr(0, std::min<std::size_t>(line.size(), 29));
    for (std::sregex_iterator it(column.begin(), column.end(), longOption), end; it != end; ++it)
    {
      options.insert((*it)[0]);
    }
  }
  return options;
}

/** The option as the man page's source writes it, with its hyphens escaped. */
std::string
ManPageSpelling(const std::string & option)
{
  return std::regex_replace(option, std::regex("-"), "\\-");
}
} // namespace

TEST(regtoolDocumentation, EveryUsageOptionIsInTheManPageAndTheCompletion)
{
  const auto options = UsageLongOptions();
  ASSERT_GE(options.size(), 10u) << "the usage's options were not found";
  const std::string page = ReadFile(manPage);
  const std::string completion = ReadFile(completionFile);
  ASSERT_FALSE(page.empty()) << manPage;
  ASSERT_FALSE(completion.empty()) << completionFile;
  for (const auto & option : options)
  {
    EXPECT_NE(page.find(ManPageSpelling(option)), std::string::npos) << option << " is not in the man page";
    EXPECT_NE(completion.find(option), std::string::npos) << option << " is not in the completion";
  }
  EXPECT_NE(page.find(std::string("\"regtool ") + REGTOOL_VERSION + "\""), std::string::npos)
    << "the man page's header carries the version of the build";
}

TEST(regtoolDocumentation, ManPageRendersWithoutWarnings)
{
  if (access("/usr/bin/groff", X_OK) != 0)
  {
    GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
  }
  const ProcessResult result = RunProcess({ "/usr/bin/groff", "-ww", "-z", "-man", manPage });

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "") << "groff's warnings";
}

TEST(regtoolDocumentation, CompletionOffersEveryOptionAndValue)
{
  if (access(bashCompletion, R_OK) != 0)
  {
    GTEST_SKIP() << "bash-completion is not installed (Debian package bash-completion; scripts/test installs it)";
  }
  // The completion's answer, one word a line, for the words typed so far (the last one being completed).
  const auto complete = [](const std::string & words)
  {
    const std::string script = std::string("source ") + bashCompletion + "; source " + completionFile +
                               "; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                               "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _regtool; " +
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const ProcessResult result = RunProcess({ "/bin/bash", "-c", script });
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const auto lines = regtool_test::SplitLines(result.standardOutput);
    return std::set<std::string>(lines.begin(), lines.end());
  };

  const auto offered = complete("regtool --");
  for (const auto & option : UsageLongOptions())
  {
    EXPECT_TRUE(offered.count(option) == 1 || offered.count(option + "=") == 1) << option << " is not offered";
  }
  EXPECT_EQ(complete("regtool --output-grid ''"), (std::set<std::string>{ "fixed", "moving" }));
  EXPECT_EQ(complete("regtool --output-type s"), (std::set<std::string>{ "short" }));
}
