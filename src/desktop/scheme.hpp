#pragma once
// Requests and responses of URI schemes that the desktop layer serves to webviews
// (the app scheme, the asset scheme, custom schemes). Handlers are plain functions of
// a request, so every backend (fake, headless, GTK, the loopback media server) serves
// the same bytes.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zdz::desktop {

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // the whole address as the webview asked for it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string webview_label;  // who asked

  // First header of that name, compared without case; empty when absent.
  std::string header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

}  // namespace zdz::desktop
