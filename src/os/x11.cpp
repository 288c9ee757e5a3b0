// Other programs' windows on an X11 display, through libxcb: every request carries its
// own error (GDK owns Xlib's process-wide handler), requests for many windows are sent
// before the first reply is read, and one connection serves every thread.
//
// The mapping: the managed windows (_NET_CLIENT_LIST_STACKING) in the server's
// stacking order, read backwards, are the enumeration, top first; a window's process
// is X-Resource's client pid, else _NET_WM_PID; its "thread" is its id without the client's resource bits, so
// a reused id of another client is another window; the class is WM_CLASS's class half; the title
// _NET_WM_NAME, else WM_NAME. Visible: WM_STATE normal or iconic; minimised: iconic or hidden; maximised:
// both maximised states; cloaked: on another desktop. Stacking and moves go to the window manager as EWMH
// client messages, a restack is checked against the stacking it shows and asked again the ICCCM way when it
// was not honoured; topmost is _NET_WM_STATE_ABOVE. X11 cannot tell that the user drags another program's
// window.
//
// Everything another program put in its properties is input: cut to the limits,
// invalid UTF-8 replaced, wrong types ignored; a window gone between two requests is
// simply no longer there.

#include "os/x11.hpp"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/sync.hpp"
#include "core/text.hpp"
#include "os/messages.hpp"
#include "os/x11_internal.hpp"

namespace zdz::os {

namespace {

constexpr std::size_t kClassLimit = 255;
constexpr std::size_t kTitleLimit = 511;

using x11::own;
using x11::Reply;

// Cut to at most `limit` bytes without splitting a character, invalid bytes replaced.
std::string bounded_text(std::string_view bytes, std::size_t limit) {
  std::string text = text::utf8_lossy(bytes);
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

class X11 final : public ForeignWindows, public DisplayInventory {
 public:
  static std::shared_ptr<X11> connect() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
      if (c != nullptr) xcb_disconnect(c);
      return nullptr;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      return nullptr;
    }
    return std::shared_ptr<X11>(new X11(c, it.data->root, setup->resource_id_mask));
  }
  ~X11() override { xcb_disconnect(c_); }

  Result<std::vector<WindowHandle>> enumerate() override {
    auto stacking = stacking_list();
    if (!stacking) return fail(std::string(messages::kWindowsUnavailable));
    // One pipelined read of every window's type, then the replies in order.
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(stacking->size());
    for (xcb_window_t w : *stacking)
      cookies.push_back(xcb_get_property(c_, 0, w, atom_type_, XCB_ATOM_ATOM, 0, 16));
    std::vector<WindowHandle> out;
    out.reserve(stacking->size());
    std::vector<bool> keep(stacking->size(), true);
    for (std::size_t i = 0; i < stacking->size(); ++i) {
      auto reply = own(xcb_get_property_reply(c_, cookies[i], nullptr));
      if (!reply) {
        keep[i] = false;  // gone meanwhile
        continue;
      }
      if (reply->type != XCB_ATOM_ATOM || reply->format != 32) continue;
      const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
      const int n = xcb_get_property_value_length(reply.get()) / 4;
      for (int t = 0; t < n; ++t) {
        if (excluded_type(types[t])) keep[i] = false;
      }
    }
    for (std::size_t i = stacking->size(); i-- > 0;) {
      if (keep[i]) out.push_back((*stacking)[i]);
    }
    return out;
  }

