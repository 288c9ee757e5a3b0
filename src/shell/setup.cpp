// The setup step: the build identity, the store gate, the configured windows (the
// recovery page while a recovery is unfinished) and, last, the panic log, so nothing
// that fails during start-up reaches the log.

#include <utility>

#include "media/media.hpp"
#include "recovery/storage_recovery.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/messages.hpp"
#include "windows/windows.hpp"

namespace zdz::shell {

Result<void> check_edition_profiles(const desktop::App& app) {
  for (std::string_view file : kEditionProfileFiles) {
    // No identity of this build belongs to a group that needs a profile, so a profile
    // in the front end always means the two were built for different editions.
    bool embedded = app.embedded_asset(file).has_value();
    constexpr bool kNeeded = false;
    if (embedded != kNeeded) return fail(std::string(messages::kProfilesDiffer));
  }
  return {};
}

namespace {

Result<void> create_window(desktop::App& app, const desktop::WindowConfig& entry, bool blocked) {
  desktop::WindowBuilder builder(app, entry);
  if (blocked) {
    // Only the recovery page may run while the recovery is unfinished, and it runs
    // outside the gate (the gate would refuse it).
    builder.url(desktop::WebviewUrl::app(std::string(kRecoveryPage)));
    auto window = builder.build();
    if (!window) return fail(window.error());
    return {};
  }
  auto gated = windows::gate_window(app, std::move(builder));
  if (!gated) return fail(gated.error());
  auto window = gated->build();
  if (!window) return fail(window.error());
  return {};
}

}  // namespace

Result<void> setup_app(const std::vector<desktop::WindowConfig>& windows, desktop::App& app,
                       const LifecycleServices& services) {
  const desktop::AppInfo& info = app.info();
  if (auto ns = media::media_namespace_for_app(info.identifier, info.product_name.value_or(std::string()));
      !ns) {
    return fail(ns.error());
  }
  if (auto profiles = check_edition_profiles(app); !profiles) return profiles;
  if (auto gate = services.storage_gate(app); !gate) return gate;
  // Everything changed before now was left by an earlier process; before any window
  // can ask for work that writes those names again.
  if (services.remove_leftovers) services.remove_leftovers(app, std::chrono::system_clock::now());

  for (const desktop::WindowConfig& entry : windows) {
    bool blocked = recovery::recovery_blocks_windows(app);
    if (blocked && entry.label != kProducerLabel) continue;
    if (auto created = create_window(app, entry, blocked); !created) return created;
  }

  services.install_panic_log(info.identifier);
  return {};
}

Result<void> setup_app(const std::vector<desktop::WindowConfig>& windows, desktop::App& app) {
  return setup_app(windows, app, program_lifecycle_services());
}

}  // namespace zdz::shell
