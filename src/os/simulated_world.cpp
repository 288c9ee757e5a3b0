// The simulated world. The stacking order keeps the topmost band above the others, as
// the window system does: a window entering the band goes to its top, one leaving it to
// the top of the normal windows.

#include "os/simulated_world.hpp"

#include <algorithm>
#include <thread>

#include "core/files.hpp"
#include "core/files_util.hpp"
#include "core/sync.hpp"
#include "os/messages.hpp"
#include "os/simulated_json.hpp"

namespace zdz::os {

namespace {

// ---- JSON of the model; what is missing keeps its default ----

Json rect_json(const ScreenRect& r) { return Json::array({r.left, r.top, r.right, r.bottom}); }

// Takes exactly four integers in the order left, top, right, bottom, as rect_json writes them. One
// wrong element or another length gives the whole fallback, so a rectangle is never half read: [0,
// 0, 1920] yields the fallback, not a rectangle with a missing bottom.
ScreenRect rect_of(const Json& v, ScreenRect fallback = {}) {
  if (!v.is_array() || v.size() != 4) return fallback;
  // The types are checked before any get, because get on a string or null would throw. A number
  // written with a fraction, such as 10.0, also counts as malformed here.
  for (const Json& n : v) {
    if (!n.is_number_integer()) return fallback;
  }
  return {v[0].get<std::int32_t>(), v[1].get<std::int32_t>(), v[2].get<std::int32_t>(),
          v[3].get<std::int32_t>()};
}

std::string after_text(const InsertAfter& a) {
  switch (a.kind) {
    case InsertAfter::Kind::Top:
      return "top";
    case InsertAfter::Kind::Bottom:
      return "bottom";
    case InsertAfter::Kind::Topmost:
      return "topmost";
    case InsertAfter::Kind::NoTopmost:
      return "notopmost";
    case InsertAfter::Kind::Window:
      break;
  }
  // Only a placement behind a given window reaches this line; its text is the handle in decimal.
  return std::to_string(a.window);
}

// A window anchor is written as a number and the four fixed places as words, so after_of can tell
// them apart by JSON type alone: 5 is a window, "top" a place.
Json after_json(const InsertAfter& a) {
  if (a.kind == InsertAfter::Kind::Window) return Json(a.window);
  return Json(after_text(a));
}

// Reverse of after_json. Negative numbers, unknown words and digits inside a string such as "5"
// give nullopt, which leaves the call without an anchor.
std::optional<InsertAfter> after_of(const Json& v) {
  if (v.is_number_unsigned()) return InsertAfter::after(v.get<WindowHandle>());
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  if (s == "top") return InsertAfter::top();
  if (s == "bottom") return InsertAfter::bottom();
  if (s == "topmost") return InsertAfter::topmost();
  if (s == "notopmost") return InsertAfter::no_topmost();
  return std::nullopt;
}

const char* show_text(WindowPlacement::Show s) {
  switch (s) {
    case WindowPlacement::Show::Minimized:
      return "minimized";
    case WindowPlacement::Show::Maximized:
      return "maximized";
    case WindowPlacement::Show::Normal:
      break;
  }
  return "normal";
}

Json placement_json(const WindowPlacement& p) {
  return Json{{"flags", p.flags}, {"show", show_text(p.show)}, {"normal", rect_json(p.normal)}};
}

// Accepts any JSON value: on something other than an object each get_or returns its default,
// leaving flags 0 and a normal show state. An unknown show word also reads as normal.
WindowPlacement placement_of(const Json& v) {
  WindowPlacement p;
  p.flags = get_or<std::uint32_t>(v, "flags", 0);
  const std::string show = get_or<std::string>(v, "show", "normal");
  p.show = show == "minimized"   ? WindowPlacement::Show::Minimized
           : show == "maximized" ? WindowPlacement::Show::Maximized
                                 : WindowPlacement::Show::Normal;
  // A "normal" that is present but malformed becomes the empty rectangle; only an absent one
  // leaves the field as WindowPlacement sets it.
  if (v.is_object() && v.contains("normal")) p.normal = rect_of(v["normal"]);
  return p;
}

Json properties_json(const ThumbnailProperties& p) {
  return Json{{"flags", p.flags},
              {"destination", rect_json(p.destination)},
              {"source", rect_json(p.source)},
              {"opacity", p.opacity},
              {"visible", p.visible},
              {"sourceClientAreaOnly", p.source_client_area_only}};
}

// The defaults describe a fully opaque, visible thumbnail of the whole window. They apply member
// by member, so a partial object such as {"opacity": 128} stays visible.
ThumbnailProperties properties_of(const Json& v) {
  ThumbnailProperties p;
  p.flags = get_or<std::uint32_t>(v, "flags", 0);
  if (v.is_object() && v.contains("destination")) p.destination = rect_of(v["destination"]);
  if (v.is_object() && v.contains("source")) p.source = rect_of(v["source"]);
  p.opacity = get_or<std::uint8_t>(v, "opacity", 255);
  p.visible = get_or<bool>(v, "visible", true);
  p.source_client_area_only = get_or<bool>(v, "sourceClientAreaOnly", false);
  return p;
}

// The keys here must match those in window_of. A field left out would be lost on each pass through
// the world file, and with_world would not notice a change to it.
Json window_json(const SimWindow& w) {
  Json out{{"handle", w.handle},
           {"processId", w.process_id},
           {"threadId", w.thread_id},
           {"className", w.class_name},
           {"title", w.title},
           {"visible", w.visible},
           {"minimized", w.minimized},
           {"maximized", w.maximized},
           {"cloaked", w.cloaked ? Json(*w.cloaked) : Json(nullptr)},
           {"affinity", w.affinity ? Json(*w.affinity) : Json(nullptr)},
           {"topmost", w.topmost},
           {"rect", rect_json(w.rect)},
           {"clientInsets", rect_json(w.client_insets)},
           {"display", w.display ? Json(*w.display) : Json(nullptr)},
           {"inMoveLoop", w.in_move_loop},
           {"moveOffset", Json::array({w.move_offset.x, w.move_offset.y})},
           {"refusesMoves", w.refuses_moves},
           {"normal", rect_json(w.normal)}};
  // Written only when set. Without it source_size falls back to the window's own rectangle.
  if (w.thumbnail_size)
    out["thumbnailSize"] = Json::array({w.thumbnail_size->width, w.thumbnail_size->height});
  return out;
}

// Each member is read on its own, so one bad value doesn't discard the rest of the window.
SimWindow window_of(const Json& v) {
  SimWindow w;
  w.handle = get_or<WindowHandle>(v, "handle", 0);
  w.process_id = get_or<std::uint32_t>(v, "processId", 0);
  w.thread_id = get_or<std::uint32_t>(v, "threadId", 0);
  w.class_name = get_or<std::string>(v, "className", "");
  w.title = get_or<std::string>(v, "title", "");
  w.visible = get_or<bool>(v, "visible", true);
  w.minimized = get_or<bool>(v, "minimized", false);
  w.maximized = get_or<bool>(v, "maximized", false);
  // Three cases that get_or can't separate: an absent member keeps the default, a boolean sets the
  // value, and null or another type clears it to "unknown". The affinity below follows the same
  // scheme with an unsigned number.
  if (v.is_object() && v.contains("cloaked"))
    w.cloaked = v["cloaked"].is_boolean() ? std::optional<bool>(v["cloaked"].get<bool>()) : std::nullopt;
  if (v.is_object() && v.contains("affinity")) {
    w.affinity = v["affinity"].is_number_unsigned()
                     ? std::optional<std::uint32_t>(v["affinity"].get<std::uint32_t>())
                     : std::nullopt;
  }
  w.topmost = get_or<bool>(v, "topmost", false);
  if (v.is_object() && v.contains("rect")) w.rect = rect_of(v["rect"]);
  if (v.is_object() && v.contains("clientInsets")) w.client_insets = rect_of(v["clientInsets"]);
  if (v.is_object() && v.contains("display") && v["display"].is_string())
    w.display = v["display"].get<std::string>();
  w.in_move_loop = get_or<bool>(v, "inMoveLoop", false);
  if (v.is_object() && v.contains("moveOffset") && v["moveOffset"].is_array() &&
      v["moveOffset"].size() == 2) {
    // Each element is wrapped in a one-member object so that get_or can do its type check on it.
    // An element that isn't a number becomes 0 without affecting the other axis.
    w.move_offset = {get_or<std::int32_t>(Json{{"v", v["moveOffset"][0]}}, "v", 0),
                     get_or<std::int32_t>(Json{{"v", v["moveOffset"][1]}}, "v", 0)};
  }
  w.refuses_moves = get_or<bool>(v, "refusesMoves", false);
  // Must come after rect has been read, as rect is the fallback both when "normal" is absent and
  // when it is malformed.
  w.normal = v.is_object() && v.contains("normal") ? rect_of(v["normal"], w.rect) : w.rect;
  if (v.is_object() && v.contains("thumbnailSize") && v["thumbnailSize"].is_array() &&
      v["thumbnailSize"].size() == 2) {
    w.thumbnail_size =
        ClientSize{v["thumbnailSize"][0].get<std::int32_t>(), v["thumbnailSize"][1].get<std::int32_t>()};
  }
  return w;
}

// Leaves out what carries no information, so the log stays short. A set_position always shows its
// geometry and flags, even when they are 0; other calls show flags only when non-zero. call_of
// reads the omitted members back as 0 or empty, so nothing changes on a round trip.
Json call_json(const SimCall& c) {
  Json out{{"call", c.call}, {"window", c.window}};
  if (c.after) out["insertAfter"] = after_json(*c.after);
  if (c.call != "set_position" && c.flags != 0) out["flags"] = c.flags;
  if (c.call == "set_position") {
    out["x"] = c.x;
    out["y"] = c.y;
    out["cx"] = c.cx;
    out["cy"] = c.cy;
    out["flags"] = c.flags;
  }
  if (c.placement) out["placement"] = placement_json(*c.placement);
  if (c.properties) out["properties"] = properties_json(*c.properties);
  if (!c.text.empty()) out["text"] = c.text;
  return out;
}

// Optional parts stay unset when their member is absent. A present "placement" or "properties"
// sets the optional even if its content is malformed, filled with the defaults of its reader.
SimCall call_of(const Json& v) {
  SimCall c;
  c.call = get_or<std::string>(v, "call", "");
  c.window = get_or<WindowHandle>(v, "window", 0);
  if (v.is_object() && v.contains("insertAfter")) c.after = after_of(v["insertAfter"]);
  c.x = get_or<std::int32_t>(v, "x", 0);
  c.y = get_or<std::int32_t>(v, "y", 0);
  c.cx = get_or<std::int32_t>(v, "cx", 0);
  c.cy = get_or<std::int32_t>(v, "cy", 0);
  c.flags = get_or<std::uint32_t>(v, "flags", 0);
  if (v.is_object() && v.contains("placement")) c.placement = placement_of(v["placement"]);
  if (v.is_object() && v.contains("properties")) c.properties = properties_of(v["properties"]);
  c.text = get_or<std::string>(v, "text", "");
  return c;
}

// Shared area of two rectangles in pixels, 0 when they are apart or only touch. The sides are
// widened to 64 bits before subtracting, so neither the difference nor the product overflows 32
// bits.
std::int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
  const std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  const std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  // Both sides must be positive before multiplying: rectangles apart on both axes give, say, -10
  // and -20, whose product 200 would look like a real overlap.
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

// ---- the model ----

SimWindow* WorldModel::find(WindowHandle handle) {
  // Handle 0 means "no window" throughout the model. The pointer returned below goes into the
  // windows vector, so it is valid only until open, close or restack changes that vector.
  if (handle == 0) return nullptr;
  for (SimWindow& w : windows) {
    if (w.handle == handle) return &w;
  }
  return nullptr;
}

// Asks whether a planned failure applies to this call and uses it up. A positive count falls by
// one per hit, so times 2 fails two calls and lets the third through; 0 is spent, and a negative
// count fails forever. The code is written only when the result is true. Because asking changes
// the model, callers ask once per operation.
bool WorldModel::fails(const std::string& call, std::uint32_t* code) {
  auto it = failures.find(call);
  if (it == failures.end() || it->second.times == 0) return false;
  if (code != nullptr) *code = it->second.code;
  if (it->second.times > 0) --it->second.times;
  return true;
}

// Moves one window in the list, whose front is the top of the stack, by copying it, erasing it and
// inserting the copy. The list must stay in two runs, topmost windows first and then normal ones.
// Pointers and iterators into windows are stale after a call that moves something. An unknown
// handle changes nothing.
void WorldModel::restack(WindowHandle handle, InsertAfter after) {
  auto it =
      std::find_if(windows.begin(), windows.end(), [&](const SimWindow& w) { return w.handle == handle; });
  if (it == windows.end()) return;
  SimWindow moving = *it;
  // A window can't go behind itself: once erased below it could no longer be found as its own
  // anchor. This and the missing anchor are settled before anything is altered.
  if (after.kind == InsertAfter::Kind::Window && after.window == handle) return;
  const SimWindow* anchor = after.kind == InsertAfter::Kind::Window ? find(after.window) : nullptr;
  if (after.kind == InsertAfter::Kind::Window && anchor == nullptr) return;
  // Leaving the topmost band only happens by its own request; a normal window placed
  // below a topmost one joins the band's bottom, as the window system keeps the band whole.
  switch (after.kind) {
    case InsertAfter::Kind::Topmost:
      moving.topmost = true;
      break;
    case InsertAfter::Kind::NoTopmost:
      if (!moving.topmost) return;  // already a normal window: its place stays
      moving.topmost = false;
      break;
    // The end of the list lies below the normal windows, so a window sent there has to give up
    // topmost or the band would be split in two.
    case InsertAfter::Kind::Bottom:
      moving.topmost = false;
      break;
    // The window takes the band of its anchor, in both directions: behind a topmost window it
    // becomes topmost, behind a normal one it becomes normal. Sitting right next to the anchor, it
    // then keeps the runs whole.
    case InsertAfter::Kind::Window:
      moving.topmost = anchor->topmost;
      break;
    case InsertAfter::Kind::Top:
      break;
  }
  // The handle is saved because erase shifts the elements, after which the anchor pointer may
  // refer to a different window or past the end.
  const WindowHandle anchor_handle = anchor != nullptr ? anchor->handle : 0;
  windows.erase(it);
  // Finds the first window of a band, or the end of the list when that band is empty, which is
  // then the right place to insert.
  auto band_top = [&](bool topmost) {
    return std::find_if(windows.begin(), windows.end(),
                        [&](const SimWindow& w) { return w.topmost == topmost; });
  };
  switch (after.kind) {
    case InsertAfter::Kind::Window: {
      auto at = std::find_if(windows.begin(), windows.end(),
                             [&](const SimWindow& w) { return w.handle == anchor_handle; });
      // The anchor is known to exist and to differ from the moved window, so the search succeeds
      // and the next position is directly below it.
      windows.insert(at + 1, moving);
      return;
    }
    case InsertAfter::Kind::Bottom:
      windows.push_back(moving);
      return;
    case InsertAfter::Kind::Top:
    case InsertAfter::Kind::Topmost:
    case InsertAfter::Kind::NoTopmost: {
      // With T1, T2 topmost and A, B normal in the list T1 T2 A B: Top on B gives T1 T2 B A, Top
      // on T2 gives T2 T1 A B, and NoTopmost on T1 gives T2 T1 A B with T1 now the first normal
      // window.
      if (moving.topmost) {
        windows.insert(windows.begin(), moving);
      } else {
        auto at = band_top(false);
        windows.insert(at, moving);
      }
      return;
    }
  }
}

// Adds a window at the top of its band and returns its handle. Callers pass handle 0 to get a
// fresh one: with next_id 1 it is 0x100001. The counter also feeds thumbnail ids and process ids,
// so numbers from those three are not consecutive.
WindowHandle WorldModel::open(SimWindow window) {
  if (window.handle == 0) window.handle = 0x100000 + next_id++;
  // A window without a restored rectangle takes its current one, so leaving a minimized or
  // maximized state later has somewhere to return to.
  if (window.normal == ScreenRect{}) window.normal = window.rect;
  // Both values are taken out before the window is moved into the list.
  const WindowHandle handle = window.handle;
  const bool topmost = window.topmost;
  auto at = topmost
                ? windows.begin()
                : std::find_if(windows.begin(), windows.end(), [](const SimWindow& w) { return !w.topmost; });
  windows.insert(at, std::move(window));
  return handle;
}

// Removes the window only. Thumbnails that show it stay registered, and source_size then reports
// their source as gone. An unknown handle is ignored.
void WorldModel::close(WindowHandle handle) {
  std::erase_if(windows, [&](const SimWindow& w) { return w.handle == handle; });
}

// This is both the file format and the way with_world detects changes: a model field that isn't
// written here is neither kept in the file nor able to trigger a write.
Json world_to_json(const WorldModel& world) {
  Json windows = Json::array();
  for (const SimWindow& w : world.windows) windows.push_back(window_json(w));
  Json monitors = Json::array();
  for (const DisplayMonitor& m : world.monitors) {
    monitors.push_back(
        Json{{"deviceName", m.device_name}, {"rect", rect_json(m.rect)}, {"primary", m.primary}});
  }
  Json adapters = Json::array();
  for (const DisplayAdapter& a : world.adapters) {
    adapters.push_back(Json{{"deviceName", a.device_name}, {"hardwareIds", a.hardware_ids}});
  }
  Json processes = Json::object();
  // JSON member names are strings, so the process id is written in decimal and parsed back in
  // world_from_json.
  for (const auto& [pid, path] : world.processes) processes[std::to_string(pid)] = path.string();
  Json programs = Json::array();
  for (const SimProgram& p : world.programs) {
    Json pw = Json::array();
    for (const SimWindow& w : p.windows) pw.push_back(window_json(w));
    programs.push_back(Json{{"path", p.path.string()}, {"windows", pw}});
  }
  Json thumbnails = Json::array();
  for (const SimThumbnail& t : world.thumbnails) {
    Json tj{{"id", t.id}, {"destination", t.destination}, {"source", t.source}};
    // Null marks a thumbnail that has been registered but not yet updated.
    tj["properties"] = t.properties ? properties_json(*t.properties) : Json(nullptr);
    thumbnails.push_back(tj);
  }
  Json calls = Json::array();
  for (const SimCall& c : world.calls) calls.push_back(call_json(c));
  Json failures = Json::object();
  for (const auto& [name, f] : world.failures) failures[name] = Json{{"times", f.times}, {"code", f.code}};
  return Json{{"thisProcessId", world.this_process_id},
              {"shellWindow", world.shell_window},
              {"foreground", world.foreground},
              {"nextId", world.next_id},
              {"composite", world.composite},
              {"windows", windows},
              {"monitors", monitors},
              {"adapters", adapters},
              {"processes", processes},
              {"programs", programs},
              {"thumbnails", thumbnails},
              {"failures", failures},
              {"calls", calls},
              {"virtualDisplay", driver_to_json(world.driver)}};
}

// Only a value that isn't an object is an error. Everything inside is optional, so a test can
// write just the parts it needs, and an empty object gives a world with no windows.
Result<WorldModel> world_from_json(const Json& v) {
  if (!v.is_object()) return fail("The simulated world is not a JSON object.");
  WorldModel w;
  w.this_process_id = get_or<std::uint32_t>(v, "thisProcessId", w.this_process_id);
  w.shell_window = get_or<WindowHandle>(v, "shellWindow", 0);
  w.foreground = get_or<WindowHandle>(v, "foreground", 0);
  w.next_id = get_or<std::uint64_t>(v, "nextId", 1);
  w.composite = get_or<bool>(v, "composite", true);
  // Runs fn for each item of a list member; a missing member or one that isn't an array leaves the
  // list empty.
  auto each = [&](const char* key, const auto& fn) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_array()) return;
    for (const Json& item : *it) fn(item);
  };
  // The order in the file is the stacking order, top first, and is taken over unchanged. Topmost
  // windows therefore have to be listed ahead of normal ones.
  each("windows", [&](const Json& j) { w.windows.push_back(window_of(j)); });
  each("monitors", [&](const Json& j) {
    DisplayMonitor m;
    m.device_name = get_or<std::string>(j, "deviceName", "");
    if (j.is_object() && j.contains("rect")) m.rect = rect_of(j["rect"]);
    m.primary = get_or<bool>(j, "primary", false);
    w.monitors.push_back(m);
  });
  each("adapters", [&](const Json& j) {
    DisplayAdapter a;
    a.device_name = get_or<std::string>(j, "deviceName", "");
    a.hardware_ids = get_or<std::vector<std::string>>(j, "hardwareIds", {});
    w.adapters.push_back(a);
  });
  if (auto it = v.find("processes"); it != v.end() && it->is_object()) {
    for (const auto& [pid, path] : it->items()) {
      // The try sits inside the loop so that a name stoul can't read, such as "abc", costs only
      // that entry.
      try {
        if (path.is_string())
          w.processes[static_cast<std::uint32_t>(std::stoul(pid))] = path.get<std::string>();
      } catch (const std::exception&) {
      }
    }
  }
  // The windows of a program are templates: they aren't on the screen until launch opens copies of
  // them.
  each("programs", [&](const Json& j) {
    SimProgram p;
    p.path = get_or<std::string>(j, "path", "");
    if (j.is_object() && j.contains("windows") && j["windows"].is_array()) {
      for (const Json& pw : j["windows"]) p.windows.push_back(window_of(pw));
    }
    w.programs.push_back(p);
  });
  each("thumbnails", [&](const Json& j) {
    SimThumbnail t;
    t.id = get_or<ThumbnailId>(j, "id", 0);
    t.destination = get_or<WindowHandle>(j, "destination", 0);
    t.source = get_or<WindowHandle>(j, "source", 0);
    // Null is skipped here, so "not yet updated" survives a round trip.
    if (j.is_object() && j.contains("properties") && j["properties"].is_object())
      t.properties = properties_of(j["properties"]);
    w.thumbnails.push_back(t);
  });
  each("calls", [&](const Json& j) { w.calls.push_back(call_of(j)); });
  if (auto it = v.find("virtualDisplay"); it != v.end()) w.driver = driver_from_json(*it);
  if (auto it = v.find("failures"); it != v.end() && it->is_object()) {
    for (const auto& [name, f] : it->items()) {
      // Without "times" the call fails every time, so {"enumerate": {}} is enough to break the
      // list permanently.
      w.failures[name] =
          SimFailure{get_or<int>(f, "times", -1), get_or<std::uint32_t>(f, "code", 0x80004005)};
    }
  }
  return w;
}

