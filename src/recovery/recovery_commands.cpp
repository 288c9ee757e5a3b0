// The recovery commands of the recovery page and its hidden verification window, and
// the store's begin and finish of a recovery.
//
// Lock order: the replica gate, the broker lock, the observation lock, the store lock.
// The broker lock is dropped before a window is built or an event sent; the store is
// opened before the broker lock is taken, since opening it resolves the data folder
// under that same lock.

#include "core/json.hpp"
#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "local_store/maintenance_guards.hpp"
#include "local_store/replica.hpp"
#include "recovery/command_support.hpp"
#include "recovery/messages.hpp"
#include "recovery/recovery_profile.hpp"
#include "recovery/recovery_selection.hpp"
#include "recovery/storage_recovery.hpp"

namespace zdz::recovery {

namespace {

// The Failure converts to whichever Result the caller returns, so the same helper serves bodies
// that yield a plan, Json or nothing.
Failure refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// The shared pointer keeps the state alive for the caller. Callers hold on to it while they use
// references taken from it, such as `env` in begin_recovery_task.
Result<std::shared_ptr<storage_recovery::State>> recovery_state(desktop::App& app) {
  auto state = app.state<storage_recovery::State>();
  if (!state) return refuse(kRecoveryUnavailable);
  return state;
}

// Recovery commands that make sense only while recovery holds back the other windows ask this.
// Begin, finish, mode and restart do not.
bool blocked(desktop::App& app) { return recovery_blocks_windows(app); }

// The old browser storage of a recovery library may go back to optimized storage once
// it queues nothing and every identity it maps is a confirmed cloud one.
Result<void> check_finish_observation(const Observation& observed) {
  // In the JSON form an absent text is null, so the type tests below catch missing texts as well.
  const Json form = serialize_observation(observed);
  const Json& marker = form["marker"];
  const Json& queue = form["pair"]["queue"];
  // The queue is compared as text and not parsed: only the two characters `[]` pass, while `[ ]`
  // or an absent queue is refused.
  if (!marker.is_null() || !queue.is_string() || queue.get_ref<const std::string&>() != "[]")
    return refuse(kFinishSyncingRecovery);
  const Json& map = form["pair"]["map"];
  if (!map.is_string()) return refuse(kMissingRecoveryIdMap);
  auto parsed = json::parse(map.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return refuse(kInvalidRecoveryIdMap);
  // The shape of the whole map is checked before any ID is judged. With {"a": {"x": "pending"},
  // "b": 3} the answer is the invalid map, even if `pending` is not a confirmed ID.
  for (const auto& [bucket_name, bucket] : parsed->items()) {
    if (!bucket.is_object()) return refuse(kInvalidRecoveryIdMap);
    for (const auto& [local_id, remote] : bucket.items())
      if (!remote.is_string()) return refuse(kInvalidRecoveryIdMap);
  }
  // Parsed objects come sorted by key, so the first unconfirmed one is the smallest.
  for (const auto& [bucket_name, bucket] : parsed->items())
    for (const auto& [local_id, remote] : bucket.items())
      if (!local_store::is_remote_id(remote.get_ref<const std::string&>()))
        return refuse(kUnconfirmedRecoveryId);
  // An empty map `{}` gets here too, since both loops then have nothing to refuse.
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Store bodies

Result<RecoveryPlan> begin_recovery_task(desktop::App& app, const std::string& id,
                                         const Observation& observed) {
  auto recovery = recovery_state(app);
  if (!recovery) return fail(std::move(recovery.error()));
  auto store = local_store::manage_shows_guard(app);
  if (!store) return fail(std::move(store.error()));
  const store::StoreEnv& env = (*recovery)->env();
  return under_replica_gate<RecoveryPlan>(app, [&]() -> Result<RecoveryPlan> {
    if ((*recovery)->current_recovery_descriptor()) return refuse(kAlreadyInRecovery);
    // Held until the body returns. No other holder of this lock can store a selection between the
    // read below, which must find none, and select_recovery at the end.
    auto broker = (*recovery)->lock_broker();
    if (!broker) return fail(std::move(broker.error()));
    auto existing = read_recovery_selection(*env.files, (*broker)->root);
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) return refuse(kRecoveryAlreadySelected);
    const fs::path flat = (*broker)->root / std::string(local_store::kFlatStoreFolder);
    const ScopeTable scopes = local_store::entity_scope_table();
    // Returns the data folder that belongs to the flat export. The exit check, the comparison with
    // the open store and the rollback intent all build on this folder.
    auto data = check_recovery_inputs(*env.files, flat);
    if (!data) return fail(std::move(data.error()));
    if (auto pending = store::refuse_while_exit_pending(*env.files, *data); !pending)
      return fail(std::move(pending.error()));
    // Refuses a browser that already carries a marker, and an open store other than the
    // partitioned one of the checked data folder. Without the second test, a plan could be written
    // for a library that is not the one on screen.
    if (observed.marker ||
        store::store_root(**store) != *data / std::string(local_store::kPartitionedStoreFolder))
      return refuse(kWrongLibraryHandoff);
    // The intent is written first and selected second. If the guard or the write fails, the
    // function returns before select_recovery, so no selection names a plan that was not written.
    auto plan = local_store::maintenance_guard(**store, true, [&]() -> Result<RecoveryPlan> {
      return write_rollback_intent(env, flat, scopes, id, observed, *data);
    });
    if (!plan) return plan;
    if (auto selected = select_recovery(env, **broker, *plan); !selected)
      return fail(std::move(selected.error()));
    return plan;
  });
}

// Ends a recovery by marking the stored selection as split. It first requires that no show is
// hosted, that the selection is in the flat phase, that the open store is the recovery's flat
// store, and that the browser's retry data is settled. The broker lock is held from the reading of
// the selection to its marking, so the selection that was checked is the one that is marked.
Result<void> finish_recovery_task(desktop::App& app, const Observation& observed) {
  auto recovery = recovery_state(app);
  if (!recovery) return fail(std::move(recovery.error()));
  if (local_store::show_hosted(app)) return refuse(kStopLocalWifiFirst);
  auto store = local_store::open_local_store(app);
  if (!store) return fail(std::move(store.error()));
  files::FileOps& fs = *(*recovery)->env().files;
  auto broker = (*recovery)->lock_broker();
  if (!broker) return fail(std::move(broker.error()));
  auto selection = read_recovery_selection(fs, (*broker)->root);
  if (!selection) return fail(std::move(selection.error()));
  if (!*selection) return refuse(kNoRecoverySelected);
  if ((*selection)->phase != kFlatMode) return refuse(kOpenRecoveryLibrary);
  // Two levels of result: a failed lookup passes on its error, while a lookup that finds no folder
  // gets its own sentence below.
  auto profile = storage_recovery::recovery_data_dir(fs, (*broker)->root);
  if (!profile) return fail(std::move(profile.error()));
  if (!*profile) return refuse(kMissingRecoveryRoot);
  // The phase only says what was selected. This confirms that the store actually open is the flat
  // one under the recovery folder.
  if (store::store_root(**store) != **profile / std::string(local_store::kFlatStoreFolder))
    return refuse(kOpenRecoveryLibrary);
  if (auto checked = check_finish_observation(observed); !checked) return checked;
  // The recovery library is the flat store, which the maintenance guard refuses for the
  // partitioned library; every other check of the guard applies.
  return local_store::maintenance_guard(
      **store, true, [&]() -> Result<void> { return mark_selection_split(fs, **selection, (*broker)->root); },
      local_store::GuardedStore::recovery_flat);
}

// ---------------------------------------------------------------------------------------
// Commands

desktop::Reply native_recovery_mode(desktop::CommandCall& call) {
  // Answers in any window. Null means that this run is not in a recovery, which is not an error.
  auto descriptor = storage_recovery::current_recovery_descriptor(call.app());
  return call.ok(descriptor ? Json(descriptor->phase) : Json(nullptr));
}

// Serves both the main window and the verification window, and tells the page through `target`
// which of the two it is. Plan and selection are read under one hold of the broker lock, so they
// belong together.
desktop::Reply native_recovery_plan(desktop::CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  const bool target = *label == kRecoveryTargetLabel;
  if ((*label != kProducerLabel && !target) || !blocked(call.app()))
    return call.fail(std::string(kRecoveryNotPending));
  auto recovery = recovery_state(call.app());
  if (!recovery) return call.fail(recovery.error());
  Json answer = Json::object();
  {
    auto broker = (*recovery)->lock_broker();
    if (!broker) return call.fail(broker.error());
    // The plan's answer is the main thread's, but the library's partition files are
    // parsed beside it on the blocking pool.
    auto plan = load_recovery_plan(with_reads_on_blocking_pool((*recovery)->env(), call.app().runtime()),
                                   (*broker)->root);
    if (!plan) return call.fail(plan.error());
    auto selection = read_recovery_selection(*(*recovery)->env().files, (*broker)->root);
    if (!selection) return call.fail(selection.error());
    answer["plan"] = plan->to_sorted_json();
    // The selection is null if none is stored, and the plan is still sent. Sorting the keys
    // matches the order of the plan's sorted form.
    answer["selection"] = *selection ? json::sorted((*selection)->to_json()) : Json(nullptr);
  }
  answer["target"] = target;
  return call.ok(std::move(answer));
}

// Checks that the original browser still holds what the plan recorded, stores that observation for
// native_recovery_verify, then builds the hidden verification window. The null answer means only
// that the window was built; the outcome comes later, through native_recovery_target_finished.
desktop::Reply native_recovery_open_target(desktop::CommandCall& call) {
  auto observed = call.arg<Observation>("observed");
  if (!observed) return call.fail(observed.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducerLabel || !blocked(call.app())) return call.fail(std::string(kOpenRecoveryInMain));
  return call.on_blocking_pool([observed = *std::move(observed)](desktop::App& app) -> Result<Json> {
    auto recovery = recovery_state(app);
    if (!recovery) return fail(std::move(recovery.error()));
    // Carries the browser profile out of the locked block, so that the lock is released before the
    // window is built.
    std::string browser;
    {
      auto broker = (*recovery)->lock_broker();
      if (!broker) return fail(std::move(broker.error()));
      auto plan = load_recovery_plan((*recovery)->env(), (*broker)->root);
      if (!plan) return fail(std::move(plan.error()));
      const Json seen = serialize_observation(observed);
      // Both pairs pass through legacy_to_json, so member order cannot make them differ. An absent
      // text is written as null and an empty one as "", so those two do not match.
      if (!seen["marker"].is_null() ||
          json::write_compact(seen["pair"]) != json::write_compact(legacy_to_json(plan->original)))
        return refuse(kOriginalBrowserChanged);
      // Stored only after the match, so verification never starts from an observation that this
      // command refused.
      if (auto stored = (*recovery)->store_observation(observed); !stored)
        return fail(std::move(stored.error()));
      auto selection = read_recovery_selection(*(*recovery)->env().files, (*broker)->root);
      if (!selection) return fail(std::move(selection.error()));
      if (!*selection) return refuse(kMissingSelection);
      browser = (*selection)->browser;
    }
    if (app.get_window(kRecoveryTargetLabel)) return refuse(kRecoveryAlreadyRunning);
    desktop::WindowBuilder builder(app, std::string(kRecoveryTargetLabel),
                                   desktop::WebviewUrl::app(std::string(kRecoveryPage)));
    auto redirected = redirect_recovery_profile(app, std::move(builder), browser);
    if (!redirected) return fail(std::move(redirected.error()));
    redirected->title(std::string(kRecoveryTargetTitle));
    // Set before the build, so the window does not appear on screen even for a moment.
    redirected->visible(false);
    auto window = redirected->build();
    if (!window) return fail(std::move(window.error()));
    return Json(nullptr);
  });
}

// With `prepare` set it stages the recovery profile, otherwise it verifies it; both compare
// against the original observation stored earlier. `cleared` matters only for verification, yet
// the page has to send it in both cases, or the call fails while its arguments are read.
desktop::Reply native_recovery_verify(desktop::CommandCall& call) {
  auto target = call.arg<Observation>("target");
  if (!target) return call.fail(target.error());
  auto prepare = call.arg<bool>("prepare");
  if (!prepare) return call.fail(prepare.error());
  auto cleared = call.arg<bool>("cleared");
  if (!cleared) return call.fail(cleared.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kRecoveryTargetLabel || !blocked(call.app()))
    return call.fail(std::string(kWrongRecoveryWindow));
  return call.on_blocking_pool([target = *std::move(target), prepare = *prepare,
                                cleared = *cleared](desktop::App& app) -> Result<Json> {
    auto recovery = recovery_state(app);
    if (!recovery) return fail(std::move(recovery.error()));
    auto stored = (*recovery)->stored_observation();
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return refuse(kReadOriginalBrowserFirst);
    const Observation original = **stored;
    auto broker = (*recovery)->lock_broker();
    if (!broker) return fail(std::move(broker.error()));
    // The broker lock stays held for the whole step, so the selection cannot be changed meanwhile
    // by another command that takes the lock.
    auto step = prepare ? recovery_profile_staging((*recovery)->env(), **broker, original, target)
                        : verify_recovery((*recovery)->env(), **broker, original, target, cleared);
    if (!step) return fail(std::move(step.error()));
    return Json(*step);
  });
}

// Passes the verdict of the hidden window on to the main window as an event. The value is
// forwarded unchanged, so false is also a successful call; only a failed send is an error.
desktop::Reply native_recovery_target_finished(desktop::CommandCall& call) {
  auto ok = call.arg<bool>("ok");
  if (!ok) return call.fail(ok.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kRecoveryTargetLabel || !blocked(call.app()))
    return call.fail(std::string(kWrongRecoveryWindow));
  if (auto sent = call.app().emit_to(kProducerLabel, kRecoveryFinishedEvent, Json(*ok)); !sent)
    return call.fail(sent.error());
  return call.ok(nullptr);
}

desktop::Reply native_recovery_restart(desktop::CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducerLabel) return call.fail(std::string(kRestartFromMain));
  auto recovery = recovery_state(call.app());
  if (!recovery) return call.fail(recovery.error());
  {
    // The block ends before the restart, so the lock is released by then. `phase` refers into the
    // selection and is valid only inside the block.
    auto broker = (*recovery)->lock_broker();
    if (!broker) return call.fail(broker.error());
    auto selection = read_recovery_selection(*(*recovery)->env().files, (*broker)->root);
    if (!selection) return call.fail(selection.error());
    if (!*selection) return call.fail(std::string(kNoRecoverySelection));
    const std::string& phase = (*selection)->phase;
    if (phase != kPreparingPhase && phase != kPreparedPhase && phase != kFlatMode && phase != kSplitMode)
      return call.fail(std::string(kInvalidRecoveryPhase));
  }
  // The process ends here; the page's call is never answered.
  auto [pending, reply] = call.defer();
  (*recovery)->keep_unanswered(std::move(pending));
  call.app().restart();
  return reply;
}

// The shared helper reads `id` and `observed`, admits only the main window and runs the body on
// the blocking pool, so what is left here is to start the task and turn its plan into JSON.
desktop::Reply native_local_store_begin_recovery(desktop::CommandCall& call) {
  return producer_export_command(
      call, kOpenRecoveryInMain,
      [](desktop::App& app, const std::string& id, const Observation& observed) -> Result<Json> {
        auto plan = begin_recovery_task(app, id, observed);
        if (!plan) return fail(std::move(plan.error()));
        return plan->to_json();
      });
}

desktop::Reply native_local_store_finish_recovery(desktop::CommandCall& call) {
  auto observed = call.arg<Observation>("observed");
  if (!observed) return call.fail(observed.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  auto state = call.app().state<local_store::LocalStoreState>();
  // A missing store state gives false here instead of an error, and is then refused with the
  // sentence below.
  const bool flat = state && local_store::storage_mode_is_flat(state->host());
  // Exactly one open window is required. As the caller must be the main window, that one is the
  // main window itself.
  if (*label != kProducerLabel || !flat || call.app().windows().size() != 1)
    return call.fail(std::string(kFinishInRecoveryLibrary));
  return call.on_blocking_pool([observed = *std::move(observed)](desktop::App& app) -> Result<Json> {
    auto finished = finish_recovery_task(app, observed);
    if (!finished) return fail(std::move(finished.error()));
    return Json(nullptr);
  });
}

}  // namespace zdz::recovery
