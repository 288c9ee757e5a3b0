// The request and reply records of the media commands and the path rules they share:
// the digest an address carries, the cloud cache path, the target path, the file name
// and the extension taken from an address.

#include "core/crypto.hpp"
#include "media/media.hpp"
#include "media/media_internal.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

// Works out where a media file belongs in the library and shapes the records that carry the
// answer. An address yields an extension and perhaps a digest, which cloud_media_cache_path joins
// into a content-named path; media_target_path instead joins a checked subfolder with a cleaned
// file name. Both return the same location twice, as an absolute path and as slash-separated text
// relative to the base. Nothing here creates or opens a file: media_path_result does one stat, and
// the rest is text work. The extension limit below counts characters, not bytes.
constexpr std::size_t kMaxExtensionLength = 8;

// An absent value becomes an explicit JSON null, so the key stays in the reply.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The last component of a path as text, ignoring trailing separators; nothing for a
// root, "." or "..".
std::optional<std::string> last_component(const fs::path& path) {
  // The loop leaves at least one character, so "/" stays "/" and then fails the name test, while
  // "a/b//" gives "b".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path name = fs::path(text).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return text::path_text(name);
}

// The last component of an address split at "/" and "\", without "." components;
// nothing when it is "..".
std::optional<std::string_view> last_address_component(std::string_view address) {
  // Only the final component decides: "../a" gives "a", "a/./" gives "a", and "a/.." gives
  // nothing.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound includes size() so that an empty tail is a legal last step; start then becomes
  // size() + 1 and ends the loop.
  while (start <= address.size()) {
    std::size_t end = address.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = address.size();
    const std::string_view part = address.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Tests bytes against ASCII ranges, so the locale plays no part and a multi-byte character fails.
// Empty text passes, which is why the caller tests for emptiness itself.
bool is_ascii_alnum(std::string_view text) {
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// The first `count` characters (Unicode scalar values) of a text.
std::string first_chars(std::string_view value, std::size_t count) {
  std::u32string chars = text::decode_lossy(value);
  // A text that fits keeps its original bytes; only a cut one passes through the lossy decoding.
  if (chars.size() <= count) return std::string(value);
  chars.resize(count);
  return text::encode_utf8(chars);
}

}  // namespace

// Every field is optional at this stage. A missing or blank url is turned into a failure reply
// later, by resolve_media_request.
Result<MediaPathRequest> MediaPathRequest::read_json(const json::Source& source) {
  MediaPathRequest request;
  json::RecordReader reader(
      source, "MediaPathRequest",
      {.form = json::Form::kObjectOrArray, .array_length = json::ArrayLength::kTrailingDefaults});
  reader.optional("subfolder", request.subfolder)
      .optional("url", request.url)
      .optional("filename", request.filename)
      .optional("assetKey", request.asset_key)
      .optional("fileSizeBytes", request.file_size_bytes)
      .optional("checksumSha256", request.checksum_sha256)
      .optional("legacyPaths", request.legacy_paths);
  return reader.finish(request);
}

// Success and failure carry the same seven keys. The two builders below leave count unset, so it
// is null in their replies.
Json MediaPathResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["reason"] = or_null(reason);
  out["path"] = or_null(path);
  out["name"] = or_null(name);
  out["count"] = or_null(count);
  out["bytes"] = or_null(bytes);
  out["exists"] = or_null(exists);
  return out;
}

// ok says that the request was handled, not that a file is there: a path whose stat fails gives ok
// true, exists false and null bytes. Without a path, exists itself stays null. A folder exists but
// has no byte count.
MediaPathResult media_path_result(files::FileOps& fs, const std::optional<fs::path>& path) {
  MediaPathResult result;
  result.ok = true;
  if (!path) return result;
  result.path = text::path_text(*path);
  result.name = last_component(*path);
  auto st = fs.stat(*path);
  result.exists = st.has_value();
  if (st && S_ISREG(st->st_mode)) result.bytes = static_cast<std::uint64_t>(st->st_size);
  return result;
}

MediaPathResult media_path_failure(std::string_view reason) {
  MediaPathResult result;
  result.ok = false;
  result.reason = std::string(reason);
  result.exists = false;
  return result;
}

// Expects one component between the marker and the digest: "/sha256/ab/<digest>.png?v=1" loses its
// query, leaves "ab/<digest>.png" after the marker, then "<digest>.png", then the digest. With
// "/sha256/<digest>.png" no slash follows, so there is no result.
std::optional<std::string> url_sha256_segment(std::string_view address) {
  constexpr std::string_view kMarker = "/sha256/";
  std::string_view s = address.substr(0, address.find_first_of("?#"));
  const std::size_t at = s.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view part = s.substr(at + kMarker.size());
  // Stops at a second marker, so the digest must belong to the first one. When find returns npos,
  // substr keeps the whole text, here and in the cuts below.
  part = part.substr(0, part.find(kMarker));
  const std::size_t slash = part.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view segment = part.substr(slash + 1);
  segment = segment.substr(0, segment.find('/'));
  segment = segment.substr(0, segment.find('.'));
  if (!text::is_hex_digest(segment)) return std::nullopt;
  return text::ascii_lower(segment);
}

// Takes the text after the last dot of the last component: "a.tar.gz" gives "gz". A leading dot is
// part of the name and a final dot leaves nothing, so ".png" and "a." both give "bin". The result
// may still hold punctuation, and its case is kept.
std::string media_url_extension(std::string_view address) {
  const std::string normalized = normalize_media_url(address);
  const auto name = last_address_component(normalized);
  std::string_view extension;
  if (name) {
    const std::size_t dot = name->rfind('.');
    if (dot != std::string_view::npos && dot != 0) extension = name->substr(dot + 1);
  }
  if (extension.empty()) return "bin";
  return first_chars(extension, kMaxExtensionLength);
}

// Prefers a file name that is not blank, then the address's last segment, then "media.bin". A
// cleaned name without a dot after its first character borrows the address's extension: "cover"
// with ".../y.png" becomes "cover.png", and ".cover" becomes ".cover.png".
std::string media_file_name_from_url(std::string_view address, std::optional<std::string_view> file_name) {
  std::string_view segment = address.substr(0, address.find('?'));
  if (const std::size_t slash = segment.rfind('/'); slash != std::string_view::npos) {
    segment = segment.substr(slash + 1);
  }
  std::string_view raw = "media.bin";
  if (file_name && !text::is_blank(*file_name)) {
    raw = *file_name;
  } else if (!segment.empty()) {
    raw = segment;
  }
  std::string name = clean_media_name(raw, "media.bin");
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) return name;
  return name + "." + media_url_extension(address);
}

