/*
 * Checks how an IPMIOperator turns a command into an ipmitool run and the run into a Result.
 * IPMIArgs builds the argument list from the address, user and ipmiVer; IPMI() runs the tool,
 * retries once with -C 3 after a cipher refusal and decides between answer and error;
 * GetPowerStatus and CollectServerInfo parse what the tool printed. The fixture's fake tool
 * records arguments and password and replays answers that are set before the call. Runs also pass
 * through slots shared between operators, which limit how many overlap.
 */
#include "bmc/ipmi_operator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/fake_ipmitool.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using vardel::testing::FakeIpmitool;

class IPMIOperatorTest : public ::testing::Test {
 protected:
  std::unique_ptr<IPMIOperator> Operator(const std::string& address = "192.0.2.10",
                                         const std::string& password = "s3cret pass",
                                         int64_t timeout = 5) {
    return NewIPMIOperator(address, "admin", password, timeout, {tool.path()});
  }
  FakeIpmitool tool;
};

TEST_F(IPMIOperatorTest, ArgumentsAndPasswordChannel) {
  // The address is a URL with a web port and the password holds shell characters: the host alone
  // must reach -H, and the password must arrive without quoting or expansion.
  auto oper = Operator("https://192.0.2.10:443", "pa$$ 'word\"");
  tool.Answer("power_status", "Chassis Power is on\n");
  Result<std::string> r = oper->IPMI({"power", "status"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "Chassis Power is on\n");
  auto calls = tool.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // -E tells ipmitool to take the password from the environment, which keeps it out of the
  // argument list, where process listings would show it.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-H", "192.0.2.10", "-U", "admin", "-E", "-I",
                                                     "lanplus", "power", "status"}));
  // The password reaches the tool unchanged, and only through its environment.
  EXPECT_EQ(calls[0].password, "pa$$ 'word\"");
  for (const auto& a : calls[0].args) EXPECT_EQ(a.find("pa$$"), std::string::npos) << a;
}

TEST_F(IPMIOperatorTest, EmptyPasswordStillSetsTheVariable) {
  auto oper = Operator("192.0.2.10", "");
  tool.Answer("fru", "x: y\n");
  EXPECT_FALSE(oper->IPMI({"fru"}).err);
  ASSERT_EQ(tool.Calls().size(), 1u);
  EXPECT_EQ(tool.Calls()[0].password, "");
}

TEST_F(IPMIOperatorTest, InterfaceFollowsTheVersion) {
  auto oper = Operator();
  // A version the operator does not know gets no -I at all, which leaves the interface to the
  // tool's default.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {kIPMIv15, {"-I", "lan"}}, {kIPMIv2, {"-I", "lanplus"}}, {"ipmiv3", {}}};
  for (const auto& [version, iface] : cases) {
    oper->ipmiVer = version;
    std::vector<std::string> want = {"-H", "192.0.2.10", "-U", "admin", "-E"};
    want.insert(want.end(), iface.begin(), iface.end());
    want.push_back("fru");
    EXPECT_EQ(IPMIArgs(*oper, {"fru"}), want) << version;
  }
  oper->ipmiVer = kIPMIv2;
  // The cipher suite goes after the interface and before the command, since ipmitool expects its
  // options ahead of the subcommand.
  EXPECT_EQ(IPMIArgs(*oper, {"fru"}, "3"),
            (std::vector<std::string>{"-H", "192.0.2.10", "-U", "admin", "-E", "-I", "lanplus",
                                      "-C", "3", "fru"}));
}

// The exit status matters only when the output is blank. Text with status 1 or 3 is still an
// answer, blank output with status 0 is a success, and blank output with status 255 becomes the
// error "exit status 255".
TEST_F(IPMIOperatorTest, OutputDecidesTheResult) {
  struct Case {
    std::string output;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"Chassis Power is on\n", 0, ""},
      {"Chassis Power is on\n", 1, ""},  // printed something: an answer
      {"garbage \x01\x02\n", 3, ""},
      {"", 0, ""},
      {" \n\t\n", 0, ""},
      {"", 1, "exit status 1"},
      {"\n  \n", 255, "exit status 255"},
  };
  auto oper = Operator();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.output) + " status " + std::to_string(c.status));
    tool.Answer("power_status", c.output, c.status);
    Result<std::string> r = oper->IPMI({"power", "status"});
    EXPECT_EQ(r.value, c.output);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(static_cast<bool>(r.err), !c.err.empty());
  }
}

