#include <string_view>
#include <vector>

#include "lan/lan_server.hpp"

namespace zdz::context {
// Generated at build time from the front end's LAN pages, in the order the build
// lists them: host.css host.html host.js hostCore.js index.html player.css player.js.
std::vector<std::string_view> lan_page_texts();
}  // namespace zdz::context

namespace zdz::lan {

const std::vector<LanPage>& lan_pages() {
  static const std::vector<LanPage> pages = [] {
    static constexpr std::string_view kPaths[] = {"/host.css",   "/host.html",  "/host.js",  "/hostCore.js",
                                                  "/index.html", "/player.css", "/player.js"};
    const auto texts = context::lan_page_texts();
    std::vector<LanPage> out;
    for (std::size_t i = 0; i < std::size(kPaths) && i < texts.size(); ++i)
      out.push_back({kPaths[i], texts[i]});
    return out;
  }();
  return pages;
}

}  // namespace zdz::lan
