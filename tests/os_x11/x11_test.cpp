// The X11 services against a real Xvfb server: a client process owns the windows, the
// test plays the window manager (it publishes the stacking list and the window states,
// and catches the requests sent to it), and the services are asked what they see.

#include "os/x11.hpp"
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "support/display_server.hpp"

namespace zdz::os {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

void set_property(xcb_connection_t* c, xcb_window_t w, const char* name, xcb_atom_t type, std::uint8_t format,
                  const void* data, std::uint32_t count) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, name), type, format, count, data);
}

class X11Windows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = test_support::start_xvfb();
    display_ = xvfb_.display;
    if (xvfb_.pid > 0) ::setenv("DISPLAY", display_.c_str(), 1);
  }
  static void TearDownTestSuite() { test_support::stop_display_server(xvfb_); }

  void SetUp() override {
    ASSERT_GT(xvfb_.pid, 0) << xvfb_.error;
    wm_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(wm_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(wm_)).data->root;
    // The window manager's seat: requests sent to the root come here.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(wm_, root_, XCB_CW_EVENT_MASK, &mask);
    start_client();
  }

  void TearDown() override {
    if (client_ > 0) {
      ::kill(client_, SIGTERM);
      ::waitpid(client_, nullptr, 0);
    }
    xcb_disconnect(wm_);
  }

  // A client process with three windows: controls, audience, a dock. Their ids come
  // back through a pipe; the client lives until the test ends it.
  void start_client() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    client_ = ::fork();
    if (client_ == 0) {
      ::close(fds[0]);
      xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
      const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      xcb_window_t ids[4];
      const char* titles[] = {"Quiz Controls", "Quiz \xff Audience", "Panel", "Gone soon"};
      for (int i = 0; i < 4; ++i) {
        ids[i] = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, ids[i], s->root, static_cast<std::int16_t>(100 * i), 50,
                          300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
        const std::string cls =
            std::string("quiz") + '\0' + (i == 0 ? "QuizControls" : "QuizAudience") + '\0';
        set_property(c, ids[i], "WM_CLASS", XCB_ATOM_STRING, 8, cls.data(),
                     static_cast<std::uint32_t>(cls.size()));
        set_property(c, ids[i], "_NET_WM_NAME", intern(c, "UTF8_STRING"), 8, titles[i],
                     static_cast<std::uint32_t>(std::strlen(titles[i])));
        set_property(c, ids[i], "WM_NAME", XCB_ATOM_STRING, 8, "plain", 5);
      }
      const xcb_atom_t dock = intern(c, "_NET_WM_WINDOW_TYPE_DOCK");
      set_property(c, ids[2], "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &dock, 1);
      xcb_flush(c);
      (void)!::write(fds[1], ids, sizeof ids);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    ASSERT_EQ(::read(fds[0], ids_, sizeof ids_), static_cast<ssize_t>(sizeof ids_));
    ::close(fds[0]);
    const std::uint32_t normal[] = {1, 0};
    for (xcb_window_t w : ids_) {
      set_property(wm_, w, "WM_STATE", intern(wm_, "WM_STATE"), 32, normal, 2);
      xcb_map_window(wm_, w);
    }
    publish_stacking({ids_[1], ids_[2], ids_[0], ids_[3]});
  }

  // Stacks the windows bottom to top, as a window manager does, and publishes the list.
  void publish_stacking(const std::vector<xcb_window_t>& bottom_first) {
    for (xcb_window_t w : bottom_first) {
      const std::uint32_t mode = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(wm_, w, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
    }
    set_property(wm_, root_, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, 32, bottom_first.data(),
                 static_cast<std::uint32_t>(bottom_first.size()));
    xcb_flush(wm_);
    free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  }

  // The next configure request sent to the root, within five seconds.
  std::optional<xcb_configure_request_event_t> next_configure_request() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(wm_)) {
        const bool request = (e->response_type & 0x7f) == XCB_CONFIGURE_REQUEST;
        xcb_configure_request_event_t copy{};
        if (request) copy = *reinterpret_cast<xcb_configure_request_event_t*>(e);
        std::free(e);
        if (request) return copy;
      }
      pollfd p{xcb_get_file_descriptor(wm_), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return std::nullopt;
  }

  // The next client message sent to the root, within five seconds.
  std::optional<xcb_client_message_event_t> next_message() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(wm_)) {
        const bool message = (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE;
        xcb_client_message_event_t copy{};
        if (message) copy = *reinterpret_cast<xcb_client_message_event_t*>(e);
        std::free(e);
        if (message) return copy;
      }
      pollfd p{xcb_get_file_descriptor(wm_), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return std::nullopt;
  }

  static inline std::string display_;
  static inline test_support::DisplayServer xvfb_;
  xcb_connection_t* wm_ = nullptr;
  xcb_window_t root_ = 0;
  pid_t client_ = -1;
  xcb_window_t ids_[4] = {};
};

