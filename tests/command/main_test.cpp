// The real executable: exit statuses and which stream each text goes to.
#include <gtest/gtest.h>

#include "support/test_util.h"
#include "usage_listing.h"

namespace vardel::command {
namespace {

using vardel::testing::CommandOptions;
using vardel::testing::CommandResult;
using vardel::testing::RunCommand;

// Takes four variables out of the inherited environment so that settings of the host cannot change
// the results. The logging test passes SENTRYDSN although it is on that list, so it relies on env
// winning over unset_env.
CommandResult RunAgent(const std::vector<std::string>& args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  CommandOptions options;
  options.unset_env = {"SENTRYDSN", "FEISHU_HOOK", "FEISHU_TITLE", "REGION"};
  options.env = std::move(env);
  CommandResult r = RunCommand(VARDEL_AGENT_BIN, args, options);
  EXPECT_EQ(r.start_error, "");
  EXPECT_FALSE(r.timed_out);
  return r;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// What -v must print, found the way a packager would: the changelog's version (through
// the build) and the commit git names for the source tree.
std::string ExpectedVersionLine() {
  // The commit falls back to "unknown" when git fails, as in a tree without a repository, or
  // prints no more than a newline. Otherwise the first line is taken without its line end. Twelve
  // digits is a minimum for git, which lengthens an ambiguous abbreviation.
  CommandResult git =
      RunCommand("/usr/bin/git", {"-C", VARDEL_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"});
  std::string commit = git.exit_status == 0 && git.out.size() > 1
                           ? git.out.substr(0, git.out.find('\n'))
                           : std::string("unknown");
  return std::string("vardel-agent version ") + VARDEL_EXPECTED_VERSION + " (commit " + commit +
         ")\n";
}

TEST(MainTest, ConsoleTextsAndExitStatus) {
  const std::string version = ExpectedVersionLine();
  // The usage heading repeats the path the program was started by, so it is built from the same
  // VARDEL_AGENT_BIN that RunAgent runs.
  const std::string headed = std::string("Usage of ") + VARDEL_AGENT_BIN + ":\n" + kUsageListing;
  // Both streams are compared whole. A missing argument puts its message on the output and the
  // bare listing on the error stream, while a flag that cannot be parsed puts message, heading and
  // listing on the error stream. Flags are read in order: -help ends the reading before -undefined
  // is met, hence status 0.
  const Case cases[] = {
      {{}, 0, "", ""},
      {{"-v", "-C", "-S"}, 0, version, ""},
      {{"--v"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-version", "-S"}, 0, version, ""},
      {{"-C", "-U", "u", "-P", "p"}, 2, "require BMC Address\n", kUsageListing},
      {{"-ri"}, 2, "vardel-agent report server info require server name", ""},
      {{"-ni", "-S"},
       2,
       "vardel-agent update net install status\nrequire serial number\n",
       kUsageListing},
      {{"-T"}, 2, "require VNC server address\n", kUsageListing},
      {{"-V", "-M", "ipmi", "-A", "192.0.2.10", "-U", "u", "-P", "p", "-vs", "v"},
       1,
       "vardel-agent set VNC password\nUpdate VNC password got error: Feature not support\n",
       ""},
      {{"-undefined"}, 2, "", "flag provided but not defined: -undefined\n" + headed},
      {{"-c"}, 2, "", "flag needs an argument: -c\n" + headed},
      {{"-S=on"}, 2, "", "invalid boolean value \"on\" for -S: parse error\n" + headed},
      {{"-h"}, 0, "", headed},
      {{"-help", "-undefined"}, 0, "", headed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandResult r = RunAgent(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(MainTest, LoggingStartFailureEndsBeforeTheOptionsAreRead) {
  CommandResult r = RunAgent({"-v"}, {{"SENTRYDSN", "ftp://key@example.invalid/1"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  // Status 2 is also what a wrong flag gives, so the absent usage text is what tells the two
  // failures apart.
  EXPECT_EQ(r.err.find("Usage of"), std::string::npos);
}

}  // namespace
}  // namespace vardel::command
