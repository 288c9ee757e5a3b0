#pragma once
// Turning one JSON argument value into a C++ value, with the JSON reader's complaints
// ("invalid type: integer `5`, expected a string"). The command bridge wraps them in
// the argument error of the call.
//
// Built in: std::string, bool, every integer type (range-checked: "invalid value:
// integer `300`, expected u8"), double and float (integers accepted), zdz::Json (any
// value), std::vector<T> and std::optional<T> (null reads as none).
// A record type joins in one of two ways:
//  - a static member `static zdz::Result<T> read_json(const zdz::Json& value);`
//    whose error is the reader's complaint, or
//  - a specialisation of `zdz::desktop::ArgReader<T>` with
//    `static zdz::Result<T> read(const zdz::Json& value);`.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::desktop {

// How the reader names a value it did not expect: `string "abc"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

namespace detail {
Result<std::int64_t> read_signed(const Json& value, std::int64_t lo, std::int64_t hi, std::string_view name);
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t hi, std::string_view name);
Result<double> read_double(const Json& value, std::string_view name);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_signed_v<T>)
    return sizeof(T) == 8 ? "i64" : "i32";
  else
    return sizeof(T) == 8 ? "u64" : "u32";
}

template <class T, class = void>
struct has_read_json : std::false_type {};
template <class T>
struct has_read_json<T, std::void_t<decltype(T::read_json(std::declval<const Json&>()))>> : std::true_type {};
}  // namespace detail

template <class T, class = void>
struct ArgReader {
  static Result<T> read(const Json& value) {
    static_assert(detail::has_read_json<T>::value,
                  "give the type a static read_json(const Json&) or specialise ArgReader");
    return T::read_json(value);
  }
};

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const Json& value);
};

template <>
struct ArgReader<bool> {
  static Result<bool> read(const Json& value);
};

template <>
struct ArgReader<Json> {
  static Result<Json> read(const Json& value) { return value; }
};

template <class T>
struct ArgReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& value) {
    if constexpr (std::is_signed_v<T>) {
      auto v = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::integer_name<T>());
      if (!v) return Failure(v.error());
      return static_cast<T>(*v);
    } else {
      auto v = detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!v) return Failure(v.error());
      return static_cast<T>(*v);
    }
  }
};

template <class T>
struct ArgReader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T> read(const Json& value) {
    auto v = detail::read_double(value, sizeof(T) == 4 ? "f32" : "f64");
    if (!v) return Failure(v.error());
    return static_cast<T>(*v);
  }
};

template <class T>
struct ArgReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = ArgReader<T>::read(value);
    if (!inner) return Failure(inner.error());
    return std::optional<T>(*std::move(inner));
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
      auto item = ArgReader<T>::read(element);
      if (!item) return Failure(item.error());
      out.push_back(*std::move(item));
    }
    return out;
  }
};

}  // namespace zdz::desktop
