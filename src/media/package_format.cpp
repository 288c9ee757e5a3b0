// The package inventory record, manifest conversion and the package rules' JSON equality.

#include "media/package_format.hpp"

#include <set>

#include "core/text.hpp"
#include "media/package_messages.hpp"
#include "media/portable_path.hpp"

namespace zdz::media {

// Converts the inventory record to and from JSON, turns a studio or show package manifest into
// that record, and checks a show's companion documents against its manifest. The manifest checks
// rest on small helpers that accept a null pointer as "absent", so a lookup can be passed straight
// to a type test. parse_package_manifest stops at the first broken rule, which makes the order of
// its checks decide the sentence the user sees. check_show_companions compares through
// package_json_equal, where an absent member and a null one are the same.
Result<Entry> Entry::read_json(const json::Source& source) {
  Entry entry;
  json::RecordReader reader(source, "Entry");
  reader.field("relativePath", entry.relative_path)
      .field("sha256", entry.sha256)
      .field("bytes", entry.bytes)
      .field("references", entry.references);
  return reader.finish(entry);
}

// Writes the same keys that read_json takes; a key renamed in one must be renamed in the other or
// written inventories no longer read back.
Json Entry::to_json() const {
  return json::RecordWriter()
      .field("relativePath", relative_path)
      .field("sha256", sha256)
      .field("bytes", bytes)
      .field("references", references)
      .done();
}

Result<Manifest> Manifest::read_json(const json::Source& source) {
  Manifest manifest;
  json::RecordReader reader(source, "Manifest");
  reader.field("format", manifest.format)
      .field("files", manifest.files)
      .field("missing", manifest.missing)
      .optional("showSetup", manifest.show_setup);
  return reader.finish(manifest);
}

Json Manifest::to_json() const {
  return json::RecordWriter()
      .field("format", format)
      .field("files", files)
      .field("missing", missing)
      .optional("showSetup", show_setup)
      .done();
}

// A parse failure is returned with the parser's own error, before any field of the record is
// looked at.
Result<Manifest> read_inventory_text(std::string_view text) {
  auto parsed = json::parse_reporting_duplicates(text);
  if (!parsed) return fail(parsed.error());
  return Manifest::read_json(json::Source(*parsed));
}

bool is_package_reference(std::string_view reference) {
  if (reference.starts_with("https://") || reference.starts_with("corva-local://")) return true;
  return reference.starts_with("/") && !reference.starts_with("//");
}

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (text::hex_value(c) < 0) return false;
  }
  return true;
}

namespace {

// The unsigned case comes first because is_number_integer is also true for unsigned values, and
// those above the signed maximum would not survive the int64 read. A float never matches, so a
// version written as 1.0 is not 1.
bool is_integer(const Json& value, std::uint64_t expected) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == expected;
  }
  return false;
}

// Gives nullptr both for a missing key and for a value that is not an object, so callers need no
// type test first. The pointer goes into the given document and is valid only while that document
// lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_array(const Json* value) { return value != nullptr && value->is_array(); }

// {format, version 1, <arrays>...}
bool versioned_record(const Json* value, std::string_view format,
                      std::initializer_list<std::string_view> arrays) {
  if (value == nullptr || !value->is_object()) return false;
  if (!is_string(member(*value, "format"), format)) return false;
  const Json* version = member(*value, "version");
  if (version == nullptr || !is_integer(*version, 1)) return false;
  // Each listed key must hold an array, though an empty one will do. With no keys listed, only
  // format and version are checked.
  for (std::string_view key : arrays) {
    if (!is_array(member(*value, key))) return false;
  }
  return true;
}

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

}  // namespace

