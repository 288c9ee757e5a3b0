// The files of an archive transaction: records, readers, writers, digests and the
// comparisons the driver and the catalogue build on.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "recovery/archive_canonical.hpp"
#include "recovery/messages.hpp"
#include "recovery/show_archives.hpp"
#include "store/messages.hpp"

namespace zdz::recovery {

namespace canonical {

// Lays out archive records as canonical text, reads them back under strict rules, and compares
// them by digest or by content. The emitter feeds either a string or a hash, so the bytes written
// for an image are the ones its fingerprint covers. Readers go through one guarded file read
// before parsing, and the receipt checks build on them to decide whether an archive folder holds
// an image that may still be restored.
void Emitter::library(const Library& library, const store::ClassTexts* texts) {
  raw("{");
  bool first = true;
  const auto each = [&](const std::string& entity, const Json* rows) {
    if (!first) raw(",");
    first = false;
    string(entity);
    raw(":");
    // Without `texts` this iterator is only a placeholder; the test below looks at `texts` first
    // and so never compares it.
    auto text = texts ? texts->find(entity) : store::ClassTexts::const_iterator();
    if (texts && text != texts->end()) {
      // Written as it stands, with no escaping or check, so the text must already be the canonical
      // form of the rows or the digest will differ from that of the same rows given as values.
      raw(text->second.text);
    } else {
      value(*rows);
    }
  };
  if (texts) {
    // A class given by its text alone has no rows here.
    for (const auto& entity : store::library_classes(library, *texts)) {
      auto rows = library.find(entity);
      // A null `rows` is fine only for a class that has a text, because `each` dereferences it
      // otherwise.
      each(entity, rows == library.end() ? nullptr : &rows->second);
    }
  } else {
    for (const auto& [entity, rows] : library) each(entity, &rows);
  }
  raw("}");
}

// The order of the keys is part of the fingerprint: moving or adding one changes the digest of
// every image, and receipts already on disk would no longer match.
void Emitter::image(const Archive& image) {
  raw("{\"version\":");
  raw(std::to_string(image.version));
  raw(",\"show_id\":");
  string(image.show_id);
  raw(",\"records\":");
  library(image.records);
  raw("}");
}

void Emitter::recovery(const Recovery& snapshot) {
  // An absent text becomes `null` and an empty one becomes `""`, so the two stay distinct in the
  // bytes.
  auto text_or_null = [&](const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      raw("null");
    }
  };
  raw("{\"version\":");
  raw(std::to_string(snapshot.version));
  raw(",\"layout\":");
  string(snapshot.layout);
  raw(",\"tables\":");
  string(snapshot.tables);
  raw(",\"original\":{\"queue\":");
  text_or_null(snapshot.original.queue);
  raw(",\"map\":");
  text_or_null(snapshot.original.map);
  raw("},\"journal\":{\"revision\":");
  raw(std::to_string(snapshot.journal.revision));
  raw(",\"queue\":[");
  bool first = true;
  for (const auto& item : snapshot.journal.queue) {
    if (!first) raw(",");
    first = false;
    value(item);
  }
  raw("],\"id_map\":");
  value(snapshot.journal.id_map);
  raw("}}");
}

}  // namespace canonical

namespace {

// The records map of an image: an object of arrays; a class named twice is refused like
// any repeated key, so no rows are dropped silently.
Result<Library> read_records(const json::Source& source) {
  const Json& value = source.value();
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  Library records;
  for (const auto& [entity, rows] : value.items()) {
    // The parsed value can no longer show a repeated key, so the source is asked for it.
    if (source.repeated(entity)) return fail("duplicate field `{}`", entity);
    if (!rows.is_array()) return fail(json::invalid_type(rows, "a sequence"));
    records.emplace(entity, rows);
  }
  return records;
}

// A transaction record names shows and digests, never their rows: past this it is no
// record of ours.
constexpr std::uint64_t kMaxTransactionRecordBytes = std::uint64_t{4} << 20;

// A record file must be a regular file of its own: links and special files are never
// opened (a FIFO would block the reader). With a bound, a longer file answers
// `too_large` unread.
Result<std::string> read_record_file(files::FileOps& fs, const fs::path& path,
                                     std::optional<std::string_view> too_large = std::nullopt) {
  // `lstat` does not follow links, so a symbolic link is seen as a link and refused by the next
  // test.
  auto meta = fs.lstat(path);
  if (!meta) return fail(meta.error());
  if (!S_ISREG(meta->st_mode)) return fail(std::string(kExpectedRegularArchiveFile));
  auto bytes =
      too_large ? files::read_regular_file(fs, path, kMaxTransactionRecordBytes) : files::read_file(fs, path);
  if (!bytes) {
    // A file above the bound of 4 << 20, or 4,194,304 bytes, gets the caller's sentence instead of
    // the bare system error.
    if (too_large && bytes.error().code == EFBIG) return fail(std::string(*too_large));
    // Swapped for something else since it was looked at.
    if (too_large &&
        (bytes.error().code == ELOOP || bytes.error().code == EISDIR || bytes.error().code == EINVAL))
      return fail(std::string(kExpectedRegularArchiveFile));
    return fail(bytes.error());
  }
  return std::move(*bytes);
}

}  // namespace