// ---- the service ----

SimulatedOs::SimulatedOs(WorldModel world) : memory_(std::move(world)) {}

// Only stores the path. The file is read anew at each access, so it need not exist yet and edits
// made from outside show up on the next call.
std::shared_ptr<SimulatedOs> SimulatedOs::in_file(std::filesystem::path path) {
  auto out = std::make_shared<SimulatedOs>();
  out->file_ = std::move(path);
  return out;
}

// The single way to the model: every service method runs its work as one step in here, whole with
// respect to other threads. A step must work on the model it is given and not call back into
// SimulatedOs, which would take mutex_ again. References to the model must not outlive the step,
// since with a file the model is a local object.
void SimulatedOs::with_world(const std::function<void(WorldModel&)>& step) {
  MutexLock lock(mutex_);
  if (!file_) {
    step(memory_);
    return;
  }
  // Another process (the test) edits the file between our calls: the lock file keeps
  // each transaction whole, the world file itself is replaced whole.
  files::FileOps& ops = files::real_file_ops();
  // The lock stays in scope until the function returns, so reading, stepping and replacing form
  // one transaction.
  auto held = files::FileLock::acquire(ops, file_->string() + ".lock");
  // A file that is missing, unreadable, not JSON or not an object leaves this default world in
  // place, and the step runs on it.
  WorldModel world;
  if (auto bytes = files::read_file(ops, *file_); bytes) {
    if (auto parsed = json::parse(*bytes); parsed) {
      if (auto read = world_from_json(*parsed); read) world = std::move(*read);
    }
  }
  // Taken from the model as read, not from the file's bytes. Different spacing or unknown members
  // in a file edited by hand therefore don't count as a change.
  const std::string before = json::write_compact(world_to_json(world));
  step(world);
  const std::string after = json::write_pretty(world_to_json(world));
  // Plain queries leave the file untouched. A query that uses up a counted failure does change the
  // world and is written, which is what makes the countdown hold across calls.
  if (json::write_compact(world_to_json(world)) != before) (void)files::durable_replace(ops, *file_, after);
}

