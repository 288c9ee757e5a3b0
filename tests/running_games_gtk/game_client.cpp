// A stand-in for another program's game: a control window and an audience window,
// each a plain X11 window of one colour, named and classed as a game's windows are.
// The windows do not ask for the focus, so the Producer keeps it.
//
// Started with no arguments, as a saved game is launched. ZDZ_GAME_CLIENT_ABOVE=1 puts
// the control window in the always-on-top layer before it is mapped. Prints
// "ready <controls> <audience>" (decimal window ids) once both are mapped and known to
// the server; ends when the server goes away or on SIGTERM.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct WindowPlan {
  const char* title;
  const char* instance_and_class;  // "instance\0class\0"
  std::size_t class_length;
  int x, y, width, height;
  unsigned long colour;
};

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

Window make(Display* d, const WindowPlan& s, bool above) {
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes values{};
  values.background_pixel = s.colour;
  values.event_mask = StructureNotifyMask | ExposureMask;
  const Window w =
      XCreateWindow(d, root, s.x, s.y, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &values);
  XChangeProperty(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(s.title), static_cast<int>(std::strlen(s.title)));
  XStoreName(d, w, s.title);
  XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(s.instance_and_class),
                  static_cast<int>(s.class_length));
  long pid = static_cast<long>(::getpid());
  XChangeProperty(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  long user_time = 0;  // mapped without taking the focus
  XChangeProperty(d, w, atom(d, "_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&user_time), 1);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = s.x;
  hints.y = s.y;
  hints.width = s.width;
  hints.height = s.height;
  XSetWMNormalHints(d, w, &hints);
  if (above) {
    Atom state = atom(d, "_NET_WM_STATE_ABOVE");
    XChangeProperty(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&state), 1);
  }
  XMapWindow(d, w);
  return w;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "game client: no display\n");
    return 1;
  }
  const char* above = std::getenv("ZDZ_GAME_CLIENT_ABOVE");
  static const char kControlsClass[] = "quiz\0QuizControls";
  static const char kAudienceClass[] = "quiz\0QuizAudience";
  const WindowPlan controls{"Quiz Controls", kControlsClass, sizeof kControlsClass, 900, 60, 300, 200,
                            0x20c040};
  const WindowPlan audience{"Quiz Audience", kAudienceClass, sizeof kAudienceClass, 860, 330, 400, 300,
                            0xff0000};
  const Window c = make(d, controls, above != nullptr && std::string(above) == "1");
  const Window a = make(d, audience, false);
  XSync(d, False);
  // Mapped once the window manager has placed them.
  for (int i = 0; i < 500 && !(viewable(d, c) && viewable(d, a)); ++i) {
    ::usleep(10000);
    XSync(d, False);
  }
  std::printf("ready %lu %lu\n", c, a);
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}