// A BMC that offers no cipher suite matching the tool's choice is asked once more with
// "-C 3"; any other failure is not retried, and the password stays out of argv throughout.
TEST_F(IPMIOperatorTest, CipherSuiteFallback) {
  struct Case {
    const char* name;
    std::vector<std::string> refused;  // suites the BMC refuses ("default": no -C)
    std::string error_output;          // printed by the tool when nothing is refused
    IPMIVersion version;
    std::vector<std::string> suites;  // -C of each call, "" for none
    std::string value;
    std::string err;
  };
  // A refusal counts whether the BMC sends it or the tool itself prints it, and a second refusal
  // ends in a text of its own. The wrong password gets a single call, since another suite would
  // not change the answer.
  const Case cases[] = {
      {"polite BMC", {}, "", kIPMIv2, {""}, "Chassis Power is on\n", ""},
      {"no suite 17", {"default", "17"}, "", kIPMIv2, {"", "3"}, "Chassis Power is on\n", ""},
      {"tool without the suite",
       {},
       "Unsupported cipher suite ID : 17\n",
       kIPMIv2,
       {"", "3"},
       "",
       "the BMC offers no matching cipher suite (tried the tool's choice, then -C 3)"},
      {"neither 17 nor 3",
       {"default", "17", "3"},
       "",
       kIPMIv2,
       {"", "3"},
       "",
       "the BMC offers no matching cipher suite (tried the tool's choice, then -C 3)"},
      {"wrong password",
       {},
       "RAKP 2 message indicates an error : unauthorized name\n"
       "Error: Unable to establish IPMI v2 / RMCP+ session\n",
       kIPMIv2,
       {""},
       "",
       "ipmitool: RAKP 2 message indicates an error : unauthorized name / Error: Unable to "
       "establish IPMI v2 / RMCP+ session (exit status 1)"},
      // IPMI 1.5 has no cipher suites: nothing to fall back to.
      {"lan interface",
       {"default"},
       "",
       kIPMIv15,
       {""},
       "",
       "ipmitool: Error in open session response message : no matching cipher suite / Error: "
       "Unable to establish IPMI v2 / RMCP+ session (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIpmitool fresh;
    fresh.RefuseCipherSuites(c.refused);
    if (c.error_output.empty()) {
      fresh.Answer("power_status", "Chassis Power is on\n");
    } else {
      // Standard output stays empty here, because text there would make the run count as an answer
      // despite status 1.
      fresh.Answer("power_status", "", 1, c.error_output);
    }
    auto oper = NewIPMIOperator("192.0.2.10", "admin", "cipher-secret", 5, {fresh.path()});
    oper->ipmiVer = c.version;
    Result<std::string> r = oper->IPMI({"power", "status"});
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.err.message(), c.err);
    std::vector<std::string> suites;
    for (const auto& call : fresh.Calls()) {
      suites.push_back(call.CipherSuite());
      EXPECT_EQ(call.Key(), "power_status");
      EXPECT_EQ(call.password, "cipher-secret");
      for (const auto& a : call.args) EXPECT_EQ(a.find("cipher-secret"), std::string::npos) << a;
    }
    EXPECT_EQ(suites, c.suites);
  }
}

// The tool's last lines replace a bare "exit status N": escaped, at most three, bounded.
TEST(IPMIToolReasonTest, LastLinesEscapedAndBounded) {
  // Blank lines do not count: of one, two, three and four the last three stay, joined by slashes.
  // The escape byte becomes four visible characters, so it cannot act on a terminal, and 1000
  // characters are cut to 400 plus three dots.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n \n", ""},
      {"Error: Unable to establish IPMI v2 / RMCP+ session\n",
       "Error: Unable to establish IPMI v2 / RMCP+ session"},
      {"one\ntwo\n\nthree\nfour\n", "two / three / four"},
      {"bad \x1b[31mcolour\n", "bad \\x1b[31mcolour"},
      {std::string(1000, 'x'), std::string(400, 'x') + "..."},
  };
  for (const auto& [stderr_text, want] : cases) {
    EXPECT_EQ(IPMIToolReason(stderr_text), want) << stderr_text;
  }
}