// Returns a full copy, which can be examined without holding the lock and doesn't follow later
// changes.
WorldModel SimulatedOs::snapshot() {
  WorldModel copy;
  with_world([&](WorldModel& w) { copy = w; });
  return copy;
}

// Runs a step and carries its result out of with_world. R needs a default value to start from, and
// must be a value rather than a pointer or reference into the model, which may be gone once
// with_world returns.
template <class R>
R SimulatedOs::read(const std::function<R(WorldModel&)>& step) {
  R out{};
  with_world([&](WorldModel& w) { out = step(w); });
  return out;
}

// Mirrors one of the program's real windows in the world. The first note creates the entry at the
// top of its band; later ones update it in place, so repeating a note doesn't raise the window.
void SimulatedOs::note_own_window(WindowHandle handle, const ScreenRect& rect,
                                  const ScreenRect& client_insets, bool visible, bool minimized,
                                  bool topmost) {
  with_world([&](WorldModel& w) {
    SimWindow* known = w.find(handle);
    if (known == nullptr) {
      SimWindow own;
      own.handle = handle;
      own.process_id = w.this_process_id;
      own.thread_id = 1;
      own.class_name = "zideruduzu";
      own.topmost = topmost;
      own.rect = rect;
      w.open(own);
      // Looked up again because open stores the window inside the list; the local copy isn't the
      // one to update.
      known = w.find(handle);
    }
    known->rect = rect;
    known->normal = rect;
    known->client_insets = client_insets;
    known->visible = visible;
    known->minimized = minimized;
    // Comes last, since restack moves the entry and leaves known stale. A window just created
    // already has the right band and skips it.
    if (known->topmost != topmost)
      w.restack(handle, topmost ? InsertAfter::topmost() : InsertAfter::no_topmost());
  });
}

