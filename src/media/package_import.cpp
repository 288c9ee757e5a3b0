// Reading a media package into a staging folder, and its import into the library.
//
// Lock order: the media package lock is held for the whole command, before the media
// index lock, which registration takes per file.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <set>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "core/zip.hpp"
#include "desktop/app.hpp"
#include "desktop/event_sink.hpp"
#include "media/media_files.hpp"
#include "media/media_package.hpp"
#include "media/media_states.hpp"
#include "media/package_files.hpp"
#include "media/package_messages.hpp"
#include "media/portable_path.hpp"

namespace zdz::media {

namespace {

constexpr std::size_t kCopyBlock = 8192;

// Gathers a whole member in memory. `too_large` is the caller's own sentence, so the descriptor
// and the companions are refused in different words. The bound is tested after each append:
// exactly `limit` bytes pass, and a longer member is dropped at most one block (8192 bytes) past
// it.
Result<std::string> read_member_text(const zip::ZipReader& reader, std::uint64_t index, std::uint64_t limit,
                                     std::string_view too_large) {
  auto member = reader.open_member(index);
  if (!member) return fail(member.error());
  std::string text;
  char buffer[kCopyBlock];
  for (;;) {
    auto got = member->read(buffer, sizeof buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    text.append(buffer, *got);
    // The directory's size may lie: the bytes themselves are bounded too.
    if (text.size() > limit) return fail(std::string(too_large));
  }
  return text;
}

// Entries of Studio and Complete Show packages sit at the archive root beside these files, so an
// entry with one of these names would point at a descriptor instead of a media file.
constexpr std::string_view kReservedNames[] = {kStudioManifestMember, kShowManifestMember, kShowSetupMember,
                                               kStudioPresetMember,   kReadmeMember,       kInventoryMember};

// Only the whole path counts, in either ASCII case: "readme.TXT" is reserved, "docs/README.txt" is
// not.
bool is_reserved(std::string_view path) {
  for (std::string_view reserved : kReservedNames) {
    if (text::equals_ascii_case_insensitive(path, reserved)) return true;
  }
  return false;
}

Result<Json> read_companion(const zip::ZipReader& reader, std::string_view name) {
  auto index = reader.find(name);
  if (!index) return fail(std::string(kCompanionMissing));
  auto info = reader.member(*index);
  if (!info) return fail(info.error());
  if (info->size > kMaxDescriptorBytes) return fail(std::string(kCompanionTooLarge));
  auto text = read_member_text(reader, *index, kMaxDescriptorBytes, kCompanionTooLarge);
  if (!text) return fail(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(std::string(kCompanionUnreadable));
  return *parsed;
}

// Unpacks one entry below `staging` and checks it three times: the directory's size before a file
// is created, the number of bytes copied, and the digest of the file as read back from disk. A
// failure may leave a partial file; `import_package_file` removes the whole staging folder.
Result<void> extract_entry(files::FileOps& fs, const zip::ZipReader& reader, const fs::path& staging,
                           const Entry& entry, const std::string& member_name) {
  auto index = reader.find(member_name);
  if (!index) return fail(std::string(zip::kNoSuchMember));
  auto member = reader.open_member(*index);
  if (!member) return fail(member.error());
  auto info = reader.member(*index);
  if (!info) return fail(info.error());
  if (info->size != entry.bytes) return fail(std::string(kZipSizeMismatch));
  const fs::path target = staging / fs::path(entry.relative_path);
  if (!target.has_parent_path()) return fail(std::string(kMissingFileParent));
  if (auto made = files::create_folders(fs, target.parent_path(), files::FolderSync::kSkip); !made) {
    return fail(made.error());
  }
  auto out = files::create_new(fs, target);
  if (!out) return fail(out.error());
  std::uint64_t copied = 0;
  char buffer[kCopyBlock];
  // Asks for at most one byte beyond the inventory's size, which is enough to notice a member that
  // is too long without unpacking all of it. With `bytes` 10 the first read wants 11: a longer
  // member brings `copied` to 11 and ends the loop, a correct one stops at 10 and the next read,
  // for 1 byte, returns 0.
  while (copied <= entry.bytes) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, entry.bytes + 1 - copied));
    auto got = member->read(buffer, want);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto put = files::write_all(fs, out->get(), std::string_view(buffer, *got)); !put) {
      return fail(put.error());
    }
    copied += *got;
  }
  // Write errors the system has held back can surface at fsync or close, so both must succeed
  // before the file is hashed.
  if (auto synced = fs.fsync(out->get()); !synced) return fail(synced.error());
  if (auto closed = out->close(); !closed) return fail(closed.error());
  const std::string damaged = std::string(kDamagedPackageFile) + entry.relative_path;
  if (copied != entry.bytes) return fail(damaged);
  auto digest = hash_file_checked(fs, target);
  if (!digest) return fail(digest.error());
  if (digest->bytes != entry.bytes || digest->sha256 != entry.sha256) return fail(damaged);
  return {};
}

}  // namespace

