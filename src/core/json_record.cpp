/*
 * Checks parsed JSON against declared C++ shapes, with shared complaint wording, and builds
 * objects member by member in the other direction. A Source pairs a value with its JSON pointer,
 * by which repeated keys and exact number texts are looked up in the parsed document. RecordReader
 * walks its declared fields, finds the Source of each by name or position and hands it to that
 * field's read function, which can rest on the typed readers here. The first failure ends the read
 * and is returned as is, so the order of checks decides which complaint the caller sees.
 */
#include "core/json_record.hpp"

#include <algorithm>

#include "core/json_messages.hpp"
#include "core/text.hpp"

namespace zdz::json {
namespace {

std::string backticked(std::string_view text) { return fmt::format("`{}`", text); }

// One key stands alone, two read "`a` or `b`", three or more "one of `a`, `b`, `c`". With no keys
// the text is empty, so read_object picks a different message before calling this.
std::string expected_fields(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  if (keys.size() == 1) return backticked(keys[0]);
  if (keys.size() == 2) return fmt::format("{} or {}", backticked(keys[0]), backticked(keys[1]));
  std::string list = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += backticked(keys[i]);
  }
  return list;
}

std::string struct_with_elements(const std::string& name, std::size_t count) {
  if (count == 1) return fmt::format(messages::kExpectStructWithOneElement, name);
  return fmt::format(messages::kExpectStructWithElements, name, count);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format(messages::kInvalidValue, describe_value(found), expected);
}

std::string integer_name(bool is_signed, unsigned bits) {
  return fmt::format("{}{}", is_signed ? 'i' : 'u', bits);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Source

std::optional<Source> Source::member(std::string_view key) const {
  // A value that is not an object answers like an object without the key; callers that care about
  // the difference must check the kind first.
  if (!value_->is_object()) return std::nullopt;
  const auto& map = value_->get_ref<const Json::object_t&>();
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& m) { return m.first == key; });
  if (it == map.end()) return std::nullopt;
  std::string pointer = pointer_;
  // The pointer serves only for lookups in the parsed document, so it is not extended when there
  // is none.
  if (parsed_ != nullptr) text::append_pointer_token(pointer, key);
  return Source(it->second, parsed_, std::move(pointer));
}

// The value must be an array and `index` below its size: the const subscript does no bounds check.
// read_array compares against the size before it calls this.
Source Source::element(std::size_t index) const {
  std::string pointer = pointer_;
  if (parsed_ != nullptr) text::append_pointer_token(pointer, std::to_string(index));
  return Source((*value_)[index], parsed_, std::move(pointer));
}

// Pointer "/rows/0" with key "id" is looked up as "/rows/0/id". The binary search depends on the
// duplicate list staying sorted by bytes. Without a parsed document no repetition can be known,
// and the answer is false.
bool Source::repeated(std::string_view key) const {
  if (parsed_ == nullptr || parsed_->duplicate_keys.empty()) return false;
  std::string pointer = pointer_;
  text::append_pointer_token(pointer, key);
  return std::binary_search(parsed_->duplicate_keys.begin(), parsed_->duplicate_keys.end(), pointer);
}

// Empty unless the value is held as a double and the parse kept number texts. The view points into
// the parsed document and must not outlive it.
std::optional<std::string_view> Source::number_text() const {
  if (parsed_ == nullptr || !value_->is_number_float()) return std::nullopt;
  const auto& texts = parsed_->number_texts;
  auto it = std::lower_bound(texts.begin(), texts.end(), pointer_,
                             [](const auto& entry, const std::string& p) { return entry.first < p; });
  // lower_bound stops at the first pointer not below the wanted one, which may belong to another
  // number, hence the equality test.
  if (it == texts.end() || it->first != pointer_) return std::nullopt;
  return std::string_view(it->second);
}

