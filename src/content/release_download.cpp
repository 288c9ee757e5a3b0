/*
 * Brings one release file to disk, continuing an earlier partial where it can, and returns its
 * path only after hashing the whole file. The count `have` follows the length of the partial and
 * decides between resuming, restarting and skipping the request. During the fetch, callbacks check
 * the answer and append its bytes, while a stall watch, the caller's cancel and the program's exit
 * can each wake the same abort. The outcome is sorted out only after the fetch has returned and
 * the watches are gone.
 */
#include "content/release_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "content/messages.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/sync.hpp"
#include "media/media_hash.hpp"
#include "media/transfer_gate.hpp"

namespace zdz::content {

namespace {

constexpr std::uint64_t kProgressStep = std::uint64_t{1} << 20;

// Gives a transfer up when it brings less than one byte a second over a whole stall
// window: a thread of its own, since a stalled transfer calls nothing back.
class StallWatch {
 public:
  // The thread starts in the initializer list, so `thread_` must stay the last field: run() uses
  // the others at once.
  StallWatch(std::chrono::milliseconds window, http::FetchAbort& abort)
      : window_(window), abort_(abort), thread_([this] { run(); }) {}
  ~StallWatch() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between run()'s check and
      // its wait, which would hold the join for a whole window.
      MutexLock lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void add(std::uint64_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
  bool stalled() const { return stalled_.load(); }

 private:
  void run() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
    // A window of 60,000 ms needs 60 bytes; one shorter than a second still needs 1.
    const std::uint64_t floor = static_cast<std::uint64_t>(seconds > 0 ? seconds : 1);
    MutexLock lock(mutex_);
    while (!done_) {
      const std::uint64_t start = received_.load(std::memory_order_relaxed);
      const auto deadline = std::chrono::steady_clock::now() + window_;
      // The inner loop absorbs spurious wake-ups: only the deadline or `done_` ends a window. Each
      // window then counts from a fresh start value.
      while (!done_ && lock.wait_until(wake_, deadline) == std::cv_status::no_timeout) {
      }
      if (done_) return;
      if (received_.load(std::memory_order_relaxed) - start < floor) {
        // Set before the abort, so that the fetch it ends finds the reason already recorded.
        stalled_ = true;
        abort_.abort();
        return;
      }
    }
  }

  std::chrono::milliseconds window_;
  http::FetchAbort& abort_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool done_ ZDZ_GUARDED_BY(mutex_) = false;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

// "bytes <first>-<last>/<size>" → first; none for anything else.
std::optional<std::uint64_t> range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
    // Checked before multiplying, so that n * 10 + 9 still fits in 64 bits.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(value[digits] - '0');
  }
  if (digits == 0 || digits >= value.size() || value[digits] != '-') return std::nullopt;
  return n;
}

Result<fs::path> checksum_failure(files::FileOps& fs, const fs::path& part) {
  (void)fs.unlink(part);
  return fail(std::string(kChecksumFailed));
}

}  // namespace

