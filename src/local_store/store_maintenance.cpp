// The layout cache, the legacy repair and the store information listing.

#include "local_store/store_maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/text.hpp"
#include "local_store/maintenance_messages.hpp"
#include "store/pending_files.hpp"
#include "store/storage_identity.hpp"

namespace zdz::local_store {

ZDZ_NO_TSA Result<fs::path> LayoutCache::resolve(const std::function<Result<fs::path>()>& compute) {
  auto guard = mutex_.lock();
  if (!guard) return fail(std::string(kLockFailed));
  if (!outcome_) outcome_.emplace(compute());
  return *outcome_;
}

ZDZ_NO_TSA void LayoutCache::forget_failure() {
  auto guard = mutex_.try_lock();
  if (!guard) return;
  if (outcome_ && !*outcome_) outcome_.reset();
}

Result<std::optional<store::RepairOutcome>> repair_legacy_entity(const std::function<Result<void>()>& storage_gate,
                                                                 LayoutCache& layout, const store::StoreEnv& env,
                                                                 const fs::path& data_folder, const std::string& entity,
                                                                 bool fresh, store::EventSink& events) {
  using Answer = std::optional<store::RepairOutcome>;
  if (auto gate = storage_gate(); !gate) return fail(std::move(gate.error()));
  // The layout lock is held throughout, so no migration of the flat folder starts
  // while it is being repaired.
  return layout.with_lock<Answer>([&](const std::optional<Result<fs::path>>& outcome) -> Result<Answer> {
    files::FileOps& fs = *env.files;
    if (auto pending = store::refuse_while_exit_pending(fs, data_folder); !pending)
      return fail(std::move(pending.error()));
    auto present = store::check_storage_identity(fs, data_folder / "local-first-v2");
    if (!present) return fail(std::move(present.error()));
    if (*present) return Answer{};
    if (auto pending = store::refuse_while_archive_pending(fs, data_folder); !pending)
      return fail(std::move(pending.error()));
    if (outcome && *outcome) return fail(std::string(msg::kActiveStorageDisappeared));
    const fs::path flat = data_folder / "local-first";
    auto meta = store::lstat_if_exists(fs, flat);
    if (!meta) return fail(std::move(meta.error()));
    if (!*meta || !S_ISDIR((*meta)->st_mode)) return fail(std::string(msg::kMissingLegacyLibrary));
    auto repaired = store::repair_entity_in_legacy_store(flat, entity, fresh, events, env);
    if (!repaired) return fail(std::move(repaired.error()));
    return Answer(std::move(*repaired));
  });
}

namespace {

bool is_directory(files::FileOps& fs, const fs::path& path) {
  auto st = fs.stat(path);
  return st && S_ISDIR(st->st_mode);
}

// The size of a plain entry of a listing; none for folders, links and what cannot be read.
std::optional<std::uint64_t> plain_file_size(files::FileOps& fs, const fs::path& dir, const files::DirEntry& entry) {
  if (entry.is_dir || entry.is_symlink) return std::nullopt;
  auto st = fs.lstat(dir / entry.name);
  if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace

std::vector<StoreFileEntry> list_store_files(files::FileOps& fs, const fs::path& root) {
  std::vector<StoreFileEntry> out;
  auto layout = fs.stat(root / "layout.json");
  const bool partitioned = layout && S_ISREG(layout->st_mode) &&
                           (is_directory(fs, root / "shows") || is_directory(fs, root / "index"));
  if (partitioned) {
    std::vector<std::pair<fs::path, std::string_view>> folders{{root / "global", "global"}, {root / "index", "index"}};
    if (auto shows = fs.list_dir(root / "shows")) {
      for (const auto& entry : *shows)
        if (entry.is_dir && !entry.is_symlink) folders.emplace_back(root / "shows" / entry.name, "show");
    }
    for (const auto& [folder, label] : folders) {
      auto entries = fs.list_dir(folder);
      if (!entries) continue;
      for (const auto& entry : *entries) {
        auto size = plain_file_size(fs, folder, entry);
        if (!size) continue;
        std::string base = entry.name.substr(0, entry.name.find('.'));
        std::string name = text::path_to_text_lossy(fs::path(base)) + " (" + std::string(label) + " file " +
                           std::to_string(out.size() + 1) + ")";
        out.push_back(StoreFileEntry{std::move(name), *size});
      }
    }
  } else if (auto entries = fs.list_dir(root)) {
    for (const auto& entry : *entries) {
      auto size = plain_file_size(fs, root, entry);
      if (!size) continue;
      out.push_back(StoreFileEntry{text::path_to_text_lossy(fs::path(entry.name)), *size});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const StoreFileEntry& a, const StoreFileEntry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  return out;
}

}  // namespace zdz::local_store
