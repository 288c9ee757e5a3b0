// The active layout file and its fingerprint.

#include "store/layout.hpp"

#include <vector>

#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "store/messages.hpp"

namespace zdz::store {

Result<ActiveLayout> ActiveLayout::read_json(const json::Source& source) {
  ActiveLayout layout;
  std::vector<std::string> names;
  json::RecordReader reader(source, "ActiveLayout", {.form = json::Form::kObject});
  reader.field("version", layout.version)
      .field("state", layout.state)
      .field("backup_folder", layout.backup_folder)
      .field("initial_entities", names);
  if (auto done = reader.finish(); !done) return fail(std::move(done.error()));
  // Going through a set drops repeated names and sorts them, so two files that list the same
  // classes in a different order give equal layouts and equal fingerprints.
  layout.initial_entities = std::set<std::string>(names.begin(), names.end());
  return layout;
}

// Must use the same keys as read_json, or a written layout could not be read back.
Json ActiveLayout::to_json() const {
  std::vector<std::string> names(initial_entities.begin(), initial_entities.end());
  return json::RecordWriter()
      .field("version", version)
      .field("state", state)
      .field("backup_folder", backup_folder)
      .field("initial_entities", names)
      .done();
}

Result<std::string> serialize_active_layout(const ActiveLayout& layout) {
  return json::write_pretty(layout.to_json());
}

Result<ActiveLayout> read_active_layout(files::FileOps& fs, const fs::path& store_root) {
  // A layout names a few dozen classes: anything far larger, a link or a special file in
  // its place is no marker of ours.
  auto bytes = files::read_regular_file(fs, store_root / kLayoutFileName, kMaxLayoutBytes);
  // Every read failure gets this one sentence, be it a missing file, a link or an oversized one.
  // Parse errors below keep the reader's own text.
  if (!bytes) return fail(std::string(msg::kNoActivationMarker));
  auto layout = json::read_record<ActiveLayout>(*bytes);
  if (!layout) return fail(std::move(layout.error()));
  const std::string& folder = layout->backup_folder;
  // All parts must hold together: version, state, prefix and UUID. A folder name that is just the
  // prefix passes the size test but leaves an empty text, which is no UUID.
  bool valid = layout->version == kActiveLayoutVersion && layout->state == kActiveLayoutState &&
               folder.size() >= kBackupFolderPrefix.size() && folder.starts_with(kBackupFolderPrefix) &&
               parse_uuid(std::string_view(folder).substr(kBackupFolderPrefix.size())).has_value();
  if (!valid) return fail(std::string(msg::kInvalidActiveMarker));
  return std::move(*layout);
}

// A missing marker is an ordinary answer here, an empty set. One that is present but damaged is
// still an error, so it is not mistaken for a store without a layout.
Result<std::set<std::string>> read_layout_file(files::FileOps& fs, const fs::path& store_root) {
  // Following links: a marker reached through a link still counts as present.
  if (!fs.stat(store_root / kLayoutFileName)) return std::set<std::string>{};
  auto layout = read_active_layout(fs, store_root);
  if (!layout) return fail(std::move(layout.error()));
  return std::move(layout->initial_entities);
}

// Differs from read_layout_file in that a missing marker is an error.
Result<std::set<std::string>> read_active_layout_entities(files::FileOps& fs, const fs::path& store_root) {
  auto layout = read_active_layout(fs, store_root);
  if (!layout) return fail(std::move(layout.error()));
  return std::move(layout->initial_entities);
}

// The fingerprint depends on every byte, so changing the key order, a comma or the spacing would
// change the fingerprint of every existing layout.
Result<void> serialize_layout_fingerprint_fields(const ActiveLayout& layout, crypto::Sha256& sink) {
  // Piece by piece, so the text is never held whole; each string goes through the
  // canonical writer for its escapes.
  sink.update(R"({"version":)");
  sink.update(std::to_string(layout.version));
  sink.update(R"(,"state":)");
  sink.update(json::write_compact(Json(layout.state)));
  sink.update(R"(,"backup_folder":)");
  sink.update(json::write_compact(Json(layout.backup_folder)));
  sink.update(R"(,"initial_entities":[)");
  // Puts commas between names only: A and B give ["A","B"], and an empty set gives [].
  bool first = true;
  for (const auto& name : layout.initial_entities) {
    if (!first) sink.update(",");
    first = false;
    sink.update(json::write_compact(Json(name)));
  }
  sink.update("]}");
  return {};
}

// Both the active layout and a layout held in memory can be hashed, since nothing is read from
// disk here.
Result<std::string> active_layout_fingerprint(const ActiveLayout& layout) {
  crypto::Sha256 sink;
  if (auto fed = serialize_layout_fingerprint_fields(layout, sink); !fed) return fail(std::move(fed.error()));
  return sink.finish_hex();
}

}  // namespace zdz::store
