#pragma once
// The panic log: every unexpected failure of the native side appends one entry to
// `native-panic.log` in the folder `logs` of the program's local folder, then goes on
// to the hook that was installed before, so the default report is still made.
//
// An entry, byte for byte ("\n" one line feed):
//   SystemTime { intervals: <100 ns intervals since 1601-01-01 UTC> } panicked at
//   <file>:<line>:<column>[:\n<message>]\n<stack trace>\n
// (one line up to the message; the ":\n<message>" part only when the failure carries
// a message). The stack trace is the failing thread's, one frame a line:
//   "   <n>: <function>+0x<offset> (<module>) [0x<address>]"
// with the function demangled. glibc names only functions the program exports (an
// executable linked with -rdynamic); other frames keep glibc's own text,
// "<module>(+0x<offset>) [0x<address>]", whose offset `addr2line -e <module>` turns
// into a function and line.
// Only the entry's last frame line is ended by the entry's final line feed.
//
// The log file is only ever appended to; nothing here reads, rotates or cuts it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/panic.hpp"

namespace zdz::shell {

inline constexpr std::string_view kPanicLogFolder = "logs";
inline constexpr std::string_view kPanicLogFileName = "native-panic.log";

// Where an entry's time and stack trace come from. Empty members take the system's
// (`system_time_intervals`, `capture_stack_trace`); tests give fixed ones.
struct PanicLogSources {
  std::function<std::uint64_t()> now_intervals;
  std::function<std::string()> stack_trace;
};

// The current system time as 100-nanosecond intervals since 1601-01-01 00:00:00 UTC,
// to the clock's full precision. Any thread.
std::uint64_t system_time_intervals();

// The calling thread's stack as text, in the layout above, always captured (glibc's
// backtrace() and backtrace_symbols(); the frames of this function left out). Empty
// when the system gives no frames. Any thread; not for signal handlers (it allocates).
std::string capture_stack_trace();

// One whole entry, as laid out above. Pure.
std::string format_panic_entry(std::uint64_t intervals, const PanicInfo& info, std::string_view stack_trace);

// The hook that logs to `log_path`, then calls `previous` (when not empty) with the
// same failure. Runs on the failing thread, possibly on many at once, and takes no
// lock: each call opens the file for appending (creating it, never truncating),
// writes its entry, formatted in memory first, with one append (a write cut short by
// the system continues with the rest), and closes it. Nothing that goes wrong while
// logging is reported; `previous` is always called. `fs` must outlive the hook.
PanicHook panic_log_hook(std::filesystem::path log_path, PanicHook previous,
                         files::FileOps& fs = files::real_file_ops(), PanicLogSources sources = {});

// The setup step's last work: resolves the local folder of `identifier`; when it
// cannot be resolved, does nothing more. Otherwise creates `logs` in it with any
// missing parents (a failure only shows later, as entries that cannot be written) and
// installs `panic_log_hook` for `logs/native-panic.log` in place of the hook installed
// at this moment, which it chains to. Main thread (once per process).
void install_panic_log(std::string_view identifier, files::FileOps& fs = files::real_file_ops());

}  // namespace zdz::shell