void SimulatedOs::forget_own_window(WindowHandle handle) {
  with_world([&](WorldModel& w) {
    SimWindow* known = w.find(handle);
    // The process check keeps a handle that belongs to another simulated program from being closed
    // through this path.
    if (known != nullptr && known->process_id == w.this_process_id) w.close(handle);
  });
}

// Adds the caller's clock and sleeper to the services of platform_of. The shared pointer below has
// a deleter that does nothing, so dropping the Platform doesn't destroy this object, which may
// live on the stack or have another owner.
Platform SimulatedOs::platform(Clock* clock, Sleeper* sleeper) {
  // The caller keeps this object alive as long as the services are used.
  std::shared_ptr<SimulatedOs> self(this, [](SimulatedOs*) {});
  Platform p = platform_of(self);
  p.clock = clock;
  p.sleeper = sleeper;
  return p;
}

// Lists the handles from the top of the stack down, hidden and minimized windows included;
// filtering is left to the caller.
Result<std::vector<WindowHandle>> SimulatedOs::enumerate() {
  return read<Result<std::vector<WindowHandle>>>([](WorldModel& w) -> Result<std::vector<WindowHandle>> {
    if (w.fails("enumerate")) return fail("The simulated window list failed.");
    std::vector<WindowHandle> out;
    for (const SimWindow& win : w.windows) out.push_back(win.handle);
    return out;
  });
}

