#pragma once
// The media package: a ZIP archive that carries a show's media files with a JSON
// descriptor naming every file with its size and SHA-256 digest. Three kinds exist:
//  - the portable media package: the inventory "Zideruduzu/media-package.json" and
//    each file as "Zideruduzu/" + its relative path (written by export);
//  - the Studio package: the manifest "zideruduzu-av-manifest.json" and each file at
//    the archive root (content releases);
//  - the Complete Show package: the manifest "zideruduzu-show-manifest.json", at
//    installer level 2 also the companion files "zideruduzu-show-setup.json" and
//    "zideruduzu-studio-preset.json", and each file at the archive root.
// Studio and Complete Show packages may also hold "README.txt". Every reader works on
// one shape, `Manifest`: a manifest is converted into it by `parse_package_manifest`.
// docs/media-package.md describes the format.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace zdz::media {

inline constexpr std::string_view kInventoryMember = "Zideruduzu/media-package.json";
inline constexpr std::string_view kPortableMemberPrefix = "Zideruduzu/";
inline constexpr std::string_view kStudioManifestMember = "zideruduzu-av-manifest.json";
inline constexpr std::string_view kShowManifestMember = "zideruduzu-show-manifest.json";
inline constexpr std::string_view kShowSetupMember = "zideruduzu-show-setup.json";
inline constexpr std::string_view kStudioPresetMember = "zideruduzu-studio-preset.json";
inline constexpr std::string_view kReadmeMember = "README.txt";

inline constexpr std::string_view kInventoryFormat = "zideruduzu-media/1";
inline constexpr std::string_view kShowPackLevel1 = "zideruduzu-show-pack/1";
inline constexpr std::string_view kShowPackLevel2 = "zideruduzu-show-pack/2";

inline constexpr std::uint64_t kMaxPackageMembers = 20'001;
inline constexpr std::uint64_t kMaxDescriptorBytes = 16'777'216;
inline constexpr std::uint64_t kMaxPackageFileBytes = 10'737'418'240ULL;

// One packed file: keys in this order, all required.
struct Entry {
  std::string relative_path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::vector<std::string> references;

  static Result<Entry> read_json(const json::Source& source);
  Json to_json() const;
  bool operator==(const Entry&) const = default;
};

// The inventory. Unknown keys are skipped; a key given twice, a missing required key
// and a value of the wrong type are refused with the record reader's complaint.
// `show_setup` absent (or null when read) means a media-only package; the writer
// leaves the key out then.
struct Manifest {
  std::string format;
  std::vector<Entry> files;
  std::vector<std::string> missing;
  std::optional<Json> show_setup;

  static Result<Manifest> read_json(const json::Source& source);
  // Compact in declared order, `showSetup` only when present.
  Json to_json() const;
};

// Reads inventory text strictly: trailing text refused, keys given twice refused,
// nesting deeper than 128 refused; the JSON or record reader's complaint.
Result<Manifest> read_inventory_text(std::string_view text);

// Converts a Studio or Complete Show manifest into a Manifest (format
// "zideruduzu-media/1", no references, empty missing list, no show setup), or the
// first of the conversion's sentences (see package_messages.hpp).
Result<Manifest> parse_package_manifest(const Json& manifest);

// The companion files of a level-2 Complete Show, already parsed: the show setup must
// equal the manifest's `savedSetup`, the preset must carry the same setup, checksum,
// playlists and assignment digest map.
Result<void> check_show_companions(const Json& manifest, const Json& show_setup, const Json& preset);

// Deep equality of package rules: member order ignored, an absent member equal to
// null, integers equal only to integers of the same value, fractions only to
// fractions, strings byte by byte. Either side may be absent (nullptr).
bool package_json_equal(const Json* a, const Json* b);

// 64 hexadecimal digits of either case.
bool is_sha256_text(std::string_view text);

}  // namespace zdz::media
