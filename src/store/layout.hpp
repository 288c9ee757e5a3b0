#pragma once
// The active layout of the partitioned store: `<local-first-v2>/layout.json`, which says
// that the partitioned store is live, names the byte-verified flat-store backup beside
// the flat store and lists the entity classes that the migration carried over; and its
// fingerprint, which binds archives and archive transactions to one layout.
//
// Plain functions over paths and values; no state, any thread. Errors are whole
// sentences (messages.hpp), or the JSON reader's complaint unchanged.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "store/migration.hpp"
#include "store/store.hpp"
#include "store/store_names.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// The largest layout file read.
inline constexpr std::uint64_t kMaxLayoutBytes = std::uint64_t{1} << 20;

// The written form: two-space pretty JSON, the keys in declared order, the names one per
// line (an empty set as `[]`), no line end after the closing brace.
Result<std::string> serialize_active_layout(const ActiveLayout& layout);

// The lower-case hexadecimal SHA-256 of the fingerprint text (64 characters).
Result<std::string> active_layout_fingerprint(const ActiveLayout& layout);

}  // namespace zdz::store