std::optional<ThreadProcess> SimulatedOs::thread_process(WindowHandle window) {
  return read<std::optional<ThreadProcess>>([&](WorldModel& w) -> std::optional<ThreadProcess> {
    const SimWindow* win = w.find(window);
    if (win == nullptr) return std::nullopt;
    return ThreadProcess{win->thread_id, win->process_id};
  });
}

// An unknown window gives nullopt, which stays distinct from a window whose name is empty. The
// title below works the same way.
std::optional<std::string> SimulatedOs::class_name(WindowHandle window) {
  return read<std::optional<std::string>>([&](WorldModel& w) -> std::optional<std::string> {
    const SimWindow* win = w.find(window);
    if (win == nullptr) return std::nullopt;
    return win->class_name;
  });
}

std::optional<std::string> SimulatedOs::title(WindowHandle window) {
  return read<std::optional<std::string>>([&](WorldModel& w) -> std::optional<std::string> {
    const SimWindow* win = w.find(window);
    if (win == nullptr) return std::nullopt;
    return win->title;
  });
}

// An unknown window counts as not visible; the minimized and maximized queries below answer false
// in the same way.
bool SimulatedOs::is_visible(WindowHandle window) {
  return read<bool>([&](WorldModel& w) {
    const SimWindow* win = w.find(window);
    return win != nullptr && win->visible;
  });
}

