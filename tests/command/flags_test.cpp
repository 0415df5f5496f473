/*
 * Feeds argument lists to the option parser and compares the outcome, the values, the leftover
 * arguments and the error text with tables. ParseWith registers one fixed set of options, parses,
 * and copies the results into a Parsed, which both table tests then check. The expected listing
 * describes that same set, so an option added to or changed in ParseWith needs the same change in
 * kListing. The last test builds its own set and prints the listing without parsing at all.
 */
#include "command/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vardel::command {
namespace {

struct Parsed {
  FlagSet::Outcome outcome = FlagSet::Outcome::kOk;
  bool b = false;
  bool ni = false;
  std::string s;
  std::string e;
  std::vector<std::string> rest;
  std::string err;
};

// The option calls return pointers whose targets are read only after Parse has run. The values are
// copied out, because the FlagSet itself ends with this function.
Parsed ParseWith(const std::vector<std::string>& args) {
  FlagSet fs("prog");
  const bool* b = fs.Bool("b", false, "a switch");
  const bool* ni = fs.Bool("ni", false, "two letters");
  // Neither n nor i is used by a table row. They exist so that a parser which split -ni into
  // single letters would have something to set, and the check after Parse runs for each row of
  // both tables.
  const bool* n = fs.Bool("n", false, "only n");
  const bool* i = fs.Bool("i", false, "only i");
  const std::string* s = fs.String("s", "", "a text");
  // The non-empty default tells an absent option from one set to nothing: no -e gives "/tmp/x",
  // while -e followed by an empty argument gives "".
  const std::string* e = fs.String("e", "/tmp/x", "with default");
  std::ostringstream err;
  Parsed p;
  p.outcome = fs.Parse(args, err);
  p.b = *b;
  p.ni = *ni;
  EXPECT_FALSE(*n || *i) << "-ni must never set -n or -i";
  p.s = *s;
  p.e = *e;
  p.rest = fs.Args();
  p.err = err.str();
  return p;
}

struct OkCase {
  std::vector<std::string> args;
  bool b;
  bool ni;
  std::string s;
  std::string e;
  std::vector<std::string> rest;
};

// The value starts after the first '=', so --s=v=w yields "v=w". Only one "--" is consumed: in -ni
// -- -- -b the second one stays in the leftover arguments, followed by -b.
TEST(FlagSetTest, AcceptedForms) {
  const OkCase cases[] = {
      {{}, false, false, "", "/tmp/x", {}},
      {{"-b"}, true, false, "", "/tmp/x", {}},
      {{"--b"}, true, false, "", "/tmp/x", {}},
      {{"-ni"}, false, true, "", "/tmp/x", {}},
      {{"-s", "v"}, false, false, "v", "/tmp/x", {}},
      {{"-s=v"}, false, false, "v", "/tmp/x", {}},
      {{"--s=v=w"}, false, false, "v=w", "/tmp/x", {}},
      {{"-s="}, false, false, "", "/tmp/x", {}},
      // A string option takes the next argument even when it looks like an option.
      {{"-s", "-b"}, false, false, "-b", "/tmp/x", {}},
      {{"-e", ""}, false, false, "", "", {}},
      // The last occurrence wins.
      {{"-s", "a", "-s", "b"}, false, false, "b", "/tmp/x", {}},
      // Booleans never take the next argument: "false" ends the options.
      {{"-b", "false", "-ni"}, true, false, "", "/tmp/x", {"false", "-ni"}},
      {{"-b=false"}, false, false, "", "/tmp/x", {}},
      {{"-b", "-b=0"}, false, false, "", "/tmp/x", {}},
      {{"-b=1"}, true, false, "", "/tmp/x", {}},
      {{"-b=t"}, true, false, "", "/tmp/x", {}},
      {{"-b=T"}, true, false, "", "/tmp/x", {}},
      {{"-b=TRUE"}, true, false, "", "/tmp/x", {}},
      {{"-b=True"}, true, false, "", "/tmp/x", {}},
      {{"-b=F"}, false, false, "", "/tmp/x", {}},
      {{"-b=FALSE"}, false, false, "", "/tmp/x", {}},
      {{"-b=False"}, false, false, "", "/tmp/x", {}},
      // Parsing stops at the first non-option and after "--".
      {{"x", "-b"}, false, false, "", "/tmp/x", {"x", "-b"}},
      {{"-", "-b"}, false, false, "", "/tmp/x", {"-", "-b"}},
      {{"--", "-b"}, false, false, "", "/tmp/x", {"-b"}},
      {{"-ni", "--", "--", "-b"}, false, true, "", "/tmp/x", {"--", "-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
    // A successful parse must also leave the error stream untouched.
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.ni, c.ni);
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.e, c.e);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// Entries are sorted by name. A one-letter switch keeps its text on the same line after a tab;
// other entries put it on the next line. False and empty defaults are not shown.
const char kListing[] =
    "  -b\ta switch\n"
    "  -e string\n"
    "    \twith default (default \"/tmp/x\")\n"
    "  -i\tonly i\n"
    "  -n\tonly n\n"
    "  -ni\n"
    "    \ttwo letters\n"
    "  -s string\n"
    "    \ta text\n";

struct FailCase {
  std::vector<std::string> args;
  FlagSet::Outcome outcome = FlagSet::Outcome::kOk;
  std::string first_line;  // before the usage listing; empty for help
};

// Errors name the option with a single dash, so --zz=1 is reported as -zz, but bad syntax is
// quoted as given, as with ---b. Help ends parsing at once: the undefined -x after -help causes no
// error.
TEST(FlagSetTest, RejectedFormsPrintTheErrorAndTheListing) {
  const FailCase cases[] = {
      {{"-x"}, FlagSet::Outcome::kError, "flag provided but not defined: -x"},
      {{"-nid"}, FlagSet::Outcome::kError, "flag provided but not defined: -nid"},
      {{"-b", "--zz=1"}, FlagSet::Outcome::kError, "flag provided but not defined: -zz"},
      {{"-s"}, FlagSet::Outcome::kError, "flag needs an argument: -s"},
      {{"-b", "-e"}, FlagSet::Outcome::kError, "flag needs an argument: -e"},
      {{"-b=yes"}, FlagSet::Outcome::kError, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, FlagSet::Outcome::kError, "invalid boolean value \"\" for -b: parse error"},
      {{"---b"}, FlagSet::Outcome::kError, "bad flag syntax: ---b"},
      {{"-=b"}, FlagSet::Outcome::kError, "bad flag syntax: -=b"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-b", "-help", "-x"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Help has no error line, so the output must begin directly with the usage heading, without an
    // empty line.
    std::string expected = c.first_line.empty() ? "" : c.first_line + "\n";
    expected += std::string("Usage of prog:\n") + kListing;
    EXPECT_EQ(p.err, expected);
  }
}

TEST(FlagSetTest, ListingQuotesDefaultsAndShowsTrueBooleans) {
  FlagSet fs("p");
  (void)fs.Bool("on", true, "starts on");
  (void)fs.String("q", "say \"hi\"\\", "quoted");
  (void)fs.String("Z", "", "capital sorts first");
  std::ostringstream err;
  fs.PrintDefaults(err);
  EXPECT_EQ(err.str(),
            "  -Z string\n"
            "    \tcapital sorts first\n"
            "  -on\n"
            "    \tstarts on (default true)\n"
            "  -q string\n"
            "    \tquoted (default \"say \\\"hi\\\"\\\\\")\n");
}

}  // namespace
}  // namespace vardel::command
