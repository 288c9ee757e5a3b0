/*
 * Converts the two release records to and from JSON, and passes a cancel from one thread to the
 * download waiting on another. Each reader and its writer use the same keys, so a key changed on
 * one side must change on the other or files already on disk stop matching. The cancel flag and
 * the wake-up slot share one mutex, while the wake-up itself runs outside it.
 */
#include "content/content_records.hpp"

#include <chrono>

#include "core/sync.hpp"

namespace zdz::content {

Result<PreparedRecord> PreparedRecord::read_json(const json::Source& from) {
  PreparedRecord r;
  json::RecordReader reader(from, "PreparedRecord");
  reader.field("releaseId", r.release_id)
      .field("archiveSha256", r.archive_sha256)
      .field("showSha256", r.show_sha256)
      .field("preparedAt", r.prepared_at)
      .field("media", r.media);
  return reader.finish(r);
}

Json PreparedRecord::to_json() const {
  return json::RecordWriter()
      .field("releaseId", release_id)
      .field("archiveSha256", archive_sha256)
      .field("showSha256", show_sha256)
      .field("preparedAt", prepared_at)
      .field("media", media)
      .done();
}

Result<ReadyRecord> ReadyRecord::read_json(const json::Source& from) {
  ReadyRecord r;
  json::RecordReader reader(from, "ReadyRecord");
  reader.field("sessionId", r.session_id)
      .field("releaseId", r.release_id)
      .field("archiveSha256", r.archive_sha256)
      .field("showSha256", r.show_sha256)
      .field("installedAt", r.installed_at);
  return reader.finish(r);
}

Json ReadyRecord::to_json() const {
  return json::RecordWriter()
      .field("sessionId", session_id)
      .field("releaseId", release_id)
      .field("archiveSha256", archive_sha256)
      .field("showSha256", show_sha256)
      .field("installedAt", installed_at)
      .done();
}

void ReleaseCancel::cancel() {
  // Copied under the lock and called after it, so a wake-up may call `cancelled()` without
  // deadlocking. The copy can still run after a `disarm()` on another thread, so the callable must
  // not rely on being disarmed.
  std::function<void()> wake;
  {
    MutexLock lock(mutex_);
    cancelled_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

// Resets only the flag; an armed wake-up stays in its slot.
void ReleaseCancel::clear() {
  MutexLock lock(mutex_);
  cancelled_ = false;
}

bool ReleaseCancel::cancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

bool ReleaseCancel::arm(std::function<void()> wake) {
  // Storing and reading under one lock leaves no gap: a cancel before this shows in the answer, a
  // later one finds the wake-up.
  MutexLock lock(mutex_);
  wake_ = std::move(wake);
  return cancelled_;
}

void ReleaseCancel::disarm() {
  // Declared before the lock, so it is destroyed after the unlock and whatever the wake-up
  // captured is released outside the mutex.
  std::function<void()> gone;
  MutexLock lock(mutex_);
  gone.swap(wake_);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace zdz::content
