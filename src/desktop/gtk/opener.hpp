#pragma once
// Hands addresses and files to the user's default programs, without waiting for them.
// GTK thread.

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace zdz::desktop::gtk {

// Opens an address ("https://…", "mailto:…") with the program registered for its
// scheme. Fails when no program takes it or it cannot be started.
Result<void> open_uri(const std::string& uri);
// Opens a file or folder with the program registered for its type.
Result<void> open_path(const std::filesystem::path& path);
// Shows the folder holding `path` in the file manager, the item selected where the
// file manager offers that (over the session bus); otherwise opens the folder.
Result<void> reveal_path(const std::filesystem::path& path);

}  // namespace zdz::desktop::gtk
