// The pieces of the process entry that do not need the application: the
// browser-arguments rule and the thread with a chosen stack.

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>

#include "core/text.hpp"
#include "shell/entry.hpp"
#include "shell/messages.hpp"

namespace zdz::shell {

namespace {

// Lives on the stack of `run_on_thread_with_stack`; the new thread gets a bare pointer to it,
// which stays valid because that function joins before it returns.
struct StartedThread {
  std::function<void()> body;
};

void* thread_main(void* arg) {
  auto* started = static_cast<StartedThread*>(arg);
  started->body();
  return nullptr;
}

}  // namespace

// Null or ill-formed UTF-8 counts as empty text, so the old value is dropped then and the result
// is a space followed by the flag. No value means `kAutoplayTest` already occurs in the text and
// nothing needs changing.
std::optional<std::string> browser_arguments_update(const char* current) {
  std::string value = current && text::is_valid_utf8(current) ? current : "";
  if (value.find(kAutoplayTest) != std::string::npos) return std::nullopt;
  return value + " " + std::string(kAutoplayFlag);
}

// `code` carries the first pthread error through the steps, each of which runs only while it is 0.
// Blocks until `body` has ended; no value means it ran, a text means no thread was created.
std::optional<std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  int code = pthread_attr_init(&attributes);
  if (code == 0) code = pthread_attr_setstacksize(&attributes, stack_bytes);
  StartedThread started{std::move(body)};
  pthread_t thread;
  if (code == 0) code = pthread_create(&thread, &attributes, thread_main, &started);
  pthread_attr_destroy(&attributes);
  if (code != 0)
    return fmt::format(messages::kContextThreadFailed,
                       fmt::format("{} (os error {})", std::strerror(code), code));
  pthread_join(thread, nullptr);
  return std::nullopt;
}

}  // namespace zdz::shell