TEST_F(IPMIOperatorTest, PortOfTheAddressGoesToTheTool) {
  // 623 is the standard IPMI port and is left out, while 6230 becomes -p. A bare IPv6 address
  // keeps its colons, so the 5 of 2001:db8::5 is not a port; brackets are needed to add one. The
  // 443 of an https address is the web port and is dropped.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"192.0.2.10:6230", {"-H", "192.0.2.10", "-p", "6230"}},
      {"192.0.2.10:623", {"-H", "192.0.2.10"}},
      {"192.0.2.10", {"-H", "192.0.2.10"}},
      {"[2001:db8::5]:6231", {"-H", "2001:db8::5", "-p", "6231"}},
      {"2001:db8::5", {"-H", "2001:db8::5"}},
      {"https://192.0.2.10:443", {"-H", "192.0.2.10"}},
  };
  for (const auto& [address, head] : cases) {
    SCOPED_TRACE(address);
    auto oper = Operator(address);
    std::vector<std::string> want = head;
    want.insert(want.end(), {"-U", "admin", "-E", "-I", "lanplus", "fru"});
    EXPECT_EQ(IPMIArgs(*oper, {"fru"}), want);
  }
}

TEST(IPMICipherRefusalTest, WhatCountsAsARefusedSuite) {
  // The session error alone is not a refusal, as it also follows a wrong password; the line naming
  // the suite, algorithm or payload decides. A power command refused in the present state must not
  // trigger the cipher retry either.
  const std::pair<const char*, bool> cases[] = {
      {"Error in open session response message : no matching cipher suite\n\n"
       "Error: Unable to establish IPMI v2 / RMCP+ session\n",
       true},
      {"Error in open session response message : invalid integrity algorithm\n", true},
      {"Error in open session response message : no matching authentication payload\n", true},
      {"Unsupported cipher suite ID : 17\n", true},
      {"Error: Unable to establish IPMI v2 / RMCP+ session\n", false},
      {"RAKP 2 message indicates an error : unauthorized name\n", false},
      {"Set Chassis Power Control to Reset failed: Command not supported in present state\n",
       false},
      {"", false},
  };
  for (const auto& [text, refused] : cases) EXPECT_EQ(IsCipherSuiteRefusal(text), refused) << text;
}

TEST_F(IPMIOperatorTest, HungToolIsKilledAfterTheTimeout) {
  auto oper = Operator("192.0.2.10", "pw", 1);
  tool.Answer("power_status", "Chassis Power is on\n");
  // Sixty seconds against a timeout of one: the call can return early only if it does not wait for
  // the tool to finish.
  tool.Delay("power_status", 60);
  Result<std::string> r = oper->GetPowerStatus();
  EXPECT_EQ(r.value, kPowerUnknown);
  EXPECT_EQ(r.err.message(), oper->BinPath + " timed out after 1s and was killed");
}

TEST_F(IPMIOperatorTest, ToolThatClosesItsOutputAndHangsIsKilledToo) {
  vardel::testing::TempDir dir;
  // The script closes its standard output, so a reader sees the end at once while the process
  // lives on; waiting for the exit needs the timeout as well. exec replaces the shell with sleep,
  // so the killed process is the sleeping one and no child is left behind.
  const std::string hung = dir.WriteFile("ipmitool", "#!/bin/sh\nexec >&-\nexec sleep 60\n", 0755);
  auto oper = NewIPMIOperator("192.0.2.10", "u", "p", 1, {hung});
  Result<std::string> r = oper->IPMI({"power", "status"});
  EXPECT_EQ(r.err.message(), hung + " timed out after 1s and was killed");
}

