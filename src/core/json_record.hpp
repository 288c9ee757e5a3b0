#pragma once
// Typed records over the JSON value: reading a record's declared fields with the
// record's own rules and complaints, and writing it in declared order.
//
// Reading. A record type declares a static reader that lists its fields in order:
//
//   struct EntityPutRequest {
//     std::string entity;
//     std::vector<zdz::Json> records;
//     std::optional<std::string> source;
//     std::optional<bool> durable;
//
//     static zdz::Result<EntityPutRequest> read_json(const zdz::json::Source& source) {
//       EntityPutRequest r;
//       zdz::json::RecordReader reader(source, "EntityPutRequest",
//                                      {.form = zdz::json::Form::kObjectOrArray});
//       reader.field("entity", r.entity)
//           .field("records", r.records)
//           .optional("source", r.source)
//           .optional("durable", r.durable);
//       return reader.finish(r);
//     }
//     zdz::Json to_json() const {
//       return zdz::json::RecordWriter()
//           .field("entity", entity).field("records", records)
//           .optional("source", source).optional("durable", durable).done();
//     }
//   };
//
//   auto request = zdz::json::read_record<EntityPutRequest>(text);
//
// `field` and `optional` only note the field; `finish` reads them all, in this order,
// and answers the first complaint:
//  1. the value must be an object or an array, as the record's form allows, else
//     "invalid type: <found>, expected struct <Name>";
//  2. object form: with unknown keys refused, the first member (by name) that names
//     no field gives "unknown field `k`, expected one of `a`, `b`"; then each field in
//     declared order: a key given twice (when refused) "duplicate field `k`", a
//     required key that is absent "missing field `k`", then the value's own
//     complaint. An absent optional field leaves its target as the record's default;
//  3. array form, by position: each element's own complaint in order; an array
//     shorter than the record "invalid length <n>, expected struct <Name> with <N>
//     elements" (with trailing defaults allowed, only when a required field is
//     missing); a longer one "invalid length <n>, expected fewer elements in array".
// Value rules (strict, nothing converted): `std::string` takes a string, `bool` a
// boolean, an integer type an integer in its range ("invalid value: integer `-1`,
// expected u32" outside it), `double` a double (also an integer when the record
// accepts integers for float fields), `Json` any value, null included;
// `std::optional<T>` null or a T; `std::vector<T>` an array of T ("a sequence"
// otherwise); `std::array<T, N>` an array of exactly N; a type with
// `static Result<T> read_json(const Source&)` its own record; `unsigned __int128` an
// integer up to 2^128-1, read exactly from the number's text when the source kept it.
// A field may also take its own reader: `field("id", out, read_transaction_id)` with
// `Result<T> fn(const Source&)`.
//
// Repeated keys. A parsed value keeps one member per key, so a record can only see
// that a key was given twice through the parse record of `parse_reporting_duplicates`.
// A `Source` made from that record (`Source(parsed)`, or `read_record<T>(text)`)
// carries it into every member and element; a `Source` made from a bare `Json` knows
// of no repeats. A command reading an argument object therefore keeps the whole
// `ParsedWithDuplicates` of the call's arguments text and reads its record from
// `Source(parsed).member("request")`; a generic read of the same text simply keeps
// the last value.
//
// Writing. `RecordWriter` inserts members in the order they are written: `field`
// always (an absent `std::optional` as null), `optional` only when the value is
// present. Values convert as they read (records through their `Json to_json() const`).
// A generic value placed in a record stays as it is; to place a record into a sorted
// generic object, use `set_sorted_member`, which keeps the object's order and leaves
// the record's own order alone.
//
// All of it runs on the caller's thread; a `Source` points into the value (and parse
// record) it was made from, which must outlive it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::json {

// Where a value sits in what the parser read.
class Source {
 public:
  // A value with no parse record (built in code, or already read as generic).
  explicit Source(const Json& value) : value_(&value) {}
  // The top of a parsed document, with its repeated keys and kept number texts.
  explicit Source(const ParsedWithDuplicates& parsed) : value_(&parsed.value), parsed_(&parsed) {}

