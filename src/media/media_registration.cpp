// Names and relative folders of the media library, the inspection of one file, and
// the registration of a scanned file in the media map.
//
// Lock order: the media index lock, then the start-up report's lock (taken inside
// `StartupWarnings::clear_warnings_for`). Inspection takes no lock.

#include <fcntl.h>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "media/media.hpp"
#include "media/media_files.hpp"
#include "media/media_hash.hpp"
#include "media/media_internal.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

// Cleans names and folders into relative paths, then uses them to examine a scanned file and enter
// it in the media map. adopt_scanned_media drives the flow: it checks the relative path, has
// inspect_media_file hash the file, compares that digest with the scan's, and only then takes the
// index lock to load, change and save the map. Hashing stays outside the lock so that a large file
// does not hold up other users of the index. The length limit below counts decoded characters.
constexpr std::size_t kMaxNameLength = 120;
// The resolver tests for this same prefix as a literal of its own, to decide that a file needs
// matching verified records; the two texts have to stay equal.
constexpr std::string_view kLocalFolderScheme = "corva-local://folder/";

// Besides the listed marks this covers the control characters, DEL and the range up to 0x9F. Both
// separators are included, so a cleaned name is a single path component.
bool is_reserved_name_char(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

// Must be tested before cleaning, which would turn the colon of "C:clip" into a blank and let it
// pass as the name "C clip".
bool is_drive_prefix(std::string_view text) {
  if (text.size() < 2 || text[1] != ':') return false;
  const char c = text[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Reserved characters become blanks first, so they join in the trimming and merging of white
// space: " a:b?.png " becomes "a b .png". A name with nothing left gives the fallback, which is
// returned uncleaned.
std::string clean_media_name_keeping_dots(std::string_view name, std::string_view fallback) {
  std::u32string chars = text::decode_lossy(name);
  for (char32_t& c : chars) {
    if (is_reserved_name_char(c)) c = ' ';
  }
  std::u32string joined;
  bool pending_blank = false;
  for (char32_t c : chars) {
    if (text::is_white_space(c)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing blanks disappear and a run becomes one space.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(' ');
    pending_blank = false;
    joined.push_back(c);
  }
  if (joined.empty()) return std::string(fallback);
  if (joined.size() > kMaxNameLength) joined.resize(kMaxNameLength);
  return text::encode_utf8(joined);
}

std::string clean_media_name(std::string_view name, std::string_view fallback) {
  std::string cleaned = clean_media_name_keeping_dots(name, fallback);
  // "." and ".." are no names: as a path component they would leave the folder.
  if (is_dot_name(cleaned)) return std::string(fallback);
  return cleaned;
}

// Builds a relative path from parts split at either separator: "Game Media\a:b//c.png" becomes
// "Game Media/a b/c.png". Empty input gives an empty path. A "." is skipped after a first real
// part but refused before one, and ".." is refused anywhere. Adoption passes a whole file path
// through here, not just a folder.
Result<fs::path> check_media_subfolder(std::string_view input) {
  const auto refused = [] { return fail(std::string(kInvalidMediaSubfolder)); };
  if (input.empty()) return fs::path();
  if (input.front() == '/' || input.front() == '\\' || is_drive_prefix(input)) return refused();
  fs::path out;
  bool first = true;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view part = input.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return refused();
      continue;
    }
    if (part == "..") return refused();
    first = false;
    // Cleaning can create a dot name, as ":.." becomes "..", so the test is repeated afterwards.
    // The variant that keeps dots is needed because clean_media_name would hide the case behind
    // its fallback. A part of nothing but reserved characters becomes "Media".
    std::string cleaned = clean_media_name_keeping_dots(part, "Media");
    if (is_dot_name(cleaned)) return refused();
    out /= cleaned;
  }
  return out;
}

// The slash form is the text stored in the map. The backslash form goes into the hashed token of a
// local address, so changing its separator would change the addresses of files in subfolders.
std::string media_map_path_text(const fs::path& relative) { return text::join_components(relative, '/'); }
std::string media_token_path_text(const fs::path& relative) { return text::join_components(relative, '\\'); }

Result<MediaFileInfo> inspect_media_file(files::FileOps& fs, const fs::path& media_root,
                                         const fs::path& relative) {
  const fs::path candidate = media_root / relative;
  auto root = fs.canonical(media_root);
  if (!root) return fail(root.error());
  auto real = fs.canonical(candidate);
  if (!real) return fail(real.error());
  // Canonical paths are compared, so a linked parent folder is accepted while its target lies
  // inside the root.
  if (!mfiles::is_within(*real, *root)) return fail(std::string(kMediaOutsideLibrary));

  // The link test needs the candidate path, because the canonical one has its links already
  // resolved.
  auto own = fs.lstat(candidate);
  if (!own) return fail(own.error());
  if (S_ISLNK(own->st_mode)) return fail(std::string(kMediaOutsideLibrary));
  // A pipe or a device would block or never end; only regular files are media.
  if (!S_ISREG(own->st_mode)) return fail(std::string(kMediaEmptyOrCopying));

  // The name may point elsewhere by now: O_NOFOLLOW refuses a link at the end, and O_NONBLOCK
  // keeps a pipe from waiting for a writer. The fstat below then repeats the type check on what
  // was really opened.
  auto fd = fs.open(*real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  files::OwnedFd guard(fs, *fd);
  auto before = fs.fstat(*fd);
  if (!before) return fail(before.error());
  if (!S_ISREG(before->st_mode) || before->st_size <= 0) return fail(std::string(kMediaEmptyOrCopying));

  auto digest = hash::hash_open_file(fs, *fd);
  if (!digest) return fail(digest.error());
  auto after = fs.fstat(*fd);
  if (!after) return fail(after.error());
  const auto size = static_cast<std::uint64_t>(before->st_size);
  // Size and modification time must agree before and after hashing, and the hashed byte count must
  // equal the first size. A file of 1000 bytes that grows to 1200 while being read is therefore
  // rejected.
  if (after->st_size != before->st_size ||
      mfiles::timespec_ns(after->st_mtim) != mfiles::timespec_ns(before->st_mtim) || digest->bytes != size) {
    return fail(std::string(kFileChangedDuringScan));
  }

  MediaFileInfo info;
  info.path = candidate;
  info.sha256 = digest->hex;
  info.bytes = size;
  // The token covers path and content together, so moving the file or changing its bytes gives a
  // new address.
  const std::string token = crypto::sha256_hex(media_token_path_text(relative) + ":" + info.sha256);
  // Kept in a variable because native() returns a reference into the path; taken from the
  // temporary, it would dangle.
  const fs::path own_file_name = candidate.filename();
  const std::string& own_name = own_file_name.native();
  const std::string name =
      text::is_valid_utf8(own_name) ? clean_media_name(own_name, "media.bin") : std::string("media.bin");
  info.url = std::string(kLocalFolderScheme) + token + "/" + name;
  return info;
}

Result<GameMediaAdoptRequest> GameMediaAdoptRequest::read_json(const json::Source& source) {
  GameMediaAdoptRequest request;
  json::RecordReader reader(
      source, "GameMediaAdoptRequest",
      {.form = json::Form::kObjectOrArray, .array_length = json::ArrayLength::kTrailingDefaults});
  reader.field("relativePath", request.relative_path)
      .field("sha256", request.sha256)
      .optional("originalUrl", request.original_url);
  return reader.finish(request);
}

Result<Json> adopt_scanned_media(const MediaApp& app, const GameMediaAdoptRequest& request) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  auto relative = check_media_subfolder(request.relative_path);
  if (!relative) return fail(relative.error());
  auto info = inspect_media_file(app.fs(), *root, *relative);
  if (!info) return fail(info.error());
  // A file altered between the scan and this call stops here, before the map is touched.
  if (info->sha256 != request.sha256) return fail(std::string(kFileChangedAfterScan));

  const std::string address =
      request.original_url && !text::is_blank(*request.original_url) ? *request.original_url : info->url;
  const std::string map_path = media_map_path_text(*relative);

  // Held until the function returns, so loading, changing and saving form one step and another
  // holder's entries are not overwritten by an older copy.
  PoisonGuard lock(media_index_lock(app));
  if (lock.poisoned()) return fail(std::string(kMediaIndexBusy));
  MediaMap map = load_media_map(app, *root);
  add_media_aliases(map, address, std::nullopt, map_path);
  // The address is normalized because the resolver compares verified records with the normalized
  // form.
  set_verified_entries(app.fs(), map, map_path, normalize_media_url(address), info->path);
  if (auto saved = save_media_map(app, map); !saved) return fail(saved.error());
  // Comes after the save, so a failed save leaves the warnings in place.
  clear_startup_warnings(app, info->path);

  // A plain reply object: members in byte order of their names.
  Json reply = Json::object();
  reply["bytes"] = info->bytes;
  reply["ok"] = true;
  reply["url"] = address;
  return reply;
}

// An app may run without a start-up report; there is then nothing to clear.
void clear_startup_warnings(const MediaApp& app, const fs::path& path) {
  if (app.startup_warnings != nullptr) app.startup_warnings->clear_warnings_for(path);
}

}  // namespace zdz::media
