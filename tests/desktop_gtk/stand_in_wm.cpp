// A stand-in window manager for the real-window tests: Xvfb has none, and without one
// maximising, full screen, keeping above, iconifying, activating, restacking and moving
// another program's window do nothing. It does what a desktop's window manager does for
// those requests, no more: maps and configures windows as asked, keeps _NET_WM_STATE,
// gives the focus, sizes maximised and full-screen windows to the work area and the
// screen, and publishes a work area that leaves a 30-pixel panel at the bottom.
//
// It keeps the stacking order itself, with an above layer over the normal windows, and
// publishes it (_NET_CLIENT_LIST_STACKING, bottom first) with the client list; it obeys
// _NET_RESTACK_WINDOW and _NET_MOVERESIZE_WINDOW as a pager's requests; it has two
// desktops, and a window on the other one is unmapped while its WM_STATE stays normal.
//
// Framed mode (--framed) puts every window in a frame of its own, 24 pixels of title
// above and 4 on the other sides, published as _NET_FRAME_EXTENTS; positions asked for
// are the frame's, sizes the client's, as ICCCM's north-west gravity has it. Without it
// windows get no frames.
//
// Usage: desktop_gtk_wm [--framed] (DISPLAY names the server). Prints "ready" once it
// manages the screen; ends when the server goes away.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window root = 0;
int screen_width = 0;
int screen_height = 0;
constexpr int kPanel = 30;
constexpr long kDesktops = 2;
constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

bool framed = false;
// Frame extents: left, right, top, bottom.
constexpr long kFrame[4] = {4, 4, 24, 4};

Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

struct Managed {
  Window frame = 0;  // 0 unframed
  XWindowAttributes saved{};
  bool has_saved = false;
  bool adopted = false;  // its events selected and, framed, its frame made
  bool listed = false;   // in the client list (mapped or iconic)
  int ignore_unmaps = 0;
};
std::map<Window, Managed> managed;
std::vector<Window> client_list;  // in mapping order
std::vector<Window> stacking;     // bottom first, clients
long current_desktop = 0;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

Window outer(Window w) {
  auto it = managed.find(w);
  return it != managed.end() && it->second.frame != 0 ? it->second.frame : w;
}

// The client a frame holds, or the window itself.
Window client_of(Window w) {
  for (const auto& [client, m] : managed) {
    if (m.frame == w) return client;
  }
  return w;
}

std::vector<Atom> get_state(Window w) {
  std::vector<Atom> out;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    out.assign(atoms, atoms + count);
    XFree(data);
  }
  return out;
}

void set_state(Window w, const std::vector<Atom>& state) {
  XChangeProperty(dpy, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state.data()), static_cast<int>(state.size()));
}

bool has(const std::vector<Atom>& state, Atom a) {
  return std::find(state.begin(), state.end(), a) != state.end();
}

bool cardinal(Window w, const char* name, unsigned long& value) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, w, atom(name), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (count == 1 && format == 32) {
      value = static_cast<unsigned long>(*reinterpret_cast<long*>(data)) & 0xFFFFFFFFul;
      found = true;
    }
    XFree(data);
  }
  return found;
}

