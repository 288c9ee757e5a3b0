// The media transfer gate and the cloud transfer registry.

#include "media/transfer_gate.hpp"

#include <cerrno>
#include <map>
#include <vector>

#include "core/files_util.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "media/media_files.hpp"
#include "media/media_states.hpp"
#include "media/messages.hpp"

namespace zdz::media {

// Keeps cloud transfers and local playback testing apart, hands out cancellable transfer ids, and
// wakes waiting transfers when the application exits. A transfer takes a slot by checking the
// marker and raising the count under the gate lock, and the switch to testing reads that count and
// writes the marker under the same lock, so one of the two sees the other. An id goes from prepare
// to claim to drop, while cancel may remove it at any point between. Wake-ups are moved out of
// shared state under a lock and called after it is released.
Result<fs::path> playback_test_marker_path(const MediaApp& app) {
  if (!app.local_data_dir) return fail(std::string(kCannotLocatePlayback));
  auto local = app.local_data_dir();
  if (!local) return fail(std::string(kCannotLocatePlayback));
  return *local / kPlaybackMarkerName;
}

// The guard of `lock()` holds the gate; the analysis cannot follow it.
Result<void> enter_cloud_transfer_gate(const MediaApp& app, const fs::path& marker) {
  TransferGateState& g = app.state().gate;
  PoisonGuard lock(g.mutex);
  if (lock.poisoned()) return fail(std::string(kGateUnavailable));
  auto st = files::real_file_ops().lstat(marker);
  // Anything at the marker path pauses transfers, whatever its content, because lstat only asks
  // whether the name exists and does not follow a link.
  if (st) return fail(std::string(kTransfersPaused));
  // ENOENT and ENOTDIR both prove there is no marker. After any other error its presence is
  // unknown, so the transfer is refused.
  if (st.error().code != ENOENT && st.error().code != ENOTDIR) return fail(std::string(kCannotCheckPlayback));
  ++g.active;
  return {};
}

namespace {

void release_slot(TransferGateState& g) {
  PoisonGuard lock(g.mutex);
  if (lock.poisoned()) return;
  if (g.active > 0) --g.active;
}

}  // namespace

void release_cloud_transfer_slot(const MediaApp& app) { release_slot(app.state().gate); }

std::size_t active_cloud_transfers(const MediaApp& app) {
  TransferGateState& g = app.state().gate;
  PoisonGuard lock(g.mutex);
  return lock.poisoned() ? 0 : g.active;
}

CloudTransferSlot& CloudTransferSlot::operator=(CloudTransferSlot&& other) noexcept {
  if (this != &other) {
    // The slot already held goes back before the other is taken over, or its count would never
    // drop. The self test above keeps a self-move from giving up the slot.
    release();
    held_ = std::move(other.held_);
  }
  return *this;
}

void CloudTransferSlot::release() {
  // Emptying held_ first makes a second call, or the destructor after an explicit release, do
  // nothing.
  if (auto states = std::exchange(held_, nullptr)) release_slot(states->gate);
}

Result<CloudTransferSlot> enter_cloud_transfer(const MediaApp& app) {
  auto marker = playback_test_marker_path(app);
  if (!marker) return fail(marker.error());
  if (auto entered = enter_cloud_transfer_gate(app, *marker); !entered) return fail(entered.error());
  CloudTransferSlot slot;
  // Set only once the count was raised, so the failure returns above leave nothing to give back.
  slot.held_ = app.states;
  return slot;
}

Result<void> set_local_playback_testing(const MediaApp& app, bool active) {
  auto marker = playback_test_marker_path(app);
  if (!marker) return fail(marker.error());
  TransferGateState& g = app.state().gate;
  PoisonGuard lock(g.mutex);
  if (lock.poisoned()) return fail(std::string(kGateUnavailable));
  files::FileOps& fs = app.fs();
  if (active) {
    if (g.active != 0) return fail(std::string(kWaitForTransfers));
    if (!files::create_folders(fs, marker->parent_path(), files::FolderSync::kSync))
      return fail(std::string(kCannotSavePlayback));
    if (!files::durable_replace(fs, *marker, kPlaybackMarkerContent))
      return fail(std::string(kCannotSavePlayback));
    return {};
  }
  auto removed = fs.unlink(*marker);
  // A marker that is already gone counts as success, so switching off twice is no error.
  if (!removed && removed.error().code != ENOENT) return fail(std::string(kCannotResumeTransfers));
  if (removed) (void)files::fsync_parent(fs, *marker);
  return {};
}

void TransferCancelFlag::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::function<void()> wake;
  {
    MutexLock lock(wake_mutex_);
    wake = std::move(wake_);
    // A moved-from std::function has an unspecified state, so the slot is emptied explicitly.
    wake_ = nullptr;
  }
  if (wake) wake();
}

