// The preparation of a desktop transfer: the gate slot and the transfer's own busy
// mark first, then on the blocking pool every item resolved to a file (a remote https
// item fetched into the transfer folder), the managed files of the chosen games added,
// everything hashed into the manifest that `native_transfer_connect` serves.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <set>

#include "content/content.hpp"
#include "content/content_internal.hpp"
#include "content/messages.hpp"
#include "content/release_descriptor.hpp"
#include "content/transfer_manifest.hpp"
#include "content/transfer_state.hpp"
#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/http.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/version.hpp"
#include "desktop/app.hpp"
#include "media/assigned_media.hpp"
#include "media/media.hpp"
#include "media/portable_path.hpp"
#include "media/transfer_gate.hpp"
#include "media/transfer_media.hpp"

namespace zdz::content {

namespace {

inline constexpr std::size_t kMaxTransferFiles = 20'000;

struct PrepareRequest {
  bool scan_managed = false;
  std::string scope;
  std::vector<media::MediaBackupSourceRequest> items;
  std::vector<std::string> games;

  static Result<PrepareRequest> read_json(const json::Source& from) {
    PrepareRequest r;
    std::optional<bool> scan;
    std::optional<std::string> scope;
    std::optional<std::vector<media::MediaBackupSourceRequest>> items;
    std::optional<std::vector<std::string>> games;
    json::RecordReader reader(from, "Prepare");
    reader.optional("scanManaged", scan)
        .optional("scope", scope)
        .optional("items", items)
        .optional("games", games);
    auto done = reader.finish(r);
    if (!done) return done;
    r.scan_managed = scan.value_or(false);
    r.scope = scope.value_or("");
    r.items = items.value_or(std::vector<media::MediaBackupSourceRequest>{});
    r.games = games.value_or(std::vector<std::string>{});
    return r;
  }
};

ItemClass classify(const std::string& path) {
  media::TransferClassification c = media::classify_transfer_media(path);
  return {std::move(c.module), std::move(c.folder), std::move(c.status)};
}

// One portable file name: the manifest's path of an item must not climb out of, or
// break, the folder the browser lays it out in.
bool is_plain_component(std::string_view name) {
  return name.find('/') == std::string_view::npos && media::validate_portable_path(name).has_value();
}

// The name a remote item keeps in the manifest: the last segment of its address, or
// "download" where that is no usable name.
std::string remote_name(const url::Url& address) {
  std::string name = address.path.empty() ? std::string() : address.path.back();
  if (!is_plain_component(name)) return "download";
  return name;
}

// Streams one remote item into the transfer folder under a name of its address's
// digest; the file, or the sentence.
Result<fs::path> fetch_remote(const media::MediaApp& media_app, files::FileOps& fs, const fs::path& folder,
                              const std::string& address, const std::string& name) {
  const std::string extension = fs::path(name).extension().string();
  const fs::path target = folder / (crypto::sha256_hex(address) + (extension.size() <= 9 ? extension : ""));
  auto fd = files::open_owned(fs, target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!fd) return fail(fd.error());
  std::uint64_t received = 0;
  std::optional<std::string> refusal;
  http::BodyReceiver receiver;
  receiver.on_response = [&](int status, const http::Headers&) -> Result<bool> {
    if (status != 200) refusal = fmt::format(kRemoteMediaFailed, status);
    return status == 200;
  };
  receiver.on_data = [&](std::string_view bytes) -> Result<void> {
    if (bytes.size() > kMaxReleaseFileBytes - received) {
      refusal = std::string(kRemoteMediaTooLarge);
      return fail(*refusal);
    }
    received += bytes.size();
    auto written = files::write_all(fs, fd->get(), bytes);
    if (!written) return fail(written.error());
    return {};
  };
  http::StreamOptions options;
  options.connect_timeout = std::chrono::seconds(20);
  options.timeout = std::chrono::seconds(300);
  http::FetchAbort abort;
  auto fetched = [&] {
    media::ExitWatch exit_watch(media_app.state(), abort.waker());
    return http::fetch_to(address, {}, options, receiver, &abort);
  }();
  auto closed = fd->close();
  if (refusal || !fetched || !closed) {
    (void)fs.unlink(target);
    if (refusal) return fail(*refusal);
    if (!fetched) return fail(fetched.error());
    return fail(closed.error());
  }
  return target;
}

// The transfer folder, emptied of what an earlier preparation fetched.
Result<fs::path> fresh_transfer_folder(desktop::App& app, files::FileOps& fs) {
  auto local = local_folder(app);
  if (!local) return fail(local.error());
  const fs::path folder = *local / kTransferFolderName;
  if (auto made = files::create_folders(fs, folder, files::FolderSync::kSkip); !made)
    return fail(made.error());
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (!entry.is_dir) (void)fs.unlink(folder / entry.name);
  }
  return folder;
}

Result<void> add_item(desktop::App& app, const media::MediaApp& media_app, files::FileOps& fs,
                      std::optional<fs::path>& transfer_folder, const media::MediaBackupSourceRequest& item,
                      std::vector<TransferSource>& sources) {
  auto found = media::collect_assigned_media(media_app, item);
  if (found) {
    sources.push_back({*found, TransferSource::Origin::kMediaRoot, {}, {}});
    return {};
  }
  std::optional<url::Url> remote;
  if (item.url) {
    if (auto parsed = url::parse(*item.url); parsed && parsed->scheme == "https" && parsed->host)
      remote = *parsed;
  }
  if (!remote) {
    std::string name = item.filename.value_or("");
    if (name.empty() && item.url) {
      if (auto parsed = url::parse(*item.url); parsed && parsed->host) name = remote_name(*parsed);
    }
    if (item.filename && !item.filename->empty() && !is_plain_component(name)) {
      return fail(std::string(media::kUnsafePortablePath) + name);
    }
    if (!is_plain_component(name)) name = "media";
    sources.push_back({{}, TransferSource::Origin::kExternal, name, found.error()});
    return {};
  }
  if (!transfer_folder) {
    auto folder = fresh_transfer_folder(app, fs);
    if (!folder) return fail(folder.error());
    transfer_folder = *folder;
  }
  const std::string name = remote_name(*remote);
  auto fetched = fetch_remote(media_app, fs, *transfer_folder, remote->href(), name);
  if (!fetched) {
    sources.push_back({{}, TransferSource::Origin::kDownloads, name, fetched.error()});
  } else {
    sources.push_back({*fetched, TransferSource::Origin::kDownloads, name, {}});
  }
  return {};
}

// The managed files below the media root whose module is one of `games` (every one
// when empty): no links, no dot-names (the media map, staging folders, temporaries).
Result<void> scan_managed(files::FileOps& fs, const fs::path& root, const std::set<std::string>& games,
                          std::vector<TransferSource>& sources, std::size_t limit) {
  std::vector<std::pair<fs::path, std::string>> folders{{root, ""}};
  while (!folders.empty()) {
    auto [folder, relative] = folders.back();
    folders.pop_back();
    auto entries = fs.list_dir(folder);
    if (!entries) {
      if (entries.error().code == ENOENT && relative.empty()) return {};
      return fail(entries.error());
    }
    for (const auto& entry : *entries) {
      if (entry.name.starts_with(".") || entry.is_symlink) continue;
      const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (entry.is_dir) {
        folders.emplace_back(folder / entry.name, path);
        continue;
      }
      auto st = fs.lstat(folder / entry.name);
      if (!st || !S_ISREG(st->st_mode)) continue;
      if (!games.empty() && !games.contains(media::classify_transfer_media(path).module)) continue;
      sources.push_back({folder / entry.name, TransferSource::Origin::kMediaRoot, {}, {}});
      if (sources.size() > limit) return fail(std::string(kTooManyFiles));
    }
  }
  return {};
}

Result<Json> prepare_transfer(desktop::App& app, TransferState& state, const PrepareRequest& request) {
  files::FileOps& fs = file_ops_for(app);
  const media::MediaApp media_app = media::media_app_for(app);
  if (request.items.size() > kMaxTransferFiles) return fail(std::string(kTooManyFiles));
  std::vector<TransferSource> sources;
  // What an earlier preparation fetched goes now, whether or not this one fetches.
  std::optional<fs::path> transfer_folder;
  if (auto local = local_folder(app); local && fs.lstat(*local / kTransferFolderName)) {
    auto folder = fresh_transfer_folder(app, fs);
    if (!folder) return fail(folder.error());
    transfer_folder = *folder;
  }
  for (const auto& item : request.items) {
    if (auto added = add_item(app, media_app, fs, transfer_folder, item, sources); !added)
      return fail(added.error());
  }
  auto root = media::media_root_dir(media_app);
  if (request.scan_managed) {
    if (!root) return fail(root.error());
    const std::set<std::string> games(request.games.begin(), request.games.end());
    if (auto scanned = scan_managed(fs, *root, games, sources, kMaxTransferFiles); !scanned) {
      return fail(scanned.error());
    }
  }
  auto built = build_transfer(fs, root ? *root : fs::path(), sources, Json(request.scope),
                              std::string(program_version()), classify);
  if (!built) return fail(built.error());
  auto transfer = std::make_shared<const PreparedTransfer>(std::move(*built));
  Json manifest = transfer->manifest;
  state.end_prepare(std::move(transfer));
  return manifest;
}

// Gives the busy mark back on every way out; a manifest handed over first stays.
struct PrepareMark {
  std::shared_ptr<TransferState> state;
  bool held = true;
  explicit PrepareMark(std::shared_ptr<TransferState> of) : state(std::move(of)) {}
  PrepareMark(PrepareMark&& other) noexcept
      : state(std::move(other.state)), held(std::exchange(other.held, false)) {}
  ~PrepareMark() {
    if (held) state->end_prepare(nullptr);
  }
};

}  // namespace

desktop::Reply native_transfer_prepare(desktop::CommandCall& call) {
  auto request = call.arg<PrepareRequest>("request");
  if (!request) return call.fail(request.error());
  auto slot = media::enter_cloud_transfer(media::media_app_for(call.app()));
  if (!slot) return call.fail(slot.error());
  auto state = call.state<TransferState>();
  if (!state) return call.fail(state.error());
  if (auto begun = (*state)->begin_prepare(); !begun) return call.fail(begun.error());
  auto held = std::make_shared<std::pair<media::CloudTransferSlot, PrepareMark>>(std::move(*slot),
                                                                                 PrepareMark(*state));
  return call.on_blocking_pool([request = *std::move(request), held](desktop::App& app) -> Result<Json> {
    // Both are given back before the answer goes out, so the page's next call finds
    // them free; a preparation that throws gives them back when the job is let go.
    auto answer = prepare_transfer(app, *held->second.state, request);
    if (!answer) held->second.state->end_prepare(nullptr);
    held->second.held = false;
    held->first.release();
    return answer;
  });
}

}  // namespace zdz::content
