/*
 * Pins down the JSON layer from text to typed fields and back. Marshalling is checked as exact
 * output strings, so escaping, key order and indentation are all fixed by it. Parsing is checked
 * through the value and error pair that JsonParse returns, including the depth and value-count
 * limits of JsonLimits and the repair of broken UTF-8 inside strings. The reader tests chain the
 * two steps: a document is parsed first, then JsonObjectReader copies members into caller
 * variables, and its err() is examined after the reads.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(JsonMarshalTest, EscapesHtmlCharactersAndKeepsFieldOrder) {
  OrderedJson j;
  j["z"] = "a&b<c>d";
  j["a"] = 1;
  EXPECT_EQ(JsonMarshal(j), R"({"z":"a\u0026b\u003cc\u003ed","a":1})");
  Json sorted;
  sorted["z"] = 1;
  sorted["a"] = 2;
  EXPECT_EQ(JsonMarshal(sorted), R"({"a":2,"z":1})");
}

TEST(JsonMarshalTest, Indentation) {
  OrderedJson j;
  j["Status"] = "OK";
  j["list"] = OrderedJson::array();
  // An empty array stays on one line as [] even when indenting. The second argument is the number
  // of fill characters per level and the third, in the next check, is the fill character itself.
  EXPECT_EQ(JsonMarshal(j, 4), "{\n    \"Status\": \"OK\",\n    \"list\": []\n}");
  EXPECT_EQ(JsonMarshal(j, 1, '\t'), "{\n\t\"Status\": \"OK\",\n\t\"list\": []\n}");
}

TEST(JsonMarshalTest, InvalidUtf8IsReplacedNotThrown) {
  OrderedJson j;
  // The literal is split because a hex escape takes as many hex digits as follow, so "\xffb" would
  // be read as one oversized escape. The byte 0xFF can't occur in UTF-8 and comes out as U+FFFD,
  // the bytes EF BF BD.
  j["s"] = std::string("a\xff") + "b";
  EXPECT_EQ(JsonMarshal(j),
            "{\"s\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(JsonParseTest, Errors) {
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},        {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"}, {"xyz", "invalid character 'x'"},
      {"{\"a\":1}}", "invalid character '}'"},
  };
  for (const auto& c : cases) {
    auto [v, err] = JsonParse(c.text);
    ASSERT_TRUE(err) << c.text;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // leaves the rest of the message free.
    EXPECT_EQ(err.message().rfind(c.want_prefix, 0), 0u) << c.text << " -> " << err.message();
  }
  auto [v, err] = JsonParse(R"({"a":[1,2]})");
  EXPECT_FALSE(err);
  EXPECT_EQ(v["a"].size(), 2u);
}

TEST(JsonParseTest, NestingPastTheLimitIsAnError) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_FALSE(JsonParse(nested(kMaxJsonDepth, '[', ']')).err);
  // The last text has no closing brackets at all, yet it must report the depth and not an
  // unexpected end of input, so the limit has to trip before the end is reached.
  for (std::string text :
       {nested(kMaxJsonDepth + 1, '[', ']'), nested(100000, '[', ']'), std::string(100000, '[')}) {
    auto [v, err] = JsonParse(text);
    ASSERT_TRUE(err) << text.size();
    EXPECT_NE(err.message().find("nested deeper than"), std::string::npos) << err.message();
  }
  std::string objects;
  // The loop includes kMaxJsonDepth itself, which opens one object more than the limit permits.
  // This shows that objects count towards depth as arrays do.
  for (size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_TRUE(JsonParse(objects).err);
  // Brackets inside texts do not count.
  EXPECT_FALSE(JsonParse("[\"" + std::string(2000, '[') + "\"]").err);
}

// Values of a decoded document, member names not counted.
size_t CountValues(const Json& v) {
  // A value counts itself plus its children, and iterating an object yields its values without the
  // keys. For {"a":1,"b":[2,3]} that is the object, 1, the array, 2 and 3, so 5.
  size_t n = 1;
  if (v.is_structured()) {
    for (const auto& child : v) n += CountValues(child);
  }
  return n;
}

TEST(JsonParseTest, ValueBoundIsExactAndHoldsBeforeDecoding) {
  // At its exact value count a document decodes; one value fewer allowed and it does not.
  const std::vector<std::string> documents = {
      "5",
      " \"a,b\" ",
      "[]",
      "[ ]",
      "{}",
      "[{},{},{}]",
      R"({"a":1,"b":[2,3]})",
      R"({"Members": [], "x": {"y": [null, true, "[,{"]}})",
      " [ [ ] , { } , [ 1 , { \"k\" : [ ] } ] ] ",
      R"({"s": "a\"],b", "t": ["\\", ","]})",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    auto [value, plain_err] = JsonParse(doc);
    ASSERT_FALSE(plain_err) << plain_err.message();
    const size_t n = CountValues(value);
    EXPECT_FALSE(JsonParse(doc, JsonLimits{kMaxJsonDepth, n}).err);
    // For the document 5 the count is 1, so the bound passed here is 0, and it must refuse the
    // value instead of meaning no limit.
    auto [none, err] = JsonParse(doc, JsonLimits{kMaxJsonDepth, n - 1});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.oversized());
    EXPECT_EQ(
        err.message().rfind("JSON input holds more than " + std::to_string(n - 1) + " values", 0),
        0u)
        << err.message();
  }
}

TEST(JsonParseTest, DecodingBombsAreRefusedEarly) {
  auto repeat = [](const std::string& unit, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + unit;
    return out + "]";
  };
  struct Case {
    std::string name;
    std::string text;
    JsonLimits limits;
    std::string want;  // error prefix
  };
  // The first offset can be worked out. The outer array and 65535 objects make exactly 65536
  // values; the comma announcing the next object sits at 1 + 3 * 65534 + 2 = 196605. In the last
  // case offset 8 is the ninth opening bracket, counted from zero.
  const std::vector<Case> cases = {
      {"a million empty objects",
       repeat("{}", 1000000),
       {kMaxJsonDepth, 65536},
       "JSON input holds more than 65536 values at offset 196605"},
      {"nesting within the depth bound, repeated",
       repeat("[[[[[[[[]]]]]]]]", 20000),
       {kMaxJsonDepth, 65536},
       "JSON input holds more than 65536 values"},
      {"deeper than a lowered depth bound",
       std::string(9, '[') + std::string(9, ']'),
       {8, 65536},
       "JSON input nested deeper than 8 levels at offset 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [value, err] = JsonParse(c.text, c.limits);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.oversized());
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
    // A refused document yields null, not a partly built value.
    EXPECT_TRUE(value.is_null());
  }
}

TEST(JsonParseTest, InvalidTextIsReplacedInsteadOfFailing) {
  struct Case {
    std::string text;
    std::string want;  // the decoded "s" member
  };
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"{\"s\":\"Caf\xE9\"}", "Caf" + fffd},               // Latin-1
      {"{\"s\":\"a\xE2\x82\"}", "a" + fffd + fffd},        // cut short
      {"{\"s\":\"\xC0\xAF\"}", fffd + fffd},               // overlong
      {"{\"s\":\"\xED\xA0\x80\"}", fffd + fffd + fffd},    // encoded surrogate
      {"{\"s\":\"\\ud800x\"}", fffd + "x"},                // lone high escape
      {"{\"s\":\"\\udc00\"}", fffd},                       // lone low escape
      {"{\"s\":\"\\ud800\\u0041\"}", fffd + "A"},          // high then no low
      {"{\"s\":\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},  // a proper pair
      {"{\"s\":\"\xE2\x82\xAC ok\"}", "\xE2\x82\xAC ok"},  // valid stays
  };
  for (const auto& c : cases) {
    auto [v, err] = JsonParse(c.text);
    ASSERT_FALSE(err) << c.text << " -> " << err.message();
    EXPECT_EQ(v["s"].get<std::string>(), c.want) << c.text;
  }
  // Outside texts an invalid byte is still an error.
  EXPECT_TRUE(JsonParse("{\"s\":1\xE9}").err);
}

TEST(JsonObjectReaderTest, MatchesCaseInsensitivelyPreferringExact) {
  auto [doc, perr] = JsonParse(R"({"NAME":"upper","name":"exact","Other":"x","ignored":5})");
  ASSERT_FALSE(perr);
  JsonObjectReader r(doc, "Rec");
  std::string name, other;
  // Both NAME and name would match here, and the exact spelling wins although it comes second. The
  // member Other is still found as other because no exact match exists.
  r.Str("name", &name);
  r.Str("other", &other);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(other, "x");
}

TEST(JsonObjectReaderTest, TypesAbsentAndNull) {
  auto [doc, perr] = JsonParse(
      R"({"s":"t","i":42,"f":3.0,"b":true,"m":{"k":"v"},"n":null,"big":18446744073709551615})");
  ASSERT_FALSE(perr);
  JsonObjectReader r(doc, "Rec");
  // The "keep" values reveal whether a read wrote anything: a null or absent member must leave the
  // target as it was and raise no error.
  std::string s, n = "keep", absent = "keep";
  int64_t i = 0, f = 0;
  bool b = false;
  std::map<std::string, std::string> m;
  r.Str("s", &s);
  r.Int("i", &i);
  // 3.0 is written as a float but has a whole value, so Int accepts it; 1.5 is rejected in the
  // next test.
  r.Int("f", &f);
  r.Bool("b", &b);
  r.StrMap("m", &m);
  r.Str("n", &n);
  r.Str("absent", &absent);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(s, "t");
  EXPECT_EQ(i, 42);
  EXPECT_EQ(f, 3);
  EXPECT_TRUE(b);
  EXPECT_EQ(m.at("k"), "v");
  EXPECT_EQ(n, "keep");
  EXPECT_EQ(absent, "keep");
  // 18446744073709551615 is 2^64 - 1, beyond the int64_t range, so it must fail rather than wrap.
  // It is read last because the same reader had to be free of errors above.
  int64_t big = 0;
  r.Int("big", &big);
  EXPECT_TRUE(r.err());
}

TEST(JsonObjectReaderTest, WrongTypesAreErrors) {
  // The rule every record's decoder follows, once per member type: the error names the
  // record, the key as asked for and the type wanted.
  struct Case {
    std::string doc;
    std::function<void(JsonObjectReader&)> read;
    std::string error;
  };
  std::string s;
  int64_t i = 0;
  bool b = false;
  std::map<std::string, std::string> m;
  // The second case stores K but the error says k. For a map with a bad element, the error names
  // the map's field and the element's type, not the inner key a.
  std::vector<Case> cases = {
      {R"({"k":5})", [&](JsonObjectReader& r) { r.Str("k", &s); },
       "json: cannot unmarshal number into field Rec.k of type string"},
      {R"({"K":true})", [&](JsonObjectReader& r) { r.Str("k", &s); },
       "json: cannot unmarshal bool into field Rec.k of type string"},
      {R"({"k":"5"})", [&](JsonObjectReader& r) { r.Int("k", &i); },
       "json: cannot unmarshal string into field Rec.k of type int64"},
      {R"({"k":1.5})", [&](JsonObjectReader& r) { r.Int("k", &i); },
       "json: cannot unmarshal number 1.5 into field Rec.k of type int64"},
      {R"({"k":"true"})", [&](JsonObjectReader& r) { r.Bool("k", &b); },
       "json: cannot unmarshal string into field Rec.k of type bool"},
      {R"({"k":{"a":1}})", [&](JsonObjectReader& r) { r.StrMap("k", &m); },
       "json: cannot unmarshal number into field Rec.k of type string"},
      {R"({"k":[]})", [&](JsonObjectReader& r) { r.StrMap("k", &m); },
       "json: cannot unmarshal array into field Rec.k of type map[string]string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto [doc, perr] = JsonParse(c.doc);
    ASSERT_FALSE(perr);
    // A new reader per case keeps an earlier error from showing up in a later one.
    JsonObjectReader r(doc, "Rec");
    c.read(r);
    EXPECT_EQ(r.err().message(), c.error);
  }
  auto [arr, perr] = JsonParse("[1]");
  ASSERT_FALSE(perr);
  // With a root that isn't an object the error is there straight after construction, before any
  // member is read.
  JsonObjectReader not_object(arr, "Rec");
  EXPECT_EQ(not_object.err().message(), "json: cannot unmarshal array into value of type Rec");
}

TEST(JsonObjectReaderTest, ArraysOfRecords) {
  auto [doc, perr] = JsonParse(R"({"items":[{"n":"a"},{"n":"b"}],"bad":[{"n":1}]})");
  ASSERT_FALSE(perr);
  JsonObjectReader r(doc, "Rec");
  // Array runs this on the elements, and the error returned here surfaces in the outer reader's
  // err(). The record that fails to decode is not left in the output vector.
  auto decode = [](const Json& j, std::string* out) {
    JsonObjectReader e(j, "Item");
    e.Str("n", out);
    return e.err();
  };
  std::vector<std::string> items;
  r.Array<std::string>("items", &items, decode);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> bad;
  r.Array<std::string>("bad", &bad, decode);
  EXPECT_TRUE(r.err());
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace vardel
