// The rules every copy of the cloud retry journal obeys, in memory and on disk: what
// a queued mutation must hold, that local and cloud IDs stay one-to-one across all
// buckets, and what an acknowledgement from the online service does to the queue.

#include <unordered_set>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store/replica_journal_internal.hpp"

namespace zdz::local_store {

namespace {

// Checks and edits the retry journal as plain JSON values, without touching a file or a lock.
// Entries are read through member_or_null, which maps an absent member to one shared null, so a
// missing field fails the same type test as a wrong one. apply_acknowledgement matches one sent
// mutation to its queued entry and returns a changed queue plus the ID mapping a create produced;
// set_id_mapping can write such a mapping into the ID map and id_map_holds can look it up.
// merge_retry_id_map builds its two-way index by putting each pair through check_id_mapping.
const Json& null_json() {
  static const Json kNull = nullptr;
  return kNull;
}

bool is_non_empty_string(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json& m = member_or_null(value, key);
  return m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
}

Failure fail_with(std::string_view sentence) { return fail(std::string(sentence)); }

}  // namespace

// The unsigned branch comes first because is_number_integer also holds for unsigned values, and
// one above the int64 maximum would not survive being read as signed. So 5 gives 5 in either
// representation, while -1, 5.0 and null give nullopt.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The reference points into value or at the shared null, so value must outlive it. Callers can't
// tell an absent member from one that holds null. Calls can be nested, because a null is itself
// just a non-object.
const Json& member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return null_json();
  auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

// Stops at the first entry that breaks a rule, and within an entry the order of the checks decides
// which error is reported. An empty queue passes.
Result<void> parse_retry_mutation(const std::vector<Json>& queue) {
  // The views point into the strings of queue, which doesn't change while the set lives, so no ID
  // has to be copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(queue.size());
  for (const Json& entry : queue) {
    const Json& id = member_or_null(entry, "mutationId");
    if (!is_non_empty_string(id)) return fail_with(msg::kMutationNoIdentity);
    auto revision = non_negative_integer(member_or_null(entry, "revision"));
    if (!revision || *revision > kMaxMutationRevision) return fail_with(msg::kInvalidMutationRevision);
    if (!seen.insert(id.get_ref<const std::string&>()).second)
      return fail_with(msg::kDuplicateMutationIdentity);
    const std::string* op = string_member(entry, "op");
    if (op == nullptr || !is_non_empty_string(member_or_null(entry, "entity"))) {
      return fail_with(msg::kMutationMalformed);
    }
    // A create must name its record in localId, an update or delete in id. queued_record_id reads
    // the ID by the same split.
    if (*op == "create") {
      if (!is_non_empty_string(member_or_null(entry, "localId"))) return fail_with(msg::kMutationMalformed);
    } else if (*op == "update" || *op == "delete") {
      if (!is_non_empty_string(member_or_null(entry, "id"))) return fail_with(msg::kMutationMalformed);
    } else {
      return fail_with(msg::kMutationMalformed);
    }
  }
  return {};
}

// Whitespace at an end shows up as a shorter trimmed text. "42" is accepted, while " 42" and
// "local:42" are not.
bool is_remote_id(std::string_view text) {
  if (text.empty()) return false;
  if (text::trim_white_space(text).size() != text.size()) return false;
  return !text.starts_with("local:") && !text.starts_with("lan:");
}

// Both directions are looked up, since one alone would let two local IDs share a cloud ID. With a
// paired to 9, the pair a and 9 passes again, a and 10 fails the first lookup, b and 9 fails the
// second. The pair is not added here; that is left to the caller.
Result<void> check_id_mapping(const IdIndex& index, std::string_view local_id, std::string_view remote_id) {
  if (local_id.empty() || !is_remote_id(remote_id)) return fail_with(msg::kCreateLacksConfirmedId);
  if (auto it = index.by_local.find(std::string(local_id));
      it != index.by_local.end() && it->second != remote_id) {
    return fail_with(msg::kAmbiguousConfirmation);
  }
  if (auto it = index.by_remote.find(std::string(remote_id));
      it != index.by_remote.end() && it->second != local_id) {
    return fail_with(msg::kAmbiguousConfirmation);
  }
  return {};
}

// All buckets feed one index, so a clash between two buckets is refused just like one inside a
// bucket. The first bad entry ends the merge with no index returned.
Result<IdIndex> merge_retry_id_map(const Json& id_map) {
  if (!id_map.is_object()) return fail_with(msg::kInvalidIdMap);
  IdIndex index;
  for (const auto& [bucket_name, bucket] : id_map.items()) {
    (void)bucket_name;
    if (!bucket.is_object()) return fail_with(msg::kInvalidIdBucket);
    for (const auto& [local_id, remote] : bucket.items()) {
      if (!is_non_empty_string(remote)) return fail_with(msg::kInvalidRemoteId);
      const std::string& remote_id = remote.get_ref<const std::string&>();
      if (auto checked = check_id_mapping(index, local_id, remote_id); !checked) return fail(checked.error());
      // A pair repeated in another bucket leaves the index as it is: emplace keeps the existing
      // entry, which the check has just shown to be equal.
      index.by_local.emplace(local_id, remote_id);
      index.by_remote.emplace(remote_id, local_id);
    }
  }
  return index;
}

Result<void> confirm_cloud_id_in_map(const Json& id_map, std::string_view local_id,
                                     std::string_view cloud_id) {
  if (!is_remote_id(cloud_id)) return fail_with(msg::kCreateLacksConfirmedId);
  if (!id_map.is_object()) return fail_with(msg::kMissingIdMap);
  for (const auto& [bucket_name, bucket] : id_map.items()) {
    (void)bucket_name;
    if (!bucket.is_object()) return fail_with(msg::kMissingIdBucket);
    for (const auto& [name, value] : bucket.items()) {
      bool holds_cloud_id = value.is_string() && value.get_ref<const std::string&>() == cloud_id;
      // The entry for local_id must hold cloud_id, and no other entry may. Confirming a as 9
      // passes with a: 9, fails with a: 10 and fails with b: 9. A map that mentions neither ID
      // passes, which is the case of a first confirmation.
      if (name == local_id ? !holds_cloud_id : holds_cloud_id) return fail_with(msg::kAmbiguousConfirmation);
    }
  }
  return {};
}

std::optional<std::string> queued_record_id(const Json& entry) {
  const std::string* op = string_member(entry, "op");
  const std::string* id = string_member(entry, op != nullptr && *op == "create" ? "localId" : "id");
  if (id == nullptr) return std::nullopt;
  return *id;
}

// Tests type and sign only; the upper limit that parse_retry_mutation sets is not applied here.
Result<std::uint64_t> queued_revision(const Json& entry) {
  auto revision = non_negative_integer(member_or_null(entry, "revision"));
  if (!revision) return fail_with(msg::kMissingMutationRevision);
  return *revision;
}

// An empty object counts as no follow-up, because a patch without members would leave nothing to
// send.
std::optional<Json> clean_follow_up(const std::optional<Json>& follow_up) {
  if (follow_up && follow_up->is_object() && !follow_up->empty()) return *follow_up;
  return std::nullopt;
}

// Makes no one-to-one check of its own, so the pair has to be checked before it is written.
void set_id_mapping(Json& id_map, const IdMapping& mapping) {
  auto bucket = id_map.find(mapping.bucket);
  if (bucket == id_map.end() || bucket->is_null()) {
    json::set_sorted_member(id_map, mapping.bucket, Json::object());
    // Looked up again because the iterator from before the insert was either the end or stood for
    // a null bucket.
    bucket = id_map.find(mapping.bucket);
  }
  json::set_sorted_member(*bucket, mapping.local_id, Json(mapping.remote_id));
}

bool id_map_holds(const Json& id_map, const IdMapping& mapping) {
  const Json& value = member_or_null(member_or_null(id_map, mapping.bucket), mapping.local_id);
  return value.is_string() && value.get_ref<const std::string&>() == mapping.remote_id;
}

// The queue is taken by value, so an error leaves a caller's own copy unchanged. A result without
// a change means the acknowledgement was valid but the queued entry must stay as it is.
Result<std::optional<AckChange>> apply_acknowledgement(std::vector<Json> queue, const Json& sent,
                                                       const std::optional<std::string>& created_id,
                                                       const std::optional<Json>& follow_up,
                                                       const ConfirmCloudId& confirm) {
  const std::string* mutation_id = string_member(sent, "mutationId");
  if (mutation_id == nullptr) return fail_with(msg::kMissingSubmittedMutationId);

  std::size_t at = queue.size();
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::string* queued_id = string_member(queue[i], "mutationId");
    if (queued_id != nullptr && *queued_id == *mutation_id) {
      at = i;
      break;
    }
  }
  if (at == queue.size()) return fail_with(msg::kNoQueuedMutation);
  Json& queued = queue[at];

