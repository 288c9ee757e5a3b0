// A stand-in window manager for the real-window tests: Xvfb has none, and without one
// maximising, full screen, keeping above, iconifying and activating a window do
// nothing. It does what a desktop's window manager does for those requests, no more:
// maps and configures windows as asked, keeps _NET_WM_STATE, gives the focus, sizes
// maximised and full-screen windows to the work area and the screen, and publishes a
// work area that leaves a 30-pixel panel at the bottom. It draws no frames.
//
// Usage: desktop_gtk_wm (DISPLAY names the server). Prints "ready" once it manages the
// screen; ends when the server goes away.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window root = 0;
int screen_width = 0;
int screen_height = 0;
constexpr int kPanel = 30;

Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

struct Managed {
  XWindowAttributes saved{};
  bool has_saved = false;
};
std::map<Window, Managed> managed;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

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

bool has(const std::vector<Atom>& state, Atom a) { return std::find(state.begin(), state.end(), a) != state.end(); }

void set_wm_state(Window w, long value) {
  long data[2] = {value, 0};
  Atom wm_state = atom("WM_STATE");
  XChangeProperty(dpy, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
}

void send_configure_notify(Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return;
  XEvent e{};
  e.xconfigure.type = ConfigureNotify;
  e.xconfigure.event = w;
  e.xconfigure.window = w;
  e.xconfigure.x = a.x;
  e.xconfigure.y = a.y;
  e.xconfigure.width = a.width;
  e.xconfigure.height = a.height;
  e.xconfigure.border_width = 0;
  e.xconfigure.above = None;
  e.xconfigure.override_redirect = False;
  XSendEvent(dpy, w, False, StructureNotifyMask, &e);
}

void save_geometry(Window w) {
  Managed& m = managed[w];
  if (m.has_saved) return;
  XGetWindowAttributes(dpy, w, &m.saved);
  m.has_saved = true;
}

void restore_geometry(Window w) {
  Managed& m = managed[w];
  if (!m.has_saved) return;
  XMoveResizeWindow(dpy, w, m.saved.x, m.saved.y, static_cast<unsigned>(m.saved.width),
                    static_cast<unsigned>(m.saved.height));
  m.has_saved = false;
}

// Sizes the window to what its state asks for.
void apply_state(Window w) {
  std::vector<Atom> state = get_state(w);
  bool full = has(state, atom("_NET_WM_STATE_FULLSCREEN"));
  bool max = has(state, atom("_NET_WM_STATE_MAXIMIZED_VERT")) && has(state, atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
  if (full) {
    save_geometry(w);
    XMoveResizeWindow(dpy, w, 0, 0, static_cast<unsigned>(screen_width), static_cast<unsigned>(screen_height));
  } else if (max) {
    save_geometry(w);
    XMoveResizeWindow(dpy, w, 0, 0, static_cast<unsigned>(screen_width),
                      static_cast<unsigned>(screen_height - kPanel));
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
  if (XGetWindowProperty(dpy, w, atom("_NET_WM_USER_TIME"), 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (count == 1 && *reinterpret_cast<long*>(data) == 0) focus = false;
    XFree(data);
  }
  return focus;
}

void activate(Window w) {
  XRaiseWindow(dpy, w);
  XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
  XChangeProperty(dpy, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
}

void map_window(Window w) {
  XSelectInput(dpy, w, PropertyChangeMask | StructureNotifyMask);
  long extents[4] = {0, 0, 0, 0};
  XChangeProperty(dpy, w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(extents), 4);
  managed[w];
  XMapWindow(dpy, w);
  set_wm_state(w, NormalState);
  std::vector<Atom> state = get_state(w);
  state.erase(std::remove(state.begin(), state.end(), atom("_NET_WM_STATE_HIDDEN")), state.end());
  set_state(w, state);
  apply_state(w);
  if (wants_focus(w)) activate(w);
}

void change_state(Window w, long action, Atom first, Atom second) {
  std::vector<Atom> state = get_state(w);
  for (Atom a : {first, second}) {
    if (a == None) continue;
    bool present = has(state, a);
    bool want = action == 1 || (action == 2 && !present);
    if (want && !present) state.push_back(a);
    if (!want && present) state.erase(std::remove(state.begin(), state.end(), a), state.end());
  }
  set_state(w, state);
  apply_state(w);
}

void iconify(Window w) {
  std::vector<Atom> state = get_state(w);
  if (!has(state, atom("_NET_WM_STATE_HIDDEN"))) state.push_back(atom("_NET_WM_STATE_HIDDEN"));
  set_state(w, state);
  set_wm_state(w, IconicState);
  XUnmapWindow(dpy, w);
}

void publish_support() {
  Window check = XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0);
  for (Window w : {root, check}) {
    XChangeProperty(dpy, w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
  }
  const char* name = "zdz-stand-in-wm";
  XChangeProperty(dpy, check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), static_cast<int>(std::char_traits<char>::length(name)));
  std::vector<Atom> supported;
  for (const char* n : {"_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_MAXIMIZED_VERT",
                        "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_BELOW",
                        "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_HIDDEN",
                        "_NET_WM_STATE_STICKY", "_NET_ACTIVE_WINDOW", "_NET_WORKAREA", "_NET_FRAME_EXTENTS",
                        "_NET_REQUEST_FRAME_EXTENTS", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_USER_TIME",
                        "_NET_CURRENT_DESKTOP", "_NET_NUMBER_OF_DESKTOPS"}) {
    supported.push_back(atom(n));
  }
  XChangeProperty(dpy, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(supported.data()), static_cast<int>(supported.size()));
  long workarea[4] = {0, 0, screen_width, screen_height - kPanel};
  XChangeProperty(dpy, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(workarea), 4);
  long desktops = 1;
  long current = 0;
  XChangeProperty(dpy, root, atom("_NET_NUMBER_OF_DESKTOPS"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&desktops), 1);
  XChangeProperty(dpy, root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&current), 1);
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
    long extents[4] = {0, 0, 0, 0};
    XChangeProperty(dpy, w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(extents), 4);
  }
}

}  // namespace

int main() {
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
      case ConfigureRequest: {
        const XConfigureRequestEvent& r = e.xconfigurerequest;
        XWindowChanges changes{};
        changes.x = r.x;
        changes.y = r.y;
        changes.width = r.width;
        changes.height = r.height;
        changes.border_width = r.border_width;
        changes.sibling = r.above;
        changes.stack_mode = r.detail;
        XConfigureWindow(dpy, r.window, static_cast<unsigned>(r.value_mask), &changes);
        send_configure_notify(r.window);
        break;
      }
      case ClientMessage:
        on_client_message(e.xclient);
        break;
      case UnmapNotify:
        if (e.xunmap.send_event) set_wm_state(e.xunmap.window, WithdrawnState);
        break;
      case DestroyNotify:
        managed.erase(e.xdestroywindow.window);
        break;
      default:
        break;
    }
    XFlush(dpy);
  }
}