TEST_F(X11Windows, ListsTopFirstWithTheirIdentity) {
  Platform p = x11_platform();
  ASSERT_TRUE(p.windows);
  ForeignWindows& x = *p.windows;
  auto listed = x.enumerate();
  ASSERT_TRUE(listed) << listed.error();
  // Reversed stacking, the dock left out.
  EXPECT_EQ(*listed, (std::vector<WindowHandle>{ids_[3], ids_[0], ids_[1]}));
  EXPECT_EQ(x.class_name(ids_[0]), "QuizControls");
  EXPECT_EQ(x.title(ids_[0]), "Quiz Controls");
  EXPECT_EQ(x.title(ids_[1]), "Quiz \xEF\xBF\xBD Audience");
  auto a = x.thread_process(ids_[0]);
  auto b = x.thread_process(ids_[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->process_id, static_cast<std::uint32_t>(client_));
  EXPECT_EQ(a->thread_id, b->thread_id);  // one client
  EXPECT_NE(a->thread_id, 0u);
  EXPECT_EQ(x.program_path(a->process_id), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(x.is_visible(ids_[0]));
  EXPECT_FALSE(x.is_minimized(ids_[0]));
  EXPECT_EQ(x.is_cloaked(ids_[0]), false);
  EXPECT_EQ(x.window_rect(ids_[0]), (ScreenRect{0, 50, 300, 250}));
  EXPECT_EQ(x.window_above(ids_[0]), ids_[3]);
  EXPECT_EQ(x.window_above(ids_[3]), 0u);
  // The batch says the same as the single questions.
  const auto facts = x.describe(*listed);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[1].class_name, "QuizControls");
  EXPECT_EQ(facts[2].title, "Quiz \xEF\xBF\xBD Audience");
  ASSERT_TRUE(facts[1].owner);
  EXPECT_EQ(facts[1].owner->process_id, static_cast<std::uint32_t>(client_));
  EXPECT_EQ(facts[1].owner->thread_id, a->thread_id);
  EXPECT_TRUE(facts[1].visible);

  // Iconic, on another desktop, gone.
  const std::uint32_t iconic[] = {3, 0};
  set_property(wm_, ids_[1], "WM_STATE", intern(wm_, "WM_STATE"), 32, iconic, 2);
  const std::uint32_t one = 1, zero = 0;
  set_property(wm_, ids_[0], "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, 32, &one, 1);
  set_property(wm_, root_, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, 32, &zero, 1);
  xcb_destroy_window(wm_, ids_[3]);
  xcb_flush(wm_);
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  EXPECT_TRUE(x.is_visible(ids_[1]));
  EXPECT_TRUE(x.is_minimized(ids_[1]));
  EXPECT_EQ(x.is_cloaked(ids_[0]), true);
  EXPECT_FALSE(x.thread_process(ids_[3]));
  EXPECT_FALSE(x.title(ids_[3]));
  const auto after = x.describe({ids_[0], ids_[3]});
  EXPECT_EQ(after[0].cloaked, true);
  EXPECT_FALSE(after[1].owner);
}

// Some window managers publish their list in mapping order and never restack it: the
// order the server stacks the windows in is the one that counts.
TEST_F(X11Windows, AStaleStackingListGivesWayToTheServersOrder) {
  Platform p = x11_platform();
  ASSERT_TRUE(p.windows);
  for (xcb_window_t w : {ids_[0], ids_[1], ids_[2], ids_[3]}) {
    const std::uint32_t mode = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(wm_, w, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
  }
  xcb_flush(wm_);
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  auto listed = p.windows->enumerate();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<WindowHandle>{ids_[3], ids_[1], ids_[0]}));
  EXPECT_EQ(p.windows->window_above(ids_[0]), ids_[1]);
}

TEST_F(X11Windows, StackingAndMovesGoToTheWindowManager) {
  Platform p = x11_platform();
  ASSERT_TRUE(p.windows);
  const std::uint32_t restack_flags = kNoSize | kNoMove | kNoActivate | kNoOwnerZOrder | kAsyncWindowPos;
  // Directly below a sibling: the EWMH request first; a window manager that takes it
  // shows it in its stacking, and the call is done.
  {
    auto done = std::async(std::launch::async, [&] {
      return p.windows->set_position(ids_[0], InsertAfter::after(ids_[1]), 0, 0, 0, 0, restack_flags);
    });
    auto restack = next_message();
    ASSERT_TRUE(restack);
    EXPECT_EQ(restack->type, intern(wm_, "_NET_RESTACK_WINDOW"));
    EXPECT_EQ(restack->window, ids_[0]);
    EXPECT_EQ(restack->data.data32[1], ids_[1]);
    EXPECT_EQ(restack->data.data32[2], static_cast<std::uint32_t>(XCB_STACK_MODE_BELOW));
    publish_stacking({ids_[0], ids_[1], ids_[2], ids_[3]});
    EXPECT_TRUE(done.get());
  }
  // One that ignores the sibling of the EWMH request gets the ICCCM one, a synthetic
  // configure request naming the sibling.
  {
    auto done = std::async(std::launch::async, [&] {
      return p.windows->set_position(ids_[0], InsertAfter::after(ids_[2]), 0, 0, 0, 0, restack_flags);
    });
    auto request = next_configure_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->window, ids_[0]);
    EXPECT_EQ(request->sibling, ids_[2]);
    EXPECT_EQ(request->stack_mode, XCB_STACK_MODE_BELOW);
    EXPECT_EQ(request->value_mask, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE);
    publish_stacking({ids_[1], ids_[0], ids_[2], ids_[3]});
    EXPECT_TRUE(done.get());
  }
  // One that honours no way of asking: refused, not a success that did not happen.
  EXPECT_FALSE(p.windows->set_position(ids_[0], InsertAfter::after(ids_[3]), 0, 0, 0, 0, restack_flags));
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  while (xcb_generic_event_t* e = xcb_poll_for_event(wm_)) std::free(e);

  ASSERT_TRUE(
      p.windows->set_position(ids_[0], InsertAfter::top(), 40, 60, 320, 240, kNoZOrder | kNoActivate));
  auto move = next_message();
  ASSERT_TRUE(move);
  EXPECT_EQ(move->type, intern(wm_, "_NET_MOVERESIZE_WINDOW"));
  EXPECT_EQ(move->data.data32[0] & 0xf00u, 0xf00u);  // x, y, width and height given
  EXPECT_EQ(move->data.data32[1], 40u);
  EXPECT_EQ(move->data.data32[2], 60u);
  EXPECT_EQ(move->data.data32[3], 320u);
  EXPECT_EQ(move->data.data32[4], 240u);

  ASSERT_TRUE(p.windows->set_position(ids_[0], InsertAfter::topmost(), 0, 0, 0, 0, kNoSize | kNoMove));
  auto above = next_message();
  ASSERT_TRUE(above);
  EXPECT_EQ(above->type, intern(wm_, "_NET_WM_STATE"));
  EXPECT_EQ(above->data.data32[0], 1u);
  EXPECT_EQ(above->data.data32[1], intern(wm_, "_NET_WM_STATE_ABOVE"));
  // Nothing to ask of a window that is gone.
  EXPECT_FALSE(p.windows->set_position(0x7fffff, InsertAfter::top(), 0, 0, 0, 0, kNoSize | kNoMove));
}