PoisonableMutex& media_package_lock(const MediaApp& app) { return app.state().package_lock; }

// Does not wait: a second package command fails at once with `kPackageBusy`. `try_lock` has
// already taken the mutex, so the guard adopts it and only has to release it; without `adopt_lock`
// it would lock a second time.
Result<PoisonGuard> try_media_package_lock(const MediaApp& app) {
  PoisonableMutex& lock = media_package_lock(app);
  if (!lock.try_lock()) return fail(std::string(kPackageBusy));
  PoisonGuard guard(lock, std::adopt_lock);
  return guard;
}

// Best effort: what cannot be removed is left, and the outcome is dropped so that cleaning up
// never replaces the result of the import itself.
void remove_folder_tree(files::FileOps& fs, const fs::path& folder) {
  (void)files::remove_recursively(fs, folder, files::RemoveErrors::kKeepGoing);
}

// Checks the archive from the cheapest test to the dearest: member count, descriptor, expected
// count, member names, companions, free space. Unpacking starts only after these, so most refusals
// leave `staging` empty. On success every listed file lies in `staging` under its relative path,
// and the returned manifest describes them.
Result<Manifest> import_media_package(files::FileOps& fs, const fs::path& package, const fs::path& staging) {
  // The count comes from the end records before libzip reads a directory that could
  // hold millions of entries.
  auto declared = zip::declared_member_count(fs, package);
  if (!declared) return fail(declared.error());
  if (*declared && **declared > kMaxPackageMembers) return fail(std::string(kTooManyPackageFiles));
  auto reader = zip::ZipReader::open(package);
  if (!reader) return fail(reader.error());
  const std::uint64_t members = reader->count();
  // Counted again from the opened archive, because the end records may give no count or a
  // different one.
  if (members > kMaxPackageMembers) return fail(std::string(kTooManyPackageFiles));

  const bool portable = reader->find(kInventoryMember).has_value();
  std::string_view descriptor = kInventoryMember;
  // The portable inventory wins over the show manifest, and that over the Studio manifest. The
  // Studio name is also the fallback when none is present; the lookup below then fails with
  // `kNoInventory`.
  if (!portable) descriptor = reader->find(kShowManifestMember) ? kShowManifestMember : kStudioManifestMember;
  auto descriptor_index = reader->find(descriptor);
  if (!descriptor_index) return fail(std::string(kNoInventory));
  auto descriptor_info = reader->member(*descriptor_index);
  if (!descriptor_info) return fail(descriptor_info.error());
  if (descriptor_info->size > kMaxDescriptorBytes) return fail(std::string(kInventoryTooLarge));
  auto descriptor_text =
      read_member_text(*reader, *descriptor_index, kMaxDescriptorBytes, kInventoryTooLarge);
  if (!descriptor_text) return fail(descriptor_text.error());

  Manifest manifest;
  std::optional<Json> manifest_json;
  std::uint64_t expected_members = 0;
  if (portable) {
    auto read = read_inventory_text(*descriptor_text);
    if (!read) return fail(read.error());
    manifest = std::move(*read);
    expected_members = manifest.files.size() + 1;
  } else {
    auto parsed = json::parse(*descriptor_text);
    if (!parsed) return fail(parsed.error());
    auto converted = parse_package_manifest(*parsed);
    if (!converted) return fail(converted.error());
    manifest = std::move(*converted);
    manifest_json = std::move(*parsed);
    const bool readme = reader->find(kReadmeMember).has_value();
    // The archive must hold exactly what its descriptor accounts for, so an unlisted member shows
    // up as a wrong count. For example, 3 files, the manifest and a README make 5, and a level-2
    // show adds its two companions for 7.
    expected_members = manifest.files.size() + 1 + (readme ? 1 : 0);
  }
  // The object test has to come before the key lookup. A manifest without the key yields null,
  // which differs from the level-2 text, so no companions are expected.
  const bool companions = manifest_json && manifest_json->is_object() &&
                          manifest_json->value("requiredInstaller", Json()) == Json(kShowPackLevel2);
  if (companions) expected_members += 2;
  if (manifest.format != kInventoryFormat || members != expected_members) {
    return fail(std::string(kInventoryMismatch));
  }

  std::set<std::string> names;
  for (std::uint64_t i = 0; i < members; ++i) {
    auto info = reader->member(i);
    if (!info) return fail(info.error());
    // Members are looked up by name, so with two of the same name the one checked need not be the
    // one meant. Names are compared byte by byte here.
    if (info->is_symlink || !names.insert(info->name).second)
      return fail(std::string(kDuplicateOrLinkedMember));
  }

  if (companions) {
    auto setup = read_companion(*reader, kShowSetupMember);
    if (!setup) return fail(setup.error());
    auto preset = read_companion(*reader, kStudioPresetMember);
    if (!preset) return fail(preset.error());
    if (auto same = check_show_companions(*manifest_json, *setup, *preset); !same) return fail(same.error());
  }

  std::uint64_t total = 0;
  for (const Entry& entry : manifest.files) {
    // The sizes are still the descriptor's unchecked claims. Without the overflow test, two
    // entries of 9,223,372,036,854,775,808 bytes would add up to 0 and pass the free space check.
    if (__builtin_add_overflow(total, entry.bytes, &total)) return fail(std::string(kPortableShowTooLarge));
  }
  if (auto space = ensure_free_space(fs, staging, total); !space) return fail(space.error());

  std::set<std::string> seen;
  for (const Entry& entry : manifest.files) {
    // Must run before the path is joined to `staging`, since a ".." component would lead out of
    // that folder.
    if (auto ok = validate_portable_path(entry.relative_path); !ok) return fail(ok.error());
    // Sizes from 1 to `kMaxPackageFileBytes` are accepted, so an empty file is refused, as is a
    // path listed twice.
    if (!seen.insert(entry.relative_path).second || entry.bytes < 1 || entry.bytes > kMaxPackageFileBytes ||
        !is_sha256_text(entry.sha256)) {
      return fail(std::string(kInvalidInventoryEntry));
    }
    std::string member_name = entry.relative_path;
    if (portable) {
      member_name = std::string(kPortableMemberPrefix) + entry.relative_path;
    } else if (is_reserved(entry.relative_path)) {
      return fail(std::string(kReservedStudioPath));
    }
    if (auto extracted = extract_entry(fs, *reader, staging, entry, member_name); !extracted) {
      return fail(extracted.error());
    }
  }
  return manifest;
}

