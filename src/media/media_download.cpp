// Downloads of remote and front-end media into the library.
//
// The content goes to a temporary file beside the target, is checked there, and only
// then moved into place under the media index lock. A target the download cannot prove
// to hold the same content is set aside under a new name, never overwritten, and every
// rename into a name that must be free refuses to replace a file that appeared
// meanwhile. The lock is never held while fetching or hashing.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/http.hpp"
#include "core/uuid.hpp"
#include "media/media.hpp"
#include "media/media_files.hpp"
#include "media/media_hash.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"
#include "media/transfer_gate.hpp"

namespace zdz::media {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{20'000};
constexpr std::chrono::milliseconds kRequestTimeout{300'000};
constexpr long kMaxRedirects = 10;

// An address such as "/sfx/hit.wav" names a bundled asset. "//host/hit.wav" has no path of its own
// at the front and is excluded; it is no accepted remote address either, so download_media refuses
// it as unsupported.
bool is_asset_address(std::string_view address) {
  return !address.empty() && address.front() == '/' && !text::starts_with(address, "//");
}

bool is_accepted_remote(std::string_view address) {
  return text::starts_with(address, "https://") || text::starts_with(address, "http://");
}

// The extension after the last "." that is not the name's first character.
std::optional<std::string> name_extension(const std::string& name) {
  // "a.tar.gz" gives "gz" and ".wav" gives nothing, while "song." gives an empty string, which
  // callers must tell apart from no extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string name_stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Builds a name in the target's own folder, so the later move is a rename within one folder.
// "song.wav" becomes "song.wav.<uuid>.part" and "song" becomes "song.download.<uuid>.part"; the
// fresh uuid keeps two downloads of one target from writing to the same file.
fs::path temporary_path(const fs::path& target) {
  const std::string name = target.filename().string();
  std::string extension = name_extension(name).value_or("download");
  // value_or replaces only a missing extension; the empty one of "song." still needs this test.
  if (!text::is_valid_utf8(extension) || extension.empty()) extension = "download";
  return target.parent_path() / (name_stem(name) + "." + extension + "." + new_uuid_v4_text() + ".part");
}

// "song.wav" becomes "song.unverified-<uuid>": the extension is dropped and the folder stays the
// same.
fs::path set_aside_path(const fs::path& target) {
  return target.parent_path() / (name_stem(target.filename().string()) + ".unverified-" + new_uuid_v4_text());
}

// Every failure of stat reads as absent, including a link whose target is gone. A true result is
// therefore certain, while a false one still needs the refusing rename to protect the name.
bool exists_following(files::FileOps& fs, const fs::path& path) { return fs.stat(path).has_value(); }

// The remote body, streamed into the temporary file.
struct RemoteFetch {
  // An answer for the caller, returned inside a successful Result, unlike transport and disk
  // errors, which fail the Result. It also carries the cancelled reason when the program is
  // ending.
  std::optional<MediaPathResult> refusal;  // "HTTP <status>"
  std::uint64_t bytes = 0;
  std::optional<files::StagedFile> file;  // synced, without a refusal
};

// Streams the body straight to disk through two callbacks: on_response judges the status and
// creates the file, on_data appends each frame. The temporary file is owned by the returned value,
// so the caller decides whether it is installed or dropped.
Result<RemoteFetch> fetch_remote(const MediaApp& app, const std::string& url, const fs::path& temp) {
  // The client is set up on the blocking pool, as its first use loads the system's
  // certificate and resolver configuration.
  std::optional<Result<void>> built;
  if (app.run_blocking) {
    // The job writes to the local `built` by reference, so run_blocking must have finished with it
    // before it returns.
    auto ran = app.run_blocking([&built] { built.emplace(http::check_client()); });
    if (!ran) return fail(std::string(kConnectionNotInitialized) + ran.error());
  } else {
    built.emplace(http::check_client());
  }
  // Covers two cases: the check itself failed, or the pool reported success without the job having
  // filled `built`.
  if (!built || !*built) {
    return fail(std::string(kConnectionUnavailable) + (built ? built->error() : std::string("no client")));
  }

  files::FileOps& fs = app.fs();
  RemoteFetch out;
  http::BodyReceiver receiver;
  receiver.on_response = [&](int status, const http::Headers&) -> Result<bool> {
    // A 404 becomes the refusal "HTTP 404" before any file is created, so the body of an error
    // page never reaches the disk.
    if (status < 200 || status > 299) {
      out.refusal = media_path_failure("HTTP " + std::to_string(status));
      return false;
    }
    auto staged = files::StagedFile::create(fs, temp, O_TRUNC);
    if (!staged) return fail(staged.error());
    out.file.emplace(std::move(*staged));
    return true;
  };
  receiver.on_data = [&](std::string_view frame) -> Result<void> {
    // Dereferences out.file unchecked, which relies on on_response having returned true before the
    // first frame arrives.
    if (auto wrote = out.file->write(frame); !wrote) return fail(wrote.error());
    return {};
  };
  http::StreamOptions options;
  options.connect_timeout = kConnectTimeout;
  options.timeout = kRequestTimeout;
  options.max_redirects = kMaxRedirects;
  http::FetchAbort abort;
  // The lambda limits the exit watch to the fetch: it is destroyed before the result is examined
  // and before `abort`, whose waker it was given.
  auto fetched = [&] {
    ExitWatch exit_watch(app.state(), abort.waker());
    return http::fetch_to(url, {}, options, receiver, &abort);
  }();
  if (!fetched) {
    // Dropped by hand because the cancelled case below returns `out` as a success, and a
    // half-written file must not travel with it.
    out.file.reset();
    // The program is ending: the download stops as a cancelled one, leaving nothing.
    if (transfers_exiting(app.state())) {
      out.refusal = media_path_failure(kReasonCancelled);
      return out;
    }
    return fail(fetched.error());
  }
  // Tested after the transport error, since a refused status leaves `fetched` without one. finish
  // must not run here, as no file exists.
  if (out.refusal) return out;
  if (auto done = out.file->finish(); !done) return fail(done.error());
  out.bytes = fetched->body_bytes;
  return out;
}

// Whether the existing target already holds exactly the fetched content; its stamp.
std::optional<FileStamp> identical_target(files::FileOps& fs, const fs::path& target, std::uint64_t fetched,
                                          const std::string& expected) {
  // Proves equality without the index lock and returns a stamp as the receipt. download_media
  // compares that stamp again under the lock, which replaces a second hashing there.
  auto fd = files::open_owned(fs, target, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  const auto stamp = file_stamp_of(fs, fd->get());
  auto st = fs.stat(target);
  // The cheap tests come first: with 1200 bytes fetched, a target of 1000 bytes is rejected
  // without being hashed. Empty and non-regular targets never count as identical.
  if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0 ||
      static_cast<std::uint64_t>(st->st_size) != fetched) {
    return std::nullopt;
  }
  if (!file_matches_sha256(fs, fd->get(), expected)) return std::nullopt;
  // Stamps from before and after the hashing must agree; otherwise the file changed while it was
  // read and the digest describes no single state of it.
  const auto again = file_stamp_of(fs, fd->get());
  if (!stamp || !again || *again != *stamp) return std::nullopt;
  return stamp;
}

// The relative path (with "/") of a path inside the root.
std::string relative_text(const fs::path& path, const fs::path& root) {
  // Works on the text of the paths alone, so the file need not exist yet: "/lib/a/b.wav" under
  // "/lib" gives "a/b.wav".
  return media_map_path_text(path.lexically_relative(root));
}

}  // namespace

Result<MediaDownloadRequest> MediaDownloadRequest::read_json(const json::Source& source) {
  MediaDownloadRequest request;
  json::RecordReader reader(source, "MediaDownloadRequest", {.form = json::Form::kObject});
  reader.field("url", request.url)
      .optional("forceRefresh", request.force_refresh)
      .optional("subfolder", request.subfolder)
      .optional("filename", request.filename)
      .optional("assetKey", request.asset_key)
      .optional("fileSizeBytes", request.file_size_bytes)
      .optional("checksumSha256", request.checksum_sha256);
  return reader.finish(request);
}

bool media_file_matches(files::FileOps& fs, const fs::path& path, std::optional<std::string_view> expected) {
  // With no digest or an empty one there is nothing to contradict, so the answer is true without
  // opening the file. A caller that needs proof must first make sure a digest is present.
  if (!expected || expected->empty()) return true;
  if (!text::is_hex_digest(*expected)) return false;
  auto fd = files::open_owned(fs, path, O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  return file_matches_sha256(fs, fd->get(), expected);
}

bool verified_file_record_matches(files::FileOps& fs, const MediaMap& map, std::string_view relative,
                                  const fs::path& file) {
  std::optional<std::string> recorded;
  if (auto it = map.find("verified-file::" + std::string(relative)); it != map.end()) recorded = it->second;
  // Compares two optionals. A file with a fingerprint but no record does not match, while a
  // missing record and a missing fingerprint compare equal.
  return recorded == file_fingerprint_key(fs, file);
}

void record_verified_alias(files::FileOps& fs, MediaMap& map, std::string_view relative,
                           std::string_view normalized_address, const fs::path& file) {
  // Without a fingerprint the map stays as it is; with one, an older value under the same alias is
  // replaced.
  if (auto fingerprint = file_fingerprint_key(fs, file)) {
    map.insert_or_assign(verified_alias_key(relative, normalized_address), *fingerprint);
  }
}

Result<MediaLocation> download_target(files::FileOps& fs, const fs::path& media_root,
                                      const MediaDownloadRequest& request,
                                      const std::optional<std::string>& expected) {
  // Both names must be given and non-empty for a chosen place. With only one of them, the location
  // comes from the address and digest through cloud_media_cache_path.
  if (request.subfolder && !request.subfolder->empty() && request.filename && !request.filename->empty()) {
    auto target = media_target_path(media_root, *request.subfolder, *request.filename, request.url);
    if (!target) return fail(target.error());
    const fs::path folder = target->absolute.parent_path();
    const fs::path name = target->absolute.filename();
    if (folder.empty()) return fail(std::string(kInvalidMediaFolder));
    if (name.empty()) return fail(std::string(kInvalidMediaFilename));
    fs::path candidate = target->absolute;
    std::optional<std::string_view> digest;
    if (expected) digest = *expected;
    // The plain name counts as copy 1, so numbering starts at 2: if "SFX/hit.wav" is taken by
    // other content, "SFX/Alternate Copies/2/hit.wav" is tried, then 3, until a name is free or
    // already holds the expected content.
    for (std::uint64_t n = 2;; ++n) {
      if (!exists_following(fs, candidate)) break;
      // The test of `expected` is essential: media_file_matches accepts any file when no digest is
      // given, and an unrelated file would be chosen as the target.
      if (expected && media_file_matches(fs, candidate, digest)) break;
      candidate = folder / "Alternate Copies" / std::to_string(n) / name;
    }
    return MediaLocation{candidate, relative_text(candidate, media_root)};
  }
  std::optional<std::string_view> digest;
  if (expected) digest = *expected;
  return cloud_media_cache_path(media_root, request.url, digest);
}

Result<MediaPathResult> download_media(const MediaApp& app, const MediaDownloadRequest& request) {
  files::FileOps& fs = app.fs();
  // Derived from both the checksum and the address; all later checks use this value, not the raw
  // request field.
  const std::optional<std::string> expected = expected_media_digest(request.checksum_sha256, request.url);
  const bool asset = is_asset_address(request.url);
  const bool force = request.force_refresh.value_or(false);

  // Declared at function level so that a remote transfer keeps its slot until the return, through
  // checking and installing. An asset leaves it empty.
  CloudTransferSlot slot;
  if (!asset) {
    auto entered = enter_cloud_transfer(app);
    if (!entered) return fail(entered.error());
    slot = std::move(*entered);
    if (!is_accepted_remote(request.url)) return media_path_failure(kReasonUnsupportedUrl);
  }

  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  if (auto made = files::create_folders(fs, *root, files::FolderSync::kSync); !made)
    return fail(made.error());

  if (!force) {
    MediaPathRequest reuse;
    reuse.subfolder = request.subfolder;
    reuse.url = request.url;
    reuse.filename = request.filename;
    reuse.asset_key = request.asset_key;
    reuse.file_size_bytes = request.file_size_bytes;
    reuse.checksum_sha256 = expected;
    auto found = resolve_media_candidates(app, *root, reuse);
    if (!found) return fail(found.error());
    // An empty optional is no error: it means nothing reusable was found, and the download goes
    // on.
    if (*found) return media_path_result(fs, **found);
  }

  // Asset paths are checked before anything is created for them.
  std::string asset_path;
  if (asset) {
    // "/sfx/hit.wav?v=2" is cut to "/sfx/hit.wav"; with neither mark, npos keeps the whole text.
    // The leading slash stays for read_bundled_asset and is stripped only for the check.
    asset_path = request.url.substr(0, request.url.find_first_of("?#"));
    std::string_view inner = asset_path;
    while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    if (!check_media_subfolder(inner)) return media_path_failure(kReasonUnsupportedUrl);
  }

  // An asset has one fixed place and never moves to an alternate copy, which is why its existing
  // file needs the record check further down.
  Result<MediaLocation> target = [&]() -> Result<MediaLocation> {
    if (!asset) return download_target(fs, *root, request, expected);
    std::optional<std::string_view> subfolder, filename;
    if (request.subfolder) subfolder = *request.subfolder;
    if (request.filename) filename = *request.filename;
    return media_target_path(*root, subfolder, filename, request.url);
  }();
  if (!target) return fail(target.error());
  const fs::path& destination = target->absolute;
  const std::string& relative = target->relative;

  // The folder is made component by component inside the root, never through a link,
  // so the file cannot land outside the library.
  auto folder = mfiles::create_folder_inside(fs, *root, destination.parent_path().lexically_relative(*root),
                                             kInvalidMediaSubfolder);
  if (!folder) return fail(folder.error());

  // An existing asset file may be replaced only while it still matches its recorded fingerprint,
  // so local edits survive. A forced refresh skips this test.
  if (asset && !force && exists_following(fs, destination)) {
    const MediaMap map = load_media_map(app, *root);
    if (!verified_file_record_matches(fs, map, relative, destination)) {
      return media_path_failure(kReasonLocalFileChanged);
    }
  }

  const fs::path temp = temporary_path(destination);
  // Every return that does not put the file in place removes it.
  std::optional<files::StagedFile> staged;
  std::uint64_t fetched = 0;
  if (asset) {
    auto bundled = read_bundled_asset(app, asset_path);
    if (!bundled || bundled->bytes.empty() ||
        (bundled->mime_type.size() >= 5 && text::starts_with(bundled->mime_type, "text/"))) {
      return media_path_failure(kReasonBundledAssetMissing);
    }
    auto created = files::StagedFile::create(fs, temp, O_TRUNC);
    if (!created) return fail(created.error());
    staged.emplace(std::move(*created));
    if (auto wrote = staged->write(bundled->bytes); !wrote) return fail(wrote.error());
    if (auto done = staged->finish(); !done) return fail(done.error());
    fetched = bundled->bytes.size();
  } else {
    auto remote = fetch_remote(app, request.url, temp);
    if (!remote) return fail(remote.error());
    if (remote->refusal) return *remote->refusal;
    fetched = remote->bytes;
    if (remote->file) staged.emplace(std::move(*remote->file));
    if (fetched == 0) return media_path_failure(kReasonEmptyDownload);
  }
  // A declared size of 0 counts as unknown. Declared 5000 with 4096 fetched is refused.
  if (request.file_size_bytes && *request.file_size_bytes != 0 && *request.file_size_bytes != fetched) {
    return media_path_failure(kReasonSizeMismatch);
  }
  std::optional<std::string_view> digest;
  if (expected) digest = *expected;
  // Hashes the file as it lies on disk, so damage in writing is caught too, and does so before the
  // lock is taken.
  if (!media_file_matches(fs, temp, digest)) return media_path_failure(kReasonChecksumMismatch);
  std::optional<FileStamp> identical;
  // Without a digest nothing can be proved identical, so an existing remote target is later set
  // aside.
  if (expected) identical = identical_target(fs, destination, fetched, *expected);

  const std::string normalized = normalize_media_url(request.url);
  std::optional<std::string_view> asset_key_view;
  if (request.asset_key) asset_key_view = *request.asset_key;
  {
    // The destination is examined again from here, because it may have changed during the fetch.
    // Loading, changing and saving the map share one hold of the lock, or entries added by another
    // holder in between would be lost.
    PoisonGuard lock(media_index_lock(app));
    if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
    MediaMap map = load_media_map(app, *root);

    std::optional<fs::path> set_aside;
    bool keep = false;
    if (!exists_following(fs, destination)) {
      // Free: install.
    } else if (asset) {
      // An asset's former file is deleted, not set aside; the name must be free because the commit
      // below refuses to replace.
      if (auto removed = fs.unlink(destination); !removed) return fail(removed.error());
    } else if (identical && file_stamp_at_path(fs, destination) == identical) {
      keep = true;
    } else {
      set_aside = set_aside_path(destination);
      if (auto moved = files::durable_rename(fs, destination, *set_aside, files::Overwrite::kRefuse);
          !moved) {
        return fail(moved.error());
      }
    }

    if (keep) {
      if (auto removed = staged->discard(); !removed) return fail(removed.error());
      record_verified_alias(fs, map, relative, normalized, destination);
      add_media_aliases(map, request.url, asset_key_view, relative);
    } else {
      if (auto installed = staged->commit(destination, files::Overwrite::kRefuse); !installed) {
        // Whatever took the name meanwhile stays; the new content is dropped, and the
        // former content gets its own name back when that is still free.
        if (set_aside) (void)files::durable_rename(fs, *set_aside, destination, files::Overwrite::kRefuse);
        return fail(installed.error());
      }
      // Entries for this path describe the former content. They must go before the new ones are
      // written, as the reverse order would erase those as well.
      forget_media_path_entries(map, relative);
      set_verified_entries(fs, map, relative, normalized, destination);
      add_media_aliases(map, request.url, asset_key_view, relative);
    }
    // The file is already in place here: a failed save reports an error but does not undo the
    // installation.
    if (auto saved = save_media_map(app, map); !saved) return fail(saved.error());
  }
  clear_startup_warnings(app, destination);
  return media_path_result(fs, destination);
}

}  // namespace zdz::media