void set_cardinal(Window w, const char* name, long value) {
  XChangeProperty(dpy, w, atom(name), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
}

void set_wm_state(Window w, long value) {
  long data[2] = {value, 0};
  Atom wm_state = atom("WM_STATE");
  XChangeProperty(dpy, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
}

long desktop_of(Window w) {
  unsigned long d = 0;
  if (!cardinal(w, "_NET_WM_DESKTOP", d)) return current_desktop;
  return d == kAllDesktops ? -1 : static_cast<long>(d);
}

bool on_current_desktop(Window w) {
  const long d = desktop_of(w);
  return d == -1 || d == current_desktop;
}

// The client's rectangle on the screen.
bool client_rect(Window w, int& x, int& y, int& width, int& height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return false;
  Window child;
  XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
  width = a.width;
  height = a.height;
  return true;
}

void send_configure_notify(Window w) {
  int x = 0, y = 0, width = 0, height = 0;
  if (!client_rect(w, x, y, width, height)) return;
  XEvent e{};
  e.xconfigure.type = ConfigureNotify;
  e.xconfigure.event = w;
  e.xconfigure.window = w;
  e.xconfigure.x = x;
  e.xconfigure.y = y;
  e.xconfigure.width = width;
  e.xconfigure.height = height;
  e.xconfigure.border_width = 0;
  e.xconfigure.above = None;
  e.xconfigure.override_redirect = False;
  XSendEvent(dpy, w, False, StructureNotifyMask, &e);
}

// Puts the outer window's top-left corner at (x, y) and sizes the client.
void place(Window w, int x, int y, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  auto it = managed.find(w);
  if (it != managed.end() && it->second.frame != 0) {
    XMoveResizeWindow(dpy, it->second.frame, x, y, static_cast<unsigned>(width + kFrame[0] + kFrame[1]),
                      static_cast<unsigned>(height + kFrame[2] + kFrame[3]));
    XMoveResizeWindow(dpy, w, static_cast<int>(kFrame[0]), static_cast<int>(kFrame[2]),
                      static_cast<unsigned>(width), static_cast<unsigned>(height));
  } else {
    XMoveResizeWindow(dpy, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  }
}

// Where the outer window's corner is now.
void outer_corner(Window w, int& x, int& y) {
  int width = 0, height = 0;
  if (!client_rect(w, x, y, width, height)) return;
  if (outer(w) != w) {
    x -= static_cast<int>(kFrame[0]);
    y -= static_cast<int>(kFrame[2]);
  }
}

void publish_lists() {
  XChangeProperty(dpy, root, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(client_list.data()), static_cast<int>(client_list.size()));
  XChangeProperty(dpy, root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(stacking.data()), static_cast<int>(stacking.size()));
}

// The stacking order as the server has it: the normal windows in their order, then
// the above layer in its order; published bottom first.
void apply_stacking() {
  std::vector<Window> normal, above;
  for (Window w : stacking) (has(get_state(w), atom("_NET_WM_STATE_ABOVE")) ? above : normal).push_back(w);
  stacking = normal;
  stacking.insert(stacking.end(), above.begin(), above.end());
  std::vector<Window> top_first;
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) top_first.push_back(outer(*it));
  if (!top_first.empty()) XRestackWindows(dpy, top_first.data(), static_cast<int>(top_first.size()));
  publish_lists();
}

void to_top(Window w) {
  stacking.erase(std::remove(stacking.begin(), stacking.end(), w), stacking.end());
  stacking.push_back(w);
}

void to_bottom(Window w) {
  stacking.erase(std::remove(stacking.begin(), stacking.end(), w), stacking.end());
  stacking.insert(stacking.begin(), w);
}

// Directly above (or below) `sibling`; at the top (bottom) when it is not listed.
void next_to(Window w, Window sibling, bool above) {
  if (sibling == w) return;
  stacking.erase(std::remove(stacking.begin(), stacking.end(), w), stacking.end());
  auto at = std::find(stacking.begin(), stacking.end(), sibling);
  if (at == stacking.end()) {
    if (above) {
      stacking.push_back(w);
    } else {
      stacking.insert(stacking.begin(), w);
    }
    return;
  }
  stacking.insert(above ? at + 1 : at, w);
}

void restack(Window w, Window sibling, int detail) {
  if (!managed.count(w) || !managed[w].listed) return;
  const bool above = detail == Above || detail == TopIf || detail == Opposite;
  if (sibling != None && managed.count(sibling) != 0) {
    next_to(w, sibling, above);
  } else if (above) {
    to_top(w);
  } else {
    to_bottom(w);
  }
  apply_stacking();
}

void save_geometry(Window w) {
  Managed& m = managed[w];
  if (m.has_saved) return;
  int x = 0, y = 0;
  outer_corner(w, x, y);
  XGetWindowAttributes(dpy, w, &m.saved);
  m.saved.x = x;
  m.saved.y = y;
  m.has_saved = true;
}

void restore_geometry(Window w) {
  Managed& m = managed[w];
  if (!m.has_saved) return;
  place(w, m.saved.x, m.saved.y, m.saved.width, m.saved.height);
  m.has_saved = false;
}

// Sizes the window to what its state asks for.
void apply_state(Window w) {
  std::vector<Atom> state = get_state(w);
  bool full = has(state, atom("_NET_WM_STATE_FULLSCREEN"));
  bool max =
      has(state, atom("_NET_WM_STATE_MAXIMIZED_VERT")) && has(state, atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
  const bool frame = outer(w) != w;
  if (full) {
    save_geometry(w);
    // A full-screen client covers the screen; its frame lies beyond it.
    place(w, frame ? -static_cast<int>(kFrame[0]) : 0, frame ? -static_cast<int>(kFrame[2]) : 0, screen_width,
          screen_height);
  } else if (max) {
    save_geometry(w);
    const int width = screen_width - (frame ? static_cast<int>(kFrame[0] + kFrame[1]) : 0);
    const int height = screen_height - kPanel - (frame ? static_cast<int>(kFrame[2] + kFrame[3]) : 0);
    place(w, 0, 0, width, height);
  } else {
    restore_geometry(w);
  }
  send_configure_notify(w);
}

bool wants_focus(Window w) {
  bool focus = true;
  if (XWMHints* hints = XGetWMHints(dpy, w)) {
    if ((hints->flags & InputHint) && !hints->input) focus = false;
    XFree(hints);
  }
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, atom("_NET_WM_USER_TIME"), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (count == 1 && *reinterpret_cast<long*>(data) == 0) focus = false;
    XFree(data);
  }
  return focus;
}

void activate(Window w) {
  if (managed.count(w) != 0 && managed[w].listed) {
    to_top(w);
    apply_stacking();
  } else {
    XRaiseWindow(dpy, outer(w));
  }
  XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
  XChangeProperty(dpy, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
}

void set_frame_extents(Window w) {
  long extents[4] = {0, 0, 0, 0};
  if (framed) std::memcpy(extents, kFrame, sizeof extents);
  XChangeProperty(dpy, w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(extents), 4);
}

// Reparents a new window into a frame at the position it asked for.
void make_frame(Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return;
  XSetWindowAttributes values{};
  values.background_pixel = 0x3050a0;
  values.event_mask = SubstructureRedirectMask | SubstructureNotifyMask;
  Window frame = XCreateWindow(dpy, root, a.x, a.y, static_cast<unsigned>(a.width + kFrame[0] + kFrame[1]),
                               static_cast<unsigned>(a.height + kFrame[2] + kFrame[3]), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &values);
  XAddToSaveSet(dpy, w);
  XReparentWindow(dpy, w, frame, static_cast<int>(kFrame[0]), static_cast<int>(kFrame[2]));
  managed[w].frame = frame;
}

void show(Window w) {
  XMapWindow(dpy, w);
  if (outer(w) != w) XMapWindow(dpy, outer(w));
}

void hide(Window w) {
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, w, &a) && a.map_state != IsUnmapped) ++managed[w].ignore_unmaps;
  XUnmapWindow(dpy, w);
  if (outer(w) != w) XUnmapWindow(dpy, outer(w));
}

void map_window(Window w) {
  // A window may have asked for states before its first map: it is adopted here.
  Managed& m = managed[w];
  if (!m.adopted) {
    m.adopted = true;
    XSelectInput(dpy, w, PropertyChangeMask | StructureNotifyMask);
    if (framed) make_frame(w);
  }
  set_frame_extents(w);
  if (!m.listed) {
    m.listed = true;
    client_list.push_back(w);
    stacking.push_back(w);
    unsigned long d = 0;
    if (!cardinal(w, "_NET_WM_DESKTOP", d)) set_cardinal(w, "_NET_WM_DESKTOP", current_desktop);
  }
  set_wm_state(w, NormalState);
  std::vector<Atom> state = get_state(w);
  state.erase(std::remove(state.begin(), state.end(), atom("_NET_WM_STATE_HIDDEN")), state.end());
  set_state(w, state);
  if (on_current_desktop(w)) show(w);
  apply_state(w);
  apply_stacking();
  if (on_current_desktop(w) && wants_focus(w)) activate(w);
}

void withdraw(Window w) {
  auto it = managed.find(w);
  if (it == managed.end()) return;
  if (it->second.frame != 0) XUnmapWindow(dpy, it->second.frame);
  it->second.listed = false;
  client_list.erase(std::remove(client_list.begin(), client_list.end(), w), client_list.end());
  stacking.erase(std::remove(stacking.begin(), stacking.end(), w), stacking.end());
  set_wm_state(w, WithdrawnState);
  publish_lists();
}

void forget(Window w) {
  auto it = managed.find(w);
  if (it == managed.end()) return;
  if (it->second.frame != 0) XDestroyWindow(dpy, it->second.frame);
  managed.erase(it);
  client_list.erase(std::remove(client_list.begin(), client_list.end(), w), client_list.end());
  stacking.erase(std::remove(stacking.begin(), stacking.end(), w), stacking.end());
  publish_lists();
}

void change_state(Window w, long action, Atom first, Atom second) {
  std::vector<Atom> state = get_state(w);
  bool layer_changed = false;
  for (Atom a : {first, second}) {
    if (a == None) continue;
    bool present = has(state, a);
    bool want = action == 1 || (action == 2 && !present);
    if (want && !present) state.push_back(a);
    if (!want && present) state.erase(std::remove(state.begin(), state.end(), a), state.end());
    if (a == atom("_NET_WM_STATE_ABOVE") && want != present) layer_changed = true;
  }
  set_state(w, state);
  // A window entering or leaving the above layer goes to the top of its new layer.
  if (layer_changed && managed.count(w) != 0 && managed[w].listed) {
    to_top(w);
    apply_stacking();
  }
  apply_state(w);
}

void iconify(Window w) {
  std::vector<Atom> state = get_state(w);
  if (!has(state, atom("_NET_WM_STATE_HIDDEN"))) state.push_back(atom("_NET_WM_STATE_HIDDEN"));
  set_state(w, state);
  set_wm_state(w, IconicState);
  hide(w);
}

void switch_desktop(long desktop) {
  if (desktop < 0 || desktop >= kDesktops) return;
  current_desktop = desktop;
  set_cardinal(root, "_NET_CURRENT_DESKTOP", current_desktop);
  for (Window w : client_list) {
    std::vector<Atom> state = get_state(w);
    if (has(state, atom("_NET_WM_STATE_HIDDEN"))) continue;
    if (on_current_desktop(w)) {
      show(w);
    } else {
      hide(w);
    }
  }
}

void move_to_desktop(Window w, unsigned long desktop) {
  if (desktop != kAllDesktops && desktop >= static_cast<unsigned long>(kDesktops)) return;
  set_cardinal(w, "_NET_WM_DESKTOP", static_cast<long>(desktop));
  if (managed.count(w) == 0 || !managed[w].listed || has(get_state(w), atom("_NET_WM_STATE_HIDDEN"))) return;
  if (on_current_desktop(w)) {
    show(w);
  } else {
    hide(w);
  }
}

void publish_support() {
  Window check = XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0);
  for (Window w : {root, check}) {
    XChangeProperty(dpy, w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
  }
  const char* name = "zdz-stand-in-wm";
  XChangeProperty(dpy, check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name),
                  static_cast<int>(std::char_traits<char>::length(name)));
  std::vector<Atom> supported;
  for (const char* n : {"_NET_WM_STATE",
                        "_NET_WM_STATE_FULLSCREEN",
                        "_NET_WM_STATE_MAXIMIZED_VERT",
                        "_NET_WM_STATE_MAXIMIZED_HORZ",
                        "_NET_WM_STATE_ABOVE",
                        "_NET_WM_STATE_BELOW",
                        "_NET_WM_STATE_SKIP_TASKBAR",
                        "_NET_WM_STATE_SKIP_PAGER",
                        "_NET_WM_STATE_HIDDEN",
                        "_NET_WM_STATE_STICKY",
                        "_NET_ACTIVE_WINDOW",
                        "_NET_WORKAREA",
                        "_NET_FRAME_EXTENTS",
                        "_NET_REQUEST_FRAME_EXTENTS",
                        "_NET_SUPPORTING_WM_CHECK",
                        "_NET_WM_USER_TIME",
                        "_NET_CURRENT_DESKTOP",
                        "_NET_NUMBER_OF_DESKTOPS",
                        "_NET_WM_DESKTOP",
                        "_NET_CLIENT_LIST",
                        "_NET_CLIENT_LIST_STACKING",
                        "_NET_RESTACK_WINDOW",
                        "_NET_MOVERESIZE_WINDOW"}) {
    supported.push_back(atom(n));
  }
  XChangeProperty(dpy, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(supported.data()), static_cast<int>(supported.size()));
  long workarea[4 * kDesktops];
  for (long d = 0; d < kDesktops; ++d) {
    workarea[4 * d] = 0;
    workarea[4 * d + 1] = 0;
    workarea[4 * d + 2] = screen_width;
    workarea[4 * d + 3] = screen_height - kPanel;
  }
  XChangeProperty(dpy, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(workarea), static_cast<int>(4 * kDesktops));
  set_cardinal(root, "_NET_NUMBER_OF_DESKTOPS", kDesktops);
  set_cardinal(root, "_NET_CURRENT_DESKTOP", current_desktop);
  publish_lists();
}

