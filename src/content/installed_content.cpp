// The state of installed content: the status answer, the commit of a prepared release
// for a restored event, and the cancel of a running preparation.

#include <string>

#include "content/content.hpp"
#include "content/content_internal.hpp"
#include "content/content_records.hpp"
#include "content/messages.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "store/store.hpp"

namespace zdz::content {

namespace {

// The file's bytes; none when it does not exist; the system's text otherwise.
Result<std::optional<std::string>> read_if_present(files::FileOps& fs, const fs::path& path) {
  // At most 1 MiB (1 << 20 = 1,048,576 bytes) is asked for, which bounds the memory a record file
  // can take.
  auto bytes = files::read_file(fs, path, std::uint64_t{1} << 20);
  if (!bytes) {
    // Only ENOENT counts as absence. Any other error is passed on, so an unreadable record is not
    // mistaken for one that was never written.
    if (bytes.error().code == ENOENT) return std::optional<std::string>();
    return fail(bytes.error());
  }
  return std::optional<std::string>(*std::move(bytes));
}

// No `ready.json` is a normal answer, `{"ready": null}`, while one that doesn't parse is an error.
// A good one is parsed and written out again, so the page gets the record's declared fields and
// not the raw bytes.
Result<Json> content_status(desktop::App& app) {
  auto folder = content_folder(app);
  if (!folder) return fail(folder.error());
  auto bytes = read_if_present(file_ops_for(app), *folder / kReadyFileName);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return Json{{"ready", nullptr}};
  auto record = json::read_record<ReadyRecord>(**bytes);
  if (!record) return fail(std::string(kInstalledUnreadable));
  return Json{{"ready", record->to_json()}};
}

// A missing key, a null or a number counts as unequal. The `is_string` test has to come before
// `get_ref`, which throws on another type.
bool text_member_equals(const Json& row, std::string_view key, const std::string& expected) {
  auto found = row.find(std::string(key));
  return found != row.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Every check comes before the first write, so a refused commit leaves an existing `ready.json` as
// it was. The id must carry the local prefix: "local:42" goes on to the look-up, "42" is refused
// at once.
Result<void> commit_release(desktop::App& app, const std::string& session_id) {
  if (!session_id.starts_with("local:")) return fail(std::string(kNewLocalIdentityRequired));
  auto folder = content_folder(app);
  if (!folder) return fail(folder.error());
  files::FileOps& fs = file_ops_for(app);
  auto bytes = read_if_present(fs, *folder / kPreparedFileName);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail(std::string(kPreparationMissing));
  auto prepared = json::read_record<PreparedRecord>(**bytes);
  if (!prepared) return fail(std::string(kPreparedUnreadable));

  auto store = local_store::open_local_store(app);
  if (!store) return fail(store.error());
  auto rows = store::query_entity_rows(**store, store::kGameSessionClass, "id", session_id);
  if (!rows) return fail(rows.error());
  // Points into `rows`, which must therefore stay alive and unchanged until the comparisons below
  // are done.
  const Json* session = nullptr;
  for (const Json& row : rows->rows) {
    // The id is compared again on each returned row, so the commit rests on an exact match and not
    // on the query alone.
    if (text_member_equals(row, "id", session_id)) {
      session = &row;
      break;
    }
  }
  if (!session) return fail(std::string(kRestoredEventMissing));
  // All three must agree. An event restored from the same release id but with a different archive
  // or show hash is refused, as is one that lacks any of these fields.
  if (!text_member_equals(*session, "content_release_id", prepared->release_id) ||
      !text_member_equals(*session, "content_archive_sha256", prepared->archive_sha256) ||
      !text_member_equals(*session, "content_show_sha256", prepared->show_sha256)) {
    return fail(std::string(kRestoredEventMismatch));
  }

  ReadyRecord ready{session_id, prepared->release_id, prepared->archive_sha256, prepared->show_sha256,
                    now_ms()};
  if (auto made = files::create_folders(fs, *folder, files::FolderSync::kSync); !made) {
    return fail(made.error());
  }
  // The record is replaced whole. `prepared.json` is left in place, so a commit that failed here
  // can be repeated without preparing again.
  if (auto written =
          files::durable_replace(fs, *folder / kReadyFileName, json::write_compact(ready.to_json()));
      !written) {
    return fail(written.error());
  }
  return {};
}

}  // namespace

desktop::Reply native_content367_status(desktop::CommandCall& call) {
  return call.reply(content_status(call.app()));
}

desktop::Reply native_content367_commit(desktop::CommandCall& call) {
  auto session_id = call.arg<std::string>("sessionId");
  if (!session_id) return call.fail(session_id.error());
  return call.reply(commit_release(call.app(), *session_id));
}

// Doesn't take the `installation` mutex, so it never waits for a running installation. It answers
// ok whether or not a download was there to wake, and does not wait for that download to end.
desktop::Reply native_content367_cancel(desktop::CommandCall& call) {
  auto install = call.state<ReleaseInstallState>();
  if (!install) return call.fail(install.error());
  (*install)->cancel.cancel();
  return call.ok();
}

}  // namespace zdz::content
