/*
 * Checks how a command line becomes operations, console lines, usage text and an exit status,
 * without carrying out any operation. Recording() fills an Operations table that writes to the
 * same stream as Dispatch, so comparing one string settles the choice of operation, its arguments
 * and the order. The cases cover precedence and usage errors, the status of failing commands with
 * the -check and -timeout options, and the password from the environment.
 */
#include "command/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "usage_listing.h"

namespace vardel::command {
namespace {

// Operations that only write "<name arg|arg...>" lines to the console stream, so a case
// sees both which operations ran, with what, and in which order relative to the
// announcements.
// Each returns `ok`.
Operations Recording(std::ostream& out, bool ok = true) {
  // The operations below copy this lambda, so they stay usable after Recording returns; only the
  // stream, held by reference, has to outlive them.
  auto line = [&out, ok](const std::string& name, std::initializer_list<std::string> args) {
    out << "<" << name;
    const char* sep = " ";
    for (const auto& a : args) {
      // A space comes before the first argument and "|" before the others. An empty argument keeps
      // its separator, so a missing value shows up: a.yaml with three empty paths gives
      // "a.yaml|||".
      out << sep << a;
      sep = "|";
    }
    out << ">\n";
    return ok;
  };
  Operations ops;
  ops.testVNCServer = [=](const std::string& a, const std::string& p) {
    return line("testVNCServer", {a, p});
  };
  ops.collectBMCInfo = [=](const std::string& a, const std::string& u, const std::string& p,
                           const std::string& m) {
    return line("collectBMCInfo", {a, u, p, m});
  };
  ops.collectBMCPowerInfo = [=](const std::string& a, const std::string& u, const std::string& p,
                                const std::string& m) {
    return line("collectBMCPowerInfo", {a, u, p, m});
  };
  ops.collectBMCHealth = [=](const std::string& a, const std::string& u, const std::string& p,
                             const std::string& m) {
    return line("collectBMCHealth", {a, u, p, m});
  };
  ops.updateVNCPassword = [=](const std::string& a, const std::string& u, const std::string& p,
                              const std::string& m, const std::string& vs) {
    return line("updateVNCPassword", {a, u, p, m, vs});
  };
  ops.showServerStates = [=](const std::string& e) { return line("showServerStates", {e}); };
  ops.reloadServer = [=](const std::string& e) { return line("reloadServer", {e}); };
  ops.reportServer = [=](const std::string& e, const std::string& n) {
    return line("reportServer", {e, n});
  };
  ops.updateNetInstallStatus = [=](const std::string& e, const std::string& sn,
                                   const std::string& s) {
    return line("updateNetInstallStatus", {e, sn, s});
  };
  ops.updateNetDiscardStatus = [=](const std::string& e, const std::string& sn,
                                   const std::string& s) {
    return line("updateNetDiscardStatus", {e, sn, s});
  };
  ops.runServer = [=](const std::string& l, const std::string& c, const std::string& ca,
                      const std::string& cert, const std::string& key, const std::string& e) {
    return line("runServer", {l, c, ca, cert, key, e});
  };
  ops.checkConfig = [=](const std::string& c, const std::string& ca, const std::string& cert,
                        const std::string& key) {
    return line("checkConfig", {c, ca, cert, key});
  };
  // This operation has no result, so `ok` plays no part in it.
  ops.setTimeout = [=](int64_t s) { line("setTimeout", {std::to_string(s)}); };
  return ops;
}

// What the error stream must hold: nothing, the option listing alone, or the listing below a
// "Usage of" line, which may itself follow an error line.
enum class Err { kNone, kListing, kHeadedListing };

struct Case {
  std::vector<std::string> args;
  std::string out;
  Err err = Err::kNone;
  std::string err_first_line = "";  // before a headed listing
  int status = -1;                  // -1: 2 (a usage error) with a listing, 0 otherwise
};

const std::string kBMC[] = {"-A", "10.0.0.5", "-U", "admin", "-P", "secret"};
// Puts a complete BMC login between the two lists, so With({"-V"}, {"-vs", "v"}) gives -V, then
// address, user and password, then -vs v.
std::vector<std::string> With(std::initializer_list<std::string> before,
                              std::initializer_list<std::string> after = {}) {
  std::vector<std::string> v(before);
  v.insert(v.end(), std::begin(kBMC), std::end(kBMC));
  v.insert(v.end(), after);
  return v;
}

TEST(DispatchTest, Chain) {
  // The socket expected wherever a case gives no -e.
  const std::string sock = "/tmp/vardel-agent.socket";
  // The rows fix which option wins. With -v, -T, -C, -I, -H, -D, -ri or -R, one operation or
  // message ends the run and the other commands on the line are ignored. -ni, -nd, -V and -S can
  // be combined, and a missing argument stops whatever would follow: "-ni -sn SN3 -V -S" updates
  // the install status, then ends at the missing BMC address without starting the server. Parsing
  // ends at the first word that is no option, so "stray -v" does nothing, and a help option
  // prevails over -v.
  const Case cases[] = {
      {{}, ""},
      {{"stray", "-v"}, ""},
      {With({"-v", "-C", "-T", "-S"}), std::string("vardel-agent version ") + kVersion + "\n"},
      {{"-T", "-C"}, "require VNC server address\n", Err::kListing},
      {With({"-T", "-va", "192.0.2.1:5900", "-C"}), "<testVNCServer 192.0.2.1:5900|tcp>\n"},
      {{"-T", "-va", "h:1", "-vp", "tls"}, "<testVNCServer h:1|tls>\n"},
      {{"-C", "-U", "u", "-P", "p"}, "require BMC Address\n", Err::kListing},
      {{"-C", "-A", "a", "-P", "p"}, "require BMC username\n", Err::kListing},
      {{"-C", "-A", "a", "-U", "u"}, "require BMC password\n", Err::kListing},
      {With({"-C", "-I", "-D"}),
       "vardel-agent collect BMC info\n<collectBMCInfo 10.0.0.5|admin|secret|default>\n"},
      {{"-I", "-D"}, "require BMC Address\n", Err::kListing},
      {{"-H", "-D"}, "require BMC Address\n", Err::kListing},
      {With({"-H", "-M", "IPMI", "-D"}),
       "vardel-agent collect BMC health\n<collectBMCHealth 10.0.0.5|admin|secret|IPMI>\n"},
      {With({"-I", "-M", "IPMI", "-D"}),
       "vardel-agent collect BMC power info\n"
       "<collectBMCPowerInfo 10.0.0.5|admin|secret|IPMI>\n"},
      {{"-D", "-ri", "-R"}, "vardel-agent show server state\n<showServerStates " + sock + ">\n"},
      {{"-ri", "-R", "-ni", "-sn", "x"},
       "vardel-agent report server info require server name",
       Err::kNone,
       "",
       2},
      {{"-ri", "-rn", "web-1", "-e", "/run/a.sock"},
       "vardel-agent report server web-1 info\n<reportServer /run/a.sock|web-1>\n"},
      {{"-R", "-ni", "-sn", "x", "-S"},
       "vardel-agent reload server\n<reloadServer " + sock + ">\n"},
      {{"-ni", "-nd", "-sn", "SN1", "-si", "Finished", "-sd", "Failed"},
       "vardel-agent update net install status\n"
       "<updateNetInstallStatus " +
           sock +
           "|SN1|Finished>\n"
           "vardel-agent update net discard status\n"
           "<updateNetDiscardStatus " +
           sock + "|SN1|Failed>\n"},
      {{"-nd", "-sn", "SN2"},
       "vardel-agent update net discard status\n<updateNetDiscardStatus " + sock + "|SN2|>\n"},
      {{"-ni", "-S"},
       "vardel-agent update net install status\nrequire serial number\n",
       Err::kListing},
      {{"-ni", "-nd", "-S"},
       "vardel-agent update net install status\nrequire serial number\n",
       Err::kListing},
      {{"-nd", "-S"},
       "vardel-agent update net discard status\nrequire serial number\n",
       Err::kListing},
      {With({"-V", "-S"}, {"-vs", "vnc-pw"}),
       "vardel-agent set VNC password\n<updateVNCPassword 10.0.0.5|admin|secret|default|vnc-pw>\n"
       "vardel-agent run in server mode\n<runServer 0.0.0.0:7443|config.yaml||||" +
           sock + ">\n"},
      {With({"-V", "-S"}), "require VNC password\n", Err::kListing},
      {{"-V", "-S", "-vs", "x"}, "require BMC Address\n", Err::kListing},
      {{"-ni", "-sn", "SN3", "-V", "-S"},
       "vardel-agent update net install status\n<updateNetInstallStatus " + sock +
           "|SN3|>\n"
           "require BMC Address\n",
       Err::kListing},
      {{"-S", "-l", "127.0.0.1:8443", "-c", "/etc/a.yaml", "-ca", "ca.pem", "-cert", "c.pem",
        "-key", "k.pem", "-e", "/run/b.sock"},
       "vardel-agent run in server mode\n"
       "<runServer 127.0.0.1:8443|/etc/a.yaml|ca.pem|c.pem|k.pem|/run/b.sock>\n"},
      {{"-x"}, "", Err::kHeadedListing, "flag provided but not defined: -x", 2},
      {{"-v", "-A"}, "", Err::kHeadedListing, "flag needs an argument: -A", 2},
      {{"-C=maybe"},
       "",
       Err::kHeadedListing,
       "invalid boolean value \"maybe\" for -C: parse error",
       2},
      {{"-h", "-v"}, "", Err::kHeadedListing, "", 0},
      {{"-v", "-help"}, "", Err::kHeadedListing, "", 0},
      {{"-C=false", "-v=1"}, std::string("vardel-agent version ") + kVersion + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    int status = Dispatch(c.args, "./agent", Recording(out), out, err);
    // An explicit status wins; otherwise the plain listing means 2 and anything else 0. The headed
    // rows state theirs because that listing serves both a bad option (2) and a request for help
    // (0), and -ri without a name states 2 because it prints no listing.
    EXPECT_EQ(status, c.status >= 0 ? c.status : c.err == Err::kListing ? 2 : 0);
    EXPECT_EQ(out.str(), c.out);
    std::string want_err;
    if (c.err == Err::kListing) want_err = kUsageListing;
    // For -x this builds "flag provided but not defined: -x", then "Usage of ./agent:" and the
    // listing. For -h there is no first line. The name after "Usage of" is the second argument of
    // Dispatch.
    if (c.err == Err::kHeadedListing) {
      if (!c.err_first_line.empty()) want_err = c.err_first_line + "\n";
      want_err += std::string("Usage of ./agent:\n") + kUsageListing;
    }
    EXPECT_EQ(err.str(), want_err);
  }
}

// A command that fails exits 1; the combined ones with the worst of their statuses.
TEST(DispatchTest, FailedCommandsExitOne) {
  // `ok` is the result that each recorded operation returns.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int status;
  };
  // A failed operation gives 1, which keeps it apart from the 2 of a usage error. The two rows
  // with `ok` true show that -check and -timeout leave a successful status at 0.
  const Case cases[] = {
      {With({"-C"}), false, 1},
      {With({"-I"}), false, 1},
      {{"-T", "-va", "h:1"}, false, 1},
      {{"-D"}, false, 1},
      {{"-R"}, false, 1},
      {{"-ri", "-rn", "web-1"}, false, 1},
      {{"-ni", "-sn", "SN1"}, false, 1},
      {With({"-V"}, {"-vs", "v"}), false, 1},
      {{"-S"}, false, 1},
      {{"-S", "-check"}, false, 1},
      {{"-S", "-check", "-c", "a.yaml"}, true, 0},
      {With({"-C", "-timeout", "5"}), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    EXPECT_EQ(Dispatch(c.args, "./agent", Recording(out, c.ok), out, err), c.status);
    // The command line itself was valid, so even a failed command must not bring up the usage
    // listing.
    EXPECT_EQ(err.str(), "");
  }
  // -check runs instead of the server; -timeout reaches the commands before they run.
  std::ostringstream out, err;
  EXPECT_EQ(Dispatch({"-S", "-check", "-c", "a.yaml", "-timeout", "7"}, "./agent", Recording(out),
                     out, err),
            0);
  // The timeout comes first although -timeout stands last on the command line, and no runServer
  // line follows in spite of -S. The three bars separate the configuration path from the empty CA,
  // certificate and key.
  EXPECT_EQ(out.str(), "<setTimeout 7>\n<checkConfig a.yaml|||>\n");
  // Zero and a negative number are too small, 3601 is too large, and "5s" is not a plain number.
  for (const char* bad : {"0", "-1", "3601", "5s"}) {
    SCOPED_TRACE(bad);
    std::ostringstream o, e;
    EXPECT_EQ(Dispatch(With({"-C", "-timeout", bad}), "./agent", Recording(o), o, e), 2);
    // The value is refused before anything is announced or called, setTimeout included.
    EXPECT_EQ(o.str(), "");  // nothing ran
    EXPECT_NE(e.str().find("for -timeout"), std::string::npos);
  }
}

// The password may come from the environment, where other users cannot see it; -P wins.
TEST(DispatchTest, PasswordFromTheEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> args;
    std::string out;
    Err err = Err::kNone;
  };
  // The rows for -C, -I and -V show that each of them falls back to the variable. A variable that
  // is set but empty counts like an unset one: both end in the missing-password error.
  const Case cases[] = {
      {"from-env",
       {"-C", "-A", "a", "-U", "u"},
       "vardel-agent collect BMC info\n<collectBMCInfo a|u|from-env|default>\n"},
      {"from-env",
       {"-I", "-A", "a", "-U", "u", "-M", "ipmi"},
       "vardel-agent collect BMC power info\n<collectBMCPowerInfo a|u|from-env|ipmi>\n"},
      {"from-env",
       {"-V", "-A", "a", "-U", "u", "-vs", "vnc"},
       "vardel-agent set VNC password\n<updateVNCPassword a|u|from-env|default|vnc>\n"},
      {"from-env",
       {"-C", "-A", "a", "-U", "u", "-P", "given"},
       "vardel-agent collect BMC info\n<collectBMCInfo a|u|given|default>\n"},
      {"", {"-C", "-A", "a", "-U", "u"}, "require BMC password\n", Err::kListing},
      {nullptr, {"-I", "-A", "a", "-U", "u"}, "require BMC password\n", Err::kListing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env " + (c.env ? c.env : "unset"));
    if (c.env != nullptr) {
      setenv(kPasswordVariable, c.env, 1);
    } else {
      // Drops a value inherited from the shell that runs the tests, which would otherwise supply
      // the password this row expects to be missing.
      unsetenv(kPasswordVariable);
    }
    std::ostringstream out, err;
    int status = Dispatch(c.args, "./agent", Recording(out), out, err);
    // Cleared before the checks so that no value reaches later cases in this process. The rows of
    // the Chain case that expect "require BMC password" depend on the variable being absent.
    unsetenv(kPasswordVariable);
    EXPECT_EQ(status, c.err == Err::kListing ? 2 : 0);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err == Err::kListing ? kUsageListing : "");
  }
}

}  // namespace
}  // namespace vardel::command