// _NET_MOVERESIZE_WINDOW: x, y of the outer corner (north-west gravity), the client's
// size; each only when its flag is set.
void move_resize(Window w, long flags, long x, long y, long width, long height) {
  if (managed.count(w) == 0) return;
  int cx = 0, cy = 0, cw = 0, ch = 0;
  if (!client_rect(w, cx, cy, cw, ch)) return;
  int ox = 0, oy = 0;
  outer_corner(w, ox, oy);
  if (flags & (1 << 8)) ox = static_cast<int>(x);
  if (flags & (1 << 9)) oy = static_cast<int>(y);
  if (flags & (1 << 10)) cw = static_cast<int>(width);
  if (flags & (1 << 11)) ch = static_cast<int>(height);
  place(w, ox, oy, cw, ch);
  send_configure_notify(w);
}

void on_client_message(const XClientMessageEvent& e) {
  Window w = e.window;
  if (e.message_type == atom("_NET_WM_STATE")) {
    change_state(w, e.data.l[0], static_cast<Atom>(e.data.l[1]), static_cast<Atom>(e.data.l[2]));
  } else if (e.message_type == atom("_NET_ACTIVE_WINDOW")) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, w, &a) && a.map_state != IsViewable) map_window(w);
    activate(w);
  } else if (e.message_type == atom("WM_CHANGE_STATE") && e.data.l[0] == IconicState) {
    iconify(w);
  } else if (e.message_type == atom("_NET_REQUEST_FRAME_EXTENTS")) {
    set_frame_extents(w);
  } else if (e.message_type == atom("_NET_RESTACK_WINDOW")) {
    restack(w, static_cast<Window>(e.data.l[1]), static_cast<int>(e.data.l[2]));
  } else if (e.message_type == atom("_NET_MOVERESIZE_WINDOW")) {
    move_resize(w, e.data.l[0], e.data.l[1], e.data.l[2], e.data.l[3], e.data.l[4]);
  } else if (e.message_type == atom("_NET_CURRENT_DESKTOP")) {
    switch_desktop(e.data.l[0]);
  } else if (e.message_type == atom("_NET_WM_DESKTOP")) {
    move_to_desktop(w, static_cast<unsigned long>(e.data.l[0]) & 0xFFFFFFFFul);
  }
}