  const Json& value() const { return *value_; }
  // The member `key` of this object, absent when this is no object or has no such key.
  std::optional<Source> member(std::string_view key) const;
  // Element `index` of this array; the index must be in range.
  Source element(std::size_t index) const;
  // Whether `key` was given more than once in this object.
  bool repeated(std::string_view key) const;
  // The source text of this number when the parse kept it (numbers held as doubles).
  std::optional<std::string_view> number_text() const;
  // JSON pointer of this value within the document ("" for the top).
  const std::string& pointer() const { return pointer_; }

 private:
  Source(const Json& value, const ParsedWithDuplicates* parsed, std::string pointer)
      : value_(&value), parsed_(parsed), pointer_(std::move(pointer)) {}

  const Json* value_;
  const ParsedWithDuplicates* parsed_ = nullptr;
  std::string pointer_;
};

enum class Form { kObject, kArray, kObjectOrArray };
enum class UnknownKeys { kSkip, kRefuse };
enum class RepeatedKeys { kRefuse, kLastWins };
enum class ArrayLength {
  kExact,             // every position present (optional ones may hold null)
  kTrailingDefaults,  // trailing optional positions may be left out
};

struct RecordOptions {
  Form form = Form::kObject;
  UnknownKeys unknown_keys = UnknownKeys::kSkip;
  RepeatedKeys repeated_keys = RepeatedKeys::kRefuse;
  ArrayLength array_length = ArrayLength::kExact;
  bool integers_as_floats = false;
};

// How a complaint names a value found: `string "abc"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_value(const Json& value);
// "invalid type: <found>, expected <expected>".
std::string invalid_type(const Json& found, std::string_view expected);

// The exact value of an unsigned integer token of up to 128 bits: decimal digits
// without sign, fraction, exponent or leading zeros. Absent for anything else or a
// value above 2^128-1.
std::optional<unsigned __int128> parse_u128_text(std::string_view token);
// Decimal digits of a 128-bit unsigned value. The JSON value holds at most 64-bit
// integers, so a record with such a field writes this text in its place.
std::string u128_text(unsigned __int128 value);

