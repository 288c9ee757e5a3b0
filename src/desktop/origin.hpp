#pragma once
// The app scheme: the origin of the pages the program serves from its embedded front
// end. Its pages, and only they, may call the program's own commands.

#include <string>
#include <string_view>

namespace zdz::desktop {

inline constexpr std::string_view kAppScheme = "zdz";
// Pages of the embedded front end live at zdz://localhost/<path>.
inline constexpr std::string_view kAppOrigin = "zdz://localhost";

// "index.html" -> "zdz://localhost/index.html" (a leading "/" of the path is dropped).
std::string app_page_url(std::string_view path);

// True for an address on the app scheme's origin, in either of its two forms
// (zdz://localhost/… or http://zdz.localhost/…); scheme and host compare without
// case, anything else (a user name, a port, another host) is not the origin.
bool is_app_page_url(std::string_view url);

}  // namespace zdz::desktop