namespace {

void progress(EventSink* events, std::string_view stage, std::uint64_t done, std::uint64_t total,
              std::string_view label) {
  if (events == nullptr) return;
  Json payload = Json::object();
  payload["stage"] = stage;
  payload["done"] = done;
  payload["total"] = total;
  payload["label"] = label;
  (void)desktop::emit_progress_event(*events, kProgressEvent, payload);
}

// A media-only import keeps the entry's own path. A show import keeps only the last component,
// under a folder named by the digest: "sets/a/intro.wav" becomes "Show
// Media/Portable/<sha256>/intro.wav", so different recordings with the same filename do not
// collide. The UTF-8 test matters because the portable path rule lets some undecodable names
// through.
Result<std::string> destination_of(const Entry& entry, bool require_show) {
  if (!require_show) return entry.relative_path;
  const std::size_t slash = entry.relative_path.rfind('/');
  const std::string last =
      slash == std::string::npos ? entry.relative_path : entry.relative_path.substr(slash + 1);
  if (last.empty() || !text::is_valid_utf8(last)) return fail(std::string(kInvalidMediaFilenameInPackage));
  return std::string(kPortableMediaFolder) + "/" + entry.sha256 + "/" + last;
}

// Registration cleans every component by the media name rule; a destination that rule
// would change would be placed under one name and registered under another, so it is
// refused before anything is placed.
bool keeps_media_names(std::string_view destination) {
  auto checked = check_media_subfolder(destination);
  return checked && media_map_path_text(*checked) == destination;
}

// Runs over the manifest twice before touching the library, once for references and once for
// destinations, so a bad last entry is refused before the first file is placed. Expects `staging`
// as `import_media_package` filled it.
Result<Json> install_package(const MediaApp& app, EventSink* events, const fs::path& media_root,
                             const fs::path& staging, const Manifest& manifest, bool require_show) {
  if (require_show && !manifest.show_setup) return fail(std::string(kMediaOnlyPackage));
  std::map<std::string, std::string> digests_by_reference;
  for (const Entry& entry : manifest.files) {
    for (const std::string& reference : entry.references) {
      if (!is_package_reference(reference)) return fail(std::string(kUnsupportedReference));
      auto [it, fresh] = digests_by_reference.emplace(reference, entry.sha256);
      // Several entries may share a reference only if their digests agree; otherwise the reference
      // would stand for two different recordings.
      if (!fresh && it->second != entry.sha256) return fail(std::string(kTwoRecordings) + reference);
    }
  }
  std::vector<std::string> destinations;
  for (const Entry& entry : manifest.files) {
    auto destination = destination_of(entry, require_show);
    if (!destination) return fail(destination.error());
    // A media-only import registers just the files that have references. The others are only
    // placed, so the media name rule does not apply to them.
    const bool registered = require_show || !entry.references.empty();
    if (registered && !keeps_media_names(*destination)) {
      return fail(std::string(kUnsafePortablePath) + *destination);
    }
    destinations.push_back(std::move(*destination));
  }

  std::uint64_t added = 0, reused = 0;
  Json media_refs = Json::object();
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const Entry& entry = manifest.files[i];
    progress(events, kStageInstalling, i, manifest.files.size(), entry.relative_path);
    auto installed = copy_package_files(app.fs(), staging, media_root, entry, destinations[i]);
    if (!installed) return fail(installed.error());
    ++(installed->reused ? reused : added);
    const std::string relative = media_map_path_text(installed->path.lexically_relative(media_root));
    // A media-only import adopts the file once for each reference and leaves `mediaRefs` empty. A
    // show import adopts it once without a reference and reports the resulting URL under each of
    // its references instead, for the caller to apply with the show setup.
    if (!require_show) {
      for (const std::string& reference : entry.references) {
        auto adopted = adopt_scanned_media(app, GameMediaAdoptRequest{relative, entry.sha256, reference});
        if (!adopted) return fail(adopted.error());
      }
      continue;
    }
    auto adopted = adopt_scanned_media(app, GameMediaAdoptRequest{relative, entry.sha256, std::nullopt});
    if (!adopted) return fail(adopted.error());
    auto url = adopted->find("url");
    if (url == adopted->end() || !url->is_string()) return fail(std::string(kImportedMediaNoUrl));
    for (const std::string& reference : entry.references) {
      // The first URL is kept. A later entry with the same reference has the same digest, as
      // checked above, so it names the same content.
      if (!media_refs.contains(reference)) media_refs[reference] = *url;
    }
  }
  Json reply = Json::object();
  // Files the inventory lists as missing do not stop the import: the rest is installed and the
  // reply carries `ok` false with the list.
  reply["ok"] = manifest.missing.empty();
  reply["added"] = added;
  reply["reused"] = reused;
  reply["missing"] = manifest.missing;
  reply["mediaRefs"] = std::move(media_refs);
  reply["showSetup"] = manifest.show_setup.value_or(Json());
  reply["message"] = kImportedMessage;
  return reply;
}

}  // namespace