bool package_json_equal(const Json* a, const Json* b) {
  // An absent value is compared as null, using one shared null that outlives the call.
  const Json& left = a != nullptr ? *a : null_json();
  const Json& right = b != nullptr ? *b : null_json();
  if (left.is_number_integer() && right.is_number_integer()) {
    const bool left_negative =
        left.is_number_integer() && !left.is_number_unsigned() && left.get<std::int64_t>() < 0;
    const bool right_negative =
        right.is_number_integer() && !right.is_number_unsigned() && right.get<std::int64_t>() < 0;
    // Signs are compared before values because a negative number read as unsigned wraps: -1 would
    // become 18446744073709551615 and equal that number. Once both are known to be non-negative,
    // signed and unsigned storage compare alike.
    if (left_negative != right_negative) return false;
    if (left_negative) return left.get<std::int64_t>() == right.get<std::int64_t>();
    return left.get<std::uint64_t>() == right.get<std::uint64_t>();
  }
  if (left.is_number_float() && right.is_number_float()) return left.get<double>() == right.get<double>();
  // What remains here is an integer against a float or a number against another type. Both are
  // unequal, so 1 differs from 1.0, which the library's own == would treat as equal.
  if (left.is_number() || right.is_number()) return false;
  if (left.type() != right.type()) return false;
  if (left.is_object()) {
    // A key missing on the right reaches the recursion as nullptr and matches only null, so {"a":
    // null} equals {}.
    for (auto it = left.begin(); it != left.end(); ++it) {
      if (!package_json_equal(&it.value(), member(right, it.key()))) return false;
    }
    // The first loop never saw keys that exist only on the right; they too must be null for the
    // objects to be equal.
    for (auto it = right.begin(); it != right.end(); ++it) {
      if (member(left, it.key()) == nullptr && !package_json_equal(nullptr, &it.value())) return false;
    }
    return true;
  }
  if (left.is_array()) {
    // Positions count in arrays, so the null rule does not stretch to length: [null] and []
    // differ.
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (!package_json_equal(&left[i], &right[i])) return false;
    }
    return true;
  }
  return left == right;
}

Result<Manifest> parse_package_manifest(const Json& manifest) {
  auto refuse = [](std::string_view sentence) -> Result<Manifest> { return fail(std::string(sentence)); };
  const Json* format = member(manifest, "format");
  const bool studio = is_string(format, "zideruduzu-av-pack");
  const bool show = is_string(format, "zideruduzu-show-pack");
  const Json* version = member(manifest, "version");
  const Json* layout = member(manifest, "layoutVersion");
  // Both package kinds need version 1 and layoutVersion 2 as integers; an unknown format gets the
  // same sentence.
  if ((!studio && !show) || version == nullptr || !is_integer(*version, 1) || layout == nullptr ||
      !is_integer(*layout, 2)) {
    return refuse(kUnsupportedStudioPackage);
  }
  if (show) {
    const Json* installer = member(manifest, "requiredInstaller");
    // Either installer level needs the content record with its two arrays. Only the second level
    // goes on to the saved setup rules below.
    const bool level_known = is_string(installer, kShowPackLevel1) || is_string(installer, kShowPackLevel2);
    if (!level_known ||
        !versioned_record(member(manifest, "content"), "zideruduzu-game-content", {"items", "playlists"})) {
      return refuse(kUnsupportedShowContent);
    }
    if (is_string(installer, kShowPackLevel2)) {
      if (!versioned_record(member(manifest, "savedSetup"), "zideruduzu-saved-setup", {"records"})) {
        return refuse(kSavedSetupMissing);
      }
      const Json* capabilities = member(manifest, "requiredCapabilities");
      if (!is_array(capabilities)) return refuse(kCapabilitiesMissing);
      // An empty list is refused, since the loop below would otherwise accept it without having
      // seen the one capability known here.
      if (capabilities->empty()) return refuse(kUnsupportedCapability);
      for (const Json& capability : *capabilities) {
        if (!is_string(&capability, "zideruduzu-saved-setup/1")) return refuse(kUnsupportedCapability);
      }
      const Json* checksum = member(manifest, "savedSetupSha256");
      if (checksum == nullptr || !checksum->is_string()) return refuse(kSavedChecksumMissing);
      if (!is_sha256_text(checksum->get_ref<const std::string&>())) return refuse(kSavedChecksumInvalid);
    }
  }
  const Json* files = member(manifest, "files");
  if (!is_array(files)) return refuse(kNoFileInventory);
  if (files->empty()) return refuse(kNoMedia);
  Manifest out;
  // The result carries the inventory's own format name whichever kind of package was read. missing
  // and show_setup are left as Manifest sets them.
  out.format = std::string(kInventoryFormat);
  std::set<std::string> seen;
  for (const Json& file : *files) {
    const Json* path = member(file, "path");
    if (path == nullptr || !path->is_string()) return refuse(kStudioPathMissing);
    const std::string& path_text = path->get_ref<const std::string&>();
    if (auto ok = validate_portable_path(path_text); !ok) return fail(ok.error());
    const Json* sha = member(file, "sha256");
    if (sha == nullptr || !sha->is_string()) return refuse(kStudioChecksumMissing);
    const Json* size = member(file, "size");
    // The signed read happens only for values not stored as unsigned. Size 0 passes; -1 and 12.0
    // are refused.
    const bool size_ok = size != nullptr && size->is_number_integer() &&
                         (size->is_number_unsigned() || size->get<std::int64_t>() >= 0);
    if (!size_ok) return refuse(kStudioSizeInvalid);
    // insert reports false in second when the path is already present, so a path listed twice is
    // refused even if both records agree.
    if (!seen.insert(path_text).second) return refuse(kDuplicateStudioPath);
    out.files.push_back(Entry{path_text, sha->get<std::string>(), size->get<std::uint64_t>(), {}});
  }
  const Json* assignments = member(manifest, "assignments");
  if (assignments == nullptr || !assignments->is_object()) return refuse(kAssignmentsMissing);
  if (assignments->empty()) return refuse(kNoAssignments);
  for (const auto& [key, assignment] : assignments->items()) {
    const Json* path = member(assignment, "path");
    if (path == nullptr || !path->is_string()) return refuse(kAssignmentPathMissing);
    const Json* sha = member(assignment, "sha256");
    if (sha == nullptr || !sha->is_string()) return refuse(kAssignmentChecksumMissing);
    // Path and digest must match within one inventory entry; a known path with the digest of
    // another file is refused. Several assignments may point to the same entry.
    bool found = false;
    for (const Entry& entry : out.files) {
      if (entry.relative_path == path->get_ref<const std::string&>() &&
          entry.sha256 == sha->get_ref<const std::string&>()) {
        found = true;
        break;
      }
    }
    if (!found) return refuse(kAssignmentNotInInventory);
  }
  return out;
}

