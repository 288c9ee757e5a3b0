// The XDG mapping of the program's folders. Only HOME and the XDG variables are read
// (never the password database), so a test moves every folder by setting them. Values
// that are empty or relative are ignored, as the XDG base directory rules ask.

#include "core/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/files_util.hpp"
#include "core/folders_messages.hpp"

namespace zdz::folders {

namespace fs = std::filesystem;

namespace {

// An absolute path from the environment, or none.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> home_dir() {
  auto home = absolute_env("HOME");
  if (!home) return fail(std::string(kHomeUnknown));
  return *home;
}

// `$VAR/<identifier>`, else `~/<fallback>/<identifier>`.
Result<fs::path> xdg_app_dir(const char* variable, const char* fallback, std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos || identifier.find('\0') != std::string_view::npos) {
    return fail(std::string(kInvalidIdentifier));
  }
  if (auto base = absolute_env(variable)) return *base / identifier;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback / identifier;
}

fs::path without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// The XDG_DOCUMENTS_DIR line of user-dirs.dirs, in the form its writer uses:
//   XDG_DOCUMENTS_DIR="$HOME/Documents"   or   XDG_DOCUMENTS_DIR="/absolute/path"
// Backslash escapes a character inside the quotes. As when the file is sourced, the
// last assignment wins. "$HOME" alone means the folder is switched off: none.
std::optional<fs::path> documents_from_user_dirs(std::string_view text, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  constexpr std::string_view kHome = "$HOME";
  std::optional<fs::path> found;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line.substr(start, kKey.size()) != kKey) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + kKey.size(); i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    std::optional<fs::path> path;
    if (value.rfind(kHome, 0) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      std::string rest = value.substr(kHome.size());
      if (rest.find_first_not_of('/') != std::string::npos) {
        path = home / without_trailing_slashes(rest.substr(rest.find_first_not_of('/')));
      }
    } else if (!value.empty() && value[0] == '/') {
      path = without_trailing_slashes(value);
    } else {
      continue;  // neither form: the line does not count
    }
    found = path;
  }
  return found;
}

}  // namespace

Result<fs::path> roaming_data_dir(std::string_view identifier) {
  return xdg_app_dir("XDG_DATA_HOME", ".local/share", identifier);
}

Result<fs::path> local_data_dir(std::string_view identifier) {
  return xdg_app_dir("XDG_STATE_HOME", ".local/state", identifier);
}

Result<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return home;
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  // A missing or unreadable file leaves the default; the limit keeps a stray huge file
  // from being read whole.
  constexpr std::uint64_t kUserDirsLimit = 64 * 1024;
  auto text = files::read_file(files::real_file_ops(), config / "user-dirs.dirs", kUserDirsLimit);
  if (text) {
    if (auto documents = documents_from_user_dirs(*text, *home)) return *documents;
  }
  return *home / "Documents";
}

Result<fs::path> runtime_dir() {
  auto dir = absolute_env("XDG_RUNTIME_DIR");
  if (!dir) return fail(std::string(kRuntimeDirUnavailable));
  auto st = files::real_file_ops().lstat(*dir);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::getuid() || (st->st_mode & 077) != 0) {
    return fail(std::string(kRuntimeDirUnavailable));
  }
  return *dir;
}

}  // namespace zdz::folders