// The window manager applies a layer change when it gets to it: what was asked last
// holds meanwhile, so a lift through the above layer and back, or a question right after
// a change, does not go by the state the window manager has not updated yet.
TEST_F(X11Windows, TheAboveLayerAskedForHoldsUntilTheWindowManagerGetsToIt) {
  Platform p = x11_platform();
  ASSERT_TRUE(p.windows);
  ForeignWindows& x = *p.windows;
  const std::uint32_t flags = kNoSize | kNoMove | kNoActivate | kNoOwnerZOrder | kAsyncWindowPos;
  const xcb_atom_t state = intern(wm_, "_NET_WM_STATE");
  const xcb_atom_t above = intern(wm_, "_NET_WM_STATE_ABOVE");
  EXPECT_EQ(x.is_topmost(ids_[0]), false);
  publish_stacking({ids_[1], ids_[2], ids_[3], ids_[0]});
  ASSERT_TRUE(x.set_position(ids_[0], InsertAfter::topmost(), 0, 0, 0, 0, flags));
  EXPECT_EQ(x.is_topmost(ids_[0]), true);
  ASSERT_TRUE(x.set_position(ids_[0], InsertAfter::no_topmost(), 0, 0, 0, 0, flags));
  EXPECT_EQ(x.is_topmost(ids_[0]), false);
  std::vector<std::pair<xcb_atom_t, std::uint32_t>> sent;
  while (auto m = next_message()) {
    sent.emplace_back(m->type, m->type == state ? m->data.data32[0] : 0u);
    if (sent.size() == 3) break;
  }
  EXPECT_EQ(sent, (std::vector<std::pair<xcb_atom_t, std::uint32_t>>{
                      {state, 1u}, {intern(wm_, "_NET_RESTACK_WINDOW"), 0u}, {state, 0u}}));

  // The window manager put it in the layer itself: a removal asked for holds too.
  set_property(wm_, ids_[1], "_NET_WM_STATE", XCB_ATOM_ATOM, 32, &above, 1);
  xcb_flush(wm_);
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  EXPECT_EQ(x.is_topmost(ids_[1]), true);
  ASSERT_TRUE(x.set_position(ids_[1], InsertAfter::bottom(), 0, 0, 0, 0, flags));
  EXPECT_EQ(x.is_topmost(ids_[1]), false);
  // Once the window manager has caught up, its state is the answer again.
  const std::uint32_t none = 0;
  set_property(wm_, ids_[1], "_NET_WM_STATE", XCB_ATOM_ATOM, 32, &none, 0);
  xcb_flush(wm_);
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  EXPECT_EQ(x.is_topmost(ids_[1]), false);
  set_property(wm_, ids_[1], "_NET_WM_STATE", XCB_ATOM_ATOM, 32, &above, 1);
  xcb_flush(wm_);
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  EXPECT_EQ(x.is_topmost(ids_[1]), true);
}