  const std::string* sent_op = string_member(sent, "op");
  const bool sent_is_create = sent_op != nullptr && *sent_op == "create";
  const std::string* submitted_id = string_member(sent, sent_is_create ? "localId" : "id");
  if (submitted_id == nullptr) return fail_with(msg::kMissingSubmittedRecordId);

  auto sent_revision = queued_revision(sent);
  if (!sent_revision) return fail(sent_revision.error());
  auto queued_rev = queued_revision(queued);
  if (!queued_rev) return fail(queued_rev.error());

  const bool same_revision = *queued_rev == *sent_revision;
  // The queued entry may be newer than the sent one, but never older. With revision 3 sent, a
  // queued 3 must equal it in full, a queued 4 may differ in anything but entity and record ID,
  // and a queued 2 is a mismatch.
  if (!json::equal(member_or_null(queued, "entity"), member_or_null(sent, "entity")) ||
      queued_record_id(queued) != *submitted_id || *queued_rev < *sent_revision ||
      (same_revision && !json::equal(queued, sent))) {
    return fail_with(msg::kAckMismatch);
  }

  if (!sent_is_create) {
    const bool update_or_delete = sent_op != nullptr && (*sent_op == "update" || *sent_op == "delete");
    // Only a create yields a new ID or a follow-up. A sent mutation with no op or an unknown one
    // also ends here.
    if (created_id || follow_up || !update_or_delete) return fail_with(msg::kUnexpectedAckFields);
    // A queued copy newer than the one sent still has to reach the service.
    if (!same_revision) return std::optional<AckChange>();
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    return std::optional<AckChange>(AckChange{std::move(queue), std::nullopt});
  }

