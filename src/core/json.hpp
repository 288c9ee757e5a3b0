#pragma once
// The one JSON value type of the program and its readers and writers.
//
// Two kinds of object, one rule each, in every writer:
//  - generic values (rows, patches, anything taken from a page or a file, plain reply
//    objects) are written with members in ascending byte order of their names;
//  - typed records (health, replies, events, layout, manifests, archive records) are
//    written in their declared order.
// The rule is kept by the value itself, so every writer writes members in the order
// the value holds them:
//  - `parse` sorts every object's members by bytes (whatever arrives from outside is
//    generic), and `sort_members` does the same for a generic value built or changed
//    in code (a patched row, a plain reply object);
//  - a typed record's `to_json` inserts its members in declared order and leaves an
//    absent optional key out; a generic value placed inside it stays as it is, and a
//    record placed inside a generic value keeps its order (sort before inserting it).

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zdz {

using Json = nlohmann::ordered_json;

namespace json {

inline constexpr std::size_t kMaxDepth = 128;

struct ParseOptions {
  // Containers may nest this deep; one more level is refused.
  std::size_t max_depth = kMaxDepth;
  // `parse_reporting_duplicates` also keeps the source text of every number it holds
  // as a double, for the one record that reads an integer wider than 64 bits.
  bool keep_number_text = false;
};

// Parses outside input: nesting deeper than the limit and trailing text are refused,
// integers that fit u64/i64 stay integers and `1.0` stays a double. A key given twice
// keeps its last value. The error is the reader's complaint.
// Integers: a non-negative one is held unsigned, a negative one signed, `-0` as the
// integer 0; an integer beyond 64 bits is held as a double. Every object's members
// come sorted by the bytes of their names.
Result<Json> parse(std::string_view text, ParseOptions options = {});

// Like `parse`, and also lists every object key that appeared twice, as JSON pointers
// ("/rows/0/id"), for the records that refuse duplicates. The list is sorted by bytes
// and names each repeated key once. With `keep_number_text`, `number_texts` holds
// (pointer, source text) for every number held as a double, sorted by pointer.
struct ParsedWithDuplicates {
  Json value;
  std::vector<std::string> duplicate_keys;
  std::vector<std::pair<std::string, std::string>> number_texts;
};
Result<ParsedWithDuplicates> parse_reporting_duplicates(std::string_view text, ParseOptions options = {});

// The member `key` of a parsed object as a document of its own, with its repeated keys
// and number texts re-pointed relative to it (an envelope's "args", say). The member
// must exist; `key` must need no pointer escaping.
ParsedWithDuplicates member_document(const ParsedWithDuplicates& document, const std::string& key);

// Sorts the members of every object in `value`, recursively, by the bytes of their
// names: the canonical order of a generic value.
void sort_members(Json& value);
Json sorted(Json value);

// Compact canonical form of files and of everything that is hashed: no spaces, the
// canonical number and escape rules (`1.0`, `100.0`, `1e+21`, `1.5e-6`, lower-case
// `\u00xx`, raw UTF-8 and "/"), members in the order the value holds them.
// Doubles take the fewest digits that read back to the same double: plain decimal
// with at least one fraction digit from 0.00001 up to below 10^16 (and for zero),
// exponent form otherwise. Only values built in code can hold what the text form
// cannot say: NaN and infinities are written as null, and bytes of a string that are
// not UTF-8 as U+FFFD, so whatever is written reads back.
std::string write_canonical(const Json& value);

// Receives written text piece by piece.
using ByteSink = std::function<void(std::string_view)>;

// The bytes of `write_canonical`, handed to `sink` in pieces of a few KiB as they are
// written (a digest fed this way never holds the whole text).
void write_canonical_to(const Json& value, const ByteSink& sink);

// `write_canonical` of `value`, appended to `out`.
void append_canonical(std::string& out, const Json& value);

// `write_canonical` of one string value, appended to `out`.
void append_canonical_string(std::string& out, std::string_view text);

// Compact form of replies and events: the same bytes as `write_canonical`.
std::string write_compact(const Json& value);

// Two-space pretty form of the files whose format says so: one member or element per
// line, `": "`, `[]` (and `{}`) on the key's line when empty, no final line end.
std::string write_pretty(const Json& value);

// One element of an array whose text is canonical: the element's own bytes (its
// canonical text) and, for an object, the bytes of the value of each member the scan
// was asked for, at the element's top level (empty where the object has none).
inline constexpr std::size_t kMaxScannedMembers = 4;
struct CanonicalElement {
  std::string_view text;
  bool is_object = false;
  std::array<std::string_view, kMaxScannedMembers> members{};
};

// True when `text` is an array that `parse` takes and that `write_canonical` of what
// it reads gives back byte for byte; then its elements, in order, replace what `out`
// held, with the members named in `wanted` (at most kMaxScannedMembers names). False
// when it is not, and also wherever that cannot be told cheaply (a member name that
// holds an escape, a number at the edge of its kind): the caller then reads the text
// with `parse`, which tells what is wrong with it if anything is.
bool scan_canonical_array(std::string_view text, std::span<const std::string_view> wanted,
                          std::vector<CanonicalElement>& out);

// Value equality of the store: integers compare by value whatever their signedness,
// an integer never equals a double, NaN equals nothing, objects ignore member order.
bool equal(const Json& a, const Json& b);

}  // namespace json
}  // namespace zdz
