#include "shell/panic_log.hpp"
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_ops_faulty.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::shell {

// An exported function, so the trace can name it (functions of the anonymous
// namespace below are not exported).
namespace test_frames {
__attribute__((noinline)) std::string trace_from_named_frame() {
  std::string trace = capture_stack_trace();
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
  return trace;
}
}  // namespace test_frames

namespace {

namespace fs = std::filesystem;
using ::zdz::test_support::slurp;
using ::zdz::test_support::TempDir;

constexpr std::string_view kEntryStart = "SystemTime { intervals: ";

PanicInfo failure(std::string file, unsigned line, unsigned column, std::optional<std::string> message) {
  PanicInfo info;
  info.location = PanicLocation{std::move(file), line, column};
  info.has_message = message.has_value();
  info.message = message.value_or("");
  return info;
}

// Fixed time and trace, so whole files can be compared byte for byte.
PanicLogSources fixed_sources(std::uint64_t start = 133'000'000'000'000'000ULL) {
  auto tick = std::make_shared<std::atomic<std::uint64_t>>(start);
  return PanicLogSources{[tick] { return tick->fetch_add(1); },
                         [] { return std::string("   0: frame_a\n   1: frame_b"); }};
}

// Puts the process-wide hook back whatever a test installs.
class PanicHookGuard {
 public:
  PanicHookGuard() : saved_(set_panic_hook({})) { set_panic_hook(saved_); }
  ~PanicHookGuard() { set_panic_hook(saved_); }

 private:
  PanicHook saved_;
};

TEST(PanicEntry, ExactBytes) {
  struct Case {
    PanicInfo info;
    std::string trace;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {failure("src\\local_store", 270, 14, "M"), "   0: a\n   1: b",
       "SystemTime { intervals: 133485408000000000 } panicked at src\\local_store:270:14:\nM\n   0: a\n   1: "
       "b\n"},
      // No message: the failure part ends after the column, without a colon.
      {failure("src/shell/x.cpp", 1, 2, std::nullopt), "   0: a",
       "SystemTime { intervals: 133485408000000000 } panicked at src/shell/x.cpp:1:2\n   0: a\n"},
      // An empty message is still a message.
      {failure("f", 3, 4, ""), "t", "SystemTime { intervals: 133485408000000000 } panicked at f:3:4:\n\nt\n"},
      {failure("f", 3, 4, "two\nlines"), "",
       "SystemTime { intervals: 133485408000000000 } panicked at f:3:4:\ntwo\nlines\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_panic_entry(133485408000000000ULL, c.info, c.trace), c.expected);
  }
}

TEST(PanicEntry, TimeCountsHundredNanosecondsSince1601) {
  struct timespec before {};
  ::clock_gettime(CLOCK_REALTIME, &before);
  std::uint64_t intervals = system_time_intervals();
  struct timespec after {};
  ::clock_gettime(CLOCK_REALTIME, &after);
  auto as_intervals = [](const timespec& t) {
    return (static_cast<std::uint64_t>(t.tv_sec) + 11644473600ULL) * 10'000'000ULL +
           static_cast<std::uint64_t>(t.tv_nsec) / 100;
  };
  EXPECT_GE(intervals, as_intervals(before));
  EXPECT_LE(intervals, as_intervals(after));
  // 2020-01-01 00:00:00 UTC, as a sanity anchor for the epoch.
  EXPECT_GT(intervals, 132223104000000000ULL);
}

TEST(PanicEntry, StackTraceNamesTheCallingFrames) {
  std::string trace = test_frames::trace_from_named_frame();
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.back(), '\n');
  EXPECT_EQ(trace.rfind("   0: ", 0), 0u) << trace;
  // The caller is the first frame, demangled; the capture itself is left out.
  std::string first = trace.substr(0, trace.find('\n'));
  EXPECT_EQ(first.rfind("   0: zdz::shell::test_frames::trace_from_named_frame", 0), 0u) << trace;
  EXPECT_NE(first.find(")+0x"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("capture_stack_trace"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("_ZN"), std::string::npos) << trace;
  // A frame of a function that is not exported keeps glibc's text.
  EXPECT_NE(trace.find("(+0x"), std::string::npos) << trace;
}

TEST(PanicLogHook, AppendsWholeEntriesInOrderThenCallsThePreviousHook) {
  TempDir dir;
  fs::path log = dir.path / "native-panic.log";
  ::zdz::test_support::put(log, "older text\n");
  std::vector<std::string> seen;
  PanicHook hook = panic_log_hook(
      log, [&](const PanicInfo& i) { seen.push_back(i.message); }, files::real_file_ops(), fixed_sources(7));
  hook(failure("a.cpp", 10, 5, "first"));
  hook(failure("b.cpp", 20, 6, std::nullopt));
  EXPECT_EQ(slurp(log),
            "older text\n"
            "SystemTime { intervals: 7 } panicked at a.cpp:10:5:\nfirst\n   0: frame_a\n   1: frame_b\n"
            "SystemTime { intervals: 8 } panicked at b.cpp:20:6\n   0: frame_a\n   1: frame_b\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", ""}));
}

TEST(PanicLogHook, RealSourcesGiveTheSameShape) {
  TempDir dir;
  fs::path log = dir.path / "native-panic.log";
  std::uint64_t before = system_time_intervals();
  panic_log_hook(log, {})(failure("c.cpp", 1, 1, "real"));
  std::uint64_t after = system_time_intervals();
  std::string text = slurp(log);
  ASSERT_EQ(text.rfind(kEntryStart, 0), 0u) << text;
  std::size_t close = text.find(" } ");
  std::uint64_t intervals = std::stoull(text.substr(kEntryStart.size(), close - kEntryStart.size()));
  EXPECT_GE(intervals, before);
  EXPECT_LE(intervals, after);
  std::string_view rest = std::string_view(text).substr(close);
  constexpr std::string_view kFailure = " } panicked at c.cpp:1:1:\nreal\n";
  ASSERT_EQ(rest.substr(0, kFailure.size()), kFailure);
  EXPECT_EQ(rest.substr(kFailure.size(), 6), "   0: ");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
}

TEST(PanicLogHook, FailuresWhileLoggingStillReachThePreviousHook) {
  TempDir dir;
  int previous_calls = 0;
  auto previous = [&](const PanicInfo&) { ++previous_calls; };

  // The logs folder is missing: nothing is written, nothing is created.
  panic_log_hook(dir.path / "logs" / "native-panic.log", previous)(failure("a", 1, 1, "x"));
  EXPECT_FALSE(fs::exists(dir.path / "logs"));

  // The file cannot be opened.
  files::FaultyFileOps no_open;
  no_open.fail_from(files::FileOp::kOpen, 1, EACCES);
  panic_log_hook(dir.path / "native-panic.log", previous, no_open)(failure("a", 1, 1, "x"));
  EXPECT_FALSE(fs::exists(dir.path / "native-panic.log"));

  // The write fails (disk full): the entry is missing, the chain goes on.
  files::FaultyFileOps no_write;
  no_write.fail_from(files::FileOp::kWrite, 1, ENOSPC);
  panic_log_hook(dir.path / "native-panic.log", previous, no_write)(failure("a", 1, 1, "x"));
  EXPECT_EQ(slurp(dir.path / "native-panic.log"), "");

  // The time source throws.
  PanicLogSources throwing{[]() -> std::uint64_t { throw std::runtime_error("no clock"); }, {}};
  panic_log_hook(dir.path / "other.log", previous, files::real_file_ops(), throwing)(failure("a", 1, 1, "x"));

  EXPECT_EQ(previous_calls, 4);
}

// Each thread fails many times with long messages of its own; the log must hold every
// entry whole, never a piece of one inside another.
TEST(PanicLogHook, ManyThreadsFailingAtOnceLeaveWholeEntries) {
  TempDir dir;
  fs::path log = dir.path / "native-panic.log";
  std::atomic<int> previous_calls{0};
  PanicHook hook = panic_log_hook(log, [&](const PanicInfo&) { previous_calls.fetch_add(1); });
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  auto message_of = [](int thread, int n) {
    return fmt::format("t{}n{}:{}", thread, n, std::string(3000, char('a' + thread)));
  };

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kEach; ++n) {
        hook(failure("worker.cpp", static_cast<unsigned>(t), static_cast<unsigned>(n), message_of(t, n)));
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(previous_calls.load(), kThreads * kEach);

  std::string text = slurp(log);
  std::vector<std::string_view> entries;
  std::string_view rest = text;
  ASSERT_EQ(rest.rfind(kEntryStart, 0), 0u);
  while (!rest.empty()) {
    std::size_t next = rest.find(kEntryStart, kEntryStart.size());
    entries.push_back(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<int, int> next_per_thread;
  for (std::string_view entry : entries) {
    std::size_t at = entry.find(" } panicked at worker.cpp:");
    ASSERT_NE(at, std::string_view::npos) << entry.substr(0, 200);
    unsigned t = 0;
    unsigned n = 0;
    ASSERT_EQ(std::sscanf(std::string(entry.substr(at)).c_str(), " } panicked at worker.cpp:%u:%u:", &t, &n),
              2);
    std::string header = fmt::format(" }} panicked at worker.cpp:{}:{}:\n{}\n", t, n,
                                     message_of(static_cast<int>(t), static_cast<int>(n)));
    ASSERT_EQ(entry.substr(at, header.size()), header) << "entry of thread " << t << " cut or mixed";
    std::string_view trace = entry.substr(at + header.size());
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.rfind("   0: ", 0), 0u);
    EXPECT_EQ(trace.back(), '\n');
    // One thread's entries keep their order.
    EXPECT_EQ(next_per_thread[static_cast<int>(t)]++, static_cast<int>(n));
  }
}

class InstallPanicLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("XDG_STATE_HOME")) saved_state_home_ = value;
    if (const char* value = std::getenv("HOME")) saved_home_ = value;
    ::setenv("XDG_STATE_HOME", dir_.path.c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_STATE_HOME", saved_state_home_);
    restore("HOME", saved_home_);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  TempDir dir_;
  PanicHookGuard hook_guard_;
  std::optional<std::string> saved_state_home_;
  std::optional<std::string> saved_home_;
};

TEST_F(InstallPanicLog, CreatesTheLogsFolderAndChainsToTheHookInstalledBefore) {
  std::vector<std::string> seen;
  set_panic_hook([&](const PanicInfo& i) { seen.push_back(i.message); });
  install_panic_log("com.zideruduzu.desktop");
  fs::path logs = dir_.path / "com.zideruduzu.desktop" / "logs";
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_FALSE(fs::exists(logs / "native-panic.log"));  // created by the first entry

  unsigned line = 0;
  try {
    line = __LINE__ + 1;
    zdz::panic("the store lock was lost");
  } catch (...) {
    report_panic(panic_info_from_current_exception());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"the store lock was lost"}));
  std::string text = slurp(logs / "native-panic.log");
  std::string place = fmt::format(" }} panicked at {}:{}:", __FILE__, line);
  EXPECT_NE(text.find(place), std::string::npos) << text;
  EXPECT_NE(text.find(":\nthe store lock was lost\n   0: "), std::string::npos) << text;
}

TEST_F(InstallPanicLog, AnUnresolvableFolderInstallsNothing) {
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  int seen = 0;
  set_panic_hook([&](const PanicInfo&) { ++seen; });
  install_panic_log("com.zideruduzu.desktop");
  report_panic(failure("a", 1, 1, "x"));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(fs::is_empty(dir_.path));
}

TEST_F(InstallPanicLog, AnUncreatableLogsFolderStillInstallsTheChain) {
  // The local folder is a file, so `logs` cannot be made inside it.
  ::zdz::test_support::put(dir_.path / "com.zideruduzu.desktop", "not a folder");
  int seen = 0;
  set_panic_hook([&](const PanicInfo&) { ++seen; });
  install_panic_log("com.zideruduzu.desktop");
  report_panic(failure("a", 1, 1, "x"));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(slurp(dir_.path / "com.zideruduzu.desktop"), "not a folder");
}

}  // namespace
}  // namespace zdz::shell
