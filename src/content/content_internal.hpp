#pragma once
// What the files of this folder share and nobody else uses.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::content {

namespace fs = std::filesystem;

inline constexpr std::string_view kContentFolderName = "content367";
inline constexpr std::string_view kDownloadsFolderName = "content367-downloads";
inline constexpr std::string_view kTransferFolderName = "desktop-transfer";
inline constexpr std::string_view kPreparedFileName = "prepared.json";
inline constexpr std::string_view kReadyFileName = "ready.json";

inline bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The file seam of the application: its registered `files::FileOps`, else the real one.
files::FileOps& file_ops_for(desktop::App& app);

// The local application-data folder of the identifier, or kContentFolderUnavailable
// with the look-up's text.
Result<fs::path> local_folder(desktop::App& app);

}  // namespace zdz::content
