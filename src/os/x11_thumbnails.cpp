// Live thumbnails on X11: the source's frame (the top-level window holding it, so the
// source spans the window rectangle) is redirected with Composite, its named pixmap is
// watched by Damage, and a scaled Render composite draws it into a child window of the
// showing window at the destination rectangle. The compositor's own connection and
// thread receive the damage and redraw; calls from the session take the same lock.

#include <poll.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sync.hpp"
#include "os/x11.hpp"
#include "os/x11_internal.hpp"

namespace zdz::os {

namespace {

// Also returned for an id that is not registered, so callers cannot tell the two cases apart.
constexpr std::uint32_t kBadWindow = 0x80070578;  // the source is gone

using x11::own;

// Render takes 16.16 fixed point, so 1.5 becomes 98304; rounding rather than truncating keeps the
// error within half a unit.
xcb_render_fixed_t fixed(double v) { return static_cast<xcb_render_fixed_t>(std::lround(v * 65536.0)); }

// Session calls and the event thread share one connection and one map of thumbnails, both used
// under mutex_. A thumbnail is registered first, but nothing shows until update gives it a
// rectangle; from then on damage to the frame or exposure of the child makes run() call the same
// draw() that update uses.
class X11Thumbnails final : public ThumbnailCompositor {
 public:
  // Gives null on any failure, disconnecting first. xcb_connect reports failure through a
  // connection in an error state, which still has to be disconnected to free it.
  static std::shared_ptr<X11Thumbnails> connect() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
      if (c != nullptr) xcb_disconnect(c);
      return nullptr;
    }
    const auto* composite = xcb_get_extension_data(c, &xcb_composite_id);
    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const auto* render = xcb_get_extension_data(c, &xcb_render_id);
    if (composite == nullptr || !composite->present || damage == nullptr || !damage->present ||
        render == nullptr || !render->present) {
      xcb_disconnect(c);
      return nullptr;
    }
    // Composite and Damage expect a client to announce its version before other requests, so these
    // round trips matter although the replies are dropped.
    free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    auto formats = own(xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (!formats) {
      xcb_disconnect(c);
      return nullptr;
    }
    // From here the object owns the connection, and only its destructor disconnects.
    auto out = std::shared_ptr<X11Thumbnails>(new X11Thumbnails(c, damage->first_event, std::move(formats)));
    // The thread holds a raw pointer because a shared one would keep the object alive for good;
    // the join in the destructor keeps the pointer valid.
    out->thread_ = std::thread([raw = out.get()] { raw->run(); });
    return out;
  }

  ~X11Thumbnails() override {
    stop_ = true;
    // The join must precede the disconnect, since run() uses the connection until it returns. An
    // idle thread notices the flag within its 100 ms poll timeout.
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }

