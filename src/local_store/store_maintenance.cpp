// The layout cache, the legacy repair and the store information listing.

#include "local_store/store_maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/text.hpp"
#include "desktop/app.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

// Carries out the maintenance requests: listing the store's files, opening a show, switching live
// saving and repairing one class. Each command checks its arguments on the call, then hands a task
// to the blocking pool, where the store is opened and the work done. Repair has two routes: a
// library still in the flat folder is mended under the layout lock without opening the store, and
// otherwise the opened store repairs itself. Information and repair put most failures inside a
// timed reply, while the other two fail the call.
Result<std::optional<store::RepairOutcome>> repair_legacy_entity(
    const std::function<Result<void>()>& storage_gate, LayoutCache& layout, const store::StoreEnv& env,
    const fs::path& data_folder, const std::string& entity, bool fresh, store::EventSink& events) {
  using Answer = std::optional<store::RepairOutcome>;
  if (auto gate = storage_gate(); !gate) return fail(std::move(gate.error()));
  // The layout lock is held throughout, so no migration of the flat folder starts
  // while it is being repaired.
  return layout.with_lock<Answer>([&](const std::optional<Result<fs::path>>& outcome) -> Result<Answer> {
    files::FileOps& fs = *env.files;
    if (auto pending = store::refuse_while_exit_pending(fs, data_folder); !pending)
      return fail(std::move(pending.error()));
    auto present = store::check_storage_identity(fs, data_folder / store::kPartitionedFolderName);
    if (!present) return fail(std::move(present.error()));
    // An empty answer is a success, not a failure: it tells the caller that the partitioned folder
    // exists and that the repair belongs to the opened store.
    if (*present) return Answer{};
    if (auto pending = store::refuse_while_archive_pending(fs, data_folder); !pending)
      return fail(std::move(pending.error()));
    // The outcome has three cases: none yet, a failure, or a path. Only a path contradicts the
    // missing partitioned folder; after a failed resolution the repair goes on, since that is when
    // a damaged flat library may need it.
    if (outcome && *outcome) return fail(std::string(msg::kActiveStorageDisappeared));
    const fs::path flat = data_folder / store::kFlatFolderName;
    auto meta = store::lstat_if_exists(fs, flat);
    if (!meta) return fail(std::move(meta.error()));
    // The entry was read without following links, so a symbolic link to a folder is refused here
    // just like a missing folder.
    if (!*meta || !S_ISDIR((*meta)->st_mode)) return fail(std::string(msg::kMissingLegacyLibrary));
    auto repaired = store::repair_entity_in_legacy_store(flat, entity, fresh, events, env);
    if (!repaired) return fail(std::move(repaired.error()));
    return Answer(std::move(*repaired));
  });
}

