#include "shell/entry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "context/config.hpp"
#include "core/panic.hpp"
#include "desktop/app.hpp"
#include "desktop/headless/headless.hpp"
#include "desktop/single_instance.hpp"
#include "shell/dispatch.hpp"
#include "shell/lifecycle.hpp"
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

// What the context thread builds: the configuration and the package information.
struct BuiltContext {
  context::Config config;
  context::PackageInfo package;
};

Result<BuiltContext> build_context() {
  BuiltContext built;
  built.config = context::built_in_config();
  auto package = context::package_info(built.config);
  if (!package) return Failure(package.error());
  built.package = *std::move(package);
  return built;
}

void prepare_browser_arguments() {
  std::string name(kBrowserArgumentsVariable);
  auto update = browser_arguments_update(std::getenv(name.c_str()));
  if (!update) return;
  // Not fatal: the pages then only lose autoplay without a gesture.
  if (::setenv(name.c_str(), update->c_str(), 1) != 0) {
    std::fprintf(stderr, "%s\n", fmt::format(messages::kBrowserArgumentsNotSet, std::strerror(errno)).c_str());
  }
}

std::string current_folder() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

void say(const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  std::fflush(stderr);
}

// The assembly: everything after the command line.
int run(const std::vector<std::string>& args) {
  // 1. The context, on a thread of its own with a large stack; nothing else meanwhile.
  std::optional<Result<BuiltContext>> context;
  auto thread_failure = run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      context.emplace(build_context());
    } catch (...) {
      PanicInfo info = panic_info_from_current_exception();
      context.emplace(fail(info.message.empty() ? std::string("an unexpected failure") : info.message));
    }
  });
  if (thread_failure) {
    say(*thread_failure);
    return kContextFailedExitCode;
  }
  if (!*context) {
    say(fmt::format(messages::kContextFailed, context->error()));
    return kContextFailedExitCode;
  }
  BuiltContext built = **std::move(context);

  // 2. The browser arguments, before any window exists.
  prepare_browser_arguments();

  // 3. The windows: the shell creates them itself; the hand-over keeps a copy.
  std::vector<desktop::WindowConfig> windows = std::move(built.config.app.windows);
  built.config.app.windows.clear();
  std::vector<desktop::WindowConfig> windows_copy = windows;

  // The desktop.
  const char* chosen = std::getenv("ZIDERUDUZU_DESKTOP");
  std::string desktop_name = chosen ? chosen : "";
  if (desktop_name != "headless") {
    if (!desktop_name.empty()) {
      say(fmt::format(messages::kUnknownDesktop, desktop_name));
    } else {
      const char* x11 = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      bool display = (x11 && *x11) || (wayland && *wayland);
      say(std::string(display ? messages::kNoWindowBackend : messages::kNoDisplay));
    }
    return 1;
  }
  auto settings = desktop::headless::settings_from_environment();
  if (!settings) {
    say(settings.error());
    return 1;
  }
  desktop::headless::HeadlessDesktop headless(STDIN_FILENO, stdout, stderr, *std::move(settings));

  auto instance_folder = desktop::default_single_instance_folder(built.config.identifier);
  if (!instance_folder) {
    say(fmt::format(messages::kBuildFailed, instance_folder.error()));
    return kContextFailedExitCode;
  }

  // 4. The registrations, in their order. The six service states join as their
  // subsystems are built.
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{built.config.identifier, built.config.product_name, built.config.version,
                                built.config.app.windows});
  builder.single_instance(
      [windows_copy](desktop::App& app, std::vector<std::string> later_args, std::string folder) {
        single_instance_callback(windows_copy, app, later_args, folder);
      },
      desktop::SingleInstanceOptions{args, current_folder(), *instance_folder});
  builder.register_scheme("cvworkshop", workshop_scheme);
  builder.on_window_event(on_window_event);
  builder.setup([windows = std::move(windows)](desktop::App& app) { return setup_app(windows, app); });
  builder.opener_service();
  builder.dialog_service();
  builder.invoke_handler(invoke_handler);

  // 5. Build; a later launch hands over here.
  auto app = builder.build(headless.take_backend());
  if (!app) {
    headless.stop();
    say(fmt::format(messages::kBuildFailed, app.error()));
    headless.print_exit(kContextFailedExitCode);
    return kContextFailedExitCode;
  }
  if (app->handed_over) {
    headless.stop();
    if (app->handover_problem) say(*app->handover_problem);
    headless.print_exit(0);
    return 0;
  }

  // 6. The loop, on this thread, until an exit passes.
  desktop::RunOutcome outcome = app->app->run(run_event_handler);
  headless.stop();
  app->app.reset();  // every task answers before the last line
  if (outcome.fatal_error) say(*outcome.fatal_error);
  headless.print_exit(outcome.code);
  return outcome.code;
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
  if (code != 0) return fmt::format(messages::kContextThreadFailed, fmt::format("{} (os error {})", std::strerror(code), code));
  pthread_join(thread, nullptr);
  return std::nullopt;
}

int process_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (DisplaySwitch mode = display_switch(args); mode != DisplaySwitch::None) {
    return run_display_mode(mode, stdout, stderr);
  }
  return run(args);
}

}  // namespace zdz::shell