TEST_F(IPMIOperatorTest, MissingToolFailsWithTheStartErrorOfTheFirstCandidate) {
  vardel::testing::TempDir dir;
  const std::string first = dir.File("bin/ipmitool"), second = dir.File("usr/bin/ipmitool");
  auto oper = NewIPMIOperator("192.0.2.10", "u", "p", 5, {first, second});
  EXPECT_EQ(oper->BinPath, first);
  Result<std::string> r = oper->IPMI({"power", "status"});
  EXPECT_EQ(r.err.message(), "fork/exec " + first + ": no such file or directory");
  Result<std::string> power = oper->GetPowerStatus();
  // kPowerUnknown accompanies the error, so a caller that reads just the value does not take the
  // server for off.
  EXPECT_EQ(power.value, kPowerUnknown);
  EXPECT_EQ(power.err.message(), "fork/exec " + first + ": no such file or directory");
  auto info = oper->CollectServerInfo();
  EXPECT_EQ(info.value, nullptr);
  EXPECT_EQ(info.err.message(), "fork/exec " + first + ": no such file or directory");
}

TEST(FindBinaryTest, FirstExistingCandidateElseTheFirst) {
  vardel::testing::TempDir dir;
  // File() names a path and WriteFile() creates it: a is absent, while b and c exist.
  const std::string a = dir.File("a"), b = dir.WriteFile("b", ""), c = dir.WriteFile("c", "");
  EXPECT_EQ(findBinary({a, b, c}), b);
  EXPECT_EQ(findBinary({c, b}), c);
  EXPECT_EQ(findBinary({a, dir.File("d")}), a);
  EXPECT_EQ(findBinary({}), "");
  EXPECT_EQ(DefaultIPMIToolPaths(),
            (std::vector<std::string>{"/bin/ipmitool", "/usr/bin/ipmitool"}));
}

TEST_F(IPMIOperatorTest, PowerStatusWords) {
  struct Case {
    std::string output;
    int status;
    std::string word;
    bool fails;
  };
  // The search ignores case and looks for off before on, anywhere in the text, so "soft off
  // pending" turns a line that also says "is on" into Off. The word unknown contains neither.
  const Case cases[] = {
      {"Chassis Power is off\n", 0, "Off", false},
      {"Chassis Power is on\n", 0, "On", false},
      {"CHASSIS POWER IS ON", 0, "On", false},
      {"Power is on, soft off pending", 0, "Off", false},  // "off" is tested first
      {"Chassis Power is unknown\n", 0, "Unknown", false},
      {"Chassis Power status: ?\n", 0, "Unknown", false},
      // Any printed text is an answer, and "session" holds "on".
      {"Error: Unable to establish IPMI v2 / RMCP+ session\n", 1, "On", false},
      {"", 1, "Unknown", true},
  };
  auto oper = Operator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    tool.Answer("power_status", c.output, c.status);
    Result<std::string> r = oper->GetPowerStatus();
    EXPECT_EQ(r.value, c.word);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails);
  }
}

