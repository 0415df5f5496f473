#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/ascii.h"
#include "base/format.h"

namespace vardel {

namespace {

// One body serves both Json and OrderedJson. The replace handler makes dump write U+FFFD for
// invalid UTF-8, where the default handler would throw. The escapes added below decode to the same
// characters, so a reader gets the same value.
template <class J>
std::string Marshal(const J& value, int indent, char indent_char) {
  std::string raw =
      value.dump(indent, indent_char, false, nlohmann::detail::error_handler_t::replace);
  // "&", "<" and ">" can only occur inside texts in the dumped document, so a plain
  // replacement escapes exactly the text occurrences.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '&':
        out += "\\u0026";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Length of the valid UTF-8 sequence at text[i] (which is >= 0x80), or 0 when the byte
// does not start one: overlong forms, surrogates and values past U+10FFFF are invalid.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  // Past the end this yields 0, which fails each range check below, so a sequence cut off by the
  // end of the text counts as invalid.
  auto at = [&](size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U;
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = at(1);
    // The second byte's range depends on the first: after E0 a lower value would be overlong, and
    // after ED a higher one would be a surrogate. ED A0 80 (U+D800) is refused because A0 is above
    // 9F. F0 and F4 below work alike, for overlong forms and for the U+10FFFF ceiling.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = at(1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// The value of the four hex digits at text[i], or -1.
int Hex4(std::string_view text, size_t i) {
  // Too few characters left gives -1 as well, which stays distinct from the valid value 0 of
  // "0000".
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = text[i + k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Checks the limits and repairs string contents in a single pass. *repaired stays empty when
// nothing had to change, and the caller then uses the original text; after an error it may hold a
// partial copy. Syntax is not judged here, that is left to the parser.
Error PrepareJsonText(std::string_view text, std::string* repaired, const JsonLimits& limits) {
  repaired->clear();
  size_t copied = 0;  // text[0, copied) is already in *repaired
  // Appends the untouched stretch since the last repair, then the substitute. Calls must come in
  // rising order of offset. With a bad byte at offset 2, text[0, 2) and the substitute are
  // appended and copied becomes 3.
  auto replace = [&](size_t from, size_t len, std::string_view with) {
    if (repaired->empty()) repaired->reserve(text.size() + 16);
    repaired->append(text.substr(copied, from - copied));
    repaired->append(with);
    copied = from + len;
  };
  static constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
  static constexpr std::string_view kReplacementEscape = "\\ufffd";
  // A caller can lower the depth limit but not raise it above kMaxJsonDepth.
  const size_t max_depth = std::min(limits.max_depth, kMaxJsonDepth);
  size_t depth = 0;
  // In a well-formed document the values are the root, one more per "," and one more per
  // container that is not empty; a malformed one fails to decode whatever the count says.
  size_t values = 0;
  bool opened = false;  // the last token opened a container; its first value may follow
  auto count_value = [&](size_t at) -> Error {
    if (++values <= limits.max_values) return {};
    return Error::Oversized("JSON input holds more than " + std::to_string(limits.max_values) +
                            " values at offset " + std::to_string(at));
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      // In [1,2,3] the bracket counts 1, the first element 2 and the two commas bring it to 4: the
      // array and its three elements. An empty [] counts 1, because a closing bracket is no value.
      // An object member counts once, together with its key.
      if ((values == 0 || opened) && c != ']' && c != '}') {
        if (Error e = count_value(i)) return e;
      }
      opened = false;
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > max_depth) {
          return Error::Oversized("JSON input nested deeper than " + std::to_string(max_depth) +
                                  " levels at offset " + std::to_string(i));
        }
        // Blanks are skipped before this flag is reset, so "[ 1]" counts like "[1]".
        opened = true;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (c == ',') {
        if (Error e = count_value(i)) return e;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        int unit = Hex4(text, i + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int next = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u'
                         ? Hex4(text, i + 8)
                         : -1;
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;  // a proper pair
            continue;
          }
          replace(i, 6, kReplacementEscape);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, 6, kReplacementEscape);
        }
        if (unit >= 0) {
          i += 5;
          continue;
        }
      }
      // Skipping it keeps an escaped quote from ending the string, which would throw off all the
      // counting after it.
      ++i;  // the escaped character; bad escapes are left to the parser
    } else if (c >= 0x80) {
      size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        // Only one byte is replaced, and scanning resumes at the next. A three-byte sequence
        // missing its last byte thus becomes two replacement characters.
        replace(i, 1, kReplacementChar);
      } else {
        i += len - 1;
      }
    }
  }
  if (!repaired->empty() || copied != 0) repaired->append(text.substr(copied));
  return {};
}

std::string JsonMarshal(const OrderedJson& value, int indent, char indent_char) {
  return Marshal(value, indent, indent_char);
}

std::string JsonMarshal(const Json& value, int indent, char indent_char) {
  return Marshal(value, indent, indent_char);
}

Result<Json> JsonParse(std::string_view text) { return JsonParse(text, JsonLimits()); }

Result<Json> JsonParse(std::string_view text, const JsonLimits& limits) {
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])) != 0) ++first;
  if (first == text.size()) return {Json(), Error("unexpected end of JSON input")};
  std::string repaired;
  // Runs before the parser, so a document over the limits is turned away without a tree being
  // built for it.
  if (Error e = PrepareJsonText(text, &repaired, limits)) return {Json(), e};
  // Offsets in parse errors refer to the text as received; the repairs keep every byte
  // before the first one in place, and an error past a repair is rare enough to report
  // against the repaired text.
  std::string_view input = repaired.empty() ? text : std::string_view(repaired);
  try {
    return {Json::parse(input.begin(), input.end()), Error()};
  } catch (const Json::parse_error& e) {
    // The library counts bytes from 1, with 0 for an unknown place. For "[1,]" it reports 4, so
    // pos is 3 and the message names ']'. A position at or past the end means the text stopped too
    // early.
    size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    if (pos >= input.size()) return {Json(), Error("unexpected end of JSON input")};
    auto c = static_cast<unsigned char>(input[pos]);
    std::string shown = std::isprint(c) != 0 ? std::string(1, static_cast<char>(c))
                                             : Sprintf("\\x%s", std::to_string(c));
    return {Json(), Error("invalid character '" + shown + "' in JSON input at offset " +
                          std::to_string(pos))};
  } catch (const std::exception& e) {
    // Catches what is not a syntax error, such as a number too large for a double like 1e999, so
    // that no exception derived from std::exception leaves this function from the parse.
    return {Json(), Error(std::string("invalid JSON: ") + e.what())};
  }
}

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error JsonNotObjectError(const Json& value, std::string_view record) {
  return Error("json: cannot unmarshal " + JsonTypeName(value) + " into value of type " +
               std::string(record));
}

