/*
 * Builds addresses on the app origin and recognises them again, by matching a whole origin as a
 * prefix and then checking what follows it.
 */
#include "desktop/origin.hpp"

#include "core/text.hpp"

namespace zdz::desktop {

namespace {

// Only `text` is folded, so `prefix` must already be lowercase or its capitals would never match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (text::ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The origin must end where the path, query or fragment begins (or the text ends).
bool ends_origin(std::string_view rest) {
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

}  // namespace

std::string app_page_url(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(kAppOrigin);
  url += '/';
  url += path;
  return url;
}

bool is_app_page_url(std::string_view url) {
  for (std::string_view origin :
       {std::string_view("zdz://localhost"), std::string_view("http://zdz.localhost")}) {
    if (starts_with_ignoring_case(url, origin) && ends_origin(url.substr(origin.size()))) return true;
  }
  return false;
}

}  // namespace zdz::desktop