// ---------------------------------------------------------------------------------
// Complaints and 128-bit numbers

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", write_canonical(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", write_canonical(value));
    case Json::value_t::string:
      // The canonical writer supplies the quotes and escapes, so control characters in a found
      // string cannot break up the message.
      return fmt::format("string {}", write_canonical(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format(messages::kInvalidType, describe_value(found), expected);
}

// Takes plain decimal digits only: no sign, fraction, exponent or leading zero, though "0" itself
// passes. Anything else, or a value beyond 128 bits, gives nullopt.
std::optional<unsigned __int128> parse_u128_text(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. Scaled down to a
    // maximum of 255: after 25, digit 5 gives (255-5)/10 = 25 and passes, while digit 6 gives 24
    // and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string u128_text(unsigned __int128 value) {
  // The loop below yields no digits for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// ---------------------------------------------------------------------------------
// Values

namespace detail {

Result<void> read_bool(const Source& s, bool& out) {
  if (!s.value().is_boolean()) return fail(invalid_type(s.value(), messages::kExpectBoolean));
  out = s.value().get<bool>();
  return {};
}

Result<void> read_string(const Source& s, std::string& out) {
  if (!s.value().is_string()) return fail(invalid_type(s.value(), messages::kExpectString));
  out = s.value().get_ref<const std::string&>();
  return {};
}

Result<void> read_double(const Source& s, double& out, const ReadContext& context) {
  const Json& v = s.value();
  // The unsigned test must precede the integer one, because is_number_integer is also true for
  // unsigned values and would read those above the int64 maximum as negative. Integers beyond 2^53
  // may be rounded when converted.
  if (v.is_number_float()) {
    out = v.get<double>();
  } else if (context.integers_as_floats && v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::uint64_t>());
  } else if (context.integers_as_floats && v.is_number_integer()) {
    out = static_cast<double>(v.get<std::int64_t>());
  } else {
    return fail(invalid_type(v, "f64"));
  }
  return {};
}

// With `max` 255 and `bits` 8, 300 gives "invalid value: integer `300`, expected u8". `out` is set
// before the range test, so it is meaningful only on success.
Result<void> read_unsigned(const Source& s, std::uint64_t max, unsigned bits, std::uint64_t& out) {
  const Json& v = s.value();
  const std::string name = integer_name(false, bits);
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n < 0) return fail(invalid_value(v, name));
    out = static_cast<std::uint64_t>(n);
  } else {
    return fail(invalid_type(v, name));
  }
  if (out > max) return fail(invalid_value(v, name));
  return {};
}

Result<void> read_signed(const Source& s, std::int64_t min, std::int64_t max, unsigned bits,
                         std::int64_t& out) {
  const Json& v = s.value();
  const std::string name = integer_name(true, bits);
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    // Compared as unsigned, so a value above the int64 maximum cannot turn negative and slip
    // through. This needs `max` to be non-negative.
    if (n > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, name));
    out = static_cast<std::int64_t>(n);
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    if (out < min || out > max) return fail(invalid_value(v, name));
  } else {
    return fail(invalid_type(v, name));
  }
  return {};
}

Result<void> read_u128(const Source& s, unsigned __int128& out) {
  const Json& v = s.value();
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) return fail(invalid_value(v, "u128"));
    out = static_cast<unsigned __int128>(v.get<std::int64_t>());
    return {};
  }
  if (v.is_number_float()) {
    // Above 2^64 the reader holds the number as a double; its text is exact.
    if (auto text = s.number_text()) {
      // 18446744073709551616 (2^64) arrives as a double, but its kept text gives the exact value.
      // Texts such as `1.5` or `1e30` fail here and end as an invalid type, as does any double
      // whose text was not kept.
      if (auto exact = parse_u128_text(*text)) {
        out = *exact;
        return {};
      }
      // All digits yet refused means too large, so the complaint is about the value, not the type.
      // It quotes the source text because the double may have lost digits.
      bool integer_text = !text->empty() && text->find_first_not_of("0123456789") == std::string_view::npos;
      if (integer_text)
        return fail(fmt::format(messages::kInvalidValue, fmt::format("integer `{}`", *text), "u128"));
    }
  }
  return fail(invalid_type(v, "u128"));
}

Result<void> require_array(const Source& s) {
  if (!s.value().is_array()) return fail(invalid_type(s.value(), messages::kExpectSequence));
  return {};
}

