/*
 * Turns a list of transfer sources into a JSON manifest and the list of files the server later
 * opens by id. Each source in turn gets a path no earlier item has, and that path decides both its
 * class and its id, while the file's bytes give the size and digest. A source with no file stays
 * in the manifest as missing and gets no entry in the file list. The first file that cannot be
 * resolved, opened or read ends the build without a partial result.
 */
#include "content/transfer_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "media/media_hash.hpp"

namespace zdz::content {

namespace {

// The file's path in the manifest before a clash is resolved: below the media root
// with "/" between components, else under the origin's folder with its own name.
std::string manifest_path(const fs::path& media_root, const fs::path& canonical,
                          const TransferSource& source) {
  if (source.origin == TransferSource::Origin::kMediaRoot) {
    // This compares path text only, so both sides must already be canonical. With root /m,
    // /m/a/b.mp3 gives a/b.mp3, while /x/b.mp3 gives ../x/b.mp3 and ends up under External/.
    const fs::path relative = canonical.lexically_relative(media_root);
    if (!relative.empty() && *relative.begin() != "..") return text::path_to_text_lossy(relative);
  }
  const char* top = source.origin == TransferSource::Origin::kDownloads ? "Downloads/" : "External/";
  return top + (source.name.empty() ? text::path_to_text_lossy(canonical.filename()) : source.name);
}

// With a.mp3 taken the result is Alternate Copies/1/a.mp3, and the next clash gives Alternate
// Copies/2/a.mp3. The set is only read here, so the caller must insert the result.
std::string unclashed(const std::string& path, const std::set<std::string>& taken) {
  if (!taken.contains(path)) return path;
  for (std::size_t n = 1;; ++n) {
    std::string moved = "Alternate Copies/" + std::to_string(n) + "/" + path;
    if (!taken.contains(moved)) return moved;
  }
}

}  // namespace

// The pointer leads into `files` and holds only while that vector is unchanged. Ids of missing
// items give null.
const TransferFile* PreparedTransfer::find(std::string_view id) const {
  for (const auto& f : files) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

Result<PreparedTransfer> build_transfer(files::FileOps& fs, const fs::path& media_root,
                                        const std::vector<TransferSource>& sources, const Json& scope,
                                        const std::string& build, const Classify& classify) {
  PreparedTransfer out;
  Json items = Json::array();
  std::set<std::string> taken;
  std::set<fs::path> seen;
  const fs::path root = fs.canonical(media_root).value_or(media_root);
  for (const TransferSource& source : sources) {
    // Missing items skip the duplicate check below, so two with the same name both stay, the
    // second under Alternate Copies/1/External/.
    if (source.file.empty()) {
      std::string path = unclashed("External/" + source.name, taken);
      taken.insert(path);
      const ItemClass kind = classify(path);
      Json item = {{"id", crypto::sha256_hex(path)},
                   {"path", path},
                   {"name", source.name},
                   {"size", 0},
                   {"sha256", nullptr},
                   {"module", kind.module},
                   {"folder", kind.folder},
                   {"status", "missing"}};
      item["error"] = source.error.value_or("");
      items.push_back(std::move(item));
      continue;
    }
    auto canonical = fs.canonical(source.file);
    if (!canonical) return fail(canonical.error());
    // Checked before opening, so a file reached through two links is hashed once.
    if (!seen.insert(*canonical).second) continue;
    auto fd = files::open_owned(fs, *canonical, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return fail(fd.error());
    // Taken before the hashing, so a write during it leaves a newer time on disk than the one
    // recorded, and the server's comparison can notice it.
    auto st = fs.fstat(fd->get());
    if (!st) return fail(st.error());
    auto digest = media::hash::hash_open_file(fs, fd->get());
    if (!digest) return fail(digest.error());
    std::string path = unclashed(manifest_path(root, *canonical, source), taken);
    taken.insert(path);
    const ItemClass kind = classify(path);
    // Hashing the path after the clash is resolved keeps ids distinct even for files with equal
    // names or content.
    std::string id = crypto::sha256_hex(path);
    items.push_back(
        Json{{"id", id},
             {"path", path},
             {"name", source.name.empty() ? text::path_to_text_lossy(canonical->filename()) : source.name},
             {"size", digest->bytes},
             {"sha256", digest->hex},
             {"module", kind.module},
             {"folder", kind.folder},
             {"status", kind.status}});
    out.files.push_back(TransferFile{std::move(id), *canonical, digest->bytes, modified_ns_of(*st)});
  }
  out.manifest = Json{{"format", "zideruduzu-desktop-transfer"},
                      {"version", 1},
                      {"build", build},
                      {"scope", scope},
                      {"items", std::move(items)}};
  return out;
}

}  // namespace zdz::content
