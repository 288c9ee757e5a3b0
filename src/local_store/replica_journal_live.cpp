// The open cloud retry journal: the requests of the journal command against the copy
// held in the replica slot, and the one write step that keeps that copy and retry.json
// equal.
//
// Locks: the caller holds the replica gate around `handle_journal_request`; nothing
// here takes a lock of its own ("open" takes the file locks inside
// `setup_retry_journal`).

#include <limits>

#include <tl/expected.hpp>

#include "core/json_messages.hpp"
#include "core/json_record.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store/replica_journal_internal.hpp"

namespace zdz::local_store {

namespace {

// Why a request failed, as far as the slot cares: a revision conflict keeps the
// journal open so the front end can reload and replay; anything else closes it.
enum class ErrorKind { kRevisionConflict, kOther };

struct JournalError {
  ErrorKind kind = ErrorKind::kOther;
  std::string sentence;
};

template <class T>
using Step = tl::expected<T, JournalError>;

tl::unexpected<JournalError> other(std::string sentence) {
  return tl::unexpected(JournalError{ErrorKind::kOther, std::move(sentence)});
}
tl::unexpected<JournalError> other(std::string_view sentence) { return other(std::string(sentence)); }
tl::unexpected<JournalError> conflict() {
  return tl::unexpected(JournalError{ErrorKind::kRevisionConflict, std::string(msg::kRevisionConflict)});
}

fs::path live_journal_file(const fs::path& store_root) { return store_root / kJournalFolder / kJournalFile; }

// What a change brings to the write step.
struct Change {
  std::vector<Json> queue;
  std::optional<Json> id_map;        // a commit's whole new map
  std::optional<IdIndex> id_index;   // the index of that map, already checked whole
  std::optional<IdMapping> mapping;  // an acknowledged create's new pair
};

Step<void> write_step(const JournalFileEnv& env, RetryJournal& journal, const fs::path& file, Change change) {
  if (journal.revision == std::numeric_limits<std::uint64_t>::max()) return other(msg::kRevisionExhausted);
  const bool map_changed = (change.id_map && !json::equal(*change.id_map, journal.id_map)) ||
                           (change.mapping && !id_map_holds(journal.id_map, *change.mapping));

  journal.queue = std::move(change.queue);
  if (change.id_map) journal.id_map = std::move(*change.id_map);
  if (change.mapping) set_id_mapping(journal.id_map, *change.mapping);
  journal.revision += 1;

  // The map only grows and is written again only when it changed; the queue is
  // written on every change.
  std::optional<std::string> new_map_text;
  if (map_changed) new_map_text = json::write_canonical(journal.id_map);
  // The envelope needs the revision and the queue; the queue is lent to it, not copied.
  ReplicaImage image{journal.revision, {}, {}};
  image.queue.swap(journal.queue);
  const std::string bytes = write_journal_envelope(image, new_map_text ? *new_map_text : journal.id_map_text);
  journal.queue.swap(image.queue);
  if (auto written = env.write_staged_verified(file, bytes); !written) return other(written.error());

  journal.file_bytes = bytes.size();
  if (new_map_text) journal.id_map_text = std::move(*new_map_text);
  if (change.id_index) {
    journal.id_index = std::move(*change.id_index);
  } else if (change.mapping) {
    journal.id_index.by_local.insert_or_assign(change.mapping->local_id, change.mapping->remote_id);
    journal.id_index.by_remote.insert_or_assign(change.mapping->remote_id, change.mapping->local_id);
  }
  if (map_changed) journal.id_map_revision = journal.revision;
  return {};
}

Step<void> commit(const JournalFileEnv& env, RetryJournal& journal, const fs::path& file,
                  const Request& request) {
  if (request.expected != journal.revision) return conflict();
  if (auto valid = parse_retry_mutation(request.queue); !valid) return other(valid.error());
  Change change{request.queue, std::nullopt, std::nullopt, std::nullopt};
  if (request.id_map) {
    const Json& new_map = *request.id_map;
    for (const auto& [bucket_name, bucket] : journal.id_map.items()) {
      const Json& new_bucket = member_or_null(new_map, bucket_name);
      for (const auto& [local_id, remote] : bucket.items()) {
        if (!json::equal(member_or_null(new_bucket, local_id), remote))
          return other(msg::kCannotDiscardCloudId);
      }
    }
    auto index = merge_retry_id_map(new_map);
    if (!index) return other(index.error());
    change.id_map = new_map;
    change.id_index = std::move(*index);
  }
  return write_step(env, journal, file, std::move(change));
}

Step<void> acknowledge(const JournalFileEnv& env, RetryJournal& journal, const fs::path& file,
                       const Request& request) {
  if (request.expected != journal.revision) return conflict();
  const IdIndex& index = journal.id_index;
  auto change = apply_acknowledgement(journal.queue, request.sent, request.created_id, request.follow_up,
                                      [&index](std::string_view local_id, std::string_view remote_id) {
                                        return check_id_mapping(index, local_id, remote_id);
                                      });
  if (!change) return other(change.error());
  if (!*change) return {};
  if (auto valid = parse_retry_mutation((*change)->queue); !valid) return other(valid.error());
  return write_step(
      env, journal, file,
      Change{std::move((*change)->queue), std::nullopt, std::nullopt, std::move((*change)->mapping)});
}

Step<Json> open(const JournalFileEnv& env, ReplicaSlot& slot, const fs::path& store_root,
                const Request& request, std::optional<std::uint64_t> known_map_revision) {
  slot.reset();
  auto image = setup_retry_journal(env, store_root, request);
  if (!image) return other(image.error());
  auto index = merge_retry_id_map(image->id_map);
  if (!index) return other(index.error());
  RetryJournal journal;
  journal.id_map_text = json::write_canonical(image->id_map);
  // Opening does not rewrite the file; its size is what this journal would write.
  journal.file_bytes = write_journal_envelope(*image, journal.id_map_text).size();
  journal.queue = std::move(image->queue);
  journal.id_map = std::move(image->id_map);
  journal.revision = image->revision;
  journal.id_map_revision = image->revision;
  journal.id_index = std::move(*index);
  slot.emplace(std::move(journal));
  return journal_reply(*slot, known_map_revision);
}

Step<Json> run_request(const JournalFileEnv& env, ReplicaSlot& slot, const fs::path& store_root,
                       const Request& request, std::optional<std::uint64_t> known_map_revision) {
  if (request.op == RequestOp::kOpen) return open(env, slot, store_root, request, known_map_revision);
  if (!slot) return other(msg::kOpenFirst);
  RetryJournal& journal = *slot;
  const fs::path file = live_journal_file(store_root);
  Step<void> done;
  if (request.op == RequestOp::kCommit) done = commit(env, journal, file, request);
  if (request.op == RequestOp::kAcknowledge) done = acknowledge(env, journal, file, request);
  if (!done) return tl::unexpected(std::move(done.error()));
  return journal_reply(journal, known_map_revision);
}

}  // namespace

Result<Request> Request::read_json(const json::Source& source) {
  const Json& value = source.value();
  if (!value.is_object()) return fail(json::invalid_type(value, "internally tagged enum Request"));
  auto op_source = source.member("op");
  if (!op_source) return fail(fmt::format(json::messages::kMissingField, "op"));
  if (!op_source->value().is_string()) {
    return fail(json::invalid_type(op_source->value(), json::messages::kExpectString));
  }
  const std::string& op = op_source->value().get_ref<const std::string&>();

  Request request;
  std::string op_text;
  json::RecordOptions options{.form = json::Form::kObject, .unknown_keys = json::UnknownKeys::kRefuse};
  if (op == "open") {
    request.op = RequestOp::kOpen;
    json::RecordReader reader(source, "Request", options);
    reader.field("op", op_text).field("legacy", request.legacy);
    if (auto done = reader.finish(); !done) return fail(done.error());
  } else if (op == "snapshot") {
    request.op = RequestOp::kSnapshot;
    options.unknown_keys = json::UnknownKeys::kSkip;
    json::RecordReader reader(source, "Request", options);
    reader.field("op", op_text);
    if (auto done = reader.finish(); !done) return fail(done.error());
  } else if (op == "commit") {
    request.op = RequestOp::kCommit;
    json::RecordReader reader(source, "Request", options);
    reader.field("op", op_text)
        .field("expected", request.expected)
        .field("queue", request.queue)
        .optional("id_map", request.id_map);
    if (auto done = reader.finish(); !done) return fail(done.error());
  } else if (op == "acknowledge") {
    request.op = RequestOp::kAcknowledge;
    json::RecordReader reader(source, "Request", options);
    reader.field("op", op_text)
        .field("expected", request.expected)
        .field("sent", request.sent)
        .optional("created_id", request.created_id)
        .optional("follow_up", request.follow_up);
    if (auto done = reader.finish(); !done) return fail(done.error());
  } else {
    return fail(fmt::format(fmt::runtime(msg::kUnknownRequestOp), op));
  }
  // Journal values keep their members in byte order, whatever order they came in.
  for (Json& entry : request.queue) entry = json::sorted(std::move(entry));
  if (request.id_map) request.id_map = json::sorted(std::move(*request.id_map));
  request.sent = json::sorted(std::move(request.sent));
  if (request.follow_up) request.follow_up = json::sorted(std::move(*request.follow_up));
  return request;
}

Result<Request> Request::read_json(const Json& value) { return read_json(json::Source(value)); }

Json journal_reply(const RetryJournal& journal, std::optional<std::uint64_t> known_map_revision) {
  const bool map_known = known_map_revision && *known_map_revision == journal.id_map_revision;
  json::RecordWriter writer;
  writer.field("revision", journal.revision)
      .field("queue", journal.queue)
      .field("fileBytes", journal.file_bytes)
      .field("idMapRevision", journal.id_map_revision);
  if (!map_known) writer.field("id_map", journal.id_map);
  return writer.done();
}

Result<Json> handle_journal_request(const JournalFileEnv& env, ReplicaSlot& slot, const fs::path& store_root,
                                    const Request& request, std::optional<std::uint64_t> known_map_revision) {
  auto reply = run_request(env, slot, store_root, request, known_map_revision);
  if (reply) return std::move(*reply);
  // The open journal never differs from the file: after any failure but a conflict
  // only a fresh "open", which verifies the file again, gives access.
  if (reply.error().kind != ErrorKind::kRevisionConflict) slot.reset();
  return fail(std::move(reply.error().sentence));
}

}  // namespace zdz::local_store