  // Every question of every window is sent before the first answer is read.
  std::vector<WindowFacts> describe(const std::vector<WindowHandle>& windows) override {
    struct Asked {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_property_cookie_t state, desktop, pid, cls, net_name, name;
      xcb_res_query_client_ids_cookie_t res{};
    };
    const auto current = cardinal(root_, atom_current_desktop_);
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (WindowHandle handle : windows) {
      const auto w = static_cast<xcb_window_t>(handle);
      Asked a{xcb_get_window_attributes(c_, w),
              xcb_get_property(c_, 0, w, atom_wm_state_, atom_wm_state_, 0, 1),
              xcb_get_property(c_, 0, w, atom_desktop_, XCB_ATOM_CARDINAL, 0, 1),
              xcb_get_property(c_, 0, w, atom_pid_, XCB_ATOM_CARDINAL, 0, 1),
              xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
              xcb_get_property(c_, 0, w, atom_name_, atom_utf8_, 0, 1024),
              xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024)};
      if (has_res_) {
        xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        a.res = xcb_res_query_client_ids(c_, 1, &spec);
      }
      asked.push_back(a);
    }
    std::vector<WindowFacts> out;
    out.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const Asked& a = asked[i];
      const auto w = static_cast<xcb_window_t>(windows[i]);
      auto attributes = own(xcb_get_window_attributes_reply(c_, a.attributes, nullptr));
      auto state = own(xcb_get_property_reply(c_, a.state, nullptr));
      auto desktop = own(xcb_get_property_reply(c_, a.desktop, nullptr));
      auto pid = own(xcb_get_property_reply(c_, a.pid, nullptr));
      auto cls = own(xcb_get_property_reply(c_, a.cls, nullptr));
      auto net_name = own(xcb_get_property_reply(c_, a.net_name, nullptr));
      auto name = own(xcb_get_property_reply(c_, a.name, nullptr));
      std::optional<std::uint32_t> res_pid;
      if (has_res_) {
        auto res = own(xcb_res_query_client_ids_reply(c_, a.res, nullptr));
        if (res) res_pid = pid_of(res.get());
      }
      WindowFacts f;
      if (!attributes) {
        out.push_back(f);  // gone
        continue;
      }
      const auto wm_state = first_cardinal(state.get(), atom_wm_state_);
      f.visible = wm_state == 1u || wm_state == 3u;
      const auto on_desktop = first_cardinal(desktop.get(), XCB_ATOM_CARDINAL);
      f.cloaked = on_desktop && *on_desktop != 0xFFFFFFFFu && current && *on_desktop != *current;
      f.owner = ThreadProcess{static_cast<std::uint32_t>(w & ~resource_mask_),
                              res_pid.value_or(first_cardinal(pid.get(), XCB_ATOM_CARDINAL).value_or(0))};
      f.affinity = 0u;
      f.class_name = class_half(bytes_of(cls.get()).value_or(std::string()));
      if (auto net = bytes_of(net_name.get()); net && !net->empty()) {
        f.title = bounded_text(*net, kTitleLimit);
      } else {
        f.title = bounded_text(bytes_of(name.get()).value_or(std::string()), kTitleLimit);
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  std::optional<ThreadProcess> thread_process(WindowHandle window) override {
    const auto w = static_cast<xcb_window_t>(window);
    auto attributes = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    if (!attributes) return std::nullopt;
    ThreadProcess out;
    out.thread_id = static_cast<std::uint32_t>(w & ~resource_mask_);
    out.process_id = client_pid(w);
    return out;
  }

  std::optional<std::string> class_name(WindowHandle window) override {
    auto value = property_bytes(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
    if (!value) return alive(window) ? std::optional<std::string>(std::string()) : std::nullopt;
    return class_half(*value);
  }

  std::optional<std::string> title(WindowHandle window) override {
    if (auto net = property_bytes(window, atom_name_, atom_utf8_, 4096); net && !net->empty()) {
      return bounded_text(*net, kTitleLimit);
    }
    auto plain = property_bytes(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 4096);
    if (!plain) return alive(window) ? std::optional<std::string>(std::string()) : std::nullopt;
    return bounded_text(*plain, kTitleLimit);
  }

  bool is_visible(WindowHandle window) override {
    const auto state = wm_state(window);
    return state == 1 || state == 3;
  }
  bool is_minimized(WindowHandle window) override {
    return wm_state(window) == 3 || has_state(window, atom_hidden_);
  }
  bool is_maximized(WindowHandle window) override {
    return has_state(window, atom_max_vert_) && has_state(window, atom_max_horz_);
  }
  std::optional<bool> is_cloaked(WindowHandle window) override {
    auto desktop = cardinal(window, atom_desktop_);
    if (!desktop) return false;
    if (*desktop == 0xFFFFFFFFu) return false;
    auto current = cardinal(root_, atom_current_desktop_);
    return current && *desktop != *current;
  }
  std::optional<std::uint32_t> display_affinity(WindowHandle) override { return 0u; }
  WindowHandle shell_window() override { return 0; }
  std::uint32_t this_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  std::optional<WindowPlacement> placement(WindowHandle window) override {
    WindowPlacement p;
    const bool minimized = is_minimized(window);
    p.show = minimized              ? WindowPlacement::Show::Minimized
             : is_maximized(window) ? WindowPlacement::Show::Maximized
                                    : WindowPlacement::Show::Normal;
    auto rect = minimized ? resting_rect(window) : window_rect(window);
    if (!rect) return std::nullopt;
    p.normal = *rect;
    return p;
  }

  bool set_placement(WindowHandle window, const WindowPlacement& placement) override {
    if (!alive(window)) return false;
    const bool maximized = placement.show == WindowPlacement::Show::Maximized;
    // The normal rectangle in every state, before the state: it is where a minimised
    // window comes back when shown again, and what a maximised one is restored to.
    const ScreenRect& normal = placement.normal;
    if (!maximized) send_state(window, 0, atom_max_vert_, atom_max_horz_);
    move_resize(window, normal.left, normal.top, normal.right - normal.left, normal.bottom - normal.top, true,
                true);
    if (maximized) send_state(window, 1, atom_max_vert_, atom_max_horz_);
    if (placement.show == WindowPlacement::Show::Minimized) {
      send_message(window, atom_change_state_, {3, 0, 0, 0, 0});
    } else {
      send_state(window, 0, atom_hidden_, 0);
      xcb_map_window(c_, static_cast<xcb_window_t>(window));
    }
    xcb_flush(c_);
    return true;
  }

  std::optional<bool> is_topmost(WindowHandle window) override {
    if (!alive(window)) return std::nullopt;
    return in_above_layer(window);
  }

  bool set_position(WindowHandle window, InsertAfter after, std::int32_t x, std::int32_t y, std::int32_t cx,
                    std::int32_t cy, std::uint32_t flags) override {
    if (!alive(window)) return false;
    const bool move = (flags & kNoMove) == 0;
    const bool size = (flags & kNoSize) == 0;
    // The rectangle first: it is asked the same way everywhere, while a restack may
    // take a second try, and the window should not wait for that where it is.
    if (move || size) move_resize(window, x, y, cx, cy, move, size);
    bool stacked = true;
    if ((flags & kNoZOrder) == 0) {
      const auto w = static_cast<xcb_window_t>(window);
      switch (after.kind) {
        case InsertAfter::Kind::Topmost:
          ask_layer(window, true);
          restack(window, 0, XCB_STACK_MODE_ABOVE);
          break;
        case InsertAfter::Kind::NoTopmost:
          // Out of the above layer onto the top of the normal windows; a window that
          // is not in the above layer stays where it is.
          if (in_above_layer(window)) {
            ask_layer(window, false);
            xcb_flush(c_);
            wait_for([&] { return !has_state(window, atom_above_); });
            stacked = top_of_layer(w);
          }
          break;
        case InsertAfter::Kind::Top:
          stacked = top_of_layer(w);
          break;
        case InsertAfter::Kind::Bottom:
          ask_layer(window, false);
          restack(window, 0, XCB_STACK_MODE_BELOW);
          break;
        case InsertAfter::Kind::Window:
          stacked = stack_next_to(w, static_cast<xcb_window_t>(after.window), XCB_STACK_MODE_BELOW);
          break;
      }
    }
    xcb_flush(c_);
    return stacked && xcb_connection_has_error(c_) == 0;
  }

  bool show_no_activate(WindowHandle window) override {
    if (!alive(window)) return false;
    send_state(window, 0, atom_max_vert_, atom_max_horz_);
    send_state(window, 0, atom_hidden_, 0);
    xcb_map_window(c_, static_cast<xcb_window_t>(window));
    xcb_flush(c_);
    return true;
  }

  WindowHandle window_above(WindowHandle window) override {
    auto stacking = recent_stacking_list();
    if (!stacking) return 0;
    for (std::size_t i = 0; i < stacking->size(); ++i) {
      if ((*stacking)[i] == window) return i + 1 < stacking->size() ? (*stacking)[i + 1] : 0;
    }
    return 0;
  }

  WindowHandle foreground() override { return cardinal(root_, atom_active_, XCB_ATOM_WINDOW).value_or(0); }

  std::optional<ScreenRect> window_rect(WindowHandle window) override {
    auto origin = client_to_screen(window, {0, 0});
    auto size = client_size(window);
    if (!origin || !size) return std::nullopt;
    ScreenRect r{origin->x, origin->y, origin->x + size->width, origin->y + size->height};
    auto extents = cardinals(window, atom_frame_extents_, 4);
    if (extents.size() == 4) {
      r.left -= static_cast<std::int32_t>(extents[0]);
      r.right += static_cast<std::int32_t>(extents[1]);
      r.top -= static_cast<std::int32_t>(extents[2]);
      r.bottom += static_cast<std::int32_t>(extents[3]);
    }
    return r;
  }

  std::optional<ClientSize> client_size(WindowHandle window) override {
    auto g =
        own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, static_cast<xcb_window_t>(window)), nullptr));
    if (!g) return std::nullopt;
    return ClientSize{g->width, g->height};
  }

