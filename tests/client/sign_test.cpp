/*
 * Checks how a request is signed and how the receiver decides whether to accept it. Header() plays
 * the sender and signs with one clock; Verifies() plays the receiver, builds three candidate texts
 * around its own clock and accepts the header if it equals one of them. Both use the same secret
 * and, by default, the same Date text and access key, so a case can change one input and see its
 * effect. The clock is passed in as an argument, which keeps the results independent of when the
 * tests run.
 */
#include "client/sign.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace vardel::client {
namespace {

using namespace std::chrono;

// 2024-03-05 at the given UTC time of day.
SysTime At(int h, int m, int s) {
  return SysTime(sys_days(year(2024) / March / 5)) + hours(h) + minutes(m) + seconds(s);
}

// Signed as plain text. It need not agree with the signer's clock, which is passed separately and
// alone sets the stamp.
const char* kDate = "Tue Mar  5 09:00:00 UTC 2024";

// The access key stands in front of the signature and is not passed to GenerateSign, so a
// different key shows up only in the text comparison.
std::string Header(std::string_view method, std::string_view path, SysTime signer,
                   std::string_view access = "ak", std::string_view date = kDate) {
  return std::string(access) + ":" + GenerateSign(method, path, date, "sk", signer);
}

bool Verifies(const std::string& header, std::string_view method, std::string_view path,
              SysTime verifier, std::string_view access = "ak", std::string_view date = kDate) {
  return AuthorizationMatches(header,
                              generateAuthorizations(method, path, date, access, "sk", verifier));
}

TEST(GenerateSign, KnownAnswerWithHalfHourRoundingUp) {
  // At 10:30:00 the stamp is 11:00.
  EXPECT_EQ(GenerateSign("POST", "/api/agent/health", kDate, "sk", At(10, 30, 0)),
            "ee51f4f45034481ea6bd3bebc0b3829afea9a7f8");
  // 11:29:59 is the last second that rounds to 11:00, so the digest stays the same.
  EXPECT_EQ(GenerateSign("POST", "/api/agent/health", kDate, "sk", At(11, 29, 59)),
            "ee51f4f45034481ea6bd3bebc0b3829afea9a7f8");
  // One second before the half hour rounds down to 10:00 and gives another digest.
  EXPECT_NE(GenerateSign("POST", "/api/agent/health", kDate, "sk", At(10, 29, 59)),
            "ee51f4f45034481ea6bd3bebc0b3829afea9a7f8");
  EXPECT_TRUE(
      std::regex_match(GenerateSign("GET", "/", "", "", At(0, 0, 0)), std::regex("[0-9a-f]{40}")));
}

TEST(GenerateThreeDateStr, HourBeforeRoundedHourAndAfter) {
  EXPECT_EQ(
      generateThreeDateStr(At(10, 29, 59)),
      (std::array<std::string, 3>{"2024-03-05T09:00", "2024-03-05T10:00", "2024-03-05T11:00"}));
  // 23:30 rounds up to midnight, so the middle and last stamps carry the next day's date.
  EXPECT_EQ(
      generateThreeDateStr(At(23, 30, 0)),
      (std::array<std::string, 3>{"2024-03-05T23:00", "2024-03-06T00:00", "2024-03-06T01:00"}));
}

// What counts is the distance between the rounded stamps, at most one hour, not the raw clock
// difference. Signer 09:30:00 and verifier 11:29:59 round to 10:00 and 11:00 and would match,
// though almost two hours apart.
struct WindowCase {
  const char* name;
  SysTime signer;
  SysTime verifier;
  bool accepted;
};

TEST(Authorization, AcceptanceWindow) {
  const WindowCase cases[] = {
      {"same instant", At(10, 0, 0), At(10, 0, 0), true},
      {"stamps 10:00 and 11:00", At(10, 29, 59), At(11, 29, 58), true},
      {"stamps 10:00 and 12:00", At(10, 29, 59), At(11, 30, 0), false},
      {"verifier one stamp behind", At(11, 30, 0), At(11, 29, 59), true},
      {"verifier two stamps behind", At(12, 30, 0), At(11, 29, 59), false},
      {"skew below an hour", At(10, 0, 1), At(10, 59, 59), true},
  };
  for (const WindowCase& c : cases) {
    EXPECT_EQ(Verifies(Header("POST", "/api/x", c.signer), "POST", "/api/x", c.verifier),
              c.accepted)
        << c.name;
  }
}

TEST(Authorization, WhatTheSignatureBinds) {
  // Signer and verifier share one instant, so a rejection below comes from the changed input and
  // not from the time window.
  const SysTime t = At(8, 0, 0);
  const std::string signed_post = Header("post", "/api/netinstall/install", t);
  // The method is upper-cased on both sides.
  EXPECT_EQ(signed_post, Header("POST", "/api/netinstall/install", t));
  EXPECT_TRUE(Verifies(signed_post, "Post", "/api/netinstall/install", t));
  // The path is taken exactly.
  EXPECT_FALSE(Verifies(signed_post, "POST", "/api/netinstall/install/", t));
  // Other method, Date header or key pair: rejected.
  EXPECT_FALSE(Verifies(signed_post, "GET", "/api/netinstall/install", t));
  EXPECT_FALSE(Verifies(signed_post, "POST", "/api/netinstall/install", t, "ak",
                        "Tue Mar  5 09:00:01 UTC 2024"));
  EXPECT_FALSE(Verifies(signed_post, "POST", "/api/netinstall/install", t, "other"));
  // A Date header in another zone is signed as received, never interpreted.
  const std::string other_zone = "Tue Mar  5 17:00:00 CST 2024";
  EXPECT_TRUE(
      Verifies(Header("POST", "/p", t, "ak", other_zone), "POST", "/p", t, "ak", other_zone));
}

TEST(Authorization, AccessKeyWithColonComparesAsOneText) {
  const SysTime t = At(8, 0, 0);
  EXPECT_TRUE(Verifies(Header("POST", "/p", t, "a:b"), "POST", "/p", t, "a:b"));
  // The header is not split at its first colon: the candidates for "a" go on with a signature
  // right after "a:", where this header has "b:".
  EXPECT_FALSE(Verifies(Header("POST", "/p", t, "a:b"), "POST", "/p", t, "a"));
}

TEST(AuthorizationMatches, WholeTextOnly) {
  const std::array<std::string, 3> candidates = {"ak:111", "ak:222", "ak:333"};
  EXPECT_TRUE(AuthorizationMatches("ak:111", candidates));
  EXPECT_TRUE(AuthorizationMatches("ak:333", candidates));
  // A piece of a candidate is not enough, nor is a candidate with more text after it, as the next
  // line checks.
  EXPECT_FALSE(AuthorizationMatches("ak:22", candidates));
  EXPECT_FALSE(AuthorizationMatches("ak:2222", candidates));
  EXPECT_FALSE(AuthorizationMatches("AK:111", candidates));
  EXPECT_FALSE(AuthorizationMatches("", candidates));
  EXPECT_FALSE(AuthorizationMatches("", {"", "", ""}));
}

}  // namespace
}  // namespace vardel::client
