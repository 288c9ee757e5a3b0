/*
 * Turns one JSON value into a string, a bool, a 64-bit integer within given bounds or a double, or
 * fails with a sentence that pairs what was found with what was expected. A value of the wrong
 * kind gives the invalid-type sentence; an integer of the right kind but outside its bounds gives
 * the invalid-value one. Both take their first half from describe_unexpected, and nothing is kept
 * between calls.
 */
#include "desktop/arg_reader.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/json_messages.hpp"

namespace zdz::desktop {

namespace {

// A string as the reader quotes it: in double quotes, with quote, backslash and
// control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // Keeps a whole float distinct from an integer in the message: text "5" becomes "5.0", while
  // "1e+30" stays. NaN and infinities have returned already, or they could gain ".0" as well.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format(fmt::runtime(json::messages::kInvalidValue), describe_unexpected(value), expected);
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format(fmt::runtime(json::messages::kInvalidType), describe_unexpected(value), expected);
}

Result<std::string> ArgReader<std::string>::read(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, json::messages::kExpectString));
  return value.get<std::string>();
}

Result<bool> ArgReader<bool>::read(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, json::messages::kExpectBoolean));
  return value.get<bool>();
}

namespace detail {

Result<std::int64_t> read_signed(const Json& value, std::int64_t lo, std::int64_t hi, std::string_view name) {
  // Unsigned comes first because is_number_integer is also true for unsigned values. This branch
  // checks only the upper bound, so it relies on lo <= 0 and hi >= 0. Comparing before the cast
  // keeps a value above the int64 maximum from turning negative: with hi 127, 200 fails here.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) return fail(invalid_value(value, name));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < lo || v > hi) return fail(invalid_value(value, name));
    return v;
  }
  // Floats end here too, even 5.0.
  return fail(invalid_type(value, name));
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t hi, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > hi) return fail(invalid_value(value, name));
    return v;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // Must precede the cast, since -1 would become 18446744073709551615 and pass when hi is the
    // uint64 maximum.
    if (v < 0) return fail(invalid_value(value, name));
    if (static_cast<std::uint64_t>(v) > hi) return fail(invalid_value(value, name));
    return static_cast<std::uint64_t>(v);
  }
  return fail(invalid_type(value, name));
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992 without a
// failure.
Result<double> read_double(const Json& value, std::string_view name) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return fail(invalid_type(value, name));
}

}  // namespace detail

}  // namespace zdz::desktop
