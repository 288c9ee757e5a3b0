// The health, flush and profile commands.

#include "desktop/app.hpp"
#include "local_store/local_store.hpp"

namespace zdz::local_store {

// Answers the health, flush and profile requests of the front end. Health and flush move the
// shared state into a task for the blocking pool, which opens the store there and returns its
// health as JSON; a failure at any step becomes the failure of the reply. The profile is answered
// at once, from the host settings, without opening the store.
desktop::Reply native_local_store_health(desktop::CommandCall& call) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  return call.on_blocking_pool([state = *std::move(state)](desktop::App& app) -> Result<Json> {
    auto open = state->open(app);
    if (!open) return fail(open.error());
    auto health = store::store_health_snapshot(**open);
    if (!health) return fail(health.error());
    return store::serialize_store_health(*health);
  });
}

desktop::Reply native_local_store_flush(desktop::CommandCall& call) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  return call.on_blocking_pool([state = *std::move(state)](desktop::App& app) -> Result<Json> {
    auto open = state->open(app);
    if (!open) return fail(open.error());
    // A normal pass, like the writer thread's; every window then sees the new health,
    // also when the pass failed.
    auto pass = store::writer_pass(**open, false);
    // The event comes before the pass is tested, so a failed pass is still announced. A store that
    // could not be opened has returned earlier and sends nothing.
    store::emit_local_store_health(*state->events(app), **open);
    if (!pass) return fail(pass.error());
    return store::serialize_store_health(*pass);
  });
}

desktop::Reply native_replica_profile(desktop::CommandCall& call) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  return call.ok(Json(is_replica_profile((*state)->host())));
}

}  // namespace zdz::local_store
