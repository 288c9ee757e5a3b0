// Which front-end copies may keep a sample journal: the built-in records of the test
// editions and of the matched copies, and the form of a sample copy's context.

#include <algorithm>

#include "local_store/sample_journal.hpp"

namespace zdz::local_store {

namespace {

// Decides whether a JSON context names a copy that may keep a journal, by comparing it with
// constant tables or with the sample form. A value of three members has to equal one table row in
// full, while a value of two members is judged by its shape alone. The public functions pass the
// rows or the record set down to small tests in the unnamed namespace. The tables are constant and
// the tests keep no state, so calls need no order and no lock.
constexpr std::string_view kSchemePrefix = "https://";

// The test editions and their hosting are configuration of the build: each edition
// record belongs to the build whose application identifier it names.
constexpr D1Records kBuiltinRecords = {
    {{
        {"com.zideruduzu.desktop.d1-alpha", "a1d0c6e83f027327d8461063f4ac58a6f1d4a0b1",
         "https://zdz-d1-alpha.example.net", "d1-alpha"},
        {"com.zideruduzu.desktop.d1-beta", "b2e1d7f94a138438e9572174a5bd69b7a2e5b1c2",
         "https://zdz-d1-beta.example.net", "d1-beta"},
        {"com.zideruduzu.desktop.d1-gamma", "c3f2e8a05b249549fa683285b6ce7ac8b3f6c2d3",
         "https://zdz-d1-gamma.example.net", "d1-gamma"},
        {"com.zideruduzu.desktop.d1-delta", "d4a3f9b16c35a65a0b794396c7df8bd9c4a7d3e4",
         "https://zdz-d1-delta.example.net", "d1-delta"},
    }},
    {{
        {"e5b4a0c27d46b76b1c8a54a7d8e09cea5b8e4f51", "https://zdz-d1-matched-1.example.net", "d1-matched-1"},
        {"f6c5b1d38e57c87c2d9b65b8e9f1adfb6c9f5a62", "https://zdz-d1-matched-2.example.net", "d1-matched-2"},
        {"07d6c2e49f68d98d3eac76c9fa02be0c7da06b73", "https://zdz-d1-matched-3.example.net", "d1-matched-3"},
        {"18e7d3f5a079ea9e4fbd87da0b13cf1d8eb17c84", "https://zdz-d1-matched-4.example.net", "d1-matched-4"},
        {"29f8e406b18afbaf50ce98eb1c24d02e9fc28d95", "https://zdz-d1-matched-5.example.net", "d1-matched-5"},
        {"3a09f517c29b0cb061dfa9fc2d35e13fa0d39ea6", "https://zdz-d1-matched-6.example.net", "d1-matched-6"},
        {"4b1a0628d3ac1dc172e0ba0d3e46f240b1e4afb7", "https://zdz-d1-matched-7.example.net", "d1-matched-7"},
        {"5c2b1739e4bd2ed283f1cb1e4f57a351c2f5b0c8", "https://zdz-d1-matched-8.example.net", "d1-matched-8"},
    }},
    "https://zdz-d1-sample-test",
    ".example.net",
};
// The origin check below repeats 26 as a literal, so a new prefix length has to be carried over
// there; this assertion stops the build until someone looks. The count is 8 bytes of scheme plus
// 18 of host start.
static_assert(kBuiltinRecords.origin_prefix.size() == 26);
static_assert(kBuiltinRecords.domain_suffix.size() == 12);

// A missing key and a value of another type both count as a mismatch. The type is tested before
// the string is taken by reference, which works only on a string.
bool string_member_is(const Json& object, std::string_view key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Three members in all, with three different keys found, leaves no room for an extra one: a fourth
// member fails on the size even when the other values agree.
bool record_matches(std::string_view source_sha, std::string_view origin, std::string_view copy_id,
                    const Json& value) {
  return value.is_object() && value.size() == 3 && string_member_is(value, "sourceSha", source_sha) &&
         string_member_is(value, "origin", origin) && string_member_is(value, "copyId", copy_id);
}

bool is_source_sha(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_sample_origin(const D1Records& records, const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // The built-in prefix has no dot and the suffix begins with one, so the two cannot overlap: the
  // shortest origin that passes with them has 26 + 12 = 38 bytes.
  if (text.size() < 26 || text.size() > 255) return false;
  if (!text.starts_with(records.origin_prefix) || !text.ends_with(records.domain_suffix)) return false;
  // The scheme is cut off first because its ":" and "/" are not among the admitted characters. The
  // same rule keeps a port, a path and upper-case letters out of the rest.
  auto host = after_scheme_prefix(text);
  return host && std::all_of(host->begin(), host->end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

bool is_sample_form(const D1Records& records, const Json& value) {
  if (!value.is_object() || value.size() != 2) return false;
  auto sha = value.find("sourceSha");
  auto origin = value.find("origin");
  return sha != value.end() && origin != value.end() && is_source_sha(*sha) &&
         is_sample_origin(records, *origin);
}

}  // namespace

const D1Records& builtin_d1_records() { return kBuiltinRecords; }

bool d1_edition_record_matches(const D1EditionRecord& record, const Json& value) {
  return record_matches(record.source_sha, record.origin, record.copy_id, value);
}

bool d1_edition_record_1(const Json& value) {
  return d1_edition_record_matches(kBuiltinRecords.editions[0], value);
}
bool d1_edition_record_2(const Json& value) {
  return d1_edition_record_matches(kBuiltinRecords.editions[1], value);
}
bool d1_edition_record_3(const Json& value) {
  return d1_edition_record_matches(kBuiltinRecords.editions[2], value);
}
bool d1_edition_record_4(const Json& value) {
  return d1_edition_record_matches(kBuiltinRecords.editions[3], value);
}

// The size picks the rule once no edition fits. A value with a "copyId" is never tried as a
// sample, so a well-formed hash and origin with an unlisted copy id are refused.
bool d1_identity_matches(const D1Records& records, const Json& value) {
  for (const D1EditionRecord& edition : records.editions) {
    if (d1_edition_record_matches(edition, value)) return true;
  }
  if (!value.is_object()) return false;
  if (value.size() == 2) return is_sample_form(records, value);
  if (value.size() == 3) {
    return std::any_of(records.matched.begin(), records.matched.end(), [&](const D1MatchedRecord& record) {
      return record_matches(record.source_sha, record.origin, record.copy_id, value);
    });
  }
  return false;
}

bool d1_identity_matches(const Json& value) { return d1_identity_matches(kBuiltinRecords, value); }

// The view points into the caller's characters and is valid only as long as they are. An origin of
// just the scheme gives an empty view, not none.
std::optional<std::string_view> after_scheme_prefix(std::string_view origin) {
  if (!origin.starts_with(kSchemePrefix)) return std::nullopt;
  return origin.substr(kSchemePrefix.size());
}

}  // namespace zdz::local_store
