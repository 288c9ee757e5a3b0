#pragma once
// Unexpected failures: `zdz::panic(message)` throws, and every task or thread boundary
// catches what escapes, reports it to the process-wide hook with where it was raised,
// and answers with the task failure text.

#include <functional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <stdexcept>
#include <string>
#include <string_view>

// The caller's column as a default argument. clang 14 lacks std::source_location but
// has __builtin_COLUMN; g++ 12 lacks __builtin_COLUMN but has std::source_location.
#if defined(__clang__)
#define ZDZ_CALLER_COLUMN __builtin_COLUMN()
#else
#define ZDZ_CALLER_COLUMN std::source_location::current().column()
#endif

namespace zdz {

struct PanicLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

// What a boundary caught. `message` is empty when the thrown value carried none.
struct PanicInfo {
  std::string message;
  PanicLocation location;
  bool has_message = true;
};

class PanicError : public std::runtime_error {
 public:
  PanicError(std::string message, PanicLocation location);
  const PanicLocation& location() const noexcept { return location_; }

 private:
  PanicLocation location_;
};

// Throws a PanicError placed at the caller.
[[noreturn]] void panic(std::string_view message, const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE(), unsigned column = ZDZ_CALLER_COLUMN);

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook and returns the previous one, so a new hook can chain to it; an
// empty hook puts the default one back. Any thread may call it.
PanicHook set_panic_hook(PanicHook hook);
// Calls the current hook (the default one writes the entry to stderr). Never throws:
// an exception escaping the hook is swallowed.
void report_panic(const PanicInfo& info);
// Turns the exception in flight (call inside a catch block) into a PanicInfo: a
// PanicError gives its message and place; a std::exception, std::string or C string
// gives its text, placed at the caller (the boundary that caught it); any other value
// gives no message. Called outside a catch block it gives no message.
PanicInfo panic_info_from_current_exception(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE(),
                                            unsigned column = ZDZ_CALLER_COLUMN);

}  // namespace zdz
