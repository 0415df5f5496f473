#pragma once

// JSON as the agent writes and reads it.
//
// Writing: build an `OrderedJson` member by member in the record's field order; maps are
// written from std::map so their keys come out in ascending byte order. `JsonMarshal`
// escapes "&", "<", ">" inside texts as \u0026, \u003c, \u003e and replaces invalid UTF-8
// instead of failing.
//
// Reading: `JsonParse` never throws. `JsonObjectReader` matches member names regardless
// of letter case (an exact match wins), ignores members the record lacks, leaves a field
// alone when its member is absent or null, and records an error for a member of the wrong
// JSON type.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vardel {

using Json = nlohmann::json;                 // objects keep keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion (field) order

// indent < 0: compact. Otherwise one `indent_char` repeated `indent` times per level.
std::string JsonMarshal(const OrderedJson& value, int indent = -1, char indent_char = ' ');
std::string JsonMarshal(const Json& value, int indent = -1, char indent_char = ' ');

// Documents nested deeper than this fail to decode: no real answer comes near it, and
// everything that walks a decoded document may then recurse safely.
inline constexpr size_t kMaxJsonDepth = 512;

// What a document may hold before it is decoded. A decoded value costs about 16 bytes in its
// parent plus, for an object member or a container, 50 to 100 more on the heap, whatever
// its text: "[{},{},...]" needs 3 bytes of text per value and grows some 30 times in memory.
// Counting the values before decoding bounds that growth by the count, not by the text.
struct JsonLimits {
  size_t max_depth = kMaxJsonDepth;
  // Values of every kind (containers, texts, numbers, literals; member names not counted).
  size_t max_values = SIZE_MAX;
};

// Parses any JSON document. Error texts follow the usual decoder wording, for example
// "unexpected end of JSON input" or "invalid character 'x' looking for beginning of value".
// Inside texts, invalid UTF-8 bytes and unpaired surrogate escapes read as U+FFFD (firmware
// sends Latin-1 names); a document nested deeper than kMaxJsonDepth is an error.
Result<Json> JsonParse(std::string_view text);
// The same within `limits`: a document past them fails before anything is decoded, with an
// error whose oversized() is set.
Result<Json> JsonParse(std::string_view text, const JsonLimits& limits);

// The checks and repairs JsonParse makes before decoding: an error for a document past the
// limits; otherwise `repaired` holds the text with its repairs, or stays empty when none was
// needed.
Error PrepareJsonText(std::string_view text, std::string* repaired,
                      const JsonLimits& limits = JsonLimits());

// JSON type name as used in decode errors: "string", "number", "bool", "array", "object".
std::string JsonTypeName(const Json& value);

class JsonObjectReader {
 public:
  // `record` names the record in error texts, for example "PowerState".
  JsonObjectReader(const Json& object, std::string record);

  // The member's value, matched case-insensitively (exact spelling preferred); nullptr when
  // absent.
  const Json* Find(std::string_view key) const;

  void Str(std::string_view key, std::string* out);
  void Int(std::string_view key, int64_t* out);
  void Bool(std::string_view key, bool* out);
  void StrMap(std::string_view key, std::map<std::string, std::string>* out);
  void Any(std::string_view key, Json* out) const;
  // An object member decoded by `decode`; errors of `decode` are recorded.
  void Object(std::string_view key, const std::function<Error(const Json&)>& decode);
  // An array member, each element decoded by `decode` (called with the element).
  template <class T>
  void Array(std::string_view key, std::vector<T>* out,
             const std::function<Error(const Json&, T*)>& decode) {
    const Json* v = FindForType(key, "array", [](const Json& j) { return j.is_array(); });
    if (v == nullptr) return;
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& element : *v) {
      T item{};
      if (Error e = decode(element, &item)) {
        Fail(std::move(e));
        return;
      }
      items.push_back(std::move(item));
    }
    *out = std::move(items);
  }

  // The first error met, or none.
  const Error& err() const { return err_; }

 private:
  const Json* FindForType(std::string_view key, const char* want,
                          const std::function<bool(const Json&)>& ok);
  void Fail(Error e);

  const Json& object_;
  std::string record_;
  Error err_;
};

// Error for a document that is not an object where a record was expected.
Error JsonNotObjectError(const Json& value, std::string_view record);

}  // namespace vardel