bool SimulatedOs::is_minimized(WindowHandle window) {
  return read<bool>([&](WorldModel& w) {
    const SimWindow* win = w.find(window);
    return win != nullptr && win->minimized;
  });
}

bool SimulatedOs::is_maximized(WindowHandle window) {
  return read<bool>([&](WorldModel& w) {
    const SimWindow* win = w.find(window);
    return win != nullptr && win->maximized;
  });
}

// Nullopt has two sources: the window doesn't exist, or its cloaked state is itself unknown in the
// model. display_affinity behaves alike.
std::optional<bool> SimulatedOs::is_cloaked(WindowHandle window) {
  return read<std::optional<bool>>([&](WorldModel& w) -> std::optional<bool> {
    const SimWindow* win = w.find(window);
    if (win == nullptr) return std::nullopt;
    return win->cloaked;
  });
}

std::optional<std::uint32_t> SimulatedOs::display_affinity(WindowHandle window) {
  return read<std::optional<std::uint32_t>>([&](WorldModel& w) -> std::optional<std::uint32_t> {
    const SimWindow* win = w.find(window);
    if (win == nullptr) return std::nullopt;
    return win->affinity;
  });
}

WindowHandle SimulatedOs::shell_window() {
  return read<WindowHandle>([](WorldModel& w) { return w.shell_window; });
}

std::uint32_t SimulatedOs::this_process_id() {
  return read<std::uint32_t>([](WorldModel& w) { return w.this_process_id; });
}

// Builds the placement from the window's state; minimized wins when both flags are set.
std::optional<WindowPlacement> SimulatedOs::placement(WindowHandle window) {
  return read<std::optional<WindowPlacement>>([&](WorldModel& w) -> std::optional<WindowPlacement> {
    const SimWindow* win = w.find(window);
    // The window is checked first, so a call on an unknown handle doesn't use up a planned
    // failure. The other methods with this condition rely on the same order.
    if (win == nullptr || w.fails("placement")) return std::nullopt;
    WindowPlacement p;
    p.show = win->minimized   ? WindowPlacement::Show::Minimized
             : win->maximized ? WindowPlacement::Show::Maximized
                              : WindowPlacement::Show::Normal;
    // In the normal state the current rectangle is the restored one; otherwise the remembered one
    // is given.
    p.normal = p.show == WindowPlacement::Show::Normal ? win->rect : win->normal;
    return p;
  });
}

// The attempt is logged before it is checked, so failed calls appear in the list too.
bool SimulatedOs::set_placement(WindowHandle window, const WindowPlacement& placement) {
  return read<bool>([&](WorldModel& w) {
    SimCall call{"set_placement", window};
    call.placement = placement;
    w.calls.push_back(call);
    SimWindow* win = w.find(window);
    if (win == nullptr || w.fails("set_placement")) return false;
    win->normal = placement.normal;
    win->minimized = placement.show == WindowPlacement::Show::Minimized;
    win->maximized = placement.show == WindowPlacement::Show::Maximized;
    // A minimized or maximized window keeps its present rectangle; the new one waits in normal
    // until show_no_activate or a normal placement applies it.
    if (placement.show == WindowPlacement::Show::Normal) win->rect = placement.normal;
    return true;
  });
}

std::optional<bool> SimulatedOs::is_topmost(WindowHandle window) {
  return read<std::optional<bool>>([&](WorldModel& w) -> std::optional<bool> {
    const SimWindow* win = w.find(window);
    if (win == nullptr) return std::nullopt;
    return win->topmost;
  });
}

// Applies move, size and stacking in that order, each unless its flag switches it off. A window
// that refuses moves keeps its rectangle and the call still returns true, so a caller learns the
// real outcome only by reading window_rect.
bool SimulatedOs::set_position(WindowHandle window, InsertAfter after, std::int32_t x, std::int32_t y,
                               std::int32_t cx, std::int32_t cy, std::uint32_t flags) {
  return read<bool>([&](WorldModel& w) {
    SimCall call{"set_position", window, after, x, y, cx, cy, flags};
    w.calls.push_back(call);
    SimWindow* win = w.find(window);
    if (win == nullptr || w.fails("set_position")) return false;
    if ((flags & kNoMove) == 0 && !win->refuses_moves) {
      const std::int32_t width = win->rect.right - win->rect.left;
      const std::int32_t height = win->rect.bottom - win->rect.top;
      // The offset makes a window land beside the requested point: x 100 with an offset of 8 gives
      // left 108. The old width and height are carried over, so a move alone doesn't resize.
      win->rect.left = x + win->move_offset.x;
      win->rect.top = y + win->move_offset.y;
      win->rect.right = win->rect.left + width;
      win->rect.bottom = win->rect.top + height;
    }
    // Has to follow the move, as right and bottom are measured from the new corner: moved to 100,
    // 50 without an offset and sized 400 by 300, the window ends as 100, 50, 500, 350.
    if ((flags & kNoSize) == 0 && !win->refuses_moves) {
      win->rect.right = win->rect.left + cx;
      win->rect.bottom = win->rect.top + cy;
    }
    // The restored rectangle follows only in the normal state; a minimized or maximized window
    // keeps the one it will return to.
    if ((flags & kNoMove) == 0 || (flags & kNoSize) == 0) {
      if (!win->minimized && !win->maximized) win->normal = win->rect;
    }
    // Last, because restack makes win stale. It also applies to a window that refuses moves.
    if ((flags & kNoZOrder) == 0) w.restack(window, after);
    return true;
  });
}