TEST_F(IPMIOperatorTest, InventoryFromFruAndGuid) {
  struct Case {
    const char* name;
    std::string fru;
    int fru_status;
    std::string guid;
    int guid_status;
    ServerInfo want;
    bool fails;
  };
  // PowerState is kPowerUnknown in the records built here, because the operator's
  // CollectServerInfo does not query it; the manager's collectors fill it in.
  auto info = [](std::string manufacturer, std::string model, std::string serial,
                 std::string uuid) {
    ServerInfo s;
    s.Manufacturer = std::move(manufacturer);
    s.Model = std::move(model);
    s.SerialNumber = std::move(serial);
    s.UUID = std::move(uuid);
    s.PowerState = kPowerUnknown;
    return s;
  };
  // The manufacturer of the first device is blank, so it is taken from the PSU, while model and
  // serial stay with the first device. One record can thus mix values of several devices.
  const std::string two_devices =
      "FRU Device Description : Builtin FRU Device (ID 0)\n"
      " Chassis Type          : Rack Mount Chassis\n"
      " Product Manufacturer  : \n"
      " Product Name          : First Model\n"
      " Product Serial        : SN-1\n"
      "\n"
      "FRU Device Description : PSU (ID 1)\n"
      " Product Manufacturer  : Later Maker\n"
      " Product Name          : Second Model\n"
      " Product Serial        : SN-2\n";
  // A line is split at its first colon, so "Product Serial:A:B" gives A:B. Printed fru output with
  // status 1 still counts, in line with IPMI(), and empty fru output with status 0 gives an empty
  // record, not an error.
  const Case cases[] = {
      {"two devices: first non-empty value wins", two_devices, 0,
       "System GUID  : 4c4c4544-0031\nTimestamp : x\n", 0,
       info("Later Maker", "First Model", "SN-1", "4c4c4544-0031"), false},
      {"value keeps its colons, CRLF trimmed",
       " Product Name : Model: X\r\n Product Serial:A:B\r\n", 0, "GUID: a:b:c\r\n", 0,
       info("", "Model: X", "A:B", "a:b:c"), false},
      {"matching is case-sensitive", " product name : lower\n PRODUCT SERIAL : upper\n", 0, "", 0,
       info("", "", "", ""), false},
      {"garbage and no colon lines", "\x01\x02 garbage\nno colon here\n\n", 0, "junk", 0,
       info("", "", "", ""), false},
      {"guid failure is ignored", " Product Name : M\n", 0, "", 1, info("", "M", "", ""), false},
      {"fru failure fails", "", 1, "GUID: x\n", 0, ServerInfo{}, true},
      {"fru failure output wins over status", " Product Name : M\n", 1, "", 1,
       info("", "M", "", ""), false},
      {"empty fru output is an empty record", "", 0, "", 0, info("", "", "", ""), false},
  };
  auto oper = Operator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool.Answer("fru", c.fru, c.fru_status);
    tool.Answer("mc_guid", c.guid, c.guid_status);
    auto r = oper->CollectServerInfo();
    EXPECT_EQ(static_cast<bool>(r.err), c.fails);
    if (c.fails) {
      EXPECT_EQ(r.value, nullptr);
    } else {
      ASSERT_NE(r.value, nullptr);
      EXPECT_EQ(*r.value, c.want);
    }
  }
}

TEST_F(IPMIOperatorTest, FruFailureSkipsTheGuidQuery) {
  tool.Answer("fru", "", 1);
  (void)Operator()->CollectServerInfo();
  // fru runs first and its failure decides the result, so the guid, which could not change it, is
  // not asked for.
  EXPECT_EQ(tool.Keys(), std::vector<std::string>{"fru"});
}

// Runs of every operator sharing the slots overlap up to the bound and no further; the
// drivers share one set by default.
TEST_F(IPMIOperatorTest, ToolRunsShareABoundedNumberOfSlots) {
  EXPECT_EQ(Operator()->slots, &IPMIRunSlots());
  EXPECT_GE(IPMIRunSlots().capacity(), 4u);
  EXPECT_LE(IPMIRunSlots().capacity(), 64u);

  // Declared ahead of the operators that point to it, so it is destroyed after them.
  ProcessSlots slots(2);
  tool.Answer("power_status", "Chassis Power is on\n");
  // The delay of one second makes the runs overlap; instant runs could pass one by one and leave
  // the peak below 2.
  tool.Delay("power_status", 1);
  std::vector<std::unique_ptr<IPMIOperator>> opers;
  for (int i = 0; i < 4; ++i) {
    opers.push_back(Operator());
    opers.back()->slots = &slots;
  }
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes an element of its own and needs no lock.
  std::vector<std::string> states(opers.size());
  for (size_t i = 0; i < opers.size(); ++i) {
    // i is captured by value because the loop goes on changing it; the rest may be captured by
    // reference, as the threads are joined before those objects go.
    threads.emplace_back([&, i] { states[i] = opers[i]->GetPowerStatus().value; });
  }
  for (auto& t : threads) t.join();
  // Exactly 2: less would mean that runs wait needlessly, more that the bound does not hold. The
  // two runs that had to wait still get their answer.
  EXPECT_EQ(slots.Peak(), 2u);
  EXPECT_EQ(states, std::vector<std::string>(4, kPowerOn));
}

}  // namespace
}  // namespace vardel::bmc