// The digest comes from the caller, else from the address, else from hashing the normalized
// address, so without a known digest two addresses with the same normal form share a path. A
// malformed digest from the caller is an error and does not fall through to the next source.
Result<MediaLocation> cloud_media_cache_path(const fs::path& base, std::string_view address,
                                             std::optional<std::string_view> expected_sha256) {
  std::string digest;
  if (expected_sha256) {
    digest = std::string(*expected_sha256);
  } else if (auto carried = url_sha256_segment(address)) {
    digest = std::move(*carried);
  } else {
    digest = crypto::sha256_hex(normalize_media_url(address));
  }
  const std::string extension = media_url_extension(address);
  // Both parts go straight into a path, so they are checked before any joining; this also keeps
  // separators and dots out of the file name.
  if (!text::is_hex_digest(digest) || extension.empty() || !is_ascii_alnum(extension)) {
    return fail(std::string(kInvalidCloudMediaIdentity));
  }
  // Lower case makes one digest give one path: "AB12..." with "PNG" becomes "Cloud
  // Media/ab/ab12....png".
  const std::string lower = text::ascii_lower(digest);
  MediaLocation location;
  location.relative = "Cloud Media/" + lower.substr(0, 2) + "/" + lower + "." + text::ascii_lower(extension);
  location.absolute =
      base / "Cloud Media" / lower.substr(0, 2) / (lower + "." + text::ascii_lower(extension));
  return location;
}

// A missing or blank subfolder means "Game Media", but one that check_media_subfolder refuses is
// returned as an error, not replaced by that default.
Result<MediaLocation> media_target_path(const fs::path& base, std::optional<std::string_view> subfolder,
                                        std::optional<std::string_view> file_name, std::string_view address) {
  fs::path folder = "Game Media";
  if (subfolder && !text::is_blank(*subfolder)) {
    auto checked = check_media_subfolder(*subfolder);
    if (!checked) return fail(checked.error());
    folder = std::move(*checked);
  }
  const std::string name = media_file_name_from_url(address, file_name);
  MediaLocation location;
  location.absolute = base / folder / name;
  location.relative = media_map_path_text(folder / name);
  return location;
}

// With no reader set in the app the answer is nothing, and the empty callback is not called.
std::optional<BundledAsset> read_bundled_asset(const MediaApp& app, std::string_view path) {
  if (!app.bundled_assets) return std::nullopt;
  return app.bundled_assets(path);
}

}  // namespace zdz::media
