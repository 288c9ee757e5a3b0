#pragma once
// Unexpected failures: `zdz::panic(message)` throws, and every task or thread boundary
// catches what escapes, reports it to the process-wide hook with where it was raised,
// and answers with the task failure text.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// clang 14 lacks std::source_location; the built-ins work in both compilers.
[[noreturn]] void panic(std::string_view message, const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE(), unsigned column = __builtin_COLUMN());

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook and returns the previous one, so a new hook can chain to it.
PanicHook set_panic_hook(PanicHook hook);
// Calls the current hook (the default one writes the entry to stderr).
void report_panic(const PanicInfo& info);
// Turns the exception in flight (call inside a catch block) into a PanicInfo.
PanicInfo panic_info_from_current_exception();

}  // namespace zdz