// Call require_array first: size() also answers for other kinds, 1 for a number or string and 0
// for null.
Result<void> check_array_length(const Source& s, std::size_t length) {
  std::size_t n = s.value().size();
  if (n < length) {
    return fail(fmt::format(messages::kInvalidLength, n, fmt::format("an array of length {}", length)));
  }
  if (n > length) return fail(fmt::format(messages::kInvalidLength, n, messages::kExpectFewerElements));
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// Records

Result<void> RecordReader::finish() {
  const Json& v = source_.value();
  bool object_allowed = options_.form != Form::kArray;
  bool array_allowed = options_.form != Form::kObject;
  if (v.is_object() && object_allowed) return read_object();
  if (v.is_array() && array_allowed) return read_array();
  return fail(invalid_type(v, fmt::format(messages::kExpectStruct, name_)));
}

Result<void> RecordReader::read_object() {
  const detail::ReadContext context{options_.integers_as_floats};
  // Runs before any field is read, so an unknown key is reported ahead of a missing or badly typed
  // one. The first unknown member in the value's own order is named.
  if (options_.unknown_keys == UnknownKeys::kRefuse) {
    for (const auto& member : source_.value().get_ref<const Json::object_t&>()) {
      bool known =
          std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == member.first; });
      if (known) continue;
      if (fields_.empty()) return fail(fmt::format(messages::kUnknownFieldNone, member.first));
      std::vector<std::string> keys;
      for (const Field& f : fields_) keys.push_back(f.key);
      return fail(fmt::format(messages::kUnknownField, member.first, expected_fields(keys)));
    }
  }
  for (const Field& f : fields_) {
    // The parsed object holds just the last value of a repeated key, so repetition shows only in
    // the duplicate list.
    if (options_.repeated_keys == RepeatedKeys::kRefuse && source_.repeated(f.key)) {
      return fail(fmt::format(messages::kDuplicateField, f.key));
    }
    auto member = source_.member(f.key);
    if (!member) {
      // An absent optional field's reader is never called. A key present with null is not absent:
      // its reader gets the null.
      if (f.required) return fail(fmt::format(messages::kMissingField, f.key));
      continue;
    }
    if (auto r = f.read(*member, context); !r) return r;
  }
  return {};
}

// Element i belongs to the i-th declared field, so reordering the declarations changes what an
// array means.
Result<void> RecordReader::read_array() {
  const detail::ReadContext context{options_.integers_as_floats};
  const std::size_t n = source_.value().size();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i >= n) {
      // Skipping goes on field by field, so a required field after an optional one still fails:
      // one element for required, optional, required reports length 1 where 3 were expected.
      bool may_default = options_.array_length == ArrayLength::kTrailingDefaults && !fields_[i].required;
      if (may_default) continue;
      return fail(fmt::format(messages::kInvalidLength, n, struct_with_elements(name_, fields_.size())));
    }
    if (auto r = fields_[i].read(source_.element(i), context); !r) return r;
  }
  if (n > fields_.size())
    return fail(fmt::format(messages::kInvalidLength, n, messages::kExpectFewerElements));
  return {};
}

// emplace_back skips the search for an existing key that the map's own insertion makes, so putting
// one key twice would leave two members.
RecordWriter& RecordWriter::put(std::string_view key, Json value) {
  // Declared keys are distinct, so they go straight onto the end in written order.
  object_.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
  return *this;
}

// Replaces or inserts one member while keeping byte order. The members must already be sorted, or
// the search may miss an existing key and add a second one. The new value's own members are not
// sorted here.
void set_sorted_member(Json& object, std::string key, Json value) {
  auto& map = object.get_ref<Json::object_t&>();
  auto at = std::lower_bound(map.begin(), map.end(), key,
                             [](const auto& member, const std::string& k) { return member.first < k; });
  if (at != map.end() && at->first == key) {
    at->second = std::move(value);
    return;
  }
  // Members have const names and cannot be shifted by assignment, so the list is
  // rebuilt around the new member.
  using Base = Json::object_t::Container;
  Base rebuilt;
  rebuilt.reserve(map.size() + 1);
  auto it = map.begin();
  // Adding "b" to "a", "c" moves "a", places "b", then moves "c". The const names are copied,
  // while the values are moved.
  for (; it != at; ++it) rebuilt.emplace_back(std::move(*it));
  rebuilt.emplace_back(std::move(key), std::move(value));
  for (; it != map.end(); ++it) rebuilt.emplace_back(std::move(*it));
  static_cast<Base&>(map).swap(rebuilt);
}

}  // namespace zdz::json