void TransferCancelFlag::register_wake(std::function<void()> wake) {
  MutexLock lock(wake_mutex_);
  wake_ = std::move(wake);
}

void TransferCancelFlag::clear_wake() {
  MutexLock lock(wake_mutex_);
  wake_ = nullptr;
}

TransferClaim::~TransferClaim() {
  // Moving a claim leaves its flag_ null, so only the final holder drops the id.
  if (flag_) cancel_registration_drop(*states_, id_);
}

Result<std::string> prepare_cloud_transfer(const MediaApp& app) {
  TransferRegistryState& r = app.state().transfers;
  PoisonGuard lock(r.mutex);
  if (lock.poisoned()) return fail(std::string(kTransferStateUnavailable));
  // Claimed ids stay registered until their claim ends and count here too: with 127 entries one
  // more fits, with 128 none does.
  if (r.entries.size() >= kMaxCloudTransfers) return fail(std::string(kTooManyTransfers));
  std::string id = new_uuid_v4_text();
  auto flag = std::make_shared<TransferCancelFlag>();
  // The entry holds the flag twice: claiming takes one pointer, and the other stays for the
  // canceller.
  r.entries.insert_or_assign(id, TransferRegistryEntry{flag, flag});
  return id;
}

Result<void> cancel_cloud_transfer(const MediaApp& app, std::string_view id) {
  std::shared_ptr<TransferCancelFlag> flag;
  {
    TransferRegistryState& r = app.state().transfers;
    PoisonGuard lock(r.mutex);
    if (lock.poisoned()) return fail(std::string(kTransferStateUnavailable));
    auto it = r.entries.find(id);
    if (it == r.entries.end()) return {};
    flag = std::move(it->second.flag);
    r.entries.erase(it);
  }
  // The wake-up may abort a transfer, which then ends its claim and takes the
  // registry lock; it runs after that lock is given back.
  flag->cancel();
  return {};
}

Result<TransferClaim> claim_cloud_transfer(const MediaApp& app, std::string_view id) {
  TransferRegistryState& r = app.state().transfers;
  PoisonGuard lock(r.mutex);
  if (lock.poisoned()) return fail(std::string(kTransferStateUnavailable));
  auto it = r.entries.find(id);
  if (it == r.entries.end() || !it->second.claim) return fail(std::string(kUploadCanceled));
  // The move leaves the entry's claim null, which is how a second claim of the same id is refused.
  return TransferClaim(app.states, std::string(id), std::move(it->second.claim));
}

void cancel_registration_drop(MediaStates& states, std::string_view id) {
  TransferRegistryState& r = states.transfers;
  PoisonGuard lock(r.mutex);
  if (lock.poisoned()) return;
  if (auto it = r.entries.find(id); it != r.entries.end()) r.entries.erase(it);
}

ExitWatch::ExitWatch(MediaStates& states, std::function<void()> wake) : states_(states) {
  ExitWakesState& w = states_.exit;
  {
    MutexLock lock(w.mutex);
    // Tested under the lock that the exit holds while it sets the flag and empties the table, so a
    // wake-up is either collected there or called below.
    if (!w.exiting.load()) {
      id_ = w.next++;
      w.wakes.emplace(id_, std::move(wake));
      return;
    }
  }
  if (wake) wake();
}

ExitWatch::~ExitWatch() {
  // An id of 0 means the exit had already begun and nothing was registered.
  if (id_ == 0) return;
  ExitWakesState& w = states_.exit;
  MutexLock lock(w.mutex);
  w.wakes.erase(id_);
}

void cancel_transfers_for_exit(MediaStates& states) {
  ExitWakesState& w = states.exit;
  std::vector<std::function<void()>> wakes;
  {
    MutexLock lock(w.mutex);
    w.exiting.store(true);
    wakes.reserve(w.wakes.size());
    for (auto& entry : w.wakes) wakes.push_back(std::move(entry.second));
    w.wakes.clear();
  }
  for (auto& wake : wakes) {
    if (wake) wake();
  }
}

bool transfers_exiting(const MediaStates& states) { return states.exit.exiting.load(); }

}  // namespace zdz::media
