// The audience window drawn live in a Viewer (or the Producer's preview): the source
// is the audience window's client area at the source's own resolution, fitted inside
// the board or cropped to fill it, centred.

#include <fmt/format.h>

#include "running_games/session.hpp"

namespace zdz::running_games {

namespace {

// The last bit only marks the client-area-only value as given; the value passed in the update is
// false.
constexpr std::uint32_t kThumbnailFlags = 0x1f;  // destination, source, opacity, visible, client area only

// The template is known only at run time, so fmt checks it there: one that does not fit a single
// code throws, and a throw inside a locked step poisons the session lock. The not-available code
// gets a fixed sentence that drops the template.
std::string coded_sentence(std::string_view templ, std::uint32_t code) {
  if (code == os::kThumbnailsNotAvailable) return "Live window thumbnails are not available on this system.";
  return fmt::format(fmt::runtime(templ), code);
}

}  // namespace

// Measures everything afresh on each call and keeps no layout, so calling it again with the same
// thumbnail follows a moved or resized audience window or board. A failure before the update
// leaves the thumbnail's properties and recorded size as they were.
Result<void> WindowOps::host_game_audience_thumbnail(GameThumbnail& thumbnail, WindowHandle showing,
                                                     const WindowIdentity& audience, const BoardRect& rect) {
  if (!window_presentable(audience)) return fail(std::string(messages::kAudienceClosedOrMinimized));
  auto source = thumbnails().source_size(thumbnail.handle);
  if (!source || source->width < 1 || source->height < 1)
    return fail(std::string(messages::kNoAudienceImage));
  const std::int32_t cx = source->width;
  const std::int32_t cy = source->height;
  auto client = client_area_size(audience.hwnd);
  if (!client) return fail(std::move(client.error()));
  auto wr = w_.window_rect(audience.hwnd);
  auto origin = w_.client_to_screen(audience.hwnd, os::ScreenPoint{0, 0});
  auto far = w_.client_to_screen(audience.hwnd, os::ScreenPoint{client->width, client->height});
  // The mapping below places the client corners within the window rectangle, so that rectangle
  // must have a positive width and height.
  if (!wr || !origin || !far || wr->right <= wr->left || wr->bottom <= wr->top) {
    return fail(std::string(messages::kAudienceNotMeasured));
  }
  std::int32_t sl = map_to_thumbnail_source(origin->x, wr->left, wr->right, cx);
  std::int32_t sr = map_to_thumbnail_source(far->x, wr->left, wr->right, cx);
  std::int32_t st = map_to_thumbnail_source(origin->y, wr->top, wr->bottom, cy);
  std::int32_t sb = map_to_thumbnail_source(far->y, wr->top, wr->bottom, cy);
  // Also keeps the divisors of the two scales below at 1 or more.
  if (sr <= sl || sb <= st) return fail(std::string(messages::kNoVisibleClientArea));
  auto board = board_client_rect(showing, rect);
  if (!board) return fail(std::move(board.error()));
  const std::int32_t sw = sr - sl;
  const std::int32_t sh = sb - st;
  const std::int32_t dw = board->right - board->left;
  const std::int32_t dh = board->bottom - board->top;
  const double fx = static_cast<double>(dw) / sw;
  const double fy = static_cast<double>(dh) / sh;
  std::int32_t ow = 0;
  std::int32_t oh = 0;
  os::ScreenRect src{sl, st, sr, sb};
  // Take a client area of 1600 by 900 and a board of 800 by 600: fx is 0.5 and fy about 0.667.
  // Filling takes the larger scale, so the crop is 1200 by 900, starting 200 pixels in from the
  // left, and the whole board is covered. The clamps keep a rounded crop inside the source and at
  // least one pixel wide and high.
  if (rect.fill) {
    const double s = std::max(fx, fy);
    const std::int32_t crop_w = std::clamp(round_saturating(dw / s), 1, sw);
    const std::int32_t crop_h = std::clamp(round_saturating(dh / s), 1, sh);
    src.left = sl + (sw - crop_w) / 2;
    src.top = st + (sh - crop_h) / 2;
    src.right = src.left + crop_w;
    src.bottom = src.top + crop_h;
    ow = dw;
    oh = dh;
  } else {
    // With the same numbers the smaller scale, 0.5, gives 800 by 450, and the centring below
    // leaves 75 pixels free above and under the picture.
    const double s = std::min(fx, fy);
    ow = std::max(1, round_saturating(sw * s));
    oh = std::max(1, round_saturating(sh * s));
  }
  os::ThumbnailProperties properties;
  properties.flags = kThumbnailFlags;
  properties.destination.left = board->left + (dw - ow) / 2;
  properties.destination.top = board->top + (dh - oh) / 2;
  properties.destination.right = properties.destination.left + ow;
  properties.destination.bottom = properties.destination.top + oh;
  properties.source = src;
  properties.opacity = 255;
  properties.visible = true;
  // The source rectangle is already cut to the client area, in coordinates that count from the
  // whole window.
  properties.source_client_area_only = false;
  if (auto updated = thumbnails().update(thumbnail.handle, properties); !updated) {
    return fail(coded_sentence(messages::kPresentFailed, updated.error()));
  }
  // Recorded only once the update has succeeded. This is the full client area, even when filling
  // shows just a crop of it.
  thumbnail.source_width = sw;
  thumbnail.source_height = sh;
  return {};
}

// Registers first, then lets the hosting step lay the picture out and fill in the two sizes, which
// start at 0.
Result<GameThumbnail> WindowOps::connect_game_thumbnail(WindowHandle showing, const WindowIdentity& audience,
                                                        const BoardRect& rect) {
  if (!window_presentable(audience)) return fail(std::string(messages::kOpenAudienceFirst));
  auto registered = thumbnails().register_thumbnail(showing, audience.hwnd);
  if (!registered) return fail(coded_sentence(messages::kConnectViewerFailed, registered.error()));
  GameThumbnail thumbnail{*registered, 0, 0};
  if (auto hosted = host_game_audience_thumbnail(thumbnail, showing, audience, rect); !hosted) {
    // Nobody else holds this handle yet, so it must be released here or the registration would
    // leak.
    thumbnails().unregister(thumbnail.handle);
    return fail(std::move(hosted.error()));
  }
  return thumbnail;
}

Json view_size(std::int32_t width, std::int32_t height) { return Json{{"width", width}, {"height", height}}; }

// The command's work under the lock.
Result<Json> view_game(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                       const std::optional<BoardRect>& rect, const std::string& label, WindowHandle showing) {
  auto found = find_running_game(session, game_id);
  if (!found) return fail(std::move(found.error()));
  RunningGame& game = **found;
  // An empty output id never equals a game id, so nothing counts as published while no game is on
  // output.
  const bool published = session.output_game_id == game_id && game.live && game.targets.count(label) != 0;
  if (published && game.audience) {
    // The label now belongs to another window: the old one is lowered before its entry goes, since
    // the entry holds the handle needed for that.
    if (auto entry = game.viewer_priority.find(label);
        entry != game.viewer_priority.end() && entry->second.hwnd != showing) {
      (void)ops.lower_viewer(entry->second);
      game.viewer_priority.erase(entry);
    }
    // An existing entry for the same window is kept with its raised flag; only a new one starts as
    // not raised.
    auto& entry = game.viewer_priority.try_emplace(label, ViewerPriority{showing, false}).first->second;
    if (auto kept = ops.keep_viewer_above_audience(entry, *game.audience); !kept)
      return fail(std::move(kept.error()));
  }
  // Comes after the priority step, so a published viewer stays above the audience even while it
  // draws nothing.
  if (!rect) {
    ops.remove_thumbnail(game, label);
    return view_size(0, 0);
  }
  // The Producer may preview a game that is not published; any other label needs it published to
  // that label.
  if (label == kProducerLabel || published) {
    // The uses of the audience below have no check of their own and rely on this one. A failure
    // resets the outputs and thumbnails of the whole game, not just this label's.
    if (auto checked = ops.check_audience_output(game); !checked) {
      ops.reset_running_game_outputs(game);
      ops.clear_game_thumbnails(game);
      return fail(std::move(checked.error()));
    }
    if (auto it = game.thumbnails.find(label); it != game.thumbnails.end()) {
      if (auto hosted = ops.host_game_audience_thumbnail(it->second, showing, *game.audience, *rect);
          !hosted) {
        // With the entry gone, the next call registers a new thumbnail instead of updating this
        // one.
        ops.remove_thumbnail(game, label);
        return fail(std::move(hosted.error()));
      }
      return view_size(it->second.source_width, it->second.source_height);
    }
    auto made = ops.connect_game_thumbnail(showing, *game.audience, *rect);
    if (!made) return fail(std::move(made.error()));
    game.thumbnails[label] = *made;
    return view_size(made->source_width, made->source_height);
  }
  // A label that is no longer a target loses the picture it still had, then gets the error.
  ops.remove_thumbnail(game, label);
  return fail(std::string(messages::kPreviewFirst));
}

}  // namespace zdz::running_games
