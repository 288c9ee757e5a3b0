// Index file records, path rules and the row show rules of the partitioned layout.

#include "store/partition_manifest.hpp"

#include <cerrno>
#include <charconv>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "store/messages.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace {

// Index records are read as generic values first, so a repeated key keeps its last
// value; an array gives every field by position.
constexpr json::RecordOptions kIndexRecordOptions{.form = json::Form::kObjectOrArray,
                                                  .unknown_keys = json::UnknownKeys::kSkip,
                                                  .repeated_keys = json::RepeatedKeys::kLastWins,
                                                  .array_length = json::ArrayLength::kExact};

}  // namespace

// The order of the calls below is also the array form's layout: position 0 is `show_id`, position
// 3 is `ids`. Moving a line changes what an array record means, while the object form reads the
// same.
Result<Part> Part::read_json(const json::Source& source) {
  Part part;
  json::RecordReader reader(source, "Part", kIndexRecordOptions);
  reader.optional("show_id", part.show_id)
      .field("generation", part.generation)
      .field("sha256", part.sha256)
      .field("ids", part.ids);
  return reader.finish(part);
}

Json Part::to_json() const {
  return json::RecordWriter()
      .field("show_id", show_id)
      .field("generation", generation)
      .field("sha256", sha256)
      .field("ids", ids)
      .done();
}

// The id, version and entity are taken as they come here; `read_partition_manifest` judges them
// afterwards. A record of the right shape with another version therefore reads well at this step
// and is refused there.
Result<Manifest> Manifest::read_json(const json::Source& source) {
  Manifest manifest;
  json::RecordReader reader(source, "Manifest", kIndexRecordOptions);
  reader.field("id", manifest.id)
      .field("version", manifest.version)
      .field("entity", manifest.entity)
      .field("parts", manifest.parts)
      .field("order", manifest.order);
  return reader.finish(manifest);
}

Json Manifest::to_json() const {
  return json::RecordWriter()
      .field("id", id)
      .field("version", version)
      .field("entity", entity)
      .field("parts", parts)
      .field("order", order)
      .done();
}

// A part does not carry its class, so the entity has to come from the manifest that lists it.
PartKey part_key(const Part& part, const std::string& entity) { return PartKey{part.show_id, entity}; }

fs::path index_file_path(const fs::path& root, std::string_view entity) {
  return root / kIndexFolder / entity_file_name(entity);
}

// Each piece that comes from the index record or the caller is checked before it is joined.
// Joining an absolute path with `/` would replace `root`, and a `..` would climb out of it, so no
// new piece may enter the path unchecked.
Result<fs::path> partition_file_path(const fs::path& root, std::string_view entity, const Part& part) {
  auto refused = [] { return fail(std::string(msg::kInvalidManifestPath)); };
  if (!validate_store_identifier(entity)) return refused();
  std::optional<std::string> show_folder;
  if (part.show_id) {
    auto folder = validate_logical_show_id(*part.show_id);
    if (!folder) return refused();
    // The folder name is what the validator returns, not the show id's own text.
    show_folder = std::move(*folder);
  }
  // Only the canonical text names a file, so one generation has one file name.
  if (!is_canonical_uuid(part.generation)) return refused();
  std::string name = part_file_name(entity, part.generation);
  if (!show_folder) return root / kGlobalFolder / name;
  return root / kShowsFolder / *show_folder / name;
}

// The view points into the string held by `row`, so it is valid only while that row lives and its
// `id` is unchanged. `partition_row_id` makes the copy for callers who keep the id longer.
Result<std::string_view> partition_row_id_view(const Json& row) {
  if (row.is_object()) {
    auto it = row.find("id");
    if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return std::string_view(it->get_ref<const std::string&>());
  }
  return fail(std::string(msg::kInvalidPartitionRowId));
}

Result<std::string> partition_row_id(const Json& row) {
  auto id = partition_row_id_view(row);
  if (!id) return fail(std::move(id.error()));
  return std::string(*id);
}

