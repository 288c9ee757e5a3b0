#pragma once
// What the journal's own files share: the acknowledgement rules that the live journal
// and the file-based requests both run, and small readers of queue entries.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_store/replica_journal.hpp"

namespace zdz::local_store {

// The new pair an acknowledged create adds to the ID map.
struct IdMapping {
  std::string bucket;
  std::string local_id;
  std::string remote_id;
};

// The non-negative integer a JSON value holds, whichever integer kind it is; none for
// anything else (1.0 included).
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// The member `key` of an object, or null when the value is no object or lacks it.
const Json& member_or_null(const Json& value, std::string_view key);

// The entry's "localId" when its "op" is "create", else its "id"; none unless that
// member is a string.
std::optional<std::string> queued_record_id(const Json& entry);
// The entry's "revision" when it is a non-negative integer; else "Missing mutation
// revision.".
Result<std::uint64_t> queued_revision(const Json& entry);
// The follow-up when it is an object with at least one member; else none.
std::optional<Json> clean_follow_up(const std::optional<Json>& follow_up);

// Sets id_map[bucket][local_id] to the remote ID, creating the bucket as an empty
// object when it is missing or null; members stay in byte order.
void set_id_mapping(Json& id_map, const IdMapping& mapping);
// True when id_map already holds the remote ID, as a string, at bucket and local ID.
bool id_map_holds(const Json& id_map, const IdMapping& mapping);

// Decides whether a cloud ID may stand for a local ID; the live journal asks its
// index, the file-based path the map itself.
using ConfirmCloudId = std::function<Result<void>(std::string_view local_id, std::string_view remote_id)>;

// What an acknowledgement changes: the edited queue and the pair it records, if any.
struct AckChange {
  std::vector<Json> queue;
  std::optional<IdMapping> mapping;
};

// The acknowledgement rules, after the revision check: finds the queued mutation
// that `sent` names, checks that it matches, and removes it, turns a changed create
// into an update of the local ID, or keeps it. None when nothing changes (an update
// or delete whose queued copy is newer than the one sent). The edited queue is not
// validated here; the caller does that before writing.
Result<std::optional<AckChange>> apply_acknowledgement(std::vector<Json> queue, const Json& sent,
                                                       const std::optional<std::string>& created_id,
                                                       const std::optional<Json>& follow_up,
                                                       const ConfirmCloudId& confirm);

}  // namespace zdz::local_store
