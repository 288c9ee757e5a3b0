#include "shell/entry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "content/content.hpp"
#include "context/context.hpp"
#include "core/folders.hpp"
#include "core/panic.hpp"
#include "desktop/app.hpp"
#include "desktop/headless/headless.hpp"
#include "running_games/running_games.hpp"
#if ZDZ_HAVE_GTK
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/restart.hpp"
#endif
#include "desktop/origin.hpp"
#include "desktop/single_instance.hpp"
#include "lan/local_wifi.hpp"
#include "local_games/local_games.hpp"
#include "local_store/journal_commands.hpp"
#include "local_store/local_store.hpp"
#include "local_store/replica.hpp"
#include "media/assigned_media.hpp"
#include "media/media_states.hpp"
#include "music/music.hpp"
#include "recovery/show_archives.hpp"
#include "recovery/storage_recovery.hpp"
#include "shell/dispatch.hpp"
#include "shell/lifecycle.hpp"
#include "shell/messages.hpp"
#include "shell/startup_app.hpp"
#include "windows/karaoke.hpp"
#include "windows/windows.hpp"
#include "windows/workshop.hpp"

namespace zdz::shell {

namespace {

// Live-play writes move the phones' change feed of the show hosted, if any.
class LocalWifiFeed final : public local_store::LanChangeFeed {
 public:
  explicit LocalWifiFeed(std::weak_ptr<lan::LocalWifiState> state) : state_(std::move(state)) {}
  void bump_revision() override {
    if (auto state = state_.lock()) state->bump_revision();
  }

 private:
  std::weak_ptr<lan::LocalWifiState> state_;
};

std::shared_ptr<local_store::LanChangeFeed> lan_change_feed(
    const std::shared_ptr<lan::LocalWifiState>& state) {
  return std::make_shared<LocalWifiFeed>(state);
}

// The asset protocol's run-time grants, kept by the context's scope.
class GrantedAssets final : public desktop::AssetScope {
 public:
  explicit GrantedAssets(std::shared_ptr<context::AssetScope> scope) : scope_(std::move(scope)) {}
  Result<void> allow_file(const std::filesystem::path& file) override { return scope_->allow_file(file); }
  Result<void> allow_directory(const std::filesystem::path& folder) override {
    return scope_->allow_directory(folder);
  }