Result<void> check_show_companions(const Json& manifest, const Json& show_setup, const Json& preset) {
  // If the manifest has no savedSetup, a null show_setup still matches, by the null rule of
  // package_json_equal.
  if (!package_json_equal(&show_setup, member(manifest, "savedSetup")))
    return fail(std::string(kSetupDiffers));
  const Json* assignments = member(manifest, "assignments");
  if (assignments == nullptr || !assignments->is_object()) return fail(std::string(kShowAssignmentsMissing));
  // Reduces the manifest's assignments to the shape the preset stores: {"k": {"path": "a.wav",
  // "sha256": "d"}} becomes {"k": "d"}. Paths therefore play no part in the comparison.
  Json digests = Json::object();
  for (const auto& [key, assignment] : assignments->items()) {
    const Json* sha = member(assignment, "sha256");
    // A missing digest becomes null, which then matches a preset that leaves the key out.
    digests[key] = sha != nullptr ? *sha : Json();
  }
  const Json* show = member(preset, "show");
  const Json* content = member(manifest, "content");
  // The order of the terms matters: show is tested for null and for being an object before the
  // later terms dereference it. A savedSetupSha256 or playlists absent on both sides counts as
  // equal, and any difference gives the one sentence below.
  const bool same =
      versioned_record(&preset, "zideruduzu-studio-preset", {}) && show != nullptr && show->is_object() &&
      package_json_equal(member(*show, "savedSetup"), member(manifest, "savedSetup")) &&
      package_json_equal(member(*show, "savedSetupSha256"), member(manifest, "savedSetupSha256")) &&
      package_json_equal(member(*show, "playlists"),
                         content != nullptr ? member(*content, "playlists") : nullptr) &&
      package_json_equal(member(*show, "assignments"), &digests);
  if (!same) return fail(std::string(kPresetDiffers));
  return {};
}

}  // namespace zdz::media
