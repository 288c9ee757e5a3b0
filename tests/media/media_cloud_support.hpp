#pragma once
// What the cloud media tests share: a sink that records progress events (and may act
// on one as it arrives), and a library file registered under a remote address.

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <vector>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "media/media.hpp"
#include "media/media_test_support.hpp"

namespace zdz::media::testing {

class RecordingEvents final : public EventSink {
 public:
  Result<void> emit_to_all(std::string_view event, const Json& payload) override {
    std::function<void(const Json&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.emplace_back(event);
      payloads_.push_back(payload);
      hook = hook_;
    }
    if (hook) hook(payload);
    return {};
  }
  // Called with each payload on the sending thread, after it is recorded.
  void on_event(std::function<void(const Json&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Json> payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_.clear();
    names_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<Json> payloads_;
  std::function<void(const Json&)> hook_;
};

// Writes `bytes` at `relative` in the media root and registers it under `address`.
inline void register_library_file(const MediaApp& app, const fs::path& root, const std::string& relative,
                                  const std::string& bytes, const std::string& address) {
  write_file(root / relative, bytes);
  GameMediaAdoptRequest adopt{relative, sha(bytes), address};
  auto adopted = adopt_scanned_media(app, adopt);
  ASSERT_TRUE(adopted) << adopted.error();
}

inline void touch(const fs::path& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace zdz::media::testing
