#pragma once
// The layer's services for native code: native dialogs, the opener, the asset
// protocol's run-time scope and the embedded-asset resolver.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zdz::desktop {

struct FileFilter {
  std::string name;                     // "Game JSON"
  std::vector<std::string> extensions;  // without the dot: {"json"}
  bool operator==(const FileFilter&) const = default;
};

enum class DialogKind { OpenFile, SaveFile, PickFolder, Message };
enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> file_name;  // save dialogs: the proposed name
  std::optional<FileFilter> filter;      // at most one file-type filter
  // Message dialogs.
  std::string message;
  MessageLevel level = MessageLevel::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// The user's answer: a chosen path (file and folder dialogs), or none when cancelled;
// for a message dialog, whether the user confirmed (OK or Yes).
struct DialogAnswer {
  std::optional<std::filesystem::path> path;
  bool confirmed = false;
};

enum class OpenKind { Url, Path, Reveal };
struct OpenRequest {
  OpenKind kind = OpenKind::Url;
  std::string target;  // an address, or a path as text
};

// Where pages may load the user's files from through the asset protocol, besides the
// configured pattern. Grants last until the process ends. Any thread.
class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // Allows exactly this file.
  virtual Result<void> allow_file(const std::filesystem::path& file) = 0;
  // Allows this folder and everything below it.
  virtual Result<void> allow_directory(const std::filesystem::path& folder) = 0;
};

// Looks an embedded front-end file up by its key ("/index.html"); none when absent.
// Any thread; the bytes belong to the caller.
using AssetResolver = std::function<std::optional<std::string>(std::string_view key)>;

}  // namespace zdz::desktop