  std::optional<ScreenPoint> client_to_screen(WindowHandle window, ScreenPoint point) override {
    auto t = own(xcb_translate_coordinates_reply(
        c_,
        xcb_translate_coordinates(c_, static_cast<xcb_window_t>(window), root_,
                                  static_cast<std::int16_t>(point.x), static_cast<std::int16_t>(point.y)),
        nullptr));
    if (!t) return std::nullopt;
    return ScreenPoint{t->dst_x, t->dst_y};
  }

  // X11 has no way to tell that the user drags another program's window.
  bool in_move_loop(WindowHandle, std::uint32_t) override { return false; }

  std::optional<std::string> display_name(WindowHandle window) override {
    auto rect = window_rect(window);
    auto list = monitors();
    if (!rect || !list) return std::nullopt;
    const DisplayMonitor* best = nullptr;
    std::int64_t best_area = 0;
    for (const DisplayMonitor& m : *list) {
      const std::int64_t w =
          std::int64_t{std::min(rect->right, m.rect.right)} - std::max(rect->left, m.rect.left);
      const std::int64_t h =
          std::int64_t{std::min(rect->bottom, m.rect.bottom)} - std::max(rect->top, m.rect.top);
      if (w > 0 && h > 0 && w * h > best_area) {
        best_area = w * h;
        best = &m;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->device_name;
  }

  std::optional<std::filesystem::path> program_path(std::uint32_t process_id) override {
    if (process_id == 0) return std::nullopt;
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process_id) + "/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
  }

  Result<std::vector<DisplayMonitor>> monitors() override {
    auto reply = own(xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
    if (!reply) return fail("Windows could not enumerate active display monitors.");
    std::vector<DisplayMonitor> out;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      DisplayMonitor m;
      m.rect = {it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height};
      m.primary = it.data->primary != 0;
      out.push_back(m);
      names.push_back(xcb_get_atom_name(c_, it.data->name));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto name = own(xcb_get_atom_name_reply(c_, names[i], nullptr));
      if (name) {
        out[i].device_name = bounded_text(
            std::string_view(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get())),
            32);
      }
    }
    return out;
  }