namespace {

// This follows links, so a link to a folder counts as one; a path that cannot be read counts as no
// folder.
bool is_directory(files::FileOps& fs, const fs::path& path) {
  auto st = fs.stat(path);
  return st && S_ISDIR(st->st_mode);
}

// The size of a plain entry of a listing; none for folders, links and what cannot be read.
std::optional<std::uint64_t> plain_file_size(files::FileOps& fs, const fs::path& dir,
                                             const files::DirEntry& entry) {
  if (entry.is_dir || entry.is_symlink) return std::nullopt;
  // The type is asked again from the file system, because the entry may have been replaced since
  // the folder was listed.
  auto st = fs.lstat(dir / entry.name);
  if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace

std::vector<StoreFileEntry> list_store_files(files::FileOps& fs, const fs::path& root) {
  std::vector<StoreFileEntry> out;
  auto layout = fs.stat(root / store::kLayoutFileName);
  // The layout file alone is not enough. Without a shows or index folder beside it the root is
  // scanned as a flat store, and the layout file is then listed like any other.
  const bool partitioned =
      layout && S_ISREG(layout->st_mode) &&
      (is_directory(fs, root / store::kShowsFolder) || is_directory(fs, root / store::kIndexFolder));
  if (partitioned) {
    std::vector<std::pair<fs::path, std::string_view>> folders{{root / store::kGlobalFolder, "global"},
                                                               {root / store::kIndexFolder, "index"}};
    // A shows folder that cannot be listed adds nothing, and the global and index folders are
    // still scanned. Linked show folders are passed over, so the scan does not leave the store
    // through them.
    if (auto shows = fs.list_dir(root / store::kShowsFolder)) {
      for (const auto& entry : *shows)
        if (entry.is_dir && !entry.is_symlink)
          folders.emplace_back(root / store::kShowsFolder / entry.name, "show");
    }
    for (const auto& [folder, label] : folders) {
      auto entries = fs.list_dir(folder);
      if (!entries) continue;
      for (const auto& entry : *entries) {
        auto size = plain_file_size(fs, folder, entry);
        if (!size) continue;
        // The name is cut at its first dot, so "Team.json.bak" gives "Team"; a name with no dot is
        // kept whole.
        std::string base = entry.name.substr(0, entry.name.find('.'));
        // The number is the count of files accepted so far plus one, across all folders: after two
        // global files, "Team.json" of a show becomes "Team (show file 3)". Skipped entries use up
        // no number, and the later sort leaves the numbers as they are, so they need not rise down
        // the list.
        std::string name = text::path_to_text_lossy(fs::path(base)) + " (" + std::string(label) + " file " +
                           std::to_string(out.size() + 1) + ")";
        out.push_back(StoreFileEntry{std::move(name), *size});
      }
    }
  } else if (auto entries = fs.list_dir(root)) {
    for (const auto& entry : *entries) {
      auto size = plain_file_size(fs, root, entry);
      if (!size) continue;
      out.push_back(StoreFileEntry{text::path_to_text_lossy(fs::path(entry.name)), *size});
    }
  }
  // Sizes 20, 900 and 20 come out as 900, 20, 20, with the two equal ones ordered by name.
  std::stable_sort(out.begin(), out.end(), [](const StoreFileEntry& a, const StoreFileEntry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// Bodies

namespace {

using Steady = std::chrono::steady_clock;

// Whole seconds and the remaining nanoseconds are converted apart and then joined: 1.5 s is 1 and
// 500000000, which gives 1.5 and then 1500.0. The clock is monotonic, so a change of the wall
// clock does not distort the result.
double milliseconds_since(Clock& clock, Steady::time_point start) {
  auto d = clock.monotonic_now() - start;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

std::optional<std::uint64_t> file_size(files::FileOps& fs, const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  auto st = fs.stat(*file);
  // A negative size is dropped before the cast, which would turn -1 into the largest unsigned
  // value.
  if (!st || st->st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

void send_health(desktop::App& app, LocalStoreState& state, store::EntityStore& store) {
  store::emit_local_store_health(*state.events(app), store);
}

}  // namespace

StoreCommandReply store_info_task(desktop::App& app, LocalStoreState& state) {
  Clock& clock = *state.options().env.clock;
  const auto start = clock.monotonic_now();
  StoreCommandReply reply;
  auto open = state.open(app);
  if (!open) {
    reply.error = open.error();
    reply.elapsed_ms = milliseconds_since(clock, start);
    return reply;
  }
  const fs::path& root = store::store_root(**open);
  auto listed = list_store_files(*state.host().files, root);
  auto health = store::store_health_snapshot(**open);
  // Taken before the health is tested, so a failed reply carries its time too; building the JSON
  // below is not counted.
  reply.elapsed_ms = milliseconds_since(clock, start);
  // Without a health the listing already made is dropped, and the reply carries only the error and
  // the time.
  if (!health) {
    reply.error = health.error();
    return reply;
  }
  std::uint64_t total = 0;
  Json files = Json::array();
  for (const auto& entry : listed) {
    // The total covers just the listed files, so whatever the scan left out is missing from it as
    // well.
    total += entry.bytes;
    Json file = Json::object();
    file["name"] = entry.name;
    file["bytes"] = entry.bytes;
    files.push_back(std::move(file));
  }
  Json value = Json::object();
  value["ok"] = true;
  value["path"] = text::path_to_text_lossy(root);
  value["entityFiles"] = static_cast<std::uint64_t>(listed.size());
  // The version follows the host's profile, not the scan, which looks at the folder on its own;
  // the two are decided separately.
  value["layoutVersion"] = is_replica_profile(state.host()) ? 2u : 1u;
  value["bytes"] = total;
  value["files"] = std::move(files);
  value["writer"] = store::serialize_store_health(*health);
  reply.value = std::move(value);
  return reply;
}

Result<store::StoreHealth> open_show_task(desktop::App& app, LocalStoreState& state,
                                          const std::string& show_id) {
  auto open = state.open(app);
  if (!open) return fail(open.error());
  // The result is kept until the event has gone out, so windows also learn the store's state when
  // opening the show failed.
  auto result = store::open_show(**open, show_id);
  send_health(app, state, **open);
  return result;
}

Result<store::StoreHealth> set_live_task(desktop::App& app, LocalStoreState& state,
                                         const std::string& show_id, bool live) {
  // A store that cannot be opened ends the task here, before any event; past this point the event
  // is sent whether or not the checkpoint succeeds.
  auto open = state.open(app);
  if (!open) return fail(open.error());
  auto result = store::write_checkpoint(**open, show_id, live);
  send_health(app, state, **open);
  return result;
}

Result<Json> repair_entity_task(desktop::App& app, LocalStoreState& state, const std::string& entity,
                                bool fresh, bool from_main_window) {
  // Worked out before the repair and before the clock starts, so that a refusal can report a size
  // too. It is none for an invalid name, and in the partitioned layout for a class that is not
  // global.
  const auto file = store_root_paths(state.host(), entity);
  Clock& clock = *state.options().env.clock;
  const auto start = clock.monotonic_now();
  // The steps run in a lambda called on the spot, so that every early return lands in one outcome.
  // The time and size are then added in a single place, for refusals and failures as well as for a
  // finished repair.
  auto outcome = [&]() -> Result<store::RepairOutcome> {
    if (!from_main_window) return fail(std::string(msg::kRepairInMainWindow));
    auto name = validate_entity_name(entity);
    if (!name) return fail(name.error());
    if (auto gate = state.storage_gate(); !gate) return fail(gate.error());
    auto events = state.events(app);
    // Only a replica profile can have a flat library still waiting for migration, so other hosts
    // go straight to the opened store.
    if (is_replica_profile(state.host())) {
      auto data = store_data_root(state.host());
      if (!data) return fail(data.error());
      auto legacy = repair_legacy_entity([&] { return state.storage_gate(); }, state.layout(),
                                         state.options().env, *data, *name, fresh, *events);
      if (!legacy) return fail(legacy.error());
      // A value means the flat library has been repaired and the store must not be opened for it;
      // an empty answer falls through to the opened store.
      if (*legacy) return std::move(**legacy);
    }
    auto open = state.open(app);
    if (!open) return fail(open.error());
    return store::repair_entity(**open, *name, fresh, *events);
  }();
  // A restore may have mended what stopped the migration: the next opening tries again.
  if (outcome && outcome->state == "repaired") state.layout().forget_failure();

  StoreCommandReply reply;
  // The time is read before the file is measured, so it covers the repair alone.
  reply.elapsed_ms = milliseconds_since(clock, start);
  reply.bytes = file_size(*state.host().files, file);
  if (outcome) {
    auto value = store::serialize_repair_outcome(*outcome);
    if (!value) return fail(value.error());
    reply.value = std::move(*value);
  } else {
    reply.error = outcome.error();
  }
  return reply.to_json();
}

// ---------------------------------------------------------------------------------------
// Commands

desktop::Reply native_local_store_info(desktop::CommandCall& call) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  // The task owns its share of the state by moving it in, because it runs on the pool after this
  // function may have returned.
  return call.on_blocking_pool([state = *std::move(state)](desktop::App& app) -> Json {
    return store_info_task(app, *state).to_json();
  });
}

desktop::Reply native_local_store_open_show(desktop::CommandCall& call) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  auto show = call.arg<std::string>("showId");
  if (!show) return call.fail(show.error());
  auto window = call.window_label();
  if (!window) return call.fail(window.error());
  // The window is checked on the call itself, so a refused request never reaches the pool or opens
  // the store.
  if (*window != "main") return call.fail(std::string(msg::kOnlyProducerOpensShow));
  return call.on_blocking_pool(
      [state = *std::move(state), show = *std::move(show)](desktop::App& app) -> Result<Json> {
        auto health = open_show_task(app, *state, show);
        if (!health) return fail(health.error());
        return store::serialize_store_health(*health);
      });
}

desktop::Reply native_local_store_set_live(desktop::CommandCall& call) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  auto show = call.arg<std::string>("showId");
  if (!show) return call.fail(show.error());
  auto live = call.arg<bool>("live");
  if (!live) return call.fail(live.error());
  auto window = call.window_label();
  if (!window) return call.fail(window.error());
  // The window test comes before the blank-id test, so another window that sends a blank id is
  // told about the window.
  if (*window != "main") return call.fail(std::string(msg::kOnlyProducerSetsLive));
  // The show id is passed on as given; only the test trims it.
  if (text::trim_white_space(*show).empty()) return call.fail(std::string(msg::kOpenShowFirst));
  return call.on_blocking_pool(
      [state = *std::move(state), show = *std::move(show), live = *live](desktop::App& app) -> Result<Json> {
        auto health = set_live_task(app, *state, show, live);
        if (!health) return fail(health.error());
        return store::serialize_store_health(*health);
      });
}

desktop::Reply native_local_store_repair(desktop::CommandCall& call) {
  auto state = call.state<LocalStoreState>();
  if (!state) return call.fail(state.error());
  auto entity = call.arg<std::string>("entity");
  if (!entity) return call.fail(entity.error());
  auto fresh = call.arg<bool>("fresh");
  if (!fresh) return call.fail(fresh.error());
  auto window = call.window_label();
  // A label that cannot be read counts as not being the main window. The call does not fail for
  // it; the task turns it into a refusal inside the timed reply.
  const bool from_main = window && *window == "main";
  return call.on_blocking_pool([state = *std::move(state), entity = *std::move(entity), fresh = *fresh,
                                from_main](desktop::App& app) -> Result<Json> {
    return repair_entity_task(app, *state, entity, fresh, from_main);
  });
}

}  // namespace zdz::local_store