// Unpacks into a new, uniquely named folder inside the media root, then installs from there. The
// caller must already hold the media package lock, which is not taken here.
Result<Json> import_package_file(const MediaApp& app, EventSink* events, const fs::path& package,
                                 bool require_show) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  if (auto made = files::create_folders(app.fs(), *root, files::FolderSync::kSync); !made) {
    return fail(made.error());
  }
  const fs::path staging = *root / (".portable-stage-" + Uuid::new_v4().to_string());
  if (auto made = app.fs().mkdir(staging); !made) return fail(made.error());
  // The steps sit in a lambda so that each early return still reaches the removal of the staging
  // folder below.
  auto work = [&]() -> Result<Json> {
    progress(events, kStageVerifying, 0, 0, kVerifyingLabel);
    auto manifest = import_media_package(app.fs(), package, staging);
    if (!manifest) return fail(manifest.error());
    return install_package(app, events, *root, staging, *manifest, require_show);
  };
  auto result = work();
  remove_folder_tree(app.fs(), staging);
  return result;
}

namespace {

// Anything but a boolean true at `request.requireShow` counts as false, including absent arguments
// and a flag of another type.
bool require_show_of(const Json* args) {
  if (args == nullptr) return false;
  auto request = args->find("request");
  if (request == args->end() || !request->is_object()) return false;
  auto flag = request->find("requireShow");
  return flag != request->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

// The flag is read before the job moves to the pool, so the job captures a plain bool and nothing
// of `call`. The lock is taken before the dialog opens and held to the end, so a second import is
// refused even while the first is still waiting for a file to be chosen.
desktop::Reply native_media_import_package(desktop::CommandCall& call) {
  const bool require_show = require_show_of(call.args());
  return call.on_blocking_pool([require_show](desktop::App& app) -> Result<Json> {
    const MediaApp media = media_app_for(app);
    auto guard = try_media_package_lock(media);
    if (!guard) return fail(guard.error());
    desktop::DialogRequest dialog;
    dialog.kind = desktop::DialogKind::OpenFile;
    dialog.title = std::string(kImportDialogTitle);
    dialog.filter = desktop::FileFilter{std::string(kZipFilterName), {std::string(kZipExtension)}};
    auto chosen = app.open_file_dialog(std::move(dialog));
    if (!chosen) return fail(chosen.error());
    // An empty choice means the user closed the dialog; that is a successful reply with
    // `canceled`, not an error.
    if (!*chosen) return Json{{"canceled", true}};
    desktop::AppEventSink events(app);
    return import_package_file(media, &events, **chosen, require_show);
  });
}

}  // namespace zdz::media
