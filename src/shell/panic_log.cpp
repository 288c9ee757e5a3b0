#include "shell/panic_log.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/files_util.hpp"
#include "core/folders.hpp"

namespace zdz::shell {

namespace fs = std::filesystem;

namespace {

// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr std::int64_t kIntervalsPerSecond = 10'000'000;
constexpr int kMaxFrames = 128;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// "module(symbol+0x1a) [0x55d0c0de]" as glibc writes it: the symbol demangled when it
// is a C++ name; a frame without a symbol keeps glibc's text.
std::string describe_frame(std::string_view raw) {
  std::size_t open = raw.find('(');
  std::size_t plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  std::size_t close = raw.find(')', plus == std::string_view::npos ? 0 : plus);
  if (open == std::string_view::npos || plus == std::string_view::npos || close == std::string_view::npos ||
      plus == open + 1) {
    return std::string(raw);
  }
  std::string symbol(raw.substr(open + 1, plus - open - 1));
  std::string_view offset = raw.substr(plus + 1, close - plus - 1);
  std::string_view module = raw.substr(0, open);
  std::string_view address = raw.substr(close + 1);
  while (!address.empty() && address.front() == ' ') address.remove_prefix(1);

  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status));
  std::string name = status == 0 && demangled ? std::string(demangled.get()) : symbol;
  std::string text = fmt::format("{}+{} ({})", name, offset, module);
  if (!address.empty()) {
    text += ' ';
    text += address;
  }
  return text;
}

}  // namespace

std::uint64_t system_time_intervals() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) + kSecondsFrom1601To1970;
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * kIntervalsPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

__attribute__((noinline)) std::string capture_stack_trace() {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  if (count <= 0) return {};
  // The trace starts at our caller: its frame is the one holding our return address.
  // What comes before it is this function (and, in sanitizer builds, the interceptor
  // of backtrace()); when the address is not found every frame is kept.
  void* caller = __builtin_return_address(0);
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, count));
  std::string text;
  for (int i = first; i < count; ++i) {
    std::string frame = symbols ? describe_frame(symbols.get()[i]) : fmt::format("[{}]", frames[i]);
    if (!text.empty()) text += '\n';
    text += fmt::format("{:>4}: {}", i - first, frame);
  }
  return text;
}

std::string format_panic_entry(std::uint64_t intervals, const PanicInfo& info, std::string_view stack_trace) {
  std::string entry = fmt::format("SystemTime {{ intervals: {} }} panicked at {}:{}:{}", intervals,
                                  info.location.file, info.location.line, info.location.column);
  if (info.has_message) {
    entry += ":\n";
    entry += info.message;
  }
  entry += '\n';
  entry += stack_trace;
  entry += '\n';
  return entry;
}

PanicHook panic_log_hook(fs::path log_path, PanicHook previous, files::FileOps& fs, PanicLogSources sources) {
  if (!sources.now_intervals) sources.now_intervals = system_time_intervals;
  if (!sources.stack_trace) sources.stack_trace = capture_stack_trace;
  files::FileOps* ops = &fs;
  return [log_path = std::move(log_path), previous = std::move(previous), ops,
          sources = std::move(sources)](const PanicInfo& info) {
    try {
      // Opened per entry and never truncated: other processes may read, move or
      // delete the file meanwhile, and a deleted file is simply started again.
      auto file = files::open_owned(*ops, log_path, O_WRONLY | O_APPEND | O_CREAT);
      if (file) {
        // Formatted whole first, so an O_APPEND write puts it at the end in one piece
        // even while other threads log their own failures.
        std::string entry = format_panic_entry(sources.now_intervals(), info, sources.stack_trace());
        (void)files::write_all(*ops, file->get(), entry);
        (void)file->close();
      }
    } catch (...) {
      // Logging is best effort; the failure still goes on to the previous hook.
    }
    if (previous) previous(info);
  };
}

void install_panic_log(std::string_view identifier, files::FileOps& fs) {
  auto local = folders::local_data_dir(identifier);
  if (!local) return;
  fs::path logs = *local / kPanicLogFolder;
  // Best effort: without the folder the log is not written, and the hook still runs.
  (void)files::create_folders(fs, logs, files::FolderSync::kSkip);
  // The handler installed at this moment is taken by putting the default one back for
  // an instant; a failure in that instant is still reported, only not logged.
  PanicHook previous = set_panic_hook({});
  set_panic_hook(panic_log_hook(logs / kPanicLogFileName, std::move(previous), fs));
}

}  // namespace zdz::shell
