// Reading the media library's request records from JSON. Records come as an object
// (unknown keys skipped) or as an array of their values in field order; null counts as
// absent. Complaints name the field and the type that was expected.

#include "media/media_internal.hpp"

namespace zdz::media::record {

// Turns one JSON value into a typed field or an error text. A caller checks the record's outer
// shape with expect_record, picks a value with field, and hands that pointer to a typed reader. A
// null pointer means absent: the optional readers accept it and required_string reports it. The
// wording for a value of the wrong type is built here and in invalid_type, for example "invalid
// type: integer `5`, expected a string".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// The pointer refers into value and is good only while that value lives unchanged. A short array,
// a missing key and a scalar all give null, so a wrong outer shape has to be caught by
// expect_record.
const Json* field(const Json& value, std::string_view key, std::size_t position) {
  const Json* found = nullptr;
  if (value.is_object()) {
    auto it = value.find(std::string(key));
    if (it != value.end()) found = &*it;
  } else if (value.is_array() && position < value.size()) {
    found = &value[position];
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

Result<std::optional<std::string>> optional_string(const Json* value) {
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// The unsigned test must come first, because is_number_integer is true for unsigned values as
// well. What remains is stored as signed, as a parsed -1 is, and is reported as an invalid value;
// 2.5 is an invalid type.
Result<std::optional<std::uint64_t>> optional_u64(const Json* value) {
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    return fail(fmt::format("invalid value: {}, expected u64", describe(*value)));
  }
  return fail(invalid_type(*value, "u64"));
}

// An empty array gives a present, empty list, which differs from an absent one. A single item that
// is not a string, null included, fails the whole field.
Result<std::optional<std::vector<std::string>>> optional_strings(const Json* value) {
  if (value == nullptr) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) return fail(invalid_type(*value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Since field maps null to a null pointer, an explicit null is also reported as missing; an empty
// string is accepted.
Result<std::string> required_string(const Json* value, std::string_view key) {
  if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return value->get<std::string>();
}

Result<void> expect_record(const Json& value, std::string_view name) {
  if (value.is_object() || value.is_array()) return {};
  return fail(invalid_type(value, fmt::format("struct {}", name)));
}

}  // namespace zdz::media::record
