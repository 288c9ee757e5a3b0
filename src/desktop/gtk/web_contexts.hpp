#pragma once
// The browser contexts of the windows. Every window without a browser data folder of
// its own shares one context whose data lives in the default folder; every other data
// folder gets one context, shared by the windows naming that folder; a private window
// gets an ephemeral context of its own. Every context serves every registered scheme.
//
// GTK thread only.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/scheme_server.hpp"

namespace zdz::desktop::gtk {

struct SchemeSecurity {
  std::string scheme;
  // Pages of the scheme are secure contexts, and load from other secure schemes.
  bool secure = true;
  // Pages of other origins may fetch from it (the server still answers the CORS header).
  bool cors_enabled = true;
};

class WebContexts {
 public:
  // `server` outlives this object. `default_folder` holds the shared context's data.
  WebContexts(std::filesystem::path default_folder, std::vector<SchemeSecurity> schemes,
              SchemeServer& server);

  // The context for a window. Fails when the data folder cannot be created.
  Result<GRef<WebKitWebContext>> for_window(const std::optional<std::filesystem::path>& data_folder,
                                            bool incognito);

  // The data folder a context of that folder keeps its data in (for tests and
  // diagnostics): <folder>/data; its cache lives in <folder>/cache.
  static std::filesystem::path data_path(const std::filesystem::path& folder) { return folder / "data"; }

 private:
  Result<GRef<WebKitWebContext>> make(const std::optional<std::filesystem::path>& folder);

  std::filesystem::path default_folder_;
  std::vector<SchemeSecurity> schemes_;
  SchemeServer& server_;
  std::map<std::filesystem::path, GRef<WebKitWebContext>> by_folder_;
};

}  // namespace zdz::desktop::gtk