TEST_F(X11Windows, MonitorsComeFromRandR) {
  Platform p = x11_platform();
  ASSERT_TRUE(p.displays);
  auto monitors = p.displays->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  EXPECT_EQ((*monitors)[0].rect, (ScreenRect{0, 0, 1280, 800}));
  EXPECT_EQ(p.windows->display_name(ids_[0]), (*monitors)[0].device_name);
  EXPECT_TRUE(p.displays->adapters().empty());
}

std::uint32_t pixel_at(xcb_connection_t* c, xcb_window_t w, int x, int y) {
  auto* image =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<std::int16_t>(x),
                                        static_cast<std::int16_t>(y), 1, 1, ~0u),
                          nullptr);
  if (image == nullptr) return 0xdeadbeef;
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_image_data(image), std::min<int>(4, xcb_get_image_data_length(image)));
  std::free(image);
  return value & 0xffffff;
}

void paint(xcb_connection_t* c, xcb_window_t w, std::uint32_t colour) {
  xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &colour);
  xcb_clear_area(c, 0, w, 0, 0, 0, 0);
  xcb_flush(c);
}

TEST_F(X11Windows, AThumbnailShowsTheSourceInTheFittedRectangleAndFollowsIt) {
  auto thumbnails = x11_thumbnails();
  ASSERT_TRUE(thumbnails) << "Composite, Damage or Render missing";
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(wm_)).data;
  const xcb_window_t viewer = xcb_generate_id(wm_);
  const std::uint32_t black = 0;
  xcb_create_window(wm_, XCB_COPY_FROM_PARENT, viewer, root_, 400, 300, 400, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &black);
  xcb_map_window(wm_, viewer);
  paint(wm_, ids_[1], 0xff0000);
  auto id = thumbnails->register_thumbnail(viewer, ids_[1]);
  ASSERT_TRUE(id);
  auto size = thumbnails->source_size(*id);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (ClientSize{300, 200}));
  // A frame's X border belongs to the source, as it belongs to the window rectangle.
  const std::uint32_t border = 1;
  xcb_configure_window(wm_, ids_[1], XCB_CONFIG_WINDOW_BORDER_WIDTH, &border);
  xcb_flush(wm_);
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  EXPECT_EQ(thumbnails->source_size(*id), (Coded<ClientSize>(ClientSize{302, 202})));
  const std::uint32_t no_border = 0;
  xcb_configure_window(wm_, ids_[1], XCB_CONFIG_WINDOW_BORDER_WIDTH, &no_border);
  ThumbnailProperties properties;
  properties.flags = 0x1f;
  properties.destination = {10, 10, 160, 110};
  properties.source = {0, 0, 300, 200};
  ASSERT_TRUE(thumbnails->update(*id, properties));
  // The X server composes the thumbnail when it gets to it, late under a loaded machine.
  auto wait_for = [&](int x, int y, std::uint32_t colour) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pixel_at(wm_, viewer, x, y) == colour) return true;
      ::usleep(20000);
    }
    return false;
  };
  EXPECT_TRUE(wait_for(80, 60, 0xff0000)) << std::hex << pixel_at(wm_, viewer, 80, 60);
  EXPECT_EQ(pixel_at(wm_, viewer, 5, 5), 0u);  // outside the rectangle
  EXPECT_EQ(pixel_at(wm_, viewer, 200, 150), 0u);
  // The source changes: the thumbnail follows.
  paint(wm_, ids_[1], 0x0000ff);
  EXPECT_TRUE(wait_for(80, 60, 0x0000ff)) << std::hex << pixel_at(wm_, viewer, 80, 60);
  thumbnails->unregister(*id);
  xcb_clear_area(wm_, 0, viewer, 0, 0, 0, 0);
  xcb_flush(wm_);
  EXPECT_TRUE(wait_for(80, 60, 0));
}

}  // namespace
}  // namespace zdz::os