  // Display adapters that name a virtual display driver do not exist here.
  std::vector<DisplayAdapter> adapters() override { return {}; }

 private:
  X11(xcb_connection_t* c, xcb_window_t root, std::uint32_t resource_mask)
      : c_(c), root_(root), resource_mask_(resource_mask) {
    const char* names[] = {"_NET_CLIENT_LIST_STACKING",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_NAME",
                           "UTF8_STRING",
                           "WM_STATE",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_STATE_MAXIMIZED_VERT",
                           "_NET_WM_STATE_MAXIMIZED_HORZ",
                           "_NET_WM_STATE_ABOVE",
                           "_NET_WM_DESKTOP",
                           "_NET_CURRENT_DESKTOP",
                           "_NET_ACTIVE_WINDOW",
                           "_NET_FRAME_EXTENTS",
                           "_NET_WM_PID",
                           "_NET_RESTACK_WINDOW",
                           "_NET_MOVERESIZE_WINDOW",
                           "WM_CHANGE_STATE",
                           "_NET_WM_WINDOW_TYPE_DOCK",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP",
                           "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                           "_NET_WM_WINDOW_TYPE_MENU",
                           "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                           "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                           "_NET_WM_WINDOW_TYPE_DND",
                           "_NET_WM_WINDOW_TYPE_SPLASH",
                           "_NET_WM_WINDOW_TYPE_DESKTOP"};
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const char* n : names)
      cookies.push_back(xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(n)), n));
    std::vector<xcb_atom_t> atoms;
    for (auto cookie : cookies) {
      auto r = own(xcb_intern_atom_reply(c_, cookie, nullptr));
      atoms.push_back(r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
    }
    std::size_t i = 0;
    for (xcb_atom_t* slot : {&atom_stacking_, &atom_type_, &atom_name_, &atom_utf8_, &atom_wm_state_,
                             &atom_state_, &atom_hidden_, &atom_max_vert_, &atom_max_horz_, &atom_above_,
                             &atom_desktop_, &atom_current_desktop_, &atom_active_, &atom_frame_extents_,
                             &atom_pid_, &atom_restack_, &atom_moveresize_, &atom_change_state_}) {
      *slot = atoms[i++];
    }
    for (; i < atoms.size(); ++i) excluded_types_.push_back(atoms[i]);
    auto ext = xcb_get_extension_data(c_, &xcb_res_id);
    has_res_ = ext != nullptr && ext->present != 0;
  }

  // "instance\0class\0": the class half.
  static std::string class_half(const std::string& value) {
    const std::size_t split = value.find('\0');
    if (split == std::string::npos) return std::string();
    std::string cls = value.substr(split + 1);
    if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return bounded_text(cls, kClassLimit);
  }

  static std::optional<std::string> bytes_of(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->format != 8 || reply->type == XCB_ATOM_NONE) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  }

  static std::optional<std::uint32_t> first_cardinal(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    if (reply == nullptr || reply->format != 32 || reply->type != type ||
        xcb_get_property_value_length(reply) < 4) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
    return value;
  }

  static std::optional<std::uint32_t> pid_of(const xcb_res_query_client_ids_reply_t* reply) {
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        return *xcb_res_client_id_value_value(it.data);
      }
    }
    return std::nullopt;
  }

  bool excluded_type(xcb_atom_t type) const {
    return std::find(excluded_types_.begin(), excluded_types_.end(), type) != excluded_types_.end();
  }

  bool alive(WindowHandle window) {
    return static_cast<bool>(own(xcb_get_window_attributes_reply(
        c_, xcb_get_window_attributes(c_, static_cast<xcb_window_t>(window)), nullptr)));
  }

  // The managed windows, bottom first, in the order the server stacks them. The
  // window manager's list names them, but some managers publish it in mapping order
  // and never restack it: the order of the top-level windows holding them (their
  // frames, or themselves) among the root's children is what the screen shows.
  std::optional<std::vector<xcb_window_t>> stacking_list() {
    auto reply = own(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom_stacking_, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32) return std::nullopt;
    const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    std::vector<xcb_window_t> listed(w, w + xcb_get_property_value_length(reply.get()) / 4);
    auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return listed;
    std::map<xcb_window_t, std::size_t> place;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
      place[children[i]] = static_cast<std::size_t>(i);
    // Each window's top-level holder, found a level at a time for all of them at once.
    std::vector<xcb_window_t> holder = listed;
    std::vector<bool> found(listed.size(), false);
    for (int depth = 0; depth < 8; ++depth) {
      std::vector<std::pair<std::size_t, xcb_query_tree_cookie_t>> asked;
      for (std::size_t i = 0; i < holder.size(); ++i) {
        if (!found[i] && place.count(holder[i]) != 0) found[i] = true;
        if (!found[i] && holder[i] != 0) asked.emplace_back(i, xcb_query_tree(c_, holder[i]));
      }
      if (asked.empty()) break;
      for (auto& [i, cookie] : asked) {
        auto up = own(xcb_query_tree_reply(c_, cookie, nullptr));
        holder[i] = up && up->parent != root_ ? up->parent : 0;
      }
    }
    std::vector<std::pair<std::size_t, xcb_window_t>> order;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // A window whose holder is not found keeps its listed place relative to the others.
      const std::size_t at = found[i] ? place[holder[i]] : (i == 0 ? 0 : order.back().first);
      order.emplace_back(at, listed[i]);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<xcb_window_t> out;
    out.reserve(order.size());
    for (const auto& entry : order) out.push_back(entry.second);
    return out;
  }

  // A walk up the stacking asks for the window above many times in a row: it reads the
  // stacking once for a short while, not once per step.
  std::optional<std::vector<xcb_window_t>> recent_stacking_list() {
    const auto now = std::chrono::steady_clock::now();
    {
      MutexLock lock(stacking_mutex_);
      if (recent_stacking_ && now - recent_stacking_at_ < kStackingReuse) return recent_stacking_;
    }
    auto fresh = stacking_list();
    MutexLock lock(stacking_mutex_);
    recent_stacking_ = fresh;
    recent_stacking_at_ = now;
    return fresh;
  }

  std::optional<std::string> property_bytes(WindowHandle window, xcb_atom_t property, xcb_atom_t type,
                                            std::uint32_t max_bytes) {
    auto reply = own(xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 0, static_cast<xcb_window_t>(window), property, type, 0, (max_bytes + 3) / 4),
        nullptr));
    if (!reply || reply->format != 8 || reply->type == XCB_ATOM_NONE) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  std::vector<std::uint32_t> cardinals(WindowHandle window, xcb_atom_t property, std::uint32_t count,
                                       xcb_atom_t type = XCB_ATOM_CARDINAL) {
    auto reply = own(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, static_cast<xcb_window_t>(window), property, type, 0, count), nullptr));
    if (!reply || reply->format != 32 || reply->type != type) return {};
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(v, v + xcb_get_property_value_length(reply.get()) / 4);
  }

  std::optional<std::uint32_t> cardinal(WindowHandle window, xcb_atom_t property,
                                        xcb_atom_t type = XCB_ATOM_CARDINAL) {
    auto reply = own(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, static_cast<xcb_window_t>(window), property, type, 0, 1), nullptr));
    if (!reply || reply->format != 32 || reply->type != type ||
        xcb_get_property_value_length(reply.get()) < 4) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
    return value;
  }

  std::uint32_t wm_state(WindowHandle window) {
    return cardinal(window, atom_wm_state_, atom_wm_state_).value_or(0);
  }

  bool has_state(WindowHandle window, xcb_atom_t state) {
    auto v = cardinals(window, atom_state_, 64, XCB_ATOM_ATOM);
    return std::find(v.begin(), v.end(), state) != v.end();
  }

  std::uint32_t client_pid(xcb_window_t w) {
    if (has_res_) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      auto reply = own(xcb_res_query_client_ids_reply(c_, xcb_res_query_client_ids(c_, 1, &spec), nullptr));
      if (reply) {
        if (auto pid = pid_of(reply.get())) return *pid;
      }
    }
    return cardinal(w, atom_pid_).value_or(0);
  }

  void send_message(WindowHandle window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = static_cast<xcb_window_t>(window);
    e.type = type;
    for (std::size_t i = 0; i < 5; ++i) e.data.data32[i] = data[i];
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
  }

  // action: 0 remove, 1 add; source 2: a pager, which the window manager obeys.
  void send_state(WindowHandle window, std::uint32_t action, xcb_atom_t first, xcb_atom_t second) {
    send_message(window, atom_state_, {action, first, second, 2, 0});
  }

  // The window manager changes the layer when it gets to the request: until its state
  // shows the change, what was asked last is the answer, so a lift through the above
  // layer and back, or a question right after a change, does not go by the old state.
  // Always asked, since the state read now may be stale; removing an absent state is
  // nothing. A manager that refuses is believed again after a while.
  void ask_layer(WindowHandle window, bool above) {
    send_state(window, above ? 1 : 0, atom_above_, 0);
    forget_recent_stacking();
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(asked_mutex_);
    std::erase_if(asked_layers_, [&](const auto& entry) { return now - entry.second.at > kLayerSettle; });
    asked_layers_[static_cast<xcb_window_t>(window)] = AskedLayer{above, now};
  }

  bool in_above_layer(WindowHandle window) {
    const bool shown = has_state(window, atom_above_);
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(asked_mutex_);
    auto it = asked_layers_.find(static_cast<xcb_window_t>(window));
    if (it == asked_layers_.end()) return shown;
    if (it->second.above == shown || now - it->second.at > kLayerSettle) {
      asked_layers_.erase(it);
      return shown;
    }
    return it->second.above;
  }

  void restack(WindowHandle window, xcb_window_t sibling, std::uint32_t mode) {
    send_message(window, atom_restack_, {2, sibling, mode, 0, 0});
    forget_recent_stacking();
  }

  void forget_recent_stacking() {
    MutexLock lock(stacking_mutex_);
    recent_stacking_.reset();
  }

  // The ICCCM way to stack a managed window next to another: a synthetic configure
  // request to the root, which a window manager that ignores the sibling of an EWMH
  // restack (or restacks only some clients) still honours.
  void configure_request(xcb_window_t window, xcb_window_t sibling, std::uint32_t mode) {
    xcb_configure_request_event_t e{};
    e.response_type = XCB_CONFIGURE_REQUEST;
    e.stack_mode = static_cast<std::uint8_t>(mode);
    e.parent = root_;
    e.window = window;
    e.sibling = sibling;
    e.value_mask = XCB_CONFIG_WINDOW_STACK_MODE | (sibling != 0 ? XCB_CONFIG_WINDOW_SIBLING : 0);
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    forget_recent_stacking();
  }

  // Polls the server until `shown` holds or the window manager had its time.
  template <class Shown>
  bool wait_for(Shown shown, std::chrono::milliseconds settle = kStackSettle) {
    const auto end = std::chrono::steady_clock::now() + settle;
    for (;;) {
      if (shown()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      ::usleep(5000);
    }
  }

  // Whether the stacking list (bottom first) shows `window` directly below (Below) or
  // above (Above) `sibling`.
  bool stacked_next_to(xcb_window_t window, xcb_window_t sibling, std::uint32_t mode) {
    auto list = stacking_list();
    if (!list) return false;
    auto at = std::find(list->begin(), list->end(), window);
    auto other = std::find(list->begin(), list->end(), sibling);
    if (at == list->end() || other == list->end()) return false;
    return mode == XCB_STACK_MODE_BELOW ? at + 1 == other : other + 1 == at;
  }

  // Puts `window` directly below or above `sibling`, as the stacking list shows it: the
  // EWMH request, then the ICCCM one, then the same place named from the other side
  // (above the window under the sibling, below the one over it). False when the window
  // manager honoured none of them.
  bool stack_next_to(xcb_window_t window, xcb_window_t sibling, std::uint32_t mode) {
    if (window == sibling) return true;
    if (stacked_next_to(window, sibling, mode)) return true;
    const auto ask = [&](xcb_window_t next_to, std::uint32_t how) {
      for (int protocol = 0; protocol < 2; ++protocol) {
        if (protocol == 0) {
          restack(window, next_to, how);
        } else {
          configure_request(window, next_to, how);
        }
        xcb_flush(c_);
        if (wait_for([&] { return stacked_next_to(window, sibling, mode); })) return true;
      }
      return false;
    };
    if (ask(sibling, mode)) return true;
    auto list = stacking_list();
    if (!list) return false;
    auto other = std::find(list->begin(), list->end(), sibling);
    if (other == list->end()) return false;
    const bool below = mode == XCB_STACK_MODE_BELOW;
    if (below ? other == list->begin() : other + 1 == list->end()) return false;
    const xcb_window_t neighbour = below ? *(other - 1) : *(other + 1);
    if (neighbour == window) return false;
    return ask(neighbour, below ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW);
  }

  // Raises `window` to the top of the windows of its layer (the above layer or the
  // normal one).
  bool top_of_layer(xcb_window_t window) {
    restack(window, 0, XCB_STACK_MODE_ABOVE);
    xcb_flush(c_);
    const auto highest = [&]() -> std::optional<xcb_window_t> {
      auto list = stacking_list();
      if (!list) return std::nullopt;
      const bool above = has_state(window, atom_above_);
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        if (*it == window) return window;
        if (has_state(*it, atom_above_) == above) return *it;
      }
      return std::nullopt;
    };
    if (wait_for([&] { return highest() == window; })) return true;
    auto top = highest();
    if (!top) return false;
    return stack_next_to(window, *top, XCB_STACK_MODE_ABOVE);
  }

  bool viewable(xcb_window_t window) {
    auto a = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // Where a minimised window rests, which is where it comes back. A window manager
  // that draws the minimising (openbox moves and shrinks the frame towards the bottom
  // of the screen for a moment) keeps the frame shown, off its place, until the
  // drawing ends, and only then puts the hidden frame back: the rectangle counts once
  // the frame is hidden and two reads in a row agree.
  std::optional<ScreenRect> resting_rect(WindowHandle window) {
    const xcb_window_t holder = x11::top_level_of(c_, root_, static_cast<xcb_window_t>(window));
    if (holder == 0) return std::nullopt;
    std::optional<ScreenRect> last;
    std::optional<ScreenRect> rect;
    const bool rested = wait_for(
        [&] {
          if (viewable(holder)) return false;
          rect = window_rect(window);
          const bool same = rect && last && *rect == *last;
          last = rect;
          return same;
        },
        kMinimizeSettle);
    return rested ? rect : window_rect(window);
  }

  // The outer rectangle asked for, as the client rectangle the window manager moves.
  void move_resize(WindowHandle window, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                   bool move, bool size) {
    auto extents = cardinals(window, atom_frame_extents_, 4);
    if (extents.size() != 4) extents = {0, 0, 0, 0};
    std::uint32_t flags = 1 /* north-west */ | (2u << 12) /* pager */;
    if (move) flags |= (1u << 8) | (1u << 9);
    if (size) flags |= (1u << 10) | (1u << 11);
    const auto cx_client = std::max<std::int64_t>(1, std::int64_t{cx} - extents[0] - extents[1]);
    const auto cy_client = std::max<std::int64_t>(1, std::int64_t{cy} - extents[2] - extents[3]);
    send_message(window, atom_moveresize_,
                 {flags, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                  static_cast<std::uint32_t>(cx_client), static_cast<std::uint32_t>(cy_client)});
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::uint32_t resource_mask_;
  bool has_res_ = false;
  xcb_atom_t atom_stacking_ = 0, atom_type_ = 0, atom_name_ = 0, atom_utf8_ = 0, atom_wm_state_ = 0,
             atom_state_ = 0, atom_hidden_ = 0, atom_max_vert_ = 0, atom_max_horz_ = 0, atom_above_ = 0,
             atom_desktop_ = 0, atom_current_desktop_ = 0, atom_active_ = 0, atom_frame_extents_ = 0,
             atom_pid_ = 0, atom_restack_ = 0, atom_moveresize_ = 0, atom_change_state_ = 0;
  std::vector<xcb_atom_t> excluded_types_;

  struct AskedLayer {
    bool above = false;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::seconds kLayerSettle{1};
  // How long a window manager is given to show one stacking request.
  static constexpr std::chrono::milliseconds kStackSettle{400};
  static constexpr std::chrono::milliseconds kStackingReuse{50};
  // How long a window manager is given to finish drawing a window minimised.
  static constexpr std::chrono::milliseconds kMinimizeSettle{1000};
  Mutex stacking_mutex_;
  std::optional<std::vector<xcb_window_t>> recent_stacking_ ZDZ_GUARDED_BY(stacking_mutex_);
  std::chrono::steady_clock::time_point recent_stacking_at_ ZDZ_GUARDED_BY(stacking_mutex_);
  Mutex asked_mutex_;
  std::map<xcb_window_t, AskedLayer> asked_layers_ ZDZ_GUARDED_BY(asked_mutex_);
};

}  // namespace

Platform x11_platform() {
  auto x = X11::connect();
  if (!x) return {};
  Platform p;
  p.windows = x;
  p.displays = x;
  p.thumbnails = x11_thumbnails();
  return p;
}

}  // namespace zdz::os