Result<fs::path> download_release_file(files::FileOps& fs, const fs::path& folder,
                                       const DownloadTarget& target, const DownloadOptions& options,
                                       ReleaseCancel& cancel, const DownloadProgress& progress) {
  const fs::path part = folder / (target.sha256 + ".part");
  // No O_TRUNC, so earlier bytes survive. O_APPEND puts each write at the current end, also after
  // a truncation, and O_NOFOLLOW refuses a symbolic link under this name.
  auto fd = files::open_owned(fs, part, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!fd) return fail(fd.error());
  auto st = fs.fstat(fd->get());
  if (!st) return fail(st.error());
  std::uint64_t have = static_cast<std::uint64_t>(st->st_size);
  // A partial of 120 bytes for a file of 100 cannot be its beginning, so it starts again from
  // nothing. From here on `have` never exceeds the size. A partial of exactly the full size skips
  // the request and goes straight to the hash.
  if (have > target.size) {
    if (auto cut = fs.ftruncate(fd->get(), 0); !cut) return fail(cut.error());
    have = 0;
  }

  if (have < target.size) {
    http::Headers headers = target.headers;
    const std::uint64_t asked = have;
    if (asked > 0) headers.emplace_back("Range", fmt::format("bytes={}-", asked));
    http::FetchAbort abort;
    // A true result means the cancel was set already, so no request is made.
    if (cancel.arm(abort.waker())) {
      cancel.disarm();
      return fail(std::string(kInstallationStopped));
    }
    std::optional<std::string> refusal;  // set by the receiver: the answer, whatever the fetch says
    bool past_size = false;
    // The next whole step above `have`: with 2.5 MiB on disk the first report comes at 3 MiB.
    std::uint64_t next_report = (have / kProgressStep + 1) * kProgressStep;
    Result<http::StreamOutcome> fetched = [&] {
      // Lives only inside this lambda, so its thread is joined before `abort` goes away.
      StallWatch watch(options.stall_time, abort);
      http::BodyReceiver receiver;
      receiver.on_response = [&](int status, const http::Headers& answer) -> Result<bool> {
        if (status == 206 && asked > 0) {
          auto range = http::find_header(answer, "Content-Range");
          // An unreadable range compares unequal to `asked` as well. Appending bytes from another
          // offset would corrupt the file.
          if (!range || range_start(*range) != asked) {
            refusal = std::string(kChecksumFailed);
            return false;
          }
          return true;
        }
        if (status == 200) {
          // A 200 to a range request carries the whole file from its first byte, so the partial is
          // emptied before anything is appended.
          if (have > 0) {
            if (auto cut = fs.ftruncate(fd->get(), 0); !cut) {
              refusal = cut.error().message;
              return false;
            }
            have = 0;
            next_report = kProgressStep;
          }
          return true;
        }
        // A 206 also lands here when no range was asked.
        refusal = fmt::format(kServiceAnsweredHttp, status);
        return false;
      };
      receiver.on_data = [&](std::string_view bytes) -> Result<void> {
        watch.add(bytes.size());
        // Subtracting cannot wrap, as `have` stays within the size. With 90 of 100 bytes on disk,
        // a chunk of 11 is refused before any of it is written.
        if (bytes.size() > target.size - have) {
          past_size = true;
          return fail(std::string(kChecksumFailed));
        }
        if (auto written = files::write_all(fs, fd->get(), bytes); !written) {
          refusal = written.error().message;
          return fail(written.error());
        }
        have += bytes.size();
        if (have >= next_report && progress) {
          progress(have, target.size);
          next_report = (have / kProgressStep + 1) * kProgressStep;
        }
        return {};
      };
      http::StreamOptions stream;
      stream.connect_timeout = options.connect_timeout;
      // The address was checked for this target alone, and the headers may carry the token.
      stream.max_redirects = 0;
      stream.verify_tls = options.verify_tls;
      stream.ca_file = options.ca_file;
      stream.resolve = options.resolve;
      auto outcome = [&] {
        std::optional<media::ExitWatch> exit_watch;
        if (options.exit_states) exit_watch.emplace(*options.exit_states, abort.waker());
        return http::fetch_to(target.url, headers, stream, receiver, &abort);
      }();
      // A fetch that succeeded just as the window ran out keeps its success.
      if (watch.stalled() && !outcome)
        return Result<http::StreamOutcome>(fail(std::string(kServiceUnreachable)));
      return outcome;
    }();
    cancel.disarm();
    // Tested first, because these two cases delete the partial, while the later failures keep the
    // bytes received.
    if (past_size || refusal == std::string(kChecksumFailed)) {
      fd->close();
      return checksum_failure(fs, part);
    }
    // A partial file that never received a byte is no start to resume from.
    const auto drop_if_empty = [&] {
      if (have != 0) return;
      fd->close();
      (void)fs.unlink(part);
    };
    // The receiver's own reason goes before the fetch result, which knows only that the transfer
    // was stopped.
    if (refusal) {
      drop_if_empty();
      return fail(*refusal);
    }
    if (!fetched) {
      drop_if_empty();
      // The program's exit stops a download as a cancel does.
      const bool exiting = options.exit_states && media::transfers_exiting(*options.exit_states);
      if (cancel.cancelled() || exiting) return fail(std::string(kInstallationStopped));
      return fail(std::string(kServiceUnreachable));
    }
  }
  if (auto closed = fd->close(); !closed) return fail(closed.error());
  // A transfer can end without error and still be short.
  if (have != target.size) return checksum_failure(fs, part);

  auto reader = files::open_owned(fs, part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!reader) return fail(reader.error());
  // The whole file is hashed, including bytes left by earlier attempts, through a new descriptor
  // since the first was write-only.
  auto digest = media::hash::hash_open_file(fs, reader->get());
  if (!digest) return fail(digest.error());
  if (digest->bytes != target.size || digest->hex != target.sha256) return checksum_failure(fs, part);
  // Files smaller than one step get their only report here.
  if (progress) progress(target.size, target.size);
  return part;
}

}  // namespace zdz::content
