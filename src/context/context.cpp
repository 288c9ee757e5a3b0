// The application context record and the app scheme.

#include "context/context.hpp"

#include "context/text.hpp"

namespace zdz::context {

// The page API and its dialog and opener members, embedded from src/desktop/page_api.
std::vector<std::string_view> page_api_scripts();

namespace {

// A 16 x 16 square in the program's colour with a lighter frame, for every window that
// sets no icon of its own.
WindowIcon default_icon() {
  // The buffer takes 256 pixels of four bytes, 1,024 bytes in all, reserved at once and then
  // filled row by row from the top left corner. The alpha byte is 0xFF throughout, so the icon is
  // opaque.
  WindowIcon icon;
  icon.width = 16;
  icon.height = 16;
  icon.rgba.reserve(16 * 16 * 4);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      // The frame is one pixel wide: 60 of the 256 pixels take the lighter colour and the inner 14
      // x 14 take the other.
      bool frame = x == 0 || y == 0 || x == 15 || y == 15;
      icon.rgba.insert(icon.rgba.end(), {static_cast<std::uint8_t>(frame ? 0xF2 : 0xC8),
                                         static_cast<std::uint8_t>(frame ? 0xB8 : 0x3C),
                                         static_cast<std::uint8_t>(frame ? 0x4A : 0x5A), 0xFF});
    }
  }
  return icon;
}

}  // namespace

Result<AppContext> generated_context(EmbeddedTables tables) {
  AppContext context;
  context.config = built_in_config();
  context.security.content_security_policy = std::string(content_security_policy());
  context.security.asset_scope = {std::string(kAssetScopePattern)};
  // Copies of the context share this one table object; it is const, so concurrent readers need no
  // lock.
  context.assets = std::make_shared<const EmbeddedAssets>(tables);
  // Reads the configuration stored above, so that assignment has to come first. Its error is
  // handed on unchanged and the half-filled context is dropped.
  auto package = package_info(context.config);
  if (!package) return Failure(package.error());
  context.package_info = *std::move(package);
  context.access_table = AccessTable::build();
  context.app_icon = std::nullopt;
  context.default_window_icon = default_icon();
  context.bridge_pattern = BridgePattern::kDirect;
  context.page_global_scripts = page_api_scripts();
  return context;
}

Result<AppContext> create_generated_context(EmbeddedTables tables) { return generated_context(tables); }

desktop::SchemeResponse app_scheme_response(const AppContext& context,
                                            const desktop::SchemeRequest& request) {
  desktop::SchemeResponse response;
  auto served =
      serve_app_path(*context.assets, context.security.content_security_policy, request_path(request.uri));
  if (!served) {
    // A failed lookup becomes a bare 404: the error text is dropped, and neither headers nor a
    // body are set.
    response.status = 404;
    return response;
  }
  response.status = 200;
  response.headers.emplace_back("Content-Type", std::move(served->content_type));
  // The policy is present only when the served key ends in ".html", so scripts, styles and images
  // go out without this header.
  if (served->policy) response.headers.emplace_back("Content-Security-Policy", std::move(*served->policy));
  response.body = std::move(served->bytes);
  return response;
}

}  // namespace zdz::context