  Coded<ThumbnailId> register_thumbnail(WindowHandle destination, WindowHandle source) override {
    MutexLock lock(mutex_);
    const xcb_window_t frame = x11::top_level_of(c_, root_, static_cast<xcb_window_t>(source));
    if (frame == 0) return tl::unexpected(kBadWindow);
    auto attributes = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, frame), nullptr));
    if (!attributes) return tl::unexpected(kBadWindow);
    Thumbnail t;
    t.frame = frame;
    t.visual = attributes->visual;
    // Automatic redirection gives the frame an off-screen pixmap while the server goes on painting
    // it to the screen.
    xcb_composite_redirect_window(c_, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    t.damage = xcb_generate_id(c_);
    // At this level an event comes only when the damage region turns from empty to non-empty, so
    // run() must empty it to hear of the next change.
    xcb_damage_create(c_, t.damage, frame, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    t.child = xcb_generate_id(c_);
    // Values follow the order of their mask bits, lowest first: override-redirect, then the event
    // mask. Without the exposure mask run() would never learn that the child needs repainting.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_EXPOSURE};
    // X rejects zero-sized windows, hence 1 by 1; the child stays unmapped until update places it.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, t.child, static_cast<xcb_window_t>(destination), 0, 0, 1, 1,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const ThumbnailId id = next_id_++;
    thumbnails_[id] = t;
    xcb_flush(c_);
    return id;
  }

  Coded<ClientSize> source_size(ThumbnailId id) override {
    MutexLock lock(mutex_);
    auto it = thumbnails_.find(id);
    if (it == thumbnails_.end()) return tl::unexpected(kBadWindow);
    auto g = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, it->second.frame), nullptr));
    if (!g) return tl::unexpected(kBadWindow);
    // The frame's pixmap, like the window rectangle, holds the frame's X border too.
    const int border = 2 * g->border_width;
    // An 800 by 600 frame with a border of 2 gives 804 by 604.
    return ClientSize{g->width + border, g->height + border};
  }

  Coded<void> update(ThumbnailId id, const ThumbnailProperties& properties) override {
    MutexLock lock(mutex_);
    auto it = thumbnails_.find(id);
    if (it == thumbnails_.end()) return tl::unexpected(kBadWindow);
    Thumbnail& t = it->second;
    t.properties = properties;
    const ScreenRect& d = properties.destination;
    // Negative positions travel as their two's-complement bits, which the server reads as signed.
    // An empty rectangle is widened to 1 pixel because a zero size is an error.
    const std::uint32_t geometry[] = {static_cast<std::uint32_t>(d.left), static_cast<std::uint32_t>(d.top),
                                      static_cast<std::uint32_t>(std::max(1, d.right - d.left)),
                                      static_cast<std::uint32_t>(std::max(1, d.bottom - d.top))};
    xcb_configure_window(
        c_, t.child,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
        geometry);
    if (properties.visible) {
      xcb_map_window(c_, t.child);
    } else {
      xcb_unmap_window(c_, t.child);
    }
    // This comes after the map request because drawing into an unmapped window is lost. When
    // hidden, draw() returns at once and the previous pictures stay allocated.
    draw(t);
    xcb_flush(c_);
    return {};
  }

  void unregister(ThumbnailId id) override {
    MutexLock lock(mutex_);
    auto it = thumbnails_.find(id);
    if (it == thumbnails_.end()) return;
    Thumbnail& t = it->second;
    release_pictures(t);
    xcb_destroy_window(c_, t.child);
    xcb_damage_destroy(c_, t.damage);
    // The mode must match the one given when redirecting, or the server refuses the request.
    xcb_composite_unredirect_window(c_, t.frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    thumbnails_.erase(it);
    xcb_flush(c_);
  }

 private:
  // Holds plain server ids, with 0 for none. Copying or erasing an entry frees nothing on the
  // server; unregister does that explicitly.
  struct Thumbnail {
    xcb_window_t frame = 0;
    xcb_visualid_t visual = 0;
    xcb_damage_damage_t damage = 0;
    xcb_window_t child = 0;
    xcb_pixmap_t pixmap = 0;
    xcb_render_picture_t source = 0;
    xcb_render_picture_t target = 0;
    // Empty until the first update, so damage that arrives earlier draws nothing.
    std::optional<ThumbnailProperties> properties;
  };

  X11Thumbnails(xcb_connection_t* c, std::uint8_t damage_event,
                std::unique_ptr<xcb_render_query_pict_formats_reply_t, decltype(&std::free)> formats)
      : c_(c), damage_event_(damage_event), formats_(std::move(formats)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }

  // Searches every screen and depth for the visual; 0 means Render has no format for it, and
  // draw() then gives up.
  xcb_render_pictformat_t format_of(xcb_visualid_t visual) {
    for (auto s = xcb_render_query_pict_formats_screens_iterator(formats_.get()); s.rem > 0;
         xcb_render_pictscreen_next(&s)) {
      for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem > 0; xcb_render_pictdepth_next(&d)) {
        for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem > 0;
             xcb_render_pictvisual_next(&v)) {
          if (v.data->visual == visual) return v.data->format;
        }
      }
    }
    return 0;
  }

  void release_pictures(Thumbnail& t) {
    if (t.source != 0) xcb_render_free_picture(c_, t.source);
    if (t.target != 0) xcb_render_free_picture(c_, t.target);
    if (t.pixmap != 0) xcb_free_pixmap(c_, t.pixmap);
    // Zeroing the ids makes a second call harmless, as when draw() returns early and unregister
    // follows.
    t.source = t.target = 0;
    t.pixmap = 0;
  }

  // Draws the source rectangle of the frame's pixmap scaled into the child window. The
  // pixmap is named afresh each time: a resized source has a new one.
  void draw(Thumbnail& t) {
    if (!t.properties || !t.properties->visible) return;
    release_pictures(t);
    const xcb_render_pictformat_t source_format = format_of(t.visual);
    auto child_attributes =
        own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, t.child), nullptr));
    if (source_format == 0 || !child_attributes) return;
    const xcb_render_pictformat_t target_format = format_of(child_attributes->visual);
    if (target_format == 0) return;
    t.pixmap = xcb_generate_id(c_);
    xcb_composite_name_window_pixmap(c_, t.frame, t.pixmap);
    t.source = xcb_generate_id(c_);
    xcb_render_create_picture(c_, t.source, t.pixmap, source_format, 0, nullptr);
    t.target = xcb_generate_id(c_);
    xcb_render_create_picture(c_, t.target, t.child, target_format, 0, nullptr);
    const ScreenRect& s = t.properties->source;
    const ScreenRect& d = t.properties->destination;
    // At least 1, so the divisions below are defined.
    const double dw = std::max(1, d.right - d.left);
    const double dh = std::max(1, d.bottom - d.top);
    const double sx = (s.right - s.left) / dw;
    const double sy = (s.bottom - s.top) / dh;
    // The matrix maps target pixels back to source pixels. With a source from 100 to 900 and a
    // target 400 wide, sx is 2, so target x 50 reads source x 200.
    xcb_render_transform_t transform{fixed(sx), 0, fixed(s.left), 0, fixed(sy), fixed(s.top), 0, 0, fixed(1)};
    xcb_render_set_picture_transform(c_, t.source, transform);
    static constexpr char kFilter[] = "bilinear";
    // The length excludes the terminating zero.
    xcb_render_set_picture_filter(c_, t.source, sizeof kFilter - 1, kFilter, 0, nullptr);
    // Target coordinates start at 0 because the child window already sits at the destination. The
    // Src operator replaces the old picture instead of blending over it.
    xcb_render_composite(c_, XCB_RENDER_PICT_OP_SRC, t.source, 0, t.target, 0, 0, 0, 0, 0, 0,
                         static_cast<std::uint16_t>(dw), static_cast<std::uint16_t>(dh));
  }

  void run() {
    const int fd = xcb_get_file_descriptor(c_);
    while (!stop_) {
      // The wait happens outside the lock so session calls can proceed. The timeout also picks up
      // events that xcb queued while another thread awaited a reply, which the descriptor would no
      // longer signal.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      MutexLock lock(mutex_);
      bool drew = false;
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        // The top bit marks events sent by other clients. Errors of unchecked requests arrive here
        // as type 0, match neither branch and are just freed.
        const std::uint8_t type = e->response_type & 0x7f;
        if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
          auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(e);
          // Emptied before drawing, so a change made during the draw raises a new event instead of
          // being missed.
          xcb_damage_subtract(c_, notify->damage, 0, 0);
          // An event still queued for an unregistered thumbnail matches no entry.
          for (auto& [id, t] : thumbnails_) {
            if (t.damage == notify->damage) draw(t);
          }
          drew = true;
        } else if (type == XCB_EXPOSE) {
          auto* expose = reinterpret_cast<xcb_expose_event_t*>(e);
          for (auto& [id, t] : thumbnails_) {
            if (t.child == expose->window) draw(t);
          }
          drew = true;
        }
        std::free(e);
      }
      if (drew) xcb_flush(c_);
      // Once the connection is lost the thread ends, and later calls that need a reply return
      // kBadWindow.
      if (xcb_connection_has_error(c_) != 0) return;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  // The server assigns this base number, so it is read at connect time and added to the Damage
  // event code.
  std::uint8_t damage_event_;
  std::unique_ptr<xcb_render_query_pict_formats_reply_t, decltype(&std::free)> formats_;
  Mutex mutex_;
  std::map<ThumbnailId, Thumbnail> thumbnails_ ZDZ_GUARDED_BY(mutex_);
  ThumbnailId next_id_ ZDZ_GUARDED_BY(mutex_) = 1;
  // Atomic because the destructor sets it without taking the mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Each call opens its own connection and starts its own thread.
std::shared_ptr<ThumbnailCompositor> x11_thumbnails() { return X11Thumbnails::connect(); }

}  // namespace zdz::os
