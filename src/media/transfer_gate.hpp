#pragma once
// Two services of the application that keep the media library's network transfers in
// order (their tables are the application's `MediaStates`):
//  - the media transfer gate: local playback testing (a marker file in the local
//    application-data folder, so it survives restarts) and cloud media transfers
//    exclude each other; every cloud transfer takes a slot before its network work
//    and gives it back on every way out;
//  - the cloud transfer registry: the page prepares a transfer id, hands it to a long
//    command, and may cancel it; the command claims the id, waits on its work with
//    the id's cancel flag armed, and drops the id when it ends.
//
// Threads: everything here may be called from any thread. The gate lock and the
// registry lock are independent and never held together; each hold is short.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sync.hpp"
#include "media/media.hpp"

namespace zdz::media {

inline constexpr std::string_view kPlaybackMarkerName = "local-playback-test";
inline constexpr std::string_view kPlaybackMarkerContent = "local-playback-test-v1";
inline constexpr std::size_t kMaxCloudTransfers = 128;

// ---------------------------------------------------------------------------------------
// Media transfer gate.

// `local-playback-test` in the local application-data folder, or kCannotLocatePlayback.
Result<fs::path> playback_test_marker_path(const MediaApp& app);

// Takes one slot unless local playback testing is on; the test of the marker and the
// count form one step against `set_local_playback_testing`.
Result<void> enter_cloud_transfer_gate(const MediaApp& app, const fs::path& marker);
// Gives one slot back; never below zero. A poisoned gate changes nothing.
void release_cloud_transfer_slot(const MediaApp& app);
// Slots taken now (for tests and the switch).
std::size_t active_cloud_transfers(const MediaApp& app);

// One slot, given back exactly once when this ends, however the transfer ends
// (answer, error, or the task that held it dropped).
class CloudTransferSlot {
 public:
  CloudTransferSlot() = default;
  CloudTransferSlot(CloudTransferSlot&& other) noexcept : held_(std::move(other.held_)) {}
  CloudTransferSlot& operator=(CloudTransferSlot&& other) noexcept;
  CloudTransferSlot(const CloudTransferSlot&) = delete;
  CloudTransferSlot& operator=(const CloudTransferSlot&) = delete;
  ~CloudTransferSlot() { release(); }
  void release();

 private:
  friend Result<CloudTransferSlot> enter_cloud_transfer(const MediaApp& app);
  std::shared_ptr<MediaStates> held_;  // the states whose gate the slot counts in
};
// `playback_test_marker_path` then `enter_cloud_transfer_gate`, as a guard.
Result<CloudTransferSlot> enter_cloud_transfer(const MediaApp& app);

// Switches local playback testing on (refused while a transfer runs) or off. Holds the
// gate lock through the marker's file work.
Result<void> set_local_playback_testing(const MediaApp& app, bool active);

// ---------------------------------------------------------------------------------------
// Cloud transfer registry.

// The cancel token of one transfer id, shared by the registry, the canceller and the
// claiming command. `cancelled` is set once and never cleared; the wake slot holds the
// wake-up of at most one waiting piece of work. The canceller sets the flag before it
// wakes, and a waiter registers before it reads the flag, so no cancel is lost.
class TransferCancelFlag {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sets the flag, then takes the registered wake-up out and calls it.
  void cancel();
  // Replaces the registered wake-up. Call `cancelled()` after it.
  void register_wake(std::function<void()> wake);
  // Empties the slot (the waiting work is over, whatever the wake-up points to may go).
  void clear_wake();

 private:
  std::atomic<bool> cancelled_{false};
  Mutex wake_mutex_;  // only around the slot's exchange, never around a wake-up
  std::function<void()> wake_ ZDZ_GUARDED_BY(wake_mutex_);
};

// The claim of one transfer id by one command; its end drops the id from the registry.
class TransferClaim {
 public:
  TransferClaim(std::shared_ptr<MediaStates> states, std::string id, std::shared_ptr<TransferCancelFlag> flag)
      : states_(std::move(states)), id_(std::move(id)), flag_(std::move(flag)) {}
  TransferClaim(TransferClaim&& other) noexcept = default;
  TransferClaim& operator=(TransferClaim&&) = delete;
  TransferClaim(const TransferClaim&) = delete;
  TransferClaim& operator=(const TransferClaim&) = delete;
  ~TransferClaim();
  const std::string& id() const { return id_; }
  TransferCancelFlag& flag() const { return *flag_; }

 private:
  std::shared_ptr<MediaStates> states_;
  std::string id_;
  std::shared_ptr<TransferCancelFlag> flag_;
};

// A new id with a fresh flag; kTooManyTransfers when 128 are registered.
Result<std::string> prepare_cloud_transfer(const MediaApp& app);
// Drops the id, sets its flag and wakes its waiting work; an unknown id is no error.
Result<void> cancel_cloud_transfer(const MediaApp& app, std::string_view id);
// Takes the id's claim; kUploadCanceled for an unknown, cancelled or claimed id.
Result<TransferClaim> claim_cloud_transfer(const MediaApp& app, std::string_view id);
// What `TransferClaim` does when it ends: removes the id (nothing when it is gone).
void cancel_registration_drop(MediaStates& states, std::string_view id);

// ---------------------------------------------------------------------------------------
// The exit of the application.

// Each network transfer of the application registers, for as long as it waits on the
// network, how to wake that wait; the exit wakes every one at once, so no stalled
// server keeps the program from ending. Once the exit has begun it stays begun: a
// registration made later is woken at once. `states` must outlive the watch.
class ExitWatch {
 public:
  ExitWatch(MediaStates& states, std::function<void()> wake);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

 private:
  MediaStates& states_;
  std::uint64_t id_ = 0;
};

// Marks the exit as begun and wakes every transfer registered with `states` (outside
// any lock).
void cancel_transfers_for_exit(MediaStates& states);
// Whether the exit has begun: a transfer that ends now was cut by it.
bool transfers_exiting(const MediaStates& states);

// Runs `work` unless the flag is already set. `work` gets an `arm` function to call
// with its wake-up before each wait (it registers, then answers whether the flag is
// set, so the work can stop before it waits). A result that came with the flag set
// while the work was abandoned becomes kUploadCanceled; a finished result stands.
template <class T, class Work>
Result<T> run_until_cancelled(TransferCancelFlag& flag, Work&& work);

// ---- implementation ----

inline constexpr std::string_view kUploadCanceledText = "Upload canceled.";

template <class T, class Work>
Result<T> run_until_cancelled(TransferCancelFlag& flag, Work&& work) {
  if (flag.cancelled()) return fail(std::string(kUploadCanceledText));
  bool abandoned = false;
  auto arm = [&flag, &abandoned](std::function<void()> wake) {
    flag.register_wake(std::move(wake));
    if (flag.cancelled()) abandoned = true;
    return abandoned;
  };
  Result<T> result = work(arm);
  flag.clear_wake();
  if (!result && (abandoned || flag.cancelled())) return fail(std::string(kUploadCanceledText));
  return result;
}

}  // namespace zdz::media