namespace detail {

struct ReadContext {
  bool integers_as_floats = false;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
concept ReadsItself = requires(const Source& s) {
  { T::read_json(s) } -> std::same_as<Result<T>>;
};
template <class T>
concept WritesItself = requires(const T& v) {
  { v.to_json() } -> std::same_as<Json>;
};

Result<void> read_bool(const Source& s, bool& out);
Result<void> read_string(const Source& s, std::string& out);
Result<void> read_double(const Source& s, double& out, const ReadContext& context);
Result<void> read_unsigned(const Source& s, std::uint64_t max, unsigned bits, std::uint64_t& out);
Result<void> read_signed(const Source& s, std::int64_t min, std::int64_t max, unsigned bits,
                         std::int64_t& out);
Result<void> read_u128(const Source& s, unsigned __int128& out);
Result<void> require_array(const Source& s);
Result<void> check_array_length(const Source& s, std::size_t length);

template <class T>
Result<void> read_value(const Source& s, T& out, const ReadContext& context) {
  if constexpr (std::is_same_v<T, Json>) {
    out = s.value();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(s, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(s, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(s, out, context);
  } else if constexpr (std::is_same_v<T, unsigned __int128>) {
    return read_u128(s, out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    auto r = read_unsigned(s, std::numeric_limits<T>::max(), sizeof(T) * 8, v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    auto r = read_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), sizeof(T) * 8, v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (IsOptional<T>::value) {
    if (s.value().is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    auto r = read_value(s, inner, context);
    if (r) out = std::move(inner);
    return r;
  } else if constexpr (IsVector<T>::value) {
    if (auto r = require_array(s); !r) return r;
    T list;
    list.reserve(s.value().size());
    for (std::size_t i = 0; i < s.value().size(); ++i) {
      typename T::value_type element{};
      if (auto r = read_value(s.element(i), element, context); !r) return r;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  } else if constexpr (IsStdArray<T>::value) {
    if (auto r = require_array(s); !r) return r;
    T fixed{};
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      if (i >= s.value().size()) return check_array_length(s, fixed.size());
      if (auto r = read_value(s.element(i), fixed[i], context); !r) return r;
    }
    if (auto r = check_array_length(s, fixed.size()); !r) return r;
    out = std::move(fixed);
    return {};
  } else if constexpr (ReadsItself<T>) {
    auto r = T::read_json(s);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this field type");
  }
}

}  // namespace detail

class RecordReader {
 public:
  RecordReader(const Source& source, std::string name, RecordOptions options = {})
      : source_(source), name_(std::move(name)), options_(options) {}

  // A field that must be there (it may hold null only when its type takes null).
  template <class T>
  RecordReader& field(std::string key, T& out) {
    return add(std::move(key), true, value_reader(out));
  }
  template <class T, class Fn>
  RecordReader& field(std::string key, T& out, Fn read) {
    return add(std::move(key), true, custom_reader(out, std::move(read)));
  }
  // A field that may be absent, leaving `out` as it is; a `std::optional` target also
  // reads null as absent.
  template <class T>
  RecordReader& optional(std::string key, T& out) {
    return add(std::move(key), false, value_reader(out));
  }
  template <class T, class Fn>
  RecordReader& optional(std::string key, T& out, Fn read) {
    return add(std::move(key), false, custom_reader(out, std::move(read)));
  }

  // Reads every field noted so far into its target; the first complaint, if any.
  Result<void> finish();
  // `finish`, then the record itself: `return reader.finish(record);`
  template <class T>
  Result<T> finish(T& record) {
    if (auto done = finish(); !done) return fail(std::move(done.error()));
    return std::move(record);
  }

 private:
  using ReadFn = std::function<Result<void>(const Source&, const detail::ReadContext&)>;
  struct Field {
    std::string key;
    bool required;
    ReadFn read;
  };

  template <class T>
  static ReadFn value_reader(T& out) {
    return [&out](const Source& s, const detail::ReadContext& c) { return detail::read_value(s, out, c); };
  }
  template <class T, class Fn>
  static ReadFn custom_reader(T& out, Fn read) {
    return [&out, read = std::move(read)](const Source& s, const detail::ReadContext&) -> Result<void> {
      auto r = read(s);
      if (!r) return fail(std::move(r.error()));
      out = std::move(*r);
      return {};
    };
  }
  RecordReader& add(std::string key, bool required, ReadFn read) {
    fields_.push_back(Field{std::move(key), required, std::move(read)});
    return *this;
  }
  Result<void> read_object();
  Result<void> read_array();

  Source source_;
  std::string name_;
  RecordOptions options_;
  std::vector<Field> fields_;
};

// Reads a record that declares `static Result<T> read_json(const Source&)` from text:
// parsed with repeated keys reported (and number texts kept when asked), then read.
template <class T>
Result<T> read_record(std::string_view text, ParseOptions options = {}) {
  auto parsed = parse_reporting_duplicates(text, options);
  if (!parsed) return fail(std::move(parsed.error()));
  return T::read_json(Source(*parsed));
}

template <class T>
Json to_json_value(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? to_json_value(*value) : Json(nullptr);
  } else if constexpr (detail::IsVector<T>::value || detail::IsStdArray<T>::value) {
    Json list = Json::array();
    for (const auto& element : value) {
      list.push_back(to_json_value(static_cast<const typename T::value_type&>(element)));
    }
    return list;
  } else if constexpr (detail::WritesItself<T>) {
    return value.to_json();
  } else {
    static_assert(!std::is_same_v<T, unsigned __int128>, "write u128_text in place of a 128-bit field");
    return Json(value);
  }
}

class RecordWriter {
 public:
  RecordWriter() : object_(Json::object()) {}

  // Always written; an absent `std::optional` as null.
  template <class T>
  RecordWriter& field(std::string_view key, const T& value) {
    return put(key, to_json_value(value));
  }
  // Written only when present.
  template <class T>
  RecordWriter& optional(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, to_json_value(*value));
    return *this;
  }
  Json done() { return std::move(object_); }

 private:
  RecordWriter& put(std::string_view key, Json value);
  Json object_;
};

// Sets `key` in a generic object whose members are in byte order, keeping that
// order: an existing member is replaced in place, a new one goes where its name
// sorts. `value` is placed as it is (a record keeps its declared order).
void set_sorted_member(Json& object, std::string key, Json value);

}  // namespace zdz::json