void on_configure_request(const XConfigureRequestEvent& r) {
  const Window w = r.window;
  if (managed.count(w) == 0 || !managed[w].listed) {
    // Not managed yet: as asked, the stacking left to the server.
    XWindowChanges changes{};
    changes.x = r.x;
    changes.y = r.y;
    changes.width = r.width;
    changes.height = r.height;
    changes.border_width = r.border_width;
    XConfigureWindow(dpy, w, static_cast<unsigned>(r.value_mask & ~(CWSibling | CWStackMode)), &changes);
    send_configure_notify(w);
    return;
  }
  if (r.value_mask & (CWX | CWY | CWWidth | CWHeight)) {
    int cx = 0, cy = 0, cw = 0, ch = 0;
    if (client_rect(w, cx, cy, cw, ch)) {
      int ox = 0, oy = 0;
      outer_corner(w, ox, oy);
      if (r.value_mask & CWX) ox = r.x;
      if (r.value_mask & CWY) oy = r.y;
      if (r.value_mask & CWWidth) cw = r.width;
      if (r.value_mask & CWHeight) ch = r.height;
      place(w, ox, oy, cw, ch);
    }
  }
  if (r.value_mask & CWStackMode) {
    restack(w, (r.value_mask & CWSibling) ? client_of(r.above) : None, r.detail);
  }
  send_configure_notify(w);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--framed") framed = true;
  }
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "stand-in window manager: no display\n");
    return 1;
  }
  root = DefaultRootWindow(dpy);
  screen_width = DisplayWidth(dpy, DefaultScreen(dpy));
  screen_height = DisplayHeight(dpy, DefaultScreen(dpy));
  XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask | PropertyChangeMask);
  XSync(dpy, False);
  XSetErrorHandler(ignore_errors);
  publish_support();
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    switch (e.type) {
      case MapRequest:
        map_window(e.xmaprequest.window);
        break;
      case ConfigureRequest:
        on_configure_request(e.xconfigurerequest);
        break;
      case ClientMessage:
        on_client_message(e.xclient);
        break;
      case UnmapNotify: {
        const Window w = e.xunmap.window;
        if (e.xunmap.send_event) {
          withdraw(w);  // ICCCM's withdrawal
          break;
        }
        // Our own unmaps are expected; in a frame, any other is the client's own.
        auto it = managed.find(w);
        if (it == managed.end() || e.xunmap.event != w) break;
        if (it->second.ignore_unmaps > 0) {
          --it->second.ignore_unmaps;
        } else if (it->second.frame != 0) {
          withdraw(w);
        }
        break;
      }
      case DestroyNotify:
        forget(e.xdestroywindow.window);
        break;
      default:
        break;
    }
    XFlush(dpy);
  }
}