 private:
  std::shared_ptr<context::AssetScope> scope_;
};

// The schemes of the context: the embedded front end and the user's media files.
void register_context_schemes(desktop::AppBuilder& builder,
                              const std::shared_ptr<const context::AppContext>& ctx) {
  builder.register_scheme(std::string(desktop::kAppScheme), [ctx](const desktop::SchemeRequest& request) {
    return context::app_scheme_response(*ctx, request);
  });
  builder.asset_resolver([ctx](std::string_view key) { return ctx->assets->get(key); });
  std::vector<std::string> scripts(ctx->page_global_scripts.begin(), ctx->page_global_scripts.end());
  builder.page_scripts(std::move(scripts));
  builder.framework_access([ctx](const desktop::FrameworkCall& call) {
    auto decision = ctx->access_table.check(
        context::AccessRequest{call.command, call.window_label, call.webview_label,
                               call.program_page ? context::PageKind::kLocal : context::PageKind::kRemote});
    return decision.has_value() && decision->governed;
  });
  auto documents = folders::documents_dir();
  if (!documents) {
    // Without a Documents folder there is no media folder to serve from.
    builder.register_scheme("asset", [](const desktop::SchemeRequest&) {
      desktop::SchemeResponse refused;
      refused.status = 403;
      return refused;
    });
    return;
  }
  auto scope = std::make_shared<context::AssetScope>(*documents);
  builder.asset_scope(std::make_shared<GrantedAssets>(scope));
  builder.register_scheme("asset", [scope](const desktop::SchemeRequest& request) {
    return context::asset_scheme_response(*scope, request, desktop::kAppOrigin);
  });
}

void prepare_browser_arguments() {
  std::string name(kBrowserArgumentsVariable);
  auto update = browser_arguments_update(std::getenv(name.c_str()));
  if (!update) return;
  // Not fatal: the pages then only lose autoplay without a gesture.
  if (::setenv(name.c_str(), update->c_str(), 1) != 0) {
    std::fprintf(stderr, "%s\n",
                 fmt::format(messages::kBrowserArgumentsNotSet, std::strerror(errno)).c_str());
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
int run(const std::vector<std::string>& args, context::EmbeddedTables (*frontend)()) {
  // 1. The context, on a thread of its own with a large stack; nothing else meanwhile.
  std::optional<Result<context::AppContext>> context;
  auto thread_failure = run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      context.emplace(context::create_generated_context(frontend()));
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
  context::AppContext built = **std::move(context);

  // 2. The browser arguments, before any window exists.
  prepare_browser_arguments();

  // 3. The windows: the shell creates them itself; the hand-over keeps a copy.
  std::vector<desktop::WindowConfig> windows = std::move(built.config.app.windows);
  built.config.app.windows.clear();
  std::vector<desktop::WindowConfig> windows_copy = windows;

  // The desktop: headless when asked for, else the window system of the display.
  const char* chosen = std::getenv("ZIDERUDUZU_DESKTOP");
  std::string desktop_name = chosen ? chosen : "";
  if (!desktop_name.empty() && desktop_name != "headless") {
    say(fmt::format(messages::kUnknownDesktop, desktop_name));
    return 1;
  }
  std::unique_ptr<desktop::headless::HeadlessDesktop> headless;
  std::unique_ptr<desktop::Backend> backend;
  if (desktop_name == "headless") {
    auto settings = desktop::headless::settings_from_environment();
    if (!settings) {
      say(settings.error());
      return 1;
    }
    headless = std::make_unique<desktop::headless::HeadlessDesktop>(STDIN_FILENO, stdout, stderr,
                                                                    *std::move(settings));
  } else {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool display = (x11 && *x11) || (wayland && *wayland);
    if (!display) {
      say(std::string(messages::kNoDisplay));
      return 1;
    }
#if ZDZ_HAVE_GTK
    auto local = folders::local_data_dir(built.config.identifier);
    if (!local) {
      say(fmt::format(messages::kBuildFailed, local.error()));
      return 1;
    }
    auto made = desktop::gtk::make_gtk_backend(desktop::gtk::GtkBackendOptions{*local / "webview"});
    if (!made) {
      say(fmt::format(messages::kBuildFailed, made.error()));
      return 1;
    }
    backend = std::move(*made);
#else
    say(std::string(messages::kNoWindowBackend));
    return 1;
#endif
  }
  // The headless driver writes its last line itself; a window system has none.
  auto finish = [&headless](int code) {
    if (headless) headless->print_exit(code);
    return code;
  };

  auto instance_folder = desktop::default_single_instance_folder(built.config.identifier);
  if (!instance_folder) {
    say(fmt::format(messages::kBuildFailed, instance_folder.error()));
    return finish(kContextFailedExitCode);
  }

  // The layer takes the context over; its schemes and rules serve every webview.
  auto ctx = std::make_shared<const context::AppContext>(std::move(built));
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{ctx->config.identifier, ctx->config.product_name, ctx->config.version,
                                ctx->config.app.windows});
  register_context_schemes(builder, ctx);

  // 4. The registrations, in their order. The six service states join as their
  // subsystems are built.
  builder.single_instance(
      [windows_copy](desktop::App& app, std::vector<std::string> later_args, std::string folder) {
        single_instance_callback(windows_copy, app, later_args, folder);
      },
      desktop::SingleInstanceOptions{args, current_folder(), *instance_folder});
  windows::manage_workshop(builder);
  builder.on_window_event(on_window_event);
  builder.setup([windows = std::move(windows)](desktop::App& app) { return setup_app(windows, app); });
  builder.manage(std::make_shared<windows::KaraokeState>());
  builder.manage(std::make_shared<local_games::LocalGameState>());
  // Other programs' windows are the X11 display's when our windows are on one.
  builder.manage(std::make_shared<running_games::RunningGameState>(
      os::default_platform(!headless && std::getenv("DISPLAY") != nullptr)));
  // One recovery state: the window gate's, the recovery commands' and the store's
  // initialisation and data folder.
  auto recovery_state = std::make_shared<recovery::storage_recovery::State>(
      recovery::storage_recovery::default_host(ctx->config.identifier));
  builder.manage(recovery_state);
  auto local_wifi = std::make_shared<lan::LocalWifiState>();
  builder.manage(local_wifi);
  builder.manage(window_services(program_lifecycle_services()));
  local_store::LocalStoreOptions store_options;
  store_options.archive_driver = recovery::run_archive_transaction;
  store_options.lan = lan_change_feed(local_wifi);
  store_options.show_hosted = [wifi = std::weak_ptr<lan::LocalWifiState>(local_wifi)] {
    auto state = wifi.lock();
    return state && lan::local_wifi_status(*state).running;
  };
  auto store =
      local_store::make_local_store_state(ctx->config.identifier, std::move(store_options), recovery_state);
  builder.manage(store);
  local_store::manage_replica_journal(builder, store);
  local_store::manage_sample_journal(builder);
  // The start-up report, the media library's way of clearing its warnings, and what
  // its check works with.
  auto startup = new_startup_state();
  auto startup_warnings = media_startup_warnings(startup);
  builder.manage<StartupState>(startup);
  builder.manage<media::StartupWarnings>(startup_warnings);
  music::manage_music_states(builder);
  auto media_states = media::manage_media_states(builder);
  content::manage_content_states(builder);
  builder.manage(new_program_exit_gate());
  builder.manage<StartupServices>(
      new_program_startup_services(ctx->config.identifier, ctx->config.product_name, ctx->config.version,
                                   startup_warnings, std::move(media_states), store));
  builder.opener_service();
  builder.dialog_service();
  builder.invoke_handler(invoke_handler);

  // 5. Build; a later launch hands over here.
  auto app = builder.build(headless ? headless->take_backend() : std::move(backend));
  if (!app) {
    if (headless) headless->stop();
    say(fmt::format(messages::kBuildFailed, app.error()));
    return finish(kContextFailedExitCode);
  }
  if (app->handed_over) {
    if (headless) headless->stop();
    if (app->handover_problem) say(*app->handover_problem);
    return finish(0);
  }

  // 6. The loop, on this thread, until an exit passes.
  desktop::RunOutcome outcome = app->app->run(run_event_handler);
  if (headless) headless->stop();
  // A check still running works with the store and the media library, and its thread
  // would outlive the statics it reaches: it stops and is joined first.
  startup->stop_checks();
  // Then the application's tasks and its services end while everything they reach is
  // still there; the store keeps no reference of ours past the application.
  startup.reset();
  startup_warnings.reset();
  store.reset();
  app->app.reset();  // every task answers before the last line
  if (outcome.fatal_error) say(*outcome.fatal_error);
#if ZDZ_HAVE_GTK
  if (outcome.restart && !headless) {
    // The windows, the tasks and the single-instance lock are gone: the program starts
    // again in this process.
    auto restarted = desktop::gtk::restart_process();
    say(restarted.error());
    return 1;
  }
#endif
  return finish(outcome.code);
}

}  // namespace

int process_main(int argc, char** argv, context::EmbeddedTables (*frontend)()) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (DisplaySwitch mode = display_switch(args); mode != DisplaySwitch::None) {
    return run_display_mode(mode, stdout);
  }
  return run(args, frontend);
}

}  // namespace zdz::shell