// Repeated ids are kept as they stand; nothing here compares one row with another.
Result<std::vector<std::string>> partition_row_ids(const Json& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    auto id = partition_row_id(row);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<std::optional<std::string>> row_show_field(const Json& row, std::string_view field) {
  if (!row.is_object()) return std::optional<std::string>{};
  auto it = row.find(field);
  if (it == row.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::optional<std::string>{};
    // The validator's result serves only as a yes or no here. The key keeps the show id's own
    // text, and `partition_file_path` derives the folder from it later. Text that fails the check
    // drops to the refusal below, as do numbers, booleans, arrays and objects.
    if (validate_logical_show_id(text)) return std::optional<std::string>(text);
  }
  return fail(msg::kInvalidShowIdentifierIn, field);
}

// The pointers lead into `row`, so the result must not outlive it. A row that is no object stays
// not comparable, matches no other row, and so takes the full path through `row_show_id`.
RowShowMembers RowShowMembers::of(const Json& row) {
  RowShowMembers out;
  if (!row.is_object()) return out;
  auto member = [&](const char* name, const Json*& into) {
    auto it = row.find(name);
    if (it == row.end() || it->is_null()) return true;
    // Set before the type is known, so the pointer may lead to a value that is not text.
    // `comparable` is then false, and must be checked before the pointer is read as a string.
    into = &*it;
    return it->is_string();
  };
  out.comparable = member("game_session_id", out.game) && member("session_id", out.session);
  return out;
}

// An absent member and an empty text count as different here, though `row_show_id` gives both the
// global partition. That costs a second reading of the row, not a wrong key.
bool RowShowMembers::same_as(const RowShowMembers& other) const {
  auto same = [](const Json* a, const Json* b) {
    // With one pointer null the two are equal only if both are null.
    if (!a || !b) return a == b;
    return a->get_ref<const std::string&>() == b->get_ref<const std::string&>();
  };
  // The `comparable` tests must come first: they ensure that each pointer that is set leads to a
  // string before `same` reads it as one.
  return comparable && other.comparable && same(game, other.game) && same(session, other.session);
}

// Fields are read on demand, so a scope that does not use a field never reports an error in it.
// With `EntityScope::global` a row with a malformed `session_id` still gets its key.
Result<PartKey> row_show_id(const std::string& entity, EntityScope scope, const Json& row) {
  return show_key_by_scope(entity, scope, [&](std::string_view field) { return row_show_field(row, field); });
}

Manifest empty_manifest(const std::string& entity) {
  Manifest manifest;
  manifest.entity = entity;
  return manifest;
}

namespace {

// A JSON string as the store's writer writes it. Plain printable ASCII, what ids and
// generations are made of, is copied as it is; anything else goes through the writer.
void append_json_string(std::string& out, const std::string& text) {
  bool plain = true;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // The same set of bytes that `WrittenIndexReader::plain_text` accepts. Widening one without
    // the other would make the reader decline files written here, or take texts that the writer
    // would have escaped.
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += json::write_compact(Json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, list[i]);
  }
  out += ']';
}

}  // namespace

void append_partition_id(std::string& out, const std::string& id) { append_json_string(out, id); }

// The literal pieces, their order and the lack of spaces are matched byte for byte by
// `WrittenIndexReader::part`; change both together.
void append_partition_part(std::string& out, const Part& part) {
  out += R"({"show_id":)";
  if (part.show_id)
    append_json_string(out, *part.show_id);
  else
    out += "null";
  out += R"(,"generation":)";
  append_json_string(out, part.generation);
  out += R"(,"sha256":)";
  append_json_string(out, part.sha256);
  out += R"(,"ids":)";
  append_string_list(out, part.ids);
  out += '}';
}

