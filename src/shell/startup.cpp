// The pieces of the process entry that do not need the application: the
// browser-arguments rule and the thread with a chosen stack.

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>

#include "shell/entry.hpp"
#include "shell/messages.hpp"

namespace zdz::shell {

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

struct StartedThread {
  std::function<void()> body;
};

void* thread_main(void* arg) {
  auto* started = static_cast<StartedThread*>(arg);
  started->body();
  return nullptr;
}

}  // namespace

std::optional<std::string> browser_arguments_update(const char* current) {
  std::string value = current && valid_utf8(current) ? current : "";
  if (value.find(kAutoplayTest) != std::string::npos) return std::nullopt;
  return value + " " + std::string(kAutoplayFlag);
}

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
