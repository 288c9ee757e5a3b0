// Resolution of a media reference to one verified file of the library.
//
// An attempt gathers its candidates under the media index lock, then checks each one
// without it (opening, hashing), then takes the lock again to confirm that neither the
// map nor the root nor the file moved meanwhile before it writes the reference's
// aliases. A change seen at confirmation starts a fresh attempt, at most three.
//
// Lock order: media index lock, then map cache lock or start-up report lock. The
// verified digest cache's lock is taken alone, only for a look-up or an update.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/sync.hpp"
#include "media/media.hpp"
#include "media/media_files.hpp"
#include "media/media_hash.hpp"
#include "media/media_states.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

constexpr int kAttempts = 3;
constexpr std::size_t kDigestCacheLimit = 512;

std::optional<FileStamp> cached_stamp(VerifiedDigestState& cache, const std::string& path,
                                      const std::string& digest) {
  MutexLock lock(cache.mutex);
  auto it = cache.entries.find({path, digest});
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

void remember_digest(VerifiedDigestState& cache, const std::string& path, const std::string& digest,
                     std::optional<FileStamp> stamp) {
  MutexLock lock(cache.mutex);
  if (!stamp) {
    cache.entries.erase({path, digest});
    return;
  }
  // Emptied whole rather than aged: a library larger than the cache rehashes, which
  // is what it cost before the cache existed.
  if (cache.entries.size() >= kDigestCacheLimit) cache.entries.clear();
  cache.entries.insert_or_assign({path, digest}, *stamp);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_special_segment(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (ascii_iequals(part, "Intro Video") || ascii_iequals(part, "Videos") ||
        ascii_iequals(part, "Cloud Media")) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

using Creation = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;  // device, inode, birth time

// The root's identity for the confirmation: its canonical path, device, inode and
// birth time. Its change time moves whenever a file is added, so it is not used.
struct RootIdentity {
  fs::path canonical;
  std::optional<Creation> created;
  bool operator==(const RootIdentity&) const = default;
};

// The creation of what `path` names, relative to `dirfd` (links followed); an empty
// path with AT_EMPTY_PATH reads the descriptor itself. `mode` receives its type.
std::optional<Creation> creation_at(int dirfd, const char* path, int flags, mode_t* mode = nullptr) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  if (mode != nullptr) *mode = sx.stx_mode;
  std::int64_t birth = 0;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    birth = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  }
  const std::uint64_t dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  return std::make_tuple(dev, static_cast<std::uint64_t>(sx.stx_ino), birth);
}

// The root's identity read from one descriptor opened without links: its path as given
// is then canonical, and the creation is that of the very folder the path named.
// Nothing when the root is not such a path or not a folder now.
std::optional<RootIdentity> root_opened_directly(files::FileOps& fs, const fs::path& root) {
  auto fd = mfiles::open_canonical(fs, root, O_PATH);
  if (!fd) return std::nullopt;
  mode_t mode = 0;
  auto created = creation_at(fd->get(), "", AT_EMPTY_PATH, &mode);
  if (!created || !S_ISDIR(mode)) return std::nullopt;
  return RootIdentity{root, created};
}

// The root's canonical path and creation, by one descriptor where the path allows it,
// else component by component (the system's error text when that fails).
Result<RootIdentity> resolve_root(files::FileOps& fs, const fs::path& root) {
  if (auto direct = root_opened_directly(fs, root)) return std::move(*direct);
  auto canonical = fs.canonical(root);
  if (!canonical) return fail(canonical.error());
  return RootIdentity{*canonical, creation_at(AT_FDCWD, canonical->c_str(), 0)};
}

// A candidate opened for its check: the descriptor, the canonical path it was reached
// by, and the metadata read from the descriptor.
struct Opened {
  files::OwnedFd fd;
  fs::path canonical;
  struct stat st {};
  bool link_free = false;  // opened without links: its own canonical path, no link at its end
};

std::optional<std::string> map_value(const MediaMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

struct Keys {
  std::string address;
  std::optional<std::string> asset;  // present and not blank
  std::vector<std::string> all;      // the resolution keys
};

// One attempt's view, gathered under the lock (the first attempt may take the root's
// identity read when the root was found to exist, a moment before).
struct Gathered {
  MediaMapSnapshot map;
  std::optional<std::string> mapped;  // the map's candidate, a relative path with the system separator
  RootIdentity root;
};

enum class Verdict { kSkip, kChanged, kAccepted, kRestart };

void push_unique(std::vector<std::string>& list, std::string value) {
  for (const auto& have : list) {
    if (have == value) return;
  }
  list.push_back(std::move(value));
}

std::optional<std::string> checked_text(std::string_view relative) {
  auto checked = check_media_subfolder(relative);
  if (!checked || checked->empty()) return std::nullopt;
  return checked->string();
}

std::vector<std::string> direct_candidates(const MediaPathRequest& request, const Keys& keys) {
  std::vector<std::string> out;
  const std::optional<std::string_view> expected =
      request.checksum_sha256 ? std::optional<std::string_view>(*request.checksum_sha256) : std::nullopt;
  if (text::starts_with(keys.address, "https://") || text::starts_with(keys.address, "http://")) {
    if (auto cloud = cloud_media_cache_path({}, keys.address, expected)) {
      if (auto c = checked_text(cloud->relative)) push_unique(out, *c);
    }
  }
  if (keys.asset) {
    if (auto c = checked_text(*keys.asset)) push_unique(out, *c);
  }
  std::optional<std::string_view> subfolder, filename;
  if (request.subfolder) subfolder = *request.subfolder;
  if (request.filename) filename = *request.filename;
  if (auto target = media_target_path({}, subfolder, filename, keys.address)) {
    if (auto c = checked_text(target->relative)) push_unique(out, *c);
  }
  if (request.filename && !text::is_blank(*request.filename)) {
    fs::path base = "Game Media";
    if (request.subfolder) {
      auto checked = check_media_subfolder(*request.subfolder);
      base = checked ? *checked : fs::path("Game Media");
    }
    const fs::path joined = base / clean_media_name(*request.filename, "media");
    if (auto c = checked_text(joined.string())) push_unique(out, *c);
  }
  if (request.legacy_paths) {
    for (const auto& legacy : *request.legacy_paths) {
      if (auto c = checked_text(legacy)) push_unique(out, *c);
    }
  }
  return out;
}

class Locator {
 public:
  Locator(const MediaApp& app, const fs::path& root, const MediaPathRequest& request, Keys keys,
          std::optional<RootIdentity> root_now)
      : app_(app),
        fs_(app.fs()),
        root_(root),
        map_path_(media_map_path(app)),
        request_(request),
        keys_(std::move(keys)),
        root_now_(std::move(root_now)) {
    if (request.checksum_sha256) expected_ = *request.checksum_sha256;
  }

  Result<std::optional<fs::path>> run() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto gathered = gather(std::exchange(root_now_, std::nullopt));
      if (!gathered) return fail(gathered.error());
      bool changed = false;
      std::optional<fs::path> accepted;
      // The direct candidates follow from the request alone, so they are worked out
      // only once the map's candidate was not taken, and once for every attempt.
      auto visit = [&](const std::string& relative) -> Result<bool> {
        auto verdict = check(*gathered, relative);
        if (!verdict) return fail(verdict.error());
        if (verdict->first == Verdict::kAccepted) accepted = std::move(verdict->second);
        if (verdict->first == Verdict::kChanged || verdict->first == Verdict::kRestart) changed = true;
        return verdict->first == Verdict::kAccepted || verdict->first == Verdict::kRestart;
      };
      auto done = gathered->mapped ? visit(*gathered->mapped) : Result<bool>(false);
      if (!done) return fail(done.error());
      if (!*done) {
        if (!direct_) direct_ = direct_candidates(request_, keys_);
        for (const auto& relative : *direct_) {
          if (relative == gathered->mapped) continue;
          done = visit(relative);
          if (!done) return fail(done.error());
          if (*done) break;
        }
      }
      if (accepted) return accepted;
      if (!changed) return std::optional<fs::path>();
    }
    return fail(std::string(kMediaChangedDuringVerification));
  }

 private:
  Result<Gathered> gather(std::optional<RootIdentity> root_now) {
    PoisonGuard lock(media_index_lock(app_));
    if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
    Gathered g;
    g.map = media_map_for_app(app_, root_, map_path_);
    std::optional<std::string_view> asset;
    if (keys_.asset) asset = *keys_.asset;
    if (auto mapped = lookup_mapped_media(*g.map, keys_.address, asset)) g.mapped = checked_text(*mapped);
    if (root_now) {
      g.root = std::move(*root_now);
    } else {
      auto root = resolve_root(fs_, root_);
      if (!root) return fail(root.error());
      g.root = std::move(*root);
    }
    return g;
  }

  std::optional<RootIdentity> current_root() {
    auto root = resolve_root(fs_, root_);
    if (!root) return std::nullopt;
    return std::move(*root);
  }

  // Opens the candidate `file` once its canonical path lies inside the root and the
  // start-up report and its metadata let it be used; nothing otherwise. A path that
  // opens without links is taken as it is; any other is resolved first, then opened.
  std::optional<Opened> open_candidate(const Gathered& g, const fs::path& file) {
    Opened out;
    if (usable_by_report(app_, file) == std::optional<bool>(false)) return std::nullopt;
    if (auto fd = mfiles::open_canonical(fs_, file, O_RDONLY | O_CLOEXEC)) {
      out.fd = std::move(*fd);
      out.canonical = file;
      out.link_free = true;
      if (!mfiles::is_within(out.canonical, g.root.canonical)) return std::nullopt;
    } else {
      if (!mfiles::resolve_instead(fd.error())) return std::nullopt;
      auto canonical_file = fs_.canonical(file);
      if (!canonical_file || !mfiles::is_within(*canonical_file, g.root.canonical)) return std::nullopt;
      if (!media_file_usable(app_, file)) return std::nullopt;
      auto opened = files::open_owned(fs_, file, O_RDONLY | O_CLOEXEC);
      if (!opened) return std::nullopt;
      out.fd = std::move(*opened);
      out.canonical = std::move(*canonical_file);
    }
    auto st = fs_.fstat(out.fd.get());
    if (!st) return std::nullopt;
    out.st = *st;
    return out;
  }

  // Whether `file` still resolves to `canonical` and names the file stamped `t1`.
  bool same_file_still(const fs::path& file, const fs::path& canonical, const FileStamp& t1) {
    if (auto fd = mfiles::open_canonical(fs_, file, O_RDONLY | O_CLOEXEC)) {
      const auto stamp = file_stamp_of(fs_, fd->get());
      return file == canonical && stamp && *stamp == t1;
    } else if (!mfiles::resolve_instead(fd.error())) {
      return false;
    }
    auto again = fs_.canonical(file);
    if (!again || *again != canonical) return false;
    auto stamp = file_stamp_at_path(fs_, file);
    return stamp && *stamp == t1;
  }

  bool digest_matches(int fd, const fs::path& file) {
    if (!text::is_hex_digest(*expected_)) return false;
    const auto t2 = file_stamp_of(fs_, fd);
    if (!t2) return false;
    const std::string path_key = file.string();
    const std::string digest = text::ascii_lower(*expected_);
    if (auto cached = cached_stamp(app_.state().verified_digests, path_key, digest);
        cached && *cached == *t2) {
      const auto fresh = file_stamp_of(fs_, fd);
      return fresh && *fresh == *t2;
    }
    const bool hashed = file_matches_sha256(fs_, fd, *expected_);
    const auto fresh = file_stamp_of(fs_, fd);
    const bool matched = hashed && fresh && *fresh == *t2;
    remember_digest(app_.state().verified_digests, path_key, digest, matched ? t2 : std::nullopt);
    return matched;
  }

  // `opened.st` is the metadata behind the stamp T1: whatever changes after it changes
  // the stamp T3 or the one confirmed under the lock.
  bool verified(const Opened& opened, const fs::path& file, const std::string& map_path, const MediaMap& s1) {
    const struct stat& st = opened.st;
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    // A link is never the verified file, even one that stays inside the library. One
    // opened without links had none at its end when it was opened.
    if (!opened.link_free) {
      if (auto own = fs_.lstat(file); !own || S_ISLNK(own->st_mode)) return false;
    }
    if (request_.file_size_bytes && *request_.file_size_bytes != 0 &&
        *request_.file_size_bytes != static_cast<std::uint64_t>(st.st_size)) {
      return false;
    }
    if (expected_ && !digest_matches(opened.fd.get(), file)) return false;
    const bool must_prove = has_special_segment(map_path) ||
                            text::starts_with(keys_.address, "corva-local://folder/") ||
                            text::starts_with(keys_.address, "http");
    if (!must_prove) return true;
    const std::string first = map_path.substr(0, map_path.find('/'));
    if (first == "Cloud Media" && expected_) return true;
    return verified_records_match(s1, map_path, normalize_media_url(keys_.address), file_fingerprint_key(st));
  }

  bool unmoved(const Gathered& g, const MediaMap& s2, const std::string& map_path, const fs::path& file,
               const fs::path& canonical_file, const FileStamp& t1) {
    for (const auto& key : keys_.all) {
      if (map_value(*g.map, key) != map_value(s2, key)) return false;
    }
    for (const std::string& prefix : {std::string("verified-source::"), std::string("verified-file::")}) {
      if (map_value(*g.map, prefix + map_path) != map_value(s2, prefix + map_path)) return false;
    }
    if (current_root() != std::optional<RootIdentity>(g.root)) return false;
    return same_file_still(file, canonical_file, t1);
  }

  Result<std::pair<Verdict, fs::path>> check(const Gathered& g, const std::string& relative) {
    const auto skip = std::make_pair(Verdict::kSkip, fs::path());
    const fs::path rel(relative);
    if (rel.empty() || rel.is_absolute()) return skip;
    for (const auto& part : rel) {
      if (part.empty() || part == "." || part == "..") return skip;
    }
    const fs::path file = root_ / rel;
    auto opened = open_candidate(g, file);
    if (!opened) return skip;
    const auto t1 = file_stamp_of(opened->st);
    if (!t1) return skip;
    const std::string map_path = media_map_path_text(rel);
    const bool is_verified = verified(*opened, file, map_path, *g.map);
    const auto t3 = file_stamp_of(fs_, opened->fd.get());
    if (!t3 || *t3 != *t1) return std::make_pair(Verdict::kChanged, fs::path());

    PoisonGuard lock(media_index_lock(app_));
    if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
    const MediaMapSnapshot s2 = media_map_for_app(app_, root_, map_path_);
    if (!unmoved(g, *s2, map_path, file, opened->canonical, *t1))
      return std::make_pair(Verdict::kRestart, fs::path());
    // The confirmation has just read the file's metadata by its path, which is all the
    // metadata half of usability asks.
    if (!is_verified || !usable_by_report(app_, file).value_or(true)) return skip;
    bool stale = false;
    for (const auto& key : keys_.all) {
      if (map_value(*s2, key) != std::optional<std::string>(map_path)) stale = true;
    }
    if (stale) {
      MediaMap updated = *s2;
      std::optional<std::string_view> asset;
      if (keys_.asset) asset = *keys_.asset;
      add_media_aliases(updated, keys_.address, asset, map_path);
      if (updated != *s2) {
        if (auto saved = save_media_map(app_, updated); !saved) return fail(saved.error());
      }
    }
    return std::make_pair(Verdict::kAccepted, file);
  }

  const MediaApp& app_;
  files::FileOps& fs_;
  const fs::path& root_;
  const Result<fs::path> map_path_;  // worked out once for the whole resolution
  const MediaPathRequest& request_;
  Keys keys_;
  std::optional<RootIdentity> root_now_;
  std::optional<std::vector<std::string>> direct_;
  std::optional<std::string> expected_;
};

}  // namespace