Result<std::string> serialize_partition_index(const Manifest& manifest, std::vector<IndexSpan>* spans) {
  // Written directly rather than through a value tree: the index file lists every row id
  // of the class twice and is written at every save.
  std::string bytes;
  std::size_t estimate = 128;
  // An id stands once in `order` and once in a part's list, each time with two quotes and a comma:
  // a 36-byte id counts 36 * 2 + 6 = 78 bytes. A low estimate costs only a reallocation.
  for (const auto& id : manifest.order) estimate += id.size() * 2 + 6;
  bytes.reserve(estimate + manifest.parts.size() * 160);
  bytes += R"([{"id":)";
  append_json_string(bytes, manifest.id);
  bytes += R"(,"version":)";
  bytes += std::to_string(manifest.version);
  bytes += R"(,"entity":)";
  append_json_string(bytes, manifest.entity);
  bytes += R"(,"parts":[)";
  if (spans) {
    // A reused vector is emptied first, so that span `i` belongs to `parts[i]`.
    spans->clear();
    spans->reserve(manifest.parts.size());
  }
  for (std::size_t i = 0; i < manifest.parts.size(); ++i) {
    if (i) bytes += ',';
    // Taken after the comma, so a span covers just the part's object. For entity "X" with the
    // default id and version the first part starts at offset 52; if it is 100 bytes long, the
    // comma is at 152 and the second part starts at 153.
    const std::size_t start = bytes.size();
    append_partition_part(bytes, manifest.parts[i]);
    if (spans) spans->push_back(IndexSpan{start, bytes.size() - start});
  }
  bytes += R"(],"order":)";
  append_string_list(bytes, manifest.order);
  bytes += "}]";
  return bytes;
}

Json manifest_to_value(Manifest manifest) { return json::sorted(manifest.to_json()); }

Result<Manifest> read_partition_manifest(const Json& rows, const std::string& entity) {
  if (!rows.is_array() || rows.size() != 1) return fail(std::string(msg::kManifestRecordCount));
  auto manifest = Manifest::read_json(json::Source(rows[0]));
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->id != kManifestId || manifest->version != kManifestVersion || manifest->entity != entity)
    return fail(std::string(msg::kWrongManifestIdentity));
  return std::move(*manifest);
}

namespace {

// Reads the index file's own layout and nothing else: the literal text between its
// values, texts of plain printable ASCII only, which is all the store's writer writes
// its ids, generations and digests as.
class WrittenIndexReader {
 public:
  explicit WrittenIndexReader(std::string_view bytes) : bytes_(bytes) {}

