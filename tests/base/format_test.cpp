/*
 * Compares the output of Sprintf and Sprint with exact expected texts. A small record type
 * supplies its fields through FmtFields, which lets the same table cover plain values, errors,
 * containers and nested records. Mismatches between verbs and arguments are expected to show up
 * inside the text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vardel {
namespace {

struct Rec {
  std::string Name;
  std::string State;
};
// Supplies names along with values, since %+v prints both and %v only the values.
std::vector<FmtField> FmtFields(const Rec& r) {
  return {{"Name", ToFmtArg(r.Name)}, {"State", ToFmtArg(r.State)}};
}

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Maps print in key order, so {b, a} comes out as a then b, and an unset Error prints as <nil>.
  std::vector<Case> cases = {
      {Sprintf("a %d b", 42), "a 42 b"},
      {Sprintf("%s-%v", "x", 7), "x-7"},
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]"},
      {Sprintf("%v", Rec{"s1", "On"}), "{s1 On}"},
      {Sprintf("%+v", Rec{"s1", "On"}), "{Name:s1 State:On}"},
      {Sprintf("%v", std::vector<Rec>{{"a", "On"}, {"b", "Off"}}), "[{a On} {b Off}]"},
      {Sprintf("%+v", std::map<std::string, std::vector<std::string>>{{"Etag", {"x"}}}),
       "map[Etag:[x]]"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {Sprintf("%v", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%v", -5), "-5"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintTest, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  // Only 1 and 2 are neighbours with no text on either side, so the only space falls between them.
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  // An Error counts as a non-text here, although it prints as one.
  EXPECT_EQ(Sprint(Error("e"), 3), "e 3");
}

}  // namespace
}  // namespace vardel
