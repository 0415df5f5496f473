#pragma once

// One field list per JSON record, used by every direction: writing (an OrderedJson with the
// members in list order), reading (through JsonObjectReader, so keys match in any letter
// case and errors read "json: cannot unmarshal ... into field <Record>.<key> ...") and the
// %v / %+v forms (FmtFields).
//
// A record provides its list next to its type, found by argument dependent lookup:
//
//   constexpr auto JsonFields(const PowerState* /*tag*/) {
//     return json_record::Record<PowerState>(
//         "PowerState",  // the record's name in decode errors
//         json_record::Field("PhysicalServerName", "physical_server_name",
//                            &PowerState::PhysicalServerName),
//         json_record::Field("PowerState", "power_state", &PowerState::State));
//   }
//
// and its ToJson / FromJson / FmtFields are then json_record::Write / Read / Fmt.
//
// Member types: std::string, int64_t, bool (JSON text, number, bool), std::map<std::string,
// std::string> (an object, keys in the map's order), Json (anything, read only), a record
// with its own list (an object), std::vector of those (an array) and, written only, maps of
// these and a shared_ptr to one (null writes as the empty value).

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace vardel::json_record {

enum FieldFlags : unsigned {
  kAlways = 0,
  // Not written when empty: an empty text, list or map, false, or zero.
  kOmitEmpty = 1U << 0,
};

template <class R, class M, bool Embedded>
struct FieldDef {
  using Record = R;
  using Member = M;
  static constexpr bool kEmbedded = Embedded;
  const char* name;  // in the %+v form; nullptr leaves the member out of %v and %+v
  const char* key;   // JSON member name; unused when embedded
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr FieldDef<R, M, false> Field(const char* name, const char* key, M R::*member,
                                      unsigned flags = kAlways) {
  return {name, key, member, flags};
}

// A member record whose own members sit at the enclosing record's level (read and written
// with the enclosing record's name in errors).
template <class R, class M>
constexpr FieldDef<R, M, true> Embed(const char* name, M R::*member) {
  return {name, nullptr, member, kAlways};
}

template <class R, class... Fs>
struct RecordDef {
  using Record = R;
  const char* name;
  // A JSON null reads as an untouched record instead of failing.
  bool null_reads_as_empty;
  std::tuple<Fs...> fields;

  constexpr RecordDef NullReadsAsEmpty() const {
    RecordDef r = *this;
    r.null_reads_as_empty = true;
    return r;
  }
};

template <class R, class... Fs>
constexpr RecordDef<R, Fs...> Record(const char* name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, R> && ...),
                "every field must be a member of the record");
  return {name, false, std::tuple<Fs...>(fields...)};
}

template <class T>
concept HasFields = requires(const T* p) {
  JsonFields(p);
};

template <class T>
constexpr auto FieldsOf() {
  return JsonFields(static_cast<const T*>(nullptr));
}

namespace detail {

// The formatter's container tests: a record is written, read and printed alike.
using fmt_detail::IsMap;
using fmt_detail::IsVector;
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == M{};
  }
}

template <class M>
OrderedJson Value(const M& v);
template <class R, class List>
void WriteFields(OrderedJson& j, const R& r, const List& list);
template <class R, class List>
void ReadFields(JsonObjectReader& reader, const List& list, R* out);
template <class T, class List>
Error ReadWith(const Json& j, T* out, const List& list);

template <class R, class F>
void WriteField(OrderedJson& j, const R& r, const F& f) {
  const auto& v = r.*f.member;
  if constexpr (F::kEmbedded) {
    WriteFields(j, v, FieldsOf<typename F::Member>());
  } else {
    if ((f.flags & kOmitEmpty) != 0 && IsEmpty(v)) return;
    j[f.key] = Value(v);
  }
}

template <class R, class List>
void WriteFields(OrderedJson& j, const R& r, const List& list) {
  std::apply([&](const auto&... f) { (WriteField(j, r, f), ...); }, list.fields);
}

template <class M>
OrderedJson Value(const M& v) {
  if constexpr (HasFields<M>) {
    OrderedJson j = OrderedJson::object();
    WriteFields(j, v, FieldsOf<M>());
    return j;
  } else if constexpr (IsVector<M>::value) {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : v) list.push_back(Value(e));
    return list;
  } else if constexpr (IsMap<M>::value) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [k, e] : v) object[k] = Value(e);
    return object;
  } else if constexpr (IsSharedPtr<M>::value) {
    using E = std::remove_cv_t<typename M::element_type>;
    return v ? Value(*v) : Value(E{});
  } else {
    static_assert(
        std::is_same_v<M, std::string> || std::is_same_v<M, int64_t> || std::is_same_v<M, bool>,
        "no JSON form for this member type");
    return OrderedJson(v);
  }
}

template <class R, class F>
void ReadField(JsonObjectReader& reader, const F& f, R* out) {
  using M = typename F::Member;
  M* v = &(out->*f.member);
  if constexpr (F::kEmbedded) {
    ReadFields(reader, FieldsOf<M>(), v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    reader.Str(f.key, v);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    reader.Int(f.key, v);
  } else if constexpr (std::is_same_v<M, bool>) {
    reader.Bool(f.key, v);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    reader.StrMap(f.key, v);
  } else if constexpr (std::is_same_v<M, Json>) {
    reader.Any(f.key, v);
  } else if constexpr (HasFields<M>) {
    reader.Object(f.key, [v](const Json& d) { return ReadWith(d, v, FieldsOf<M>()); });
  } else if constexpr (IsVector<M>::value && HasFields<typename M::value_type>) {
    using E = typename M::value_type;
    reader.Array<E>(f.key, v,
                    [](const Json& e, E* item) { return ReadWith(e, item, FieldsOf<E>()); });
  } else {
    static_assert(sizeof(M) == 0, "no JSON reading for this member type");
  }
}

template <class R, class List>
void ReadFields(JsonObjectReader& reader, const List& list, R* out) {
  std::apply([&](const auto&... f) { (ReadField(reader, f, out), ...); }, list.fields);
}

template <class T, class List>
Error ReadWith(const Json& j, T* out, const List& list) {
  if (list.null_reads_as_empty && j.is_null()) return Error();
  JsonObjectReader reader(j, list.name);
  ReadFields(reader, list, out);
  return reader.err();
}

}  // namespace detail

// The record as a JSON object, members in list order.
template <class T, class List>
OrderedJson WriteWith(const T& record, const List& list) {
  static_assert(std::is_same_v<typename List::Record, T>);
  OrderedJson j = OrderedJson::object();
  detail::WriteFields(j, record, list);
  return j;
}

template <class T>
OrderedJson Write(const T& record) {
  return WriteWith(record, FieldsOf<T>());
}

// Reads the listed members of `j` into `out`; members absent or null leave theirs alone.
template <class T>
Error Read(const Json& j, T* out) {
  return detail::ReadWith(j, out, FieldsOf<T>());
}

// The named members for %v and %+v, in list order.
template <class T>
std::vector<FmtField> Fmt(const T& record) {
  std::vector<FmtField> out;
  std::apply(
      [&](const auto&... f) {
        ((f.name != nullptr ? out.push_back(FmtField{f.name, ToFmtArg(record.*f.member)}) : void()),
         ...);
      },
      FieldsOf<T>().fields);
  return out;
}

}  // namespace vardel::json_record