  // A mismatch leaves `at_` where it was, which lets callers try one literal and then another.
  // `at_` moves only over bytes that exist, so `substr` is never asked to start past the end.
  bool literal(std::string_view text) {
    if (bytes_.substr(at_, text.size()) != text) return false;
    at_ += text.size();
    return true;
  }
  // Unlike `literal`, a failure after the opening quote leaves `at_` moved, so callers must give
  // up rather than try something else. Text without a closing quote fails at the end of the bytes.
  bool plain_text(std::string& out) {
    if (!literal("\"")) return false;
    const std::size_t start = at_;
    for (; at_ < bytes_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(bytes_[at_]);
      if (c == '"') {
        out.assign(bytes_.substr(start, at_ - start));
        ++at_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    return false;
  }
  // The empty list is settled first; after that each comma must be followed by a text, so `["a",]`
  // fails.
  bool text_list(std::vector<std::string>& out) {
    if (!literal("[")) return false;
    if (literal("]")) return true;
    do {
      if (!plain_text(out.emplace_back())) return false;
    } while (literal(","));
    return literal("]");
  }
  // `from_chars` takes no leading space or sign and reports a value too large for 32 bits as an
  // error. It does accept leading zeros, which `read_written_partition_index` catches later.
  bool unsigned_number(std::uint32_t& out) {
    const char* const end = bytes_.data() + bytes_.size();
    const auto read = std::from_chars(bytes_.data() + at_, end, out);
    if (read.ec != std::errc() || read.ptr == bytes_.data() + at_) return false;
    at_ = static_cast<std::size_t>(read.ptr - bytes_.data());
    return true;
  }
  bool part(Part& out) {
    if (!literal(R"({"show_id":)")) return false;
    // `null` is tried first and leaves `show_id` empty; only otherwise is a string put in place
    // for `plain_text` to fill.
    if (!literal("null") && !plain_text(out.show_id.emplace())) return false;
    return literal(R"(,"generation":)") && plain_text(out.generation) && literal(R"(,"sha256":)") &&
           plain_text(out.sha256) && literal(R"(,"ids":)") && text_list(out.ids) && literal("}");
  }
  bool manifest(Manifest& out) {
    if (!literal(R"([{"id":)") || !plain_text(out.id) || !literal(R"(,"version":)") ||
        !unsigned_number(out.version) || !literal(R"(,"entity":)") || !plain_text(out.entity) ||
        !literal(R"(,"parts":[)")) {
      return false;
    }
    if (!literal("]")) {
      do {
        if (!part(out.parts.emplace_back())) return false;
      } while (literal(","));
      if (!literal("]")) return false;
    }
    // The bytes must end right here: even a newline after the closing bracket makes the whole read
    // fail.
    return literal(R"(,"order":)") && text_list(out.order) && literal("}]") && at_ == bytes_.size();
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Manifest> read_written_partition_index(std::string_view bytes, const std::string& entity) {
  Manifest manifest;
  manifest.id.clear();
  if (!WrittenIndexReader(bytes).manifest(manifest)) return std::nullopt;
  if (manifest.id != kManifestId || manifest.version != kManifestVersion || manifest.entity != entity)
    return std::nullopt;
  // The writer's very bytes (a number with a leading zero, say, is not).
  auto written = serialize_partition_index(manifest);
  // Version `02` parses as 2 and passes the identity test, but is written back as `2`, so the
  // bytes differ and the result is none.
  if (!written || *written != bytes) return std::nullopt;
  return manifest;
}

Result<Manifest> load_manifest_file(files::FileOps& fs, const fs::path& path, const std::string& entity) {
  // A store that has never saved this class has no index folder yet: that is an empty
  // manifest, not the entity reader's missing-folder refusal.
  if (!fs.stat(path.parent_path())) return empty_manifest(entity);
  auto rows = read_entity_rows(fs, path);
  if (!rows) return fail(std::move(rows.error()));
  // No rows and no file means nothing was saved. No rows with the file present goes on to
  // `read_partition_manifest`, which refuses the record count.
  if (rows->empty() && !fs.stat(path)) return empty_manifest(entity);
  return read_partition_manifest(*rows, entity);
}

std::map<PartKey, Part> parts_by_key(const Manifest& manifest) {
  std::map<PartKey, Part> out;
  // If two parts share a key the later one stays, so the map can be smaller than `parts`; a check
  // for duplicates has to look at the manifest itself.
  for (const auto& part : manifest.parts) out.insert_or_assign(part_key(part, manifest.entity), part);
  return out;
}

std::vector<Part> select_parts_by_keys(const Manifest& manifest, const std::set<PartKey>& first,
                                       const std::set<PartKey>& second) {
  std::vector<Part> out;
  for (const auto& part : manifest.parts) {
    PartKey key = part_key(part, manifest.entity);
    // A key in both sets adds its part once, but two parts with the same key are both kept, unlike
    // in `parts_by_key`.
    if (first.count(key) || second.count(key)) out.push_back(part);
  }
  return out;
}

RowMembership row_membership(const Manifest& manifest) {
  RowMembership out;
  for (const auto& part : manifest.parts) {
    // Built once per part, outside the inner loop, so its rows share one key and each entry adds
    // only a reference to it.
    const SharedPartKey key(part_key(part, manifest.entity));
    for (const auto& id : part.ids) out.insert_or_assign(id, key);
  }
  return out;
}

}  // namespace zdz::store
