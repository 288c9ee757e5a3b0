#pragma once
// Native file dialogs (GtkFileChooserNative, which uses the desktop portal where one
// runs) and message boxes, shown without blocking the loop. Every dialog answers its
// `done` exactly once on the GTK thread: with the user's choice, or as abandoned when
// `abandon_all` closes it first.
//
// GTK thread only.

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zdz::desktop::gtk {

enum class FileDialogKind { Open, Save, Folder };

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::Open;
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> file_name;  // save dialogs: the proposed name
  // One file-type filter: its name and extensions without the dot; letter case of
  // the files' extensions does not matter.
  std::optional<std::string> filter_name;
  std::vector<std::string> filter_extensions;
};

enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

struct DialogOutcome {
  bool abandoned = false;
  std::optional<std::filesystem::path> path;  // file dialogs: the choice; none when cancelled
  bool confirmed = false;                     // message dialogs: OK or Yes
};

using DialogDone = std::function<void(DialogOutcome)>;

class Dialogs {
 public:
  Dialogs() = default;
  // Abandons what is still open.
  ~Dialogs();
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // `parent` may be null; the dialog is modal for it otherwise.
  void show_file(GtkWindow* parent, const FileDialogOptions& options, DialogDone done);
  void show_message(GtkWindow* parent, const MessageDialogOptions& options, DialogDone done);
  // Closes every open dialog; each `done` hears abandoned.
  void abandon_all();
  std::size_t open_count() const { return open_.size(); }

  // A glob matching the extension in any letter case: "json" -> "*.[jJ][sS][oO][nN]".
  static std::string extension_pattern(const std::string& extension);

 private:
  struct Open {
    GObject* dialog = nullptr;  // a GtkFileChooserNative or a GtkMessageDialog (owned)
    bool native = false;
    DialogDone done;
  };
  struct Tag {
    Dialogs* owner;
    std::uint64_t id;
  };
  void finish(std::uint64_t id, DialogOutcome outcome);
  static void on_native_response(GtkNativeDialog* dialog, gint response, gpointer tag);
  static void on_message_response(GtkDialog* dialog, gint response, gpointer tag);
  static void on_message_destroy(GtkWidget* dialog, gpointer tag);
  static void close(Open& open, gpointer tag);

  std::map<std::uint64_t, Open> open_;
  std::map<std::uint64_t, Tag*> tags_;
  std::uint64_t next_id_ = 1;
};

}  // namespace zdz::desktop::gtk
