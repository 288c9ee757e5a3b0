#pragma once
// What the X11 services share: server replies owned until freed, and the top-level
// window that holds a window.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace zdz::os::x11 {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* r) {
  return Reply<T>(r, &std::free);
}

// The window among the root's children that holds `window`: its frame, or itself; 0
// when it is gone or lies deeper than any window manager nests its frames.
inline xcb_window_t top_level_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  for (int depth = 0; depth < 64; ++depth) {
    auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return 0;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
    window = tree->parent;
  }
  return 0;
}

}  // namespace zdz::os::x11
