#pragma once
// What the media library keeps between calls: its locks, its caches and its transfer
// tables. One `MediaStates` belongs to one application (a service state registered
// with `manage_media_states`) and reaches the media code through `MediaApp::states`,
// so two applications in one process share none of it.
//
// Each member is used only by the module named beside it, which documents its lock
// order; the members' locks are independent of each other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/sync.hpp"
#include "media/assigned_media.hpp"
#include "media/digest_cache.hpp"
#include "media/media.hpp"
#include "media/transfer_gate.hpp"

namespace zdz::desktop {
class AppBuilder;
}

namespace zdz::media {

// transfer_gate.cpp: cloud transfer slots, counted against local playback testing.
struct TransferGateState {
  PoisonableMutex mutex;
  std::size_t active ZDZ_GUARDED_BY(mutex) = 0;
};

// transfer_gate.cpp: the prepared cloud transfer ids.
struct TransferRegistryEntry {
  std::shared_ptr<TransferCancelFlag> flag;
  std::shared_ptr<TransferCancelFlag> claim;  // empty once a command took it
};
struct TransferRegistryState {
  PoisonableMutex mutex;
  std::map<std::string, TransferRegistryEntry, std::less<>> entries ZDZ_GUARDED_BY(mutex);
};

// transfer_gate.cpp: how to wake each network transfer waiting now, for the exit.
struct ExitWakesState {
  Mutex mutex;  // only around the table, never around a wake-up
  std::atomic<bool> exiting{false};
  std::uint64_t next ZDZ_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::function<void()>> wakes ZDZ_GUARDED_BY(mutex);
};

// digest_cache.cpp: digests of hashed sources and the cache files already read.
struct DigestKeyHash {
  std::size_t operator()(const DigestKey& key) const noexcept;
};
struct SourceDigestState {
  // Renewed by `reset_digest_cache`, so a test can start over after poisoning it.
  std::unique_ptr<PoisonableMutex> mutex = std::make_unique<PoisonableMutex>();
  std::unordered_map<DigestKey, std::string, DigestKeyHash> entries;
  std::set<fs::path> loaded;
};

// media_resolve.cpp: files whose digest a resolution verified, by path and digest.
struct VerifiedDigestState {
  Mutex mutex;
  std::map<std::pair<std::string, std::string>, FileStamp> entries ZDZ_GUARDED_BY(mutex);
};

// media_upload.cpp: the lock of each upload folder, alive while some chunk of it runs.
class UploadLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::string& key);

 private:
  Mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_ ZDZ_GUARDED_BY(mutex_);
};

// media_map.cpp: the last media map parsed, for the file stamp it was read at.
struct MapCacheEntry {
  fs::path path;
  FileStamp stamp;
  MediaMapSnapshot map;
};
struct MapCacheState {
  PoisonableMutex mutex;
  std::optional<MapCacheEntry> entry ZDZ_GUARDED_BY(mutex);
};

// assigned_media.cpp: replacement tickets to the files picked for them.
struct ReplacementState {
  PoisonableMutex mutex;
  std::map<std::string, ReplacementSelection> selections ZDZ_GUARDED_BY(mutex);
};

struct MediaStates {
  TransferGateState gate;
  TransferRegistryState transfers;
  ExitWakesState exit;
  SourceDigestState source_digests;
  VerifiedDigestState verified_digests;
  UploadLocks uploads;
  MapCacheState map_cache;
  PoisonableMutex index_lock;  // media.hpp's `media_index_lock`
  ReplacementState replacements;
  PoisonableMutex package_lock;  // media_package.hpp's `try_media_package_lock`
};

// Registers a fresh `MediaStates` with the application and answers it, for what the
// program builds beside the application (the start-up check) to share.
std::shared_ptr<MediaStates> manage_media_states(desktop::AppBuilder& builder);

}  // namespace zdz::media
