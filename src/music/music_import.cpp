// Importing music videos into the media library's "Music Videos" folder, verified by
// their full fingerprint.

#include <sys/stat.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "media/media.hpp"
#include "music/messages.hpp"
#include "music/music.hpp"
#include "music/music_internal.hpp"

namespace zdz::music {

namespace {

constexpr std::size_t kMaxNameCharacters = 120;
// What a file name may hold on Linux: bytes, not characters.
constexpr std::size_t kMaxNameBytes = 255;
// 64 bits of the hash, enough to tell files apart in a listing but not taken as proof:
// `existing_copy` compares the full hash.
constexpr std::size_t kHashPrefix = 16;

// Counts every byte except UTF-8 continuation bytes (`10xxxxxx`), so a two-byte "é" counts once.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `count` code points of well-formed UTF-8.
std::string first_code_points(std::string_view text, std::size_t count) {
  // Stops only at the first byte of the next code point, so no character is split: "aéb" with a
  // count of 2 gives the three bytes of "aé".
  std::size_t i = 0, seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

// "<16 hex>-<cleaned stem><extension>", at most 120 characters and 255 bytes, the
// extension kept.
std::string managed_name(const std::string& sha256, const fs::path& file) {
  const std::string extension = text::utf8_lossy(file.extension().string());
  std::string stem = media::clean_media_name(text::utf8_lossy(file.stem().string()), "track");
  const std::string prefix = sha256.substr(0, kHashPrefix) + "-";
  // With `.mp4` the prefix takes 17 and the extension 4, leaving 99 characters and 234 bytes for
  // the stem. The subtractions are unsigned and rely on a short extension; `import_one` has
  // checked it with `has_media_extension` first.
  const std::size_t budget = kMaxNameCharacters - prefix.size() - code_points(extension);
  const std::size_t byte_budget = kMaxNameBytes - prefix.size() - extension.size();
  // Both limits are needed: 100 characters of three bytes each are cut to 99 by the first, then to
  // 78 (234 bytes) by the second. The cut may leave a space or dot at the end, which is trimmed;
  // if nothing remains, "track" stands in.
  if (code_points(stem) > budget || stem.size() > byte_budget) {
    stem = first_code_points(stem, budget);
    while (stem.size() > byte_budget) stem = first_code_points(stem, code_points(stem) - 1);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    if (stem.empty()) stem = "track";
  }
  return prefix + stem + extension;
}

Json entry_error(std::string_view error, const std::string& file_name) {
  Json out = Json::object();
  out["error"] = std::string(error);
  out["file_name"] = file_name;
  return out;
}

// `kOther` is also the answer in doubt: a link, a folder or a file that cannot be read is never
// taken for the wanted copy, nor its name for free.
enum class Existing { kAbsent, kSame, kOther };

Existing existing_copy(files::FileOps& fs, const fs::path& target, const std::string& sha256) {
  // `lstat`, so that a link at the target is seen as a link and not followed to a file elsewhere.
  auto st = fs.lstat(target);
  if (!st) return st.error().code == ENOENT ? Existing::kAbsent : Existing::kOther;
  if (!S_ISREG(st->st_mode)) return Existing::kOther;
  auto print = file_fingerprint(fs, target, FingerprintMode::kFull);
  return print && *print == sha256 ? Existing::kSame : Existing::kOther;
}

// Always answers with an object, either the imported track or an `error` entry. The source is read
// twice, once to find its name and once to copy it, and both hashes must agree.
Json import_one(files::FileOps& fs, const fs::path& folder, const std::string& given) {
  const fs::path source(given);
  // Errors and the title use the name the user gave; the managed name comes from the canonical
  // file, which differs when a link was given.
  const std::string file_name = text::utf8_lossy(source.filename().string());
  auto canonical = fs.canonical(source);
  if (!canonical) return entry_error(kMissingOrUnreadable, file_name);
  // The file itself decides, so a link named like music never brings another file in.
  if (!has_media_extension(*canonical)) return entry_error(kUnsupportedFormat, file_name);
  auto st = fs.stat(*canonical);
  if (!st || !S_ISREG(st->st_mode)) return entry_error(kMissingOrUnreadable, file_name);
  auto sha256 = file_fingerprint(fs, *canonical, FingerprintMode::kFull);
  if (!sha256) return entry_error(kMissingOrUnreadable, file_name);

  const std::string name = managed_name(*sha256, *canonical);
  const fs::path target = folder / name;
  // The name follows from content and stem, so importing the same file again finds its earlier
  // copy and answers as a success without copying.
  switch (existing_copy(fs, target, *sha256)) {
    case Existing::kSame:
      break;
    case Existing::kOther:
      return entry_error(kManagedCopyFailed, file_name);
    case Existing::kAbsent: {
      auto staged = detail::stage_copy(fs, *canonical, folder);
      if (!staged) return entry_error(std::string(kImportFailed) + staged.error().message, file_name);
      // The target's name carries the first hash; a copy with other content must not get it.
      // Returning here drops the staged copy.
      if (staged->source_changed || staged->sha256 != *sha256) return entry_error(kSourceChanged, file_name);
      // A failed rename takes the staged copy away before the name is looked at again.
      auto moved = staged->file.commit(target, files::Overwrite::kRefuse);
      if (!moved) {
        // Another import of the same file got there first.
        if (moved.error().code == EEXIST && existing_copy(fs, target, *sha256) == Existing::kSame) break;
        if (moved.error().code == EEXIST) return entry_error(kManagedCopyFailed, file_name);
        return entry_error(std::string(kImportFailed) + moved.error().message, file_name);
      }
      break;
    }
  }
  Json out = Json::object();
  // Built from the full hash, so the same content has the same id wherever it was imported from.
  out["id"] = "managed:" + *sha256;
  out["title"] = text::utf8_lossy(source.stem().string());
  out["source"] = "local_folder";
  out["file_name"] = name;
  out["local_path"] = target.string();
  out["offline_subfolder"] = std::string(kMusicVideosFolder);
  out["file_size"] = static_cast<std::uint64_t>(st->st_size);
  out["sha256"] = *sha256;
  out["availability"] = std::string(kReady);
  return out;
}

}  // namespace

// Takes no library lock, so two imports may run at once; the refusing rename in `import_one`
// settles which one places the file.
Result<Json> import_music_files(const MusicApp& app, const std::vector<std::string>& paths) {
  auto root = app.media_root();
  if (!root) return fail(root.error());
  const fs::path folder = *root / kMusicVideosFolder;
  // Must come before the imports: each copy is staged inside this folder and then renamed within
  // it.
  if (auto made = files::create_folders(app.fs(), folder, files::FolderSync::kSync); !made)
    return fail(kMediaRootUnavailable, made.error());
  Json out = Json::array();
  // One entry for each path, in the given order. A path listed twice gets two entries, the second
  // normally finding the copy made by the first.
  for (const auto& path : paths) out.push_back(import_one(app.fs(), folder, path));
  return out;
}

}  // namespace zdz::music
