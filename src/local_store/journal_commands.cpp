// The journals' commands: argument reading, then the body on the thread the command's
// mode gives (the blocking pool, or the main thread inside the dispatcher call).

#include "local_store/journal_commands.hpp"

#include <cstdint>
#include <optional>

#include "core/folders.hpp"
#include "desktop/app.hpp"
#include "desktop/event_sink.hpp"
#include "local_store/replica_journal.hpp"
#include "local_store/replica_journal_state.hpp"
#include "local_store/sample_journal.hpp"

namespace zdz::local_store {

// Both arguments and the state are resolved before the job is queued, so a bad argument answers at
// once and takes no pool thread.
desktop::Reply native_replica_journal(desktop::CommandCall& call) {
  auto request = call.arg<Request>("request");
  if (!request) return call.fail(request.error());
  auto known_map_revision = call.optional_arg<std::uint64_t>("knownMapRevision");
  if (!known_map_revision) return call.fail(known_map_revision.error());
  auto state = call.state<ReplicaJournalState>();
  if (!state) return call.fail(state.error());
  // The job owns the request and a share of the state, since it may run after this function has
  // returned. `known` is itself an optional and stays empty when the caller sent no revision.
  return call.on_blocking_pool([state = *std::move(state), request = *std::move(request),
                                known = *known_map_revision](desktop::App& app) {
    return replica_journal_task(*state, app, request, known);
  });
}

desktop::Reply native_d1_sample_journal(desktop::CommandCall& call) {
  auto context = call.arg<Json>("context");
  if (!context) return call.fail(context.error());
  auto expected_revision = call.optional_arg<std::uint64_t>("expectedRevision");
  if (!expected_revision) return call.fail(expected_revision.error());
  auto patch = call.optional_arg<Json>("patch");
  if (!patch) return call.fail(patch.error());
  auto state = call.state<SampleJournalState>();
  if (!state) return call.fail(state.error());

  // From here the work runs to its end inside this call. `env` only borrows the sink on this stack
  // and the lock inside the managed state, so it must not be kept or handed to another thread.
  desktop::App& app = call.app();
  desktop::AppEventSink windows(app);
  D1JournalEnv env;
  env.identifier = app.info().identifier;
  env.roaming_data_dir = [&app] { return folders::roaming_data_dir(app.info().identifier); };
  env.windows = &windows;
  env.lock = &(*state)->lock;
  return call.reply(run_d1_sample_journal(env, {*std::move(context), *expected_revision, *std::move(patch)}));
}

desktop::Reply native_d1_sample_identity(desktop::CommandCall& call) {
  const desktop::AppInfo& info = call.app().info();
  return call.ok(d1_sample_identity(info.identifier, info.product_name));
}

// Must run while the app is being built, because `native_d1_sample_journal` fails when it finds no
// managed state. The one shared instance gives its calls the same lock.
void manage_sample_journal(desktop::AppBuilder& builder) {
  builder.manage(std::make_shared<SampleJournalState>());
}

}  // namespace zdz::local_store