std::optional<std::string> expected_media_digest(const std::optional<std::string>& checksum,
                                                 const std::optional<std::string>& address) {
  if (checksum && !checksum->empty()) return *checksum;
  if (address) return url_sha256_segment(*address);
  return std::nullopt;
}

bool file_matches_sha256(files::FileOps& fs, int fd, std::optional<std::string_view> expected) {
  if (!expected || expected->empty()) return true;
  if (!text::is_hex_digest(*expected)) return false;
  auto digest = hash::hash_open_file(fs, fd);
  if (!digest) return false;
  return digest->hex == text::ascii_lower(*expected);
}

std::optional<FileStamp> file_stamp_at_path(files::FileOps& fs, const fs::path& path) {
  auto fd = files::open_owned(fs, path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  return file_stamp_of(fs, fd->get());
}

bool verified_records_match(files::FileOps& fs, const MediaMap& map, std::string_view relative,
                            std::string_view normalized_address, const fs::path& file) {
  return verified_records_match(map, relative, normalized_address, file_fingerprint_key(fs, file));
}

bool verified_records_match(const MediaMap& map, std::string_view relative,
                            std::string_view normalized_address,
                            const std::optional<std::string>& fingerprint) {
  if (!fingerprint) return false;
  const std::string rel(relative);
  if (map_value(map, "verified-source::" + rel) ==
          std::optional<std::string>(std::string(normalized_address)) &&
      map_value(map, "verified-file::" + rel) == fingerprint) {
    return true;
  }
  return map_value(map, verified_alias_key(relative, normalized_address)) == fingerprint;
}

std::optional<bool> usable_by_report(const MediaApp& app, const fs::path& file) {
  if (app.startup_warnings == nullptr) return std::nullopt;
  switch (app.startup_warnings->media_file_verdict(file)) {
    case StartupWarnings::Verdict::kUnusable:
      return false;
    case StartupWarnings::Verdict::kUsable:
      return true;
    case StartupWarnings::Verdict::kUndecided:
      break;
  }
  return std::nullopt;
}

bool media_file_usable(const MediaApp& app, const fs::path& file) {
  if (auto decided = usable_by_report(app, file)) return *decided;
  // This platform has no cloud placeholders; a file whose metadata reads is usable.
  return app.fs().stat(file).has_value();
}

Result<void> grant_media_access(const MediaApp& app, const fs::path& canonical) {
  if (!app.grant_asset_file) return fail(std::string(kAccessNotGranted) + "no asset protocol scope");
  auto granted = app.grant_asset_file(canonical);
  if (!granted) return fail(std::string(kAccessNotGranted) + granted.error());
  return {};
}

Result<std::optional<fs::path>> resolve_media_candidates(const MediaApp& app, const fs::path& media_root,
                                                         const MediaPathRequest& request) {
  MediaPathRequest copy = request;
  copy.checksum_sha256 = expected_media_digest(request.checksum_sha256, request.url);
  if (!copy.url || text::is_blank(*copy.url)) return std::optional<fs::path>();
  // A root that is already a folder needs nothing created; the identity read to learn
  // that serves as the first attempt's.
  std::optional<RootIdentity> root_now = root_opened_directly(app.fs(), media_root);
  if (!root_now) {
    if (auto made = files::create_folders(app.fs(), media_root, files::FolderSync::kSync); !made)
      return fail(made.error());
  }
  Keys keys;
  keys.address = *copy.url;
  if (copy.asset_key && !text::is_blank(*copy.asset_key)) keys.asset = *copy.asset_key;
  keys.all = {keys.address, url_key(keys.address)};
  if (keys.asset) keys.all.push_back(asset_key(*keys.asset));
  return Locator(app, media_root, copy, std::move(keys), std::move(root_now)).run();
}

Result<MediaPathResult> resolve_media_request(const MediaApp& app, const MediaPathRequest& request) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  if (!request.url || text::is_blank(*request.url)) return media_path_failure(kReasonMissingUrl);
  auto found = resolve_media_candidates(app, *root, request);
  if (!found) return fail(found.error());
  if (!*found) return media_path_failure(kReasonMissing);
  files::FileOps& fs = app.fs();
  auto canonical_root = fs.canonical(*root);
  if (!canonical_root) return fail(canonical_root.error());
  auto canonical = fs.canonical(**found);
  if (!canonical) return fail(canonical.error());
  auto st = fs.lstat(*canonical);
  if (!mfiles::is_within(*canonical, *canonical_root) || !st || !S_ISREG(st->st_mode)) {
    return media_path_failure(kReasonOutsideLibrary);
  }
  if (auto granted = grant_media_access(app, *canonical); !granted) return fail(granted.error());
  return media_path_result(fs, *canonical);
}

std::size_t verified_digest_cache_size(const MediaApp& app) {
  VerifiedDigestState& cache = app.state().verified_digests;
  MutexLock lock(cache.mutex);
  return cache.entries.size();
}

}  // namespace zdz::media
