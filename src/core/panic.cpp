#include "core/panic.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "core/sync.hpp"

namespace zdz {
namespace {

// Writes the failure to stderr in the same shape as a log entry's failure part.
void default_panic_hook(const PanicInfo& info) {
  std::string text =
      fmt::format("panicked at {}:{}:{}", info.location.file, info.location.line, info.location.column);
  if (info.has_message) {
    text += ":\n";
    text += info.message;
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Mutex& hook_mutex() {
  static Mutex mutex;
  return mutex;
}

PanicHook& current_hook() ZDZ_REQUIRES(hook_mutex()) {
  static PanicHook hook = default_panic_hook;
  return hook;
}

}  // namespace

PanicError::PanicError(std::string message, PanicLocation location)
    : std::runtime_error(message), location_(std::move(location)) {}

void panic(std::string_view message, const char* file, unsigned line, unsigned column) {
  throw PanicError(std::string(message), PanicLocation{file != nullptr ? file : "", line, column});
}

PanicHook set_panic_hook(PanicHook hook) {
  if (!hook) hook = default_panic_hook;
  MutexLock lock(hook_mutex());
  return std::exchange(current_hook(), std::move(hook));
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    // Only the copy is taken under the lock: hooks run concurrently on every failing
    // thread and may replace the hook themselves.
    MutexLock lock(hook_mutex());
    hook = current_hook();
  }
  try {
    hook(info);
  } catch (...) {
    // A failing hook must not turn one failure into a second, uncaught one.
  }
}

PanicInfo panic_info_from_current_exception(const char* file, unsigned line, unsigned column) {
  PanicInfo info;
  info.location = PanicLocation{file != nullptr ? file : "", line, column};
  std::exception_ptr current = std::current_exception();
  if (!current) {
    info.has_message = false;
    return info;
  }
  try {
    std::rethrow_exception(current);
  } catch (const PanicError& error) {
    info.message = error.what();
    info.location = error.location();
  } catch (const std::exception& error) {
    info.message = error.what();
  } catch (const std::string& text) {
    info.message = text;
  } catch (const char* text) {
    if (text != nullptr) {
      info.message = text;
    } else {
      info.has_message = false;
    }
  } catch (...) {
    info.has_message = false;
  }
  return info;
}

}  // namespace zdz