// Ties the version to the fields that go with it: 1 has no `recovery`, 2 must have one, and 3 must
// have one and may not be a restore. An unknown version is refused. The readers do not apply this
// rule, so whoever relies on a receipt has to call it.
bool intent_version_rule_holds(const Intent& intent) {
  switch (intent.version) {
    case 1:
      return !intent.recovery;
    case 2:
      return intent.recovery.has_value();
    case 3:
      return intent.recovery && !intent.restoring && !intent.restore_from;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Records

Result<Archive> Archive::read_json(const json::Source& source) {
  Archive r;
  json::RecordReader reader(source, "Archive");
  reader.field("version", r.version).field("show_id", r.show_id).field("records", r.records, read_records);
  return reader.finish(r);
}

// The bytes on disk and the fingerprint come from `Emitter::image`, not from this value, so a new
// field has to be added in both places.
Json Archive::to_json() const {
  Json records_value = Json::object();
  for (const auto& [entity, rows] : records) records_value[entity] = rows;
  return json::RecordWriter()
      .field("version", version)
      .field("show_id", show_id)
      .field("records", records_value)
      .done();
}

// An unknown key is refused, so a record with a field this code does not know is never read with
// that field dropped. Only `recovery` and `restore_from` may be missing.
Result<Intent> Intent::read_json(const json::Source& source) {
  Intent r;
  json::RecordReader reader(source, "Intent", {.unknown_keys = json::UnknownKeys::kRefuse});
  reader.field("version", r.version)
      .field("id", r.id)
      .field("rollback", r.rollback)
      .optional("recovery", r.recovery)
      .field("layout", r.layout)
      .field("restoring", r.restoring)
      .optional("restore_from", r.restore_from)
      .field("before", r.before)
      .field("after", r.after)
      .field("archive", r.archive);
  return reader.finish(r);
}

// The field names must stay in step with `read_json`: a key written here but not read there would
// make the record unreadable. The result also feeds `archive_intent_receipt`, so any change alters
// the receipt digests.
Json Intent::to_json() const {
  return json::RecordWriter()
      .field("version", version)
      .field("id", id)
      .field("rollback", rollback)
      .optional("recovery", recovery)
      .field("layout", layout)
      .field("restoring", restoring)
      .optional("restore_from", restore_from)
      .field("before", before)
      .field("after", after)
      .field("archive", archive)
      .done();
}

Result<GroupShow> GroupShow::read_json(const json::Source& source) {
  GroupShow r;
  json::RecordReader reader(source, "GroupShow", {.unknown_keys = json::UnknownKeys::kRefuse});
  reader.field("id", r.id).field("show_id", r.show_id).field("archive", r.archive);
  return reader.finish(r);
}

Json GroupShow::to_json() const {
  return json::RecordWriter().field("id", id).field("show_id", show_id).field("archive", archive).done();
}

// Unlike in a single intent, `recovery` is required here.
Result<GroupIntent> GroupIntent::read_json(const json::Source& source) {
  GroupIntent r;
  json::RecordReader reader(source, "GroupIntent", {.unknown_keys = json::UnknownKeys::kRefuse});
  reader.field("bulk", r.bulk)
      .field("id", r.id)
      .field("rollback", r.rollback)
      .field("recovery", r.recovery)
      .field("layout", r.layout)
      .field("before", r.before)
      .field("after", r.after)
      .field("archives", r.archives);
  return reader.finish(r);
}

Json GroupIntent::to_json() const {
  // `bulk` must always be written, since `read_pending_transaction` knows a group record by that
  // key.
  return json::RecordWriter()
      .field("bulk", bulk)
      .field("id", id)
      .field("rollback", rollback)
      .field("recovery", recovery)
      .field("layout", layout)
      .field("before", before)
      .field("after", after)
      .field("archives", archives)
      .done();
}

// ---------------------------------------------------------------------------------------
// Ids and folders

Result<std::string> parse_transaction_id(std::string_view text) {
  // The id becomes part of a folder name, so only the canonical UUID form passes; a separator or
  // ".." can never reach the path.
  if (!is_canonical_uuid(text)) return fail(std::string(kInvalidTransactionId));
  return std::string(text);
}

Result<fs::path> archive_folder_path(const fs::path& data_folder, std::string_view id) {
  auto parsed = parse_transaction_id(id);
  if (!parsed) return fail(std::move(parsed.error()));
  return data_folder / (std::string(kArchiveFolderPrefix) + *parsed);
}

// Looks at the entry itself without following it, so a symbolic link to a directory is refused
// just like a plain file.
Result<void> check_archive_folder(files::FileOps& fs, const fs::path& folder) {
  auto meta = fs.lstat(folder);
  if (!meta) return fail(meta.error());
  if (!S_ISDIR(meta->st_mode)) return fail(std::string(kRedirectedArchiveDirectory));
  return {};
}

// ---------------------------------------------------------------------------------------
// Readers

Result<Archive> read_archive_image(files::FileOps& fs, const fs::path& path) {
  // No size bound is given, because an image carries the rows of a show and may well outgrow the
  // limit for transaction records.
  auto bytes = read_record_file(fs, path);
  if (!bytes) return fail(std::move(bytes.error()));
  return json::read_record<Archive>(*bytes);
}

Result<Intent> read_archive_intent(files::FileOps& fs, const fs::path& path) {
  // Passing a sentence turns on the size bound; here an overlong file is reported in the same
  // words as one that is not regular.
  auto bytes = read_record_file(fs, path, kExpectedRegularArchiveFile);
  if (!bytes) return fail(std::move(bytes.error()));
  return json::read_record<Intent>(*bytes);
}

Result<PendingTransaction> read_pending_transaction(files::FileOps& fs, const fs::path& path) {
  auto bytes = read_record_file(fs, path, store::msg::kInvalidPendingTransaction);
  if (!bytes) return fail(std::move(bytes.error()));
  // The text is parsed once, keeping note of repeated keys, and the same source then serves
  // whichever reader is chosen.
  auto parsed = json::parse_reporting_duplicates(*bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  json::Source source(*parsed);
  // The presence of the key decides, whatever its value; everything else goes to the single-intent
  // reader.
  if (parsed->value.is_object() && parsed->value.contains("bulk")) {
    auto group = GroupIntent::read_json(source);
    if (!group) return fail(std::move(group.error()));
    return PendingTransaction(std::move(*group));
  }
  auto intent = Intent::read_json(source);
  if (!intent) return fail(std::move(intent.error()));
  return PendingTransaction(std::move(*intent));
}

// Has three outcomes: an empty optional when there is no marker, the intent when there is one, and
// a failure when it cannot be read. Callers must test the result before the optional inside it.
Result<std::optional<Intent>> check_restored_receipt(files::FileOps& fs, const fs::path& folder) {
  const fs::path path = folder / std::string(kRestoredReceiptFile);
  auto meta = fs.lstat(path);
  if (!meta) {
    if (meta.error().code == ENOENT) return std::optional<Intent>();
    return fail(meta.error());
  }
  if (!S_ISREG(meta->st_mode)) return fail(std::string(kInvalidRestoredReceipt));
  auto intent = read_archive_intent(fs, path);
  if (!intent) return fail(std::move(intent.error()));
  return std::optional<Intent>(std::move(*intent));
}

// Returns the image of an archive only if its folder, receipt and fingerprint agree and it has not
// been restored. `restoring` is the restore now under way, if there is one; without it any marker
// makes the call fail.
Result<Archive> check_archive_receipts(files::FileOps& fs, const fs::path& data_folder, std::string_view id,
                                       const std::optional<Intent>& restoring) {
  auto folder = archive_folder_path(data_folder, id);
  if (!folder) return fail(std::move(folder.error()));
  if (auto checked = check_archive_folder(fs, *folder); !checked) return fail(std::move(checked.error()));
  auto receipt = read_archive_intent(fs, *folder / std::string(kCompletedReceiptFile));
  if (!receipt) return fail(std::move(receipt.error()));
  auto image = read_archive_image(fs, *folder / std::string(kShowImageFile));
  if (!image) return fail(std::move(image.error()));
  // Only the folder of an archive or a delete holds a restorable image; a restore's own
  // folder carries `restoring` and is never restored again.
  bool valid = intent_version_rule_holds(*receipt) && receipt->id == id && !receipt->restoring &&
               !receipt->restore_from && show_fingerprint(*image, receipt->version == 3) == receipt->archive;
  // The image is hashed in the form its version calls for, so a version 3 receipt matches only the
  // tagged digest and the other versions only the plain one.
  if (!valid) return fail(std::string(kInvalidArchiveReceipt));
  auto marker = check_restored_receipt(fs, *folder);
  if (!marker) return fail(std::move(marker.error()));
  if (!*marker) return std::move(*image);
  // A marker left by this very restore is accepted, so the check can be repeated after the marker
  // has been written. A marker of any other restore falls through to the failure.
  if (restoring && receipts_match(*restoring, **marker)) return std::move(*image);
  return fail(std::string(kArchiveAlreadyRestored));
}

// ---------------------------------------------------------------------------------------
// Writers

std::string archive_image_bytes(const Archive& image) {
  // These are the bytes `show_fingerprint` hashes for an image that is not deleted, so the SHA-256
  // of the written file equals that fingerprint.
  return canonical::to_text([&](canonical::Emitter& out) { out.image(image); });
}

std::string archive_intent_bytes(const Intent& intent) { return json::write_canonical(intent.to_json()); }

std::string group_intent_bytes(const GroupIntent& intent) { return json::write_canonical(intent.to_json()); }

Result<void> write_archive_image(files::FileOps& fs, const fs::path& path, const Archive& image) {
  return store::write_staged_verified(fs, path, archive_image_bytes(image));
}

Result<void> write_archive_intent(files::FileOps& fs, const fs::path& path, const Intent& intent) {
  return store::write_staged_verified(fs, path, archive_intent_bytes(intent));
}

Result<void> write_group_intent(files::FileOps& fs, const fs::path& path, const GroupIntent& intent) {
  return store::write_staged_verified(fs, path, group_intent_bytes(intent));
}

// ---------------------------------------------------------------------------------------
// Digests and comparisons

std::string library_digest(const Library& library) {
  return canonical::to_digest([&](canonical::Emitter& out) { out.library(library); });
}

// Gives the same digest as the overload without texts as long as each text is the canonical form
// of its class's rows, which spares writing those rows out again.
std::string library_digest(const Library& library, const store::ClassTexts& texts) {
  return canonical::to_digest([&](canonical::Emitter& out) { out.library(library, &texts); });
}

// A deleted show is hashed as a two-element array, the tag followed by the image, and any other as
// the image alone. The same rows thus give two different digests, and the receipt of an archive
// cannot stand in for that of a delete.
std::string show_fingerprint(const Archive& image, bool deleted) {
  return canonical::to_digest([&](canonical::Emitter& out) {
    if (deleted) {
      out.raw("[");
      out.string(kDeletedShowTag);
      out.raw(",");
    }
    out.image(image);
    if (deleted) out.raw("]");
  });
}

// Hashes the whole canonical record, so a difference in any field, even just `rollback`, gives
// another receipt.
std::string archive_intent_receipt(const Intent& intent) {
  return crypto::sha256_hex(archive_intent_bytes(intent));
}

// An absent first intent matches nothing.
bool receipts_match(const std::optional<Intent>& first, const Intent& second) {
  return first && archive_intent_receipt(*first) == archive_intent_receipt(second);
}

// A null pointer stands for a class that is not there and equals nothing, not even an empty array.
bool same_rows(const Json* first, const Json& second) { return first && json::equal(*first, second); }

bool same_entity_classes(const Library& a, const Library& b) {
  // Comparing sizes first is needed for more than speed: `std::equal` is given no end for `b` and
  // would run past it if `b` were shorter. Only names are compared, not rows.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](const auto& x, const auto& y) { return x.first == y.first; });
}

bool libraries_equal(const Library& a, const Library& b) {
  // Walks both libraries in step, so the size test again has to come first; names and rows must
  // both agree.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && json::equal(x.second, y.second);
         });
}

bool archive_image_equals(const Archive& a, const Archive& b) {
  return a.version == b.version && a.show_id == b.show_id && libraries_equal(a.records, b.records);
}

std::vector<std::string> list_entity_classes(const Library& library) {
  std::vector<std::string> names;
  names.reserve(library.size());
  for (const auto& [entity, rows] : library) names.push_back(entity);
  return names;
}

// Moves the session class to one end and keeps the others in their order. From [a, session, b],
// true gives [session, a, b] and false gives [a, b, session].
void order_entity_classes(std::vector<std::string>& classes, bool session_first) {
  std::stable_partition(classes.begin(), classes.end(), [&](const std::string& name) {
    // With `session_first` false the comparison flips: every other class satisfies it and goes to
    // the front, leaving the session class last.
    return (name == store::kGameSessionClass) == session_first;
  });
}

void order_entity_classes_session_last(std::vector<std::string>& classes) {
  order_entity_classes(classes, false);
}

}  // namespace zdz::recovery
