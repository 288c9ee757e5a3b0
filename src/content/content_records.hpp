#pragma once
// The two files of the content folder (docs/content-delivery.md): `prepared.json`, the
// release that was downloaded, checked and installed, and `ready.json`, that release
// committed for one restored event. Both compact, in declared order.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace zdz::content {

struct PreparedRecord {
  std::string release_id;
  std::string archive_sha256;
  std::string show_sha256;
  std::uint64_t prepared_at = 0;
  Json media;  // the installed file records

  static Result<PreparedRecord> read_json(const json::Source& from);
  Json to_json() const;
};

struct ReadyRecord {
  std::string session_id;
  std::string release_id;
  std::string archive_sha256;
  std::string show_sha256;
  std::uint64_t installed_at = 0;

  static Result<ReadyRecord> read_json(const json::Source& from);
  Json to_json() const;
};

// The cancel flag of the release download. A cancel sets it and fires the wake-up of
// the waiting download at once; a new preparation clears it when it starts. The
// download arms its wake-up before it reads the flag, so no cancel is lost between.
class ReleaseCancel {
 public:
  void cancel();
  void clear();
  bool cancelled() const;
  // Registers the wake-up of the running download; answers whether the flag is set.
  bool arm(std::function<void()> wake);
  void disarm();

 private:
  mutable Mutex mutex_;  // around the flag and the slot, never around a wake-up
  bool cancelled_ ZDZ_GUARDED_BY(mutex_) = false;
  std::function<void()> wake_ ZDZ_GUARDED_BY(mutex_);
};

// The application's release installation, a service state: one runs at a time, and
// its cancel flag.
struct ReleaseInstallState {
  std::mutex installation;
  ReleaseCancel cancel;
};

// Milliseconds since 1970 by the system clock.
std::uint64_t now_ms();

}  // namespace zdz::content
