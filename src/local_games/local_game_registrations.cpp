/*
 * Keeps each registered game as a small JSON file named after its id, and reads, lists, writes and
 * cleans up those files. A write goes to a temporary name and is renamed into place, so a reader
 * finds a whole record or none. The listing picks files by name, reads them one by one, checks
 * each against its name and sorts the result. Cleaning up reuses the listing's name rule, so files
 * with other names are left alone.
 */
#include "local_games/local_game_registrations.hpp"

#include <fcntl.h>

#include <algorithm>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/folders.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "local_games/local_game_descriptor.hpp"
#include "local_games/messages.hpp"

// Registrations live only as files: the listing takes no lock and sees a registration
// once its rename has happened.

namespace zdz::local_games {
namespace {

constexpr std::size_t kRegistrationMaxBytes = 16384;

}  // namespace

Result<Registration> Registration::read_json(const json::Source& source) {
  Registration r;
  json::RecordReader reader(source, "Registration");
  reader.field("id", r.id)
      .field("title", r.title)
      .field("descriptor", r.descriptor)
      .optional("port", r.port)
      .optional("public_key", r.public_key);
  return reader.finish(r);
}

Json Registration::to_json() const {
  return json::RecordWriter()
      .field("id", id)
      .field("title", title)
      .field("descriptor", descriptor)
      .field("port", port)
      .field("public_key", public_key)
      .done();
}

Json LocalGameEntry::to_json() const {
  return json::RecordWriter().field("id", id).field("title", title).done();
}

Result<fs::path> registered_local_games_folder(const std::string& identifier, files::FileOps& ops) {
  auto local = folders::local_data_dir(identifier);
  if (!local) return fail(std::move(local.error()));
  const fs::path folder = *local / kRegistrationFolderName;
  // A name there already is left for the reads and writes inside it to refuse.
  auto made = files::create_folders(ops, folder, files::FolderSync::kSkip, 0700);
  if (!made && made.error().code != EEXIST) return fail(made.error());
  return folder;
}

Result<fs::path> registered_local_games_folder(desktop::App& app) {
  return registered_local_games_folder(app.info().identifier);
}

Result<Registration> read_registration(const fs::path& path, files::FileOps& ops) {
  auto fd = files::open_owned(ops, path, O_RDONLY);
  if (!fd) return messages::refuse(messages::kLocalGameFileMissing);
  // One byte past the limit is asked for, so an oversized file shows itself without being read
  // whole: 16384 bytes pass, 16385 are refused.
  auto bytes = read_at_most(ops, fd->get(), kRegistrationMaxBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kRegistrationMaxBytes) return messages::refuse(messages::kDescriptorTooLarge);
  auto registration = json::read_record<Registration>(*bytes);
  if (!registration) return messages::refuse(messages::kDescriptorInvalidJson);
  return registration;
}

Result<void> write_registration(const fs::path& folder, const Registration& registration,
                                files::FileOps& ops) {
  // The temporary file sits in the target's own folder because a rename can replace a file in one
  // step only within one file system.
  const fs::path temporary = folder / (registration.id + ".tmp");
  const fs::path target = folder / (registration.id + ".json");
  auto fd = files::create_new(ops, temporary, 0600);
  if (!fd) return fail(fd.error());
  // For the failures between creating the temporary file and the end of the rename. The unlink's
  // own result is dropped, so the caller hears the first cause.
  const auto give_up = [&](std::string why) {
    fd->close();
    ops.unlink(temporary);
    return fail(std::move(why));
  };
  // A Linux path need not be UTF-8, but JSON text must be. The temporary file exists by now, so
  // this refusal too has to go through give_up.
  if (!text::is_valid_utf8(registration.descriptor)) return give_up(std::string(messages::kPathNotUtf8));
  const std::string bytes = json::write_compact(registration.to_json());
  if (auto written = files::write_all(ops, fd->get(), bytes); !written)
    return give_up(written.error().message);
  // The contents must reach the disk before the rename, or a power cut could leave the final name
  // on an empty or partial file.
  if (auto synced = ops.fsync(fd->get()); !synced) return give_up(synced.error().message);
  if (auto closed = fd->close(); !closed) return give_up(closed.error().message);
  if (auto renamed = ops.rename(temporary, target); !renamed) return give_up(renamed.error().message);
  if (auto synced = files::fsync_dir(ops, folder); !synced) {
    // Not known to last: the caller is told it failed, so it must not stay listed.
    ops.unlink(target);
    return fail(synced.error());
  }
  return {};
}

bool is_registration_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(dot + 1) != "json") return false;
  const std::string_view stem = name.substr(0, dot);
  return text::is_valid_utf8(stem) && parse_uuid(stem, {.lower_case_urn_prefix = true}).has_value();
}

Result<void> remove_registration_leftovers(const fs::path& folder, files::FileOps& ops,
                                           std::chrono::system_clock::time_point before) {
  static constexpr std::string_view kTemporary = ".tmp";
  auto removed = files::remove_own_leftovers(
      ops, folder,
      [](std::string_view name, bool is_folder) {
        // For "<uuid>.tmp" the ending is replaced by ".json", so the question becomes whether the
        // listing would take the finished file. Folders are passed over whatever their name.
        if (is_folder || !name.ends_with(kTemporary)) return false;
        return is_registration_file_name(std::string(name.substr(0, name.size() - kTemporary.size())) +
                                         ".json");
      },
      before);
  if (!removed) return fail(removed.error());
  return {};
}

Result<void> remove_registration_leftovers(desktop::App& app, std::chrono::system_clock::time_point before) {
  // The path is put together here and not by registered_local_games_folder, which would create the
  // folder.
  auto local = folders::local_data_dir(app.info().identifier);
  if (!local) return fail(std::move(local.error()));
  return remove_registration_leftovers(*local / kRegistrationFolderName, files::real_file_ops(), before);
}

Result<std::vector<Registration>> list_local_game_registrations(const fs::path& folder, files::FileOps& ops) {
  auto entries = ops.list_dir(folder);
  if (!entries) return fail(entries.error());
  std::vector<std::pair<std::string, Registration>> found;
  for (const auto& entry : *entries) {
    if (!is_registration_file_name(entry.name)) continue;
    auto registration = read_registration(folder / entry.name, ops);
    if (!registration) return fail(std::move(registration.error()));
    // 5 is the length of ".json", which the name check has already found at the end, so the
    // subtraction cannot wrap.
    const std::string_view stem = std::string_view(entry.name).substr(0, entry.name.size() - 5);
    // Compared as text, not as UUIDs: a file named in upper case whose id is in lower case is
    // refused.
    if (registration->id != stem) return messages::refuse(messages::kRegistrationInconsistent);
    std::string order = text::to_lower(registration->title);
    found.emplace_back(std::move(order), *std::move(registration));
  }
  // Titles compare by their lower-case keys, so "apple" comes before "Zebra", which plain byte
  // order would put first. The id settles equal titles, so the order does not depend on how the
  // folder gives its entries.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  std::vector<Registration> out;
  out.reserve(found.size());
  for (auto& [key, registration] : found) out.push_back(std::move(registration));
  return out;
}

}  // namespace zdz::local_games
