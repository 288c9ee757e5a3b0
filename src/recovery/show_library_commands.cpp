// The show library commands: their glue and their bodies.
//
// Lock order: the Local Wi-Fi lock (inside `manage_shows_guard`), the replica gate, the
// store lock (inside `maintenance_guard` and `read_writer_stopped`).

#include "recovery/show_library_commands.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "local_store/maintenance_guards.hpp"
#include "local_store/replica.hpp"
#include "recovery/messages.hpp"

namespace zdz::recovery {

namespace {

using local_store::LocalStoreState;
using local_store::ReplicaJournalState;

// Turns bridge calls about local shows and archives into guarded work on the blocking pool. A
// command moves its arguments and the two shared services into a lambda, and the matching body
// takes the guards before it hands the store root to the function that does the file work. The
// show bodies differ in their wrapper: `listing_task` leaves the writer running, `changing_task`
// stops it and asks for the exit. The archive list opens the store itself and keeps its answer in
// `LocalStoreState`. A failed step returns at once with its own error, so the order of the steps
// decides which error the page sees.
Result<Json> under_gate(ReplicaJournalState& journal, const std::function<Result<Json>()>& work) {
  return local_store::with_replica_gate(journal, work);
}

// A listing: the guards without the stop, then `list` over the store folder.
Result<Json> listing_task(desktop::App& app, LocalStoreState& state, ReplicaJournalState& journal,
                          const std::function<Result<Json>(const store::StoreEnv&, const fs::path&)>& list) {
  // This comes before the gate to keep the lock order. The lambdas below borrow `store` by
  // reference, which holds because their result is needed before this function can return.
  auto store = local_store::manage_shows_guard(app);
  if (!store) return fail(std::move(store.error()));
  return under_gate(journal, [&] {
    // With false the writer goes on running, so a failure here needs no restart advice and is
    // passed on as it is.
    return local_store::maintenance_guard(
        **store, false, [&] { return list(state.options().env, store::store_root(**store)); });
  });
}

// A change of the library: the guards with the stop, then the exit on success.
Result<Json> changing_task(
    desktop::App& app, LocalStoreState& state, ReplicaJournalState& journal,
    const std::function<Result<Json>(const store::StoreEnv&, const fs::path&)>& change) {
  // A refusal at this point comes before the stop, so it goes back without the restart advice.
  auto store = local_store::manage_shows_guard(app);
  if (!store) return fail(std::move(store.error()));
  return under_gate(journal, [&]() -> Result<Json> {
    // With true the writer stays stopped after the guard returns. That is why both ways out below
    // deal with it: the exit after a success, the advice after a failure.
    auto changed = local_store::maintenance_guard(
        **store, true, [&] { return change(state.options().env, store::store_root(**store)); });
    // Returning here also skips the exit request, so after a failed change the application stays
    // open and can show the sentence.
    if (!changed) return fail(local_store::with_restart_advice(**store, std::move(changed.error())));
    // The reply still reaches the page: the exit path waits for the answers under way.
    app.request_exit(0);
    return changed;
  });
}

// Deleted entries stay in the reply with their flag set, unlike in `list_show_choices`, which
// leaves them out.
Json catalogue_reply(const ArchiveCatalogue& catalogue) {
  auto string_lists = [](const std::map<std::string, std::vector<std::string>>& map) {
    // Starting from an explicit object makes an empty map come out as {} and not as null. A map
    // with "k" holding "a" and "b" becomes {"k":["a","b"]}.
    Json out = Json::object();
    for (const auto& [key, values] : map) out[key] = values;
    return out;
  };
  Json entries = Json::array();
  for (const auto& entry : catalogue.entries) {
    entries.push_back(json::RecordWriter()
                          .field("archive_id", entry.archive_id)
                          .field("show_id", entry.show_id)
                          .field("title", entry.title)
                          .field("deleted", entry.deleted)
                          .field("ids", string_lists(entry.ids))
                          .done());
  }
  return json::RecordWriter()
      .field("entries", entries)
      .field("fields", string_lists(catalogue.fields))
      .done();
}

// The arguments are taken before the window is checked: a bad argument is the answer
// even from another window.
Result<void> check_main_window(desktop::CommandCall& call) {
  // The lookup of the label can fail by itself, and that error is passed on instead of the
  // sentence about the main window.
  auto label = call.window_label();
  if (!label) return fail(std::move(label.error()));
  if (*label != "main") return fail(std::string(kOpenDiagnosticsInMain));
  return {};
}

// The shared pointers keep both states alive until the pool task that holds them has finished,
// which can be after the command function has returned.
struct Services {
  std::shared_ptr<LocalStoreState> store;
  std::shared_ptr<ReplicaJournalState> journal;
};

// Runs before anything is queued, so a missing service never reaches the pool. The store is looked
// up first, and its error wins when both lookups fail.
Result<Services> services_of(desktop::CommandCall& call) {
  auto store = call.state<LocalStoreState>();
  if (!store) return fail(std::move(store.error()));
  auto journal = local_store::replica_journal_of(call);
  if (!journal) return fail(std::move(journal.error()));
  return Services{std::move(*store), std::move(*journal)};
}

// The two listings: "owner", the window, then the body.
using ListingTask = Result<Json> (*)(desktop::App&, LocalStoreState&, ReplicaJournalState&,
                                     const std::string&);

desktop::Reply owner_listing(desktop::CommandCall& call, ListingTask task) {
  auto owner = call.arg<std::string>("owner");
  if (!owner) return call.fail(std::move(owner.error()));
  if (auto main = check_main_window(call); !main) return call.fail(std::move(main.error()));
  auto services = services_of(call);
  if (!services) return call.fail(std::move(services.error()));
  // Captures are by value because the task outlives this function's locals. `task` is a plain
  // function pointer, so copying it carries no state along.
  return call.on_blocking_pool([task, s = *std::move(services), owner = *std::move(owner)](
                                   desktop::App& app) { return task(app, *s.store, *s.journal, owner); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Bodies

Result<Json> show_choices_task(desktop::App& app, LocalStoreState& store, ReplicaJournalState& journal,
                               const std::string& owner) {
  // The callback may hold `owner` by reference because `listing_task` runs it to the end before it
  // returns.
  return listing_task(app, store, journal,
                      [&](const store::StoreEnv& env, const fs::path& root) -> Result<Json> {
                        auto choices = list_show_choices(env, root, local_store::entity_scope_table(), owner);
                        if (!choices) return fail(std::move(choices.error()));
                        // An explicit array makes an owner without shows get [] and not null.
                        Json out = Json::array();
                        for (const auto& choice : *choices) out.push_back(choice.to_json());
                        return out;
                      });
}

Result<Json> show_library_task(desktop::App& app, LocalStoreState& store, ReplicaJournalState& journal,
                               const std::string& owner) {
  return listing_task(app, store, journal,
                      [&](const store::StoreEnv& env, const fs::path& root) -> Result<Json> {
                        auto library = list_show_library(env, root, local_store::entity_scope_table(), owner);
                        if (!library) return fail(std::move(library.error()));
                        return library->to_json();
                      });
}

Result<Json> show_manage_task(desktop::App& app, LocalStoreState& store, ReplicaJournalState& journal,
                              const std::string& owner, const Choice& selection,
                              const std::string& operation) {
  return changing_task(app, store, journal,
                       [&](const store::StoreEnv& env, const fs::path& root) -> Result<Json> {
                         // `selection` is only a claim from the page; the action lists the shows
                         // again and compares before it plans a change.
                         auto id = archive_maintenance_action(env, root, owner, selection, operation);
                         if (!id) return fail(std::move(id.error()));
                         return Json(std::move(*id));
                       });
}

Result<Json> show_archive_all_task(desktop::App& app, LocalStoreState& store, ReplicaJournalState& journal,
                                   const std::string& owner, const std::vector<LibraryShow>& reviewed,
                                   const std::vector<std::string>& keep) {
  return changing_task(app, store, journal,
                       [&](const store::StoreEnv& env, const fs::path& root) -> Result<Json> {
                         // Runs once for the whole list, so the reply is a single number and not a
                         // result per show.
                         auto count = archive_all_shows(env, root, owner, reviewed, keep);
                         if (!count) return fail(std::move(count.error()));
                         return Json(*count);
                       });
}

Result<Json> replica_archives_task(desktop::App& app, LocalStoreState& state, ReplicaJournalState& journal) {
  if (!local_store::is_replica_profile(state.host())) return fail(std::string(kArchivesNeedStandardProfile));
  // Opens the store directly, without `manage_shows_guard` and `maintenance_guard`, since this
  // body only reads and does not stop the writer.
  auto store = state.open(app);
  if (!store) return fail(std::move(store.error()));
  return under_gate(journal, [&]() -> Result<Json> {
    // Checked on every call, ahead of the kept list, so a list computed earlier is not answered
    // once the writer has been stopped.
    if (auto running = store::writer_stopped_error(**store); !running)
      return fail(std::move(running.error()));
    // The test and the `set` both happen under the gate, so two calls at the same time cannot both
    // compute the list.
    if (!state.archive_list().get()) {
      auto catalogue = archive_catalogue(*state.options().env.files, store::store_root(**store),
                                         local_store::entity_scope_table());
      // A failure is kept like a success, so a catalogue that could not be read gives the same
      // sentence on later calls. The errors returned above are not kept and can be gone on the
      // next call.
      state.archive_list().set(catalogue ? Result<Json>(catalogue_reply(*catalogue))
                                         : Result<Json>(fail(std::move(catalogue.error()))));
    }
    // The slot is filled on both paths by now, so the dereference holds. The reply is a copy and
    // the kept value stays in place.
    return *state.archive_list().get();
  });
}

// ---------------------------------------------------------------------------------------
// Commands

desktop::Reply native_local_show_choices(desktop::CommandCall& call) {
  return owner_listing(call, &show_choices_task);
}

desktop::Reply native_local_show_library(desktop::CommandCall& call) {
  return owner_listing(call, &show_library_task);
}

// The arguments are read in a fixed order and the first bad one is the answer, even if a later one
// is bad too.
desktop::Reply native_local_show_manage(desktop::CommandCall& call) {
  auto owner = call.arg<std::string>("owner");
  if (!owner) return call.fail(std::move(owner.error()));
  // Parsed by `Choice::read_json`, so a record with an unknown key is refused here, before the
  // writer is touched.
  auto selection = call.arg<Choice>("selection");
  if (!selection) return call.fail(std::move(selection.error()));
  // Any string passes here. `match_operation` judges the word only inside the guard, so an unknown
  // word fails after the stop and goes through `with_restart_advice`.
  auto operation = call.arg<std::string>("operation");
  if (!operation) return call.fail(std::move(operation.error()));
  if (auto main = check_main_window(call); !main) return call.fail(std::move(main.error()));
  auto services = services_of(call);
  if (!services) return call.fail(std::move(services.error()));
  // `*std::move(x)` moves the value out of its Result, so those locals must not be read after this
  // line.
  return call.on_blocking_pool([s = *std::move(services), owner = *std::move(owner),
                                selection = *std::move(selection),
                                operation = *std::move(operation)](desktop::App& app) {
    return show_manage_task(app, *s.store, *s.journal, owner, selection, operation);
  });
}

desktop::Reply native_local_show_archive_all(desktop::CommandCall& call) {
  auto owner = call.arg<std::string>("owner");
  if (!owner) return call.fail(std::move(owner.error()));
  // One malformed record refuses the whole list, so the bulk archive never starts from part of
  // what was reviewed.
  auto reviewed = call.arg<std::vector<LibraryShow>>("reviewed");
  if (!reviewed) return call.fail(std::move(reviewed.error()));
  auto keep = call.arg<std::vector<std::string>>("keep");
  if (!keep) return call.fail(std::move(keep.error()));
  if (auto main = check_main_window(call); !main) return call.fail(std::move(main.error()));
  auto services = services_of(call);
  if (!services) return call.fail(std::move(services.error()));
  return call.on_blocking_pool([s = *std::move(services), owner = *std::move(owner),
                                reviewed = *std::move(reviewed), keep = *std::move(keep)](desktop::App& app) {
    return show_archive_all_task(app, *s.store, *s.journal, owner, reviewed, keep);
  });
}

// There is no window check here, so the first thing that can fail is the lookup of the services.
desktop::Reply native_replica_archives(desktop::CommandCall& call) {
  auto services = services_of(call);
  if (!services) return call.fail(std::move(services.error()));
  return call.on_blocking_pool([s = *std::move(services)](desktop::App& app) {
    return replica_archives_task(app, *s.store, *s.journal);
  });
}

}  // namespace zdz::recovery