  if (!created_id) return fail_with(msg::kCreateLacksConfirmedId);
  // Asked before the queue is edited, so a refused ID pair ends the call with no half-made change.
  if (auto confirmed = confirm(*submitted_id, *created_id); !confirmed) return fail(confirmed.error());
  std::optional<IdMapping> mapping;
  // When the service kept the submitted ID there is nothing to translate, and the result carries
  // no mapping.
  if (*created_id != *submitted_id) {
    // The entity matched the queued entry's, which a valid queue holds as a string.
    const std::string* entity = string_member(sent, "entity");
    if (entity == nullptr) return fail_with(msg::kAckMismatch);
    mapping = IdMapping{*entity, *submitted_id, *created_id};
  }

  const std::string* queued_op = string_member(queued, "op");
  if (queued_op != nullptr && *queued_op == "create") {
    // Both conditions matter: a follow-up keeps the entry alive even at an equal revision, and a
    // newer revision without a follow-up is refused below.
    if (same_revision && !follow_up) {
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      // Changed after it was sent: what is left to send is the follow-up, as an
      // update of the record the service now knows.
      auto cleaned = clean_follow_up(follow_up);
      if (!cleaned) return fail_with(msg::kChangedCreateNeedsFollowUp);
      // A copy, so that the ID survives the erase of localId even if sent refers to the very entry
      // being edited.
      const std::string record_id = *submitted_id;
      for (const char* key : {"localId", "payload", "recoveredPlayPatch", "journalSending"})
        queued.erase(key);
      json::set_sorted_member(queued, "op", Json("update"));
      // The update still names the record by its submitted ID. The cloud ID travels separately, in
      // the returned mapping.
      json::set_sorted_member(queued, "id", Json(record_id));
      json::set_sorted_member(queued, "patch", std::move(*cleaned));
      // Counts on from the queued revision, not the sent one: a create sent at 3 and queued at 5
      // becomes an update at 6.
      json::set_sorted_member(queued, "revision", Json(*queued_rev + 1));
    }
  } else {
    // Reached only when the queued entry is newer than the sent create, since equal revisions had
    // to match in full. That later mutation already holds what is left to send, so it keeps its op
    // and revision.
    if (follow_up) return fail_with(msg::kFollowUpNotApplicable);
    queued.erase("journalSending");
  }
  return std::optional<AckChange>(AckChange{std::move(queue), std::move(mapping)});
}

}  // namespace zdz::local_store
