#pragma once

// printf-style formatting with the verbs the agent's messages use:
//   %v  a value's default text form       %+v  the same with field names for records
//   %s  a text (other values: default form) %d  a decimal integer
//   %%  a percent sign
// Default text forms: texts as they are, integers in decimal, bools true/false, an Error
// as its message ("<nil>" when empty), lists as [a b c], maps as map[k:v k2:v2] (keys in
// the map's order), records as {v1 v2} or, with %+v, {Name1:v1 Name2:v2}.
//
// A record takes part by providing, next to its type, a function found by argument
// dependent lookup:
//   std::vector<vardel::FmtField> FmtFields(const MyRecord&);
// A type may instead provide `std::string FmtText(const T&)` for a plain text form.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vardel {

struct FmtArg {
  enum class Kind { kText, kInt, kOther };
  Kind kind = Kind::kOther;
  std::string text;       // default text form (%v, %s)
  std::string plus_text;  // form with field names (%+v)
  int64_t integer = 0;    // valid when kind == kInt
};

struct FmtField {
  std::string name;
  FmtArg value;
};

template <class T>
FmtArg ToFmtArg(const T& value);

namespace fmt_detail {

template <class T>
concept HasFmtFields = requires(const T& t) {
  { FmtFields(t) } -> std::convertible_to<std::vector<FmtField>>;
};
template <class T>
concept HasFmtText = requires(const T& t) {
  { FmtText(t) } -> std::convertible_to<std::string>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

FmtArg Record(const std::vector<FmtField>& fields);
FmtArg List(const std::vector<FmtArg>& items);
FmtArg Map(const std::vector<std::pair<FmtArg, FmtArg>>& entries);
std::string FloatText(double v);

}  // namespace fmt_detail

template <class T>
FmtArg ToFmtArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<U, FmtArg>) {
    return value;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = FmtArg::Kind::kText;
    a.text = std::string(std::string_view(value));
    a.plus_text = a.text;
  } else if constexpr (std::is_same_v<U, bool>) {
    a.text = value ? "true" : "false";
    a.plus_text = a.text;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = FmtArg::Kind::kInt;
    a.integer = value;
    a.text = std::to_string(static_cast<int>(value));
    a.plus_text = a.text;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    a.kind = FmtArg::Kind::kInt;
    a.integer = static_cast<int64_t>(value);
    a.text = std::to_string(value);
    a.plus_text = a.text;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.text = fmt_detail::FloatText(static_cast<double>(value));
    a.plus_text = a.text;
  } else if constexpr (std::is_same_v<U, Error>) {
    a.text = value ? value.message() : "<nil>";
    a.plus_text = a.text;
  } else if constexpr (fmt_detail::HasFmtText<U>) {
    a.text = FmtText(value);
    a.plus_text = a.text;
  } else if constexpr (fmt_detail::HasFmtFields<U>) {
    return fmt_detail::Record(FmtFields(value));
  } else if constexpr (fmt_detail::IsOptional<U>::value) {
    if (!value) {
      a.text = "<nil>";
      a.plus_text = a.text;
      return a;
    }
    return ToFmtArg(*value);
  } else if constexpr (fmt_detail::IsVector<U>::value) {
    std::vector<FmtArg> items;
    items.reserve(value.size());
    for (const auto& v : value) items.push_back(ToFmtArg(v));
    return fmt_detail::List(items);
  } else if constexpr (fmt_detail::IsMap<U>::value) {
    std::vector<std::pair<FmtArg, FmtArg>> entries;
    entries.reserve(value.size());
    for (const auto& [k, v] : value) entries.emplace_back(ToFmtArg(k), ToFmtArg(v));
    return fmt_detail::Map(entries);
  } else {
    static_assert(sizeof(U) == 0, "no text form for this type: add FmtFields or FmtText");
  }
  return a;
}

// Formats with already converted arguments.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg converted[] = {FmtArg{}, ToFmtArg(args)...};
  return SprintfArgs(format, std::span<const FmtArg>(converted + 1, sizeof...(Args)));
}

// Print style: default text forms joined, with a blank between two neighbours only when
// neither is a text.
std::string SprintArgs(std::span<const FmtArg> args);

template <class... Args>
std::string Sprint(const Args&... args) {
  const FmtArg converted[] = {FmtArg{}, ToFmtArg(args)...};
  return SprintArgs(std::span<const FmtArg>(converted + 1, sizeof...(Args)));
}

// An Error whose message is formatted.
template <class... Args>
Error NewError(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

// Outside text bound for a log line (a request path, a query value): control characters
// are written as \xHH, so the text cannot end the line and forge another.
std::string EscapeForLog(std::string_view text);

}  // namespace vardel
