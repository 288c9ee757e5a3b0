#include "shell/external_link.hpp"

#include <string>

#include "core/url.hpp"
#include "desktop/app.hpp"

namespace zdz::shell {

desktop::Reply native_open_external(desktop::CommandCall& call) {
  auto text = call.arg<std::string>("url");
  if (!text) return call.fail(text.error());
  // The opener gets the parser's serialisation, never the page's text, so what opens
  // is exactly the https address that was checked.
  auto target = url::external_link_target(*text);
  if (!target) return call.fail(target.error());
  auto opened = call.app().open_url(*target);
  if (!opened) return call.fail(opened.error());
  return call.ok();
}

}  // namespace zdz::shell