// Makes the window visible and restores it if needed, leaving both the foreground window and the
// stacking order as they are.
bool SimulatedOs::show_no_activate(WindowHandle window) {
  return read<bool>([&](WorldModel& w) {
    w.calls.push_back(SimCall{"show_no_activate", window});
    SimWindow* win = w.find(window);
    if (win == nullptr || w.fails("show_no_activate")) return false;
    // Tested before the flags are cleared, since they tell whether the current rectangle has to be
    // replaced.
    if (win->minimized || win->maximized) win->rect = win->normal;
    win->minimized = false;
    win->maximized = false;
    win->visible = true;
    return true;
  });
}

// The list runs from the top down, so the window above is the previous entry. The result 0 stands
// both for the topmost entry and for an unknown window.
WindowHandle SimulatedOs::window_above(WindowHandle window) {
  return read<WindowHandle>([&](WorldModel& w) -> WindowHandle {
    for (std::size_t i = 0; i < w.windows.size(); ++i) {
      if (w.windows[i].handle == window) return i == 0 ? 0 : w.windows[i - 1].handle;
    }
    return 0;
  });
}

WindowHandle SimulatedOs::foreground() {
  return read<WindowHandle>([](WorldModel& w) { return w.foreground; });
}

std::optional<ScreenRect> SimulatedOs::window_rect(WindowHandle window) {
  return read<std::optional<ScreenRect>>([&](WorldModel& w) -> std::optional<ScreenRect> {
    const SimWindow* win = w.find(window);
    if (win == nullptr || w.fails("window_rect")) return std::nullopt;
    return win->rect;
  });
}

// The outer size less the insets: 800 by 600 with insets 8, 31, 8, 8 leaves 784 by 561. Insets
// larger than the window give 0, not a negative size.
std::optional<ClientSize> SimulatedOs::client_size(WindowHandle window) {
  return read<std::optional<ClientSize>>([&](WorldModel& w) -> std::optional<ClientSize> {
    const SimWindow* win = w.find(window);
    if (win == nullptr || w.fails("client_size")) return std::nullopt;
    return ClientSize{
        std::max(0, win->rect.right - win->rect.left - win->client_insets.left - win->client_insets.right),
        std::max(0, win->rect.bottom - win->rect.top - win->client_insets.top - win->client_insets.bottom)};
  });
}

// Only the left and top insets matter: with left 100 and an inset of 8, client x 10 is screen x
// 118. The point isn't limited to the client area.
std::optional<ScreenPoint> SimulatedOs::client_to_screen(WindowHandle window, ScreenPoint point) {
  return read<std::optional<ScreenPoint>>([&](WorldModel& w) -> std::optional<ScreenPoint> {
    const SimWindow* win = w.find(window);
    if (win == nullptr || w.fails("client_to_screen")) return std::nullopt;
    return ScreenPoint{win->rect.left + win->client_insets.left + point.x,
                       win->rect.top + win->client_insets.top + point.y};
  });
}

// True only if the thread given also owns the window, so a mismatched pair answers false even
// during a move.
bool SimulatedOs::in_move_loop(WindowHandle window, std::uint32_t thread_id) {
  return read<bool>([&](WorldModel& w) {
    const SimWindow* win = w.find(window);
    return win != nullptr && win->thread_id == thread_id && win->in_move_loop;
  });
}

