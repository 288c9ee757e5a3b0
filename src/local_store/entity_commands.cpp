// The seven entity commands: their request hand-over to the blocking pool, and the
// bodies that time the store work, report the class file's size and answer the
// `StoreCommandReply`.
//
// Order: every entity command's store work runs in the state's entity lane, in the
// order the calls arrived on the main thread, so a read sees every write sent before
// it and two writes to one record land in the order they were sent. A write's job ends
// once the write is queued in the store, whose queue keeps that order, and its reply
// follows from the pass that saved it; a read first waits for the writes queued before
// it. Replies leave in the lane's order.
//
// Lock order: the store lock is taken and released inside each store operation; the
// Local Wi-Fi change feed and the health event come after it has been released.

#include <utility>

#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

namespace {

using Steady = std::chrono::steady_clock;
using StatePtr = std::shared_ptr<LocalStoreState>;
using ReplyDone = std::function<void(const std::function<StoreCommandReply()>&)>;

// Milliseconds as whole seconds plus nanoseconds, so long calls keep their precision.
double milliseconds_of(Steady::duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Times the store work of one command on the store's monotonic clock.
class Stopwatch {
 public:
  explicit Stopwatch(LocalStoreState& state)
      : clock_(*state.options().env.clock), start_(clock_.monotonic_now()) {}
  double elapsed_ms() { return milliseconds_of(clock_.monotonic_now() - start_); }

 private:
  Clock& clock_;
  Steady::time_point start_;
};

// The size of the class's own file as it is now; none when there is no such file or it
// cannot be examined.
std::optional<std::uint64_t> file_size(LocalStoreState& state, const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  auto st = state.host().files->stat(*file);
  if (!st || st->st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

StoreCommandReply failed(std::string error, double elapsed_ms) {
  StoreCommandReply reply;
  reply.error = std::move(error);
  reply.elapsed_ms = elapsed_ms;
  return reply;
}

bool is_query_field(std::string_view field) {
  return field == "id" || field == "session_id" || field == "game_session_id";
}

// Reads `request` as the command's record and runs `body` with it on the blocking pool;
// the reply is the body's envelope.
template <class Request, class Body>
desktop::Reply entity_command(desktop::CommandCall& call, Body body) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  auto request = call.arg<Request>("request");
  if (!request) return call.fail(request.error());
  return call.on_blocking_pool(
      [request = *std::move(request), state = *std::move(state), body](desktop::App& app) mutable -> Json {
        return body(app, *state, std::move(request)).to_json();
      });
}

// As `entity_command`, for a write: its body hands the reply on to the write's answer.
template <class Request, class Body>
desktop::Reply entity_write_command(desktop::CommandCall& call, Body body) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  auto request = call.arg<Request>("request");
  if (!request) return call.fail(request.error());
  return call.on_blocking_pool_later([request = *std::move(request), state = *std::move(state), body](
                                         desktop::App& app, desktop::LaterReply reply) mutable {
    // The reply is made inside the answer, so a step after the store's answer that
    // throws still answers the task failure text.
    body(app, state, std::move(request), [reply](const std::function<StoreCommandReply()>& make) mutable {
      reply.answer_with([&] { return make().to_json(); });
    });
  });
}

}  // namespace

void dispatch_entity_write(desktop::App& app, const std::shared_ptr<LocalStoreState>& state,
                           std::string_view entity, store::EntityMutation mutation, bool durable,
                           std::optional<std::string> source, EntityWriteDone done) {
  auto name = validate_entity_name(entity);
  if (!name) return done([&] { return Result<store::MutationResult>(fail(name.error())); });
  auto open = state->open(app);
  if (!open) return done([&] { return Result<store::MutationResult>(fail(open.error())); });
  auto events = state->events(app);
  // The write takes its place among the store's queued writes and this job ends, so the
  // next command of the lane starts while the write waits for its save: writes that
  // arrive while a save runs go into the next one together, and none holds a thread
  // meanwhile. The lane still answers its commands in the order they were sent.
  const bool live_play = is_live_play_class(*name);
  store::queue_entity_mutation(*open, app.runtime(), *name, std::move(mutation), durable, std::move(source),
                               events,
                               [state, store = *open, events, live_play,
                                done = std::move(done)](Result<store::MutationResult> result) {
                                 done([&] {
                                   if (result && live_play) state->lan().bump_revision();
                                   store::emit_local_store_health(*events, *store);
                                   return std::move(result);
                                 });
                               });
}

void entity_write_task(desktop::App& app, const std::shared_ptr<LocalStoreState>& state,
                       std::string_view entity, store::EntityMutation mutation, bool durable,
                       std::optional<std::string> source,
                       std::function<void(const std::function<StoreCommandReply()>&)> done) {
  auto file = store_root_paths(state->host(), entity);
  Stopwatch watch(*state);
  dispatch_entity_write(app, state, entity, std::move(mutation), durable, std::move(source),
                        [state, file = std::move(file), watch,
                         done = std::move(done)](const EntityWriteOutcome& outcome) mutable {
                          done([&] {
                            auto result = outcome();
                            const double elapsed = watch.elapsed_ms();
                            if (!result) return failed(std::move(result.error()), elapsed);
                            StoreCommandReply reply;
                            reply.value = std::move(result->value);
                            reply.elapsed_ms = elapsed;
                            reply.bytes = file_size(*state, file);
                            reply.durable = result->durable;
                            reply.revision = result->revision;
                            return reply;
                          });
                        });
}

StoreCommandReply entity_all_task(desktop::App& app, LocalStoreState& state, std::string_view entity) {
  const auto file = store_root_paths(state.host(), entity);
  Stopwatch watch(state);
  auto rows = [&]() -> Result<store::RowsSnapshot> {
    // The store is opened before the name is checked: a store that cannot open is
    // reported whatever the name.
    auto open = state.open(app);
    if (!open) return fail(open.error());
    auto name = validate_entity_name(entity);
    if (!name) return fail(name.error());
    store::wait_for_queued_writes(**open);
    return store::entity_all_rows_snapshot(**open, *name);
  }();
  const double elapsed = watch.elapsed_ms();
  if (!rows) return failed(std::move(rows.error()), elapsed);
  StoreCommandReply reply;
  reply.value = std::move(rows->rows);
  reply.elapsed_ms = elapsed;
  reply.bytes = file_size(state, file);
  reply.revision = rows->revision;
  return reply;
}

StoreCommandReply entity_query_task(desktop::App& app, LocalStoreState& state,
                                    const EntityQueryRequest& request) {
  const auto file = store_root_paths(state.host(), request.entity);
  Stopwatch watch(state);
  auto rows = [&]() -> Result<store::RowsSnapshot> {
    auto open = state.open(app);
    if (!open) return fail(open.error());
    auto name = validate_entity_name(request.entity);
    if (!name) return fail(name.error());
    if (!is_query_field(request.field) || request.value.empty())
      return fail(std::string(msg::kInvalidScopedQuery));
    store::wait_for_queued_writes(**open);
    return store::query_entity_rows(**open, *name, request.field, request.value);
  }();
  const double elapsed = watch.elapsed_ms();
  if (!rows) return failed(std::move(rows.error()), elapsed);
  StoreCommandReply reply;
  reply.value = std::move(rows->rows);
  reply.elapsed_ms = elapsed;
  reply.bytes = file_size(state, file);
  reply.revision = rows->revision;
  return reply;
}

void admit_entity_command(desktop::CommandCall& call) {
  if (auto state = call.state<LocalStoreState>()) call.join_lane((*state)->entity_lane());
}

desktop::Reply native_local_entity_all(desktop::CommandCall& call) {
  // `source` and `durable` are read like every field and play no part.
  return entity_command<EntityNameRequest>(call,
                                           [](desktop::App& app, LocalStoreState& s, EntityNameRequest r) {
                                             return entity_all_task(app, s, r.entity);
                                           });
}

desktop::Reply native_local_entity_query(desktop::CommandCall& call) {
  return entity_command<EntityQueryRequest>(call,
                                            [](desktop::App& app, LocalStoreState& s, EntityQueryRequest r) {
                                              return entity_query_task(app, s, r);
                                            });
}

desktop::Reply native_local_entity_put(desktop::CommandCall& call) {
  return entity_write_command<EntityPutRequest>(
      call, [](desktop::App& app, const StatePtr& s, EntityPutRequest r, ReplyDone done) {
        entity_write_task(app, s, r.entity, store::PutRecords{std::move(r.records)},
                          r.durable.value_or(false), std::move(r.source), std::move(done));
      });
}

desktop::Reply native_local_entity_patch(desktop::CommandCall& call) {
  return entity_write_command<EntityPatchRequest>(
      call, [](desktop::App& app, const StatePtr& s, EntityPatchRequest r, ReplyDone done) {
        entity_write_task(app, s, r.entity, store::PatchRow{std::move(r.id), std::move(r.patch)},
                          r.durable.value_or(false), std::move(r.source), std::move(done));
      });
}

desktop::Reply native_local_entity_compare_patch(desktop::CommandCall& call) {
  return entity_write_command<EntityComparePatchRequest>(
      call, [](desktop::App& app, const StatePtr& s, EntityComparePatchRequest r, ReplyDone done) {
        entity_write_task(app, s, r.entity, store::ComparePatchRows{std::move(r.where), std::move(r.patch)},
                          r.durable.value_or(false), std::move(r.source), std::move(done));
      });
}

desktop::Reply native_local_entity_delete(desktop::CommandCall& call) {
  return entity_write_command<EntityDeleteRequest>(
      call, [](desktop::App& app, const StatePtr& s, EntityDeleteRequest r, ReplyDone done) {
        entity_write_task(app, s, r.entity, store::DeleteRows{std::move(r.ids)}, r.durable.value_or(false),
                          std::move(r.source), std::move(done));
      });
}

desktop::Reply native_local_entity_clear(desktop::CommandCall& call) {
  // Clearing is always written at once, whatever `durable` says.
  return entity_write_command<EntityNameRequest>(
      call, [](desktop::App& app, const StatePtr& s, EntityNameRequest r, ReplyDone done) {
        entity_write_task(app, s, r.entity, store::ClearRows{}, r.durable.value_or(false),
                          std::move(r.source), std::move(done));
      });
}

}  // namespace zdz::local_store