JsonObjectReader::JsonObjectReader(const Json& object, std::string record)
    : object_(object), record_(std::move(record)) {
  // For a value that is not an object the error is set at once. Find then returns null for each
  // key, so later reads change nothing and this error remains the one kept.
  if (!object_.is_object()) err_ = JsonNotObjectError(object_, record_);
}

const Json* JsonObjectReader::Find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  // An exact key wins over one that differs in case. If only differently cased keys exist, the
  // first in iteration order is taken, at the cost of a scan over the whole object.
  auto exact = object_.find(std::string(key));
  if (exact != object_.end()) return &*exact;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Returns null in three cases: absent, JSON null and wrong type. Only the wrong type records an
// error, so an optional field keeps the default its caller put there.
const Json* JsonObjectReader::FindForType(std::string_view key, const char* want,
                                          const std::function<bool(const Json&)>& ok) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!ok(*v)) {
    Fail(Error("json: cannot unmarshal " + JsonTypeName(*v) + " into field " + record_ + "." +
               std::string(key) + " of type " + want));
    return nullptr;
  }
  return v;
}

void JsonObjectReader::Fail(Error e) {
  // Later failures are dropped, so the message names the first field that went wrong in the order
  // of the calls.
  if (!err_) err_ = std::move(e);
}

void JsonObjectReader::Str(std::string_view key, std::string* out) {
  if (const Json* v = FindForType(key, "string", [](const Json& j) { return j.is_string(); })) {
    *out = v->get<std::string>();
  }
}

void JsonObjectReader::Int(std::string_view key, int64_t* out) {
  const Json* v = FindForType(key, "int64", [](const Json& j) { return j.is_number(); });
  if (v == nullptr) return;
  // The parser stores non-negative integers as unsigned, so ordinary positive numbers come this
  // way. Values above INT64_MAX must be refused before the cast, which would turn
  // 9223372036854775808 negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      Fail(Error("json: cannot unmarshal number " + std::to_string(u) + " into field " + record_ +
                 "." + std::string(key) + " of type int64"));
      return;
    }
    *out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    *out = v->get<int64_t>();
  } else {
    double d = v->get<double>();
    // Whole numbers in float form are accepted: 1e3 gives 1000, while 1.5 fails. The bound lies a
    // little below 2^63 (about 9.22e18), which keeps the cast in range. Integers too big for 64
    // bits are parsed as floats and end up refused here.
    if (std::trunc(d) != d || std::fabs(d) > 9.2e18) {
      Fail(Error("json: cannot unmarshal number " + fmt_detail::FloatText(d) + " into field " +
                 record_ + "." + std::string(key) + " of type int64"));
      return;
    }
    *out = static_cast<int64_t>(d);
  }
}

void JsonObjectReader::Bool(std::string_view key, bool* out) {
  if (const Json* v = FindForType(key, "bool", [](const Json& j) { return j.is_boolean(); })) {
    *out = v->get<bool>();
  }
}

void JsonObjectReader::StrMap(std::string_view key, std::map<std::string, std::string>* out) {
  const Json* v =
      FindForType(key, "map[string]string", [](const Json& j) { return j.is_object(); });
  if (v == nullptr) return;
  // Filled apart from *out, so a bad entry leaves the caller's map as it was. On success the map
  // is replaced as a whole, not merged.
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // A null entry keeps its key and is not treated as an error.
      m[it.key()] = "";
      continue;
    }
    if (!it->is_string()) {
      Fail(Error("json: cannot unmarshal " + JsonTypeName(*it) + " into field " + record_ + "." +
                 std::string(key) + " of type string"));
      return;
    }
    m[it.key()] = it->get<std::string>();
  }
  *out = std::move(m);
}

// Unlike the typed reads, this copies a JSON null too and records no error; an absent key leaves
// *out alone.
void JsonObjectReader::Any(std::string_view key, Json* out) const {
  if (const Json* v = Find(key)) *out = *v;
}

void JsonObjectReader::Object(std::string_view key,
                              const std::function<Error(const Json&)>& decode) {
  const Json* v = FindForType(key, "object", [](const Json& j) { return j.is_object(); });
  if (v == nullptr) return;
  // decode runs only for a real object, and its error goes through Fail, so it does not displace
  // an earlier one.
  if (Error e = decode(*v)) Fail(std::move(e));
}

}  // namespace vardel