// A display set on the window wins over geometry; otherwise the monitor sharing the largest area
// with it is taken.
std::optional<std::string> SimulatedOs::display_name(WindowHandle window) {
  return read<std::optional<std::string>>([&](WorldModel& w) -> std::optional<std::string> {
    const SimWindow* win = w.find(window);
    if (win == nullptr) return std::nullopt;
    if (win->display) return win->display;
    const DisplayMonitor* best = nullptr;
    std::int64_t best_area = 0;
    for (const DisplayMonitor& m : w.monitors) {
      const std::int64_t area = overlap(win->rect, m.rect);
      // The strict comparison from 0 means that a tie keeps the monitor listed first, and a window
      // off all monitors finds none and gives nullopt.
      if (area > best_area) {
        best = &m;
        best_area = area;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->device_name;
  });
}

std::optional<std::filesystem::path> SimulatedOs::program_path(std::uint32_t process_id) {
  return read<std::optional<std::filesystem::path>>(
      [&](WorldModel& w) -> std::optional<std::filesystem::path> {
        auto it = w.processes.find(process_id);
        if (it == w.processes.end()) return std::nullopt;
        return it->second;
      });
}

// The call is logged on each way out, not up front, so that a success can carry the new id in its
// text while a failed attempt has none.
Coded<ThumbnailId> SimulatedOs::register_thumbnail(WindowHandle destination, WindowHandle source) {
  return read<Coded<ThumbnailId>>([&](WorldModel& w) -> Coded<ThumbnailId> {
    SimCall call{"register_thumbnail", source};
    std::uint32_t code = 0;
    // Tested before the planned failures, so none is used up while composition is off.
    if (!w.composite) {
      w.calls.push_back(call);
      return tl::unexpected(kThumbnailsNotAvailable);
    }
    if (w.fails("register_thumbnail", &code) || w.find(source) == nullptr) {
      w.calls.push_back(call);
      // A planned failure brings its own code. A missing source, or a plan with code 0, gets the
      // code that source_size uses for a source that is gone.
      return tl::unexpected(code != 0 ? code : 0x80070578u);
    }
    const ThumbnailId id = w.next_id++;
    call.text = std::to_string(id);
    w.calls.push_back(call);
    // The thumbnail has no properties until the first update.
    w.thumbnails.push_back(SimThumbnail{id, destination, source, std::nullopt});
    return id;
  });
}

// Checks in turn the planned failure, the id and the source window, so an unknown id and a closed
// source give different codes.
Coded<ClientSize> SimulatedOs::source_size(ThumbnailId id) {
  return read<Coded<ClientSize>>([&](WorldModel& w) -> Coded<ClientSize> {
    std::uint32_t code = 0;
    if (w.fails("source_size", &code)) return tl::unexpected(code);
    for (const SimThumbnail& t : w.thumbnails) {
      if (t.id != id) continue;
      const SimWindow* source = w.find(t.source);
      if (source == nullptr) return tl::unexpected(0x80070578u);
      // A size set on the window replaces its measured one, so the model can show a source whose
      // thumbnail differs from its rectangle.
      if (source->thumbnail_size) return *source->thumbnail_size;
      return ClientSize{source->rect.right - source->rect.left, source->rect.bottom - source->rect.top};
    }
    return tl::unexpected(0x80070006u);
  });
}

// Logs each attempt with the id and the properties asked for, then replaces the stored properties
// whole; an unknown id changes only the log.
Coded<void> SimulatedOs::update(ThumbnailId id, const ThumbnailProperties& properties) {
  return read<Coded<void>>([&](WorldModel& w) -> Coded<void> {
    SimCall call{"update_thumbnail"};
    call.properties = properties;
    call.text = std::to_string(id);
    w.calls.push_back(call);
    std::uint32_t code = 0;
    if (w.fails("update_thumbnail", &code)) return tl::unexpected(code);
    for (SimThumbnail& t : w.thumbnails) {
      if (t.id == id) {
        t.properties = properties;
        return {};
      }
    }
    return tl::unexpected(0x80070006u);
  });
}

// An unknown id is logged and otherwise ignored, so a repeated call does no harm.
void SimulatedOs::unregister(ThumbnailId id) {
  with_world([&](WorldModel& w) {
    SimCall call{"unregister_thumbnail"};
    call.text = std::to_string(id);
    w.calls.push_back(call);
    std::erase_if(w.thumbnails, [&](const SimThumbnail& t) { return t.id == id; });
  });
}

Result<std::vector<DisplayMonitor>> SimulatedOs::monitors() {
  return read<Result<std::vector<DisplayMonitor>>>([](WorldModel& w) -> Result<std::vector<DisplayMonitor>> {
    if (w.fails("monitors")) return fail("Windows could not enumerate active display monitors.");
    return w.monitors;
  });
}

std::vector<DisplayAdapter> SimulatedOs::adapters() {
  return read<std::vector<DisplayAdapter>>([](WorldModel& w) { return w.adapters; });
}

// Simulates starting a program: a new process is entered for program_path, and the windows of each
// entry with an equal path are opened. A path with no such entry still succeeds and simply shows
// no window.
Result<void> SimulatedOs::launch(const std::filesystem::path& program,
                                 const std::optional<std::filesystem::path>& folder) {
  return read<Result<void>>([&](WorldModel& w) -> Result<void> {
    SimCall call{"launch"};
    // The log text joins program and folder with a bar, and has no bar when no folder is given.
    call.text = program.string() + (folder ? "|" + folder->string() : std::string());
    w.calls.push_back(call);
    if (w.fails("launch")) return fail("No such file or directory (os error 2)");
    // With next_id 5 the process is 20005, and the first window opened for it gets handle
    // 0x100006, as both draw on the same counter.
    const std::uint32_t pid = static_cast<std::uint32_t>(20000 + w.next_id++);
    w.processes[pid] = program;
    for (const SimProgram& p : w.programs) {
      if (p.path != program) continue;
      // Copied by value so the template stays unchanged for the next launch. Handle 0 makes open
      // assign a fresh one, and a thread id of 0 is filled with the process id. Later windows open
      // above earlier ones of the same band.
      for (SimWindow win : p.windows) {
        win.process_id = pid;
        if (win.thread_id == 0) win.thread_id = pid;
        win.handle = 0;
        w.open(win);
      }
    }
    return {};
  });
}

// One object stands behind all services, so a change made through one is seen by the others. Clock
// and sleeper are left for the caller to set.
Platform platform_of(const std::shared_ptr<SimulatedOs>& world) {
  Platform p;
  p.windows = world;
  p.thumbnails = world;
  p.displays = world;
  p.launcher = world;
  p.devices = world;
  p.installer = world;
  p.elevation = world;
  p.setup_mutex = world;
  p.folders = world;
  // The two hooks hold the world weakly: a copy of them doesn't keep it alive, and once it is gone
  // they do nothing.
  std::weak_ptr<SimulatedOs> weak = world;
  p.note_own_window = [weak](WindowHandle h, const ScreenRect& rect, const ScreenRect& insets, bool visible,
                             bool minimized, bool topmost) {
    if (auto w = weak.lock()) w->note_own_window(h, rect, insets, visible, minimized, topmost);
  };
  p.forget_own_window = [weak](WindowHandle h) {
    if (auto w = weak.lock()) w->forget_own_window(h);
  };
  return p;
}

// Doesn't wait: it moves the simulated clock on by the full duration and returns. The hook runs
// last, so it sees the new time and the number of this sleep, and a test can change the world at a
// chosen one.
void SimulatedSleeper::sleep(std::chrono::milliseconds duration) {
  clock_->advance(duration);
  ++count_;
  if (hook_) hook_(count_);
}

}  // namespace zdz::os
