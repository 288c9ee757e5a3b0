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

#include "desktop/services.hpp"

namespace zdz::desktop::gtk {

struct DialogOutcome {
  bool abandoned = false;
  DialogAnswer answer;
};

using DialogDone = std::function<void(DialogOutcome)>;

class Dialogs {
 public:
  Dialogs() = default;
  // Abandons what is still open.
  ~Dialogs();
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // Shows the dialog `request` asks for. `parent` may be null; the dialog is modal for
  // it otherwise. A file dialog's filter takes its extensions in any letter case.
  void show(GtkWindow* parent, const DialogRequest& request, DialogDone done);
  // Closes every open dialog; each `done` hears abandoned.
  void abandon_all();
  std::size_t open_count() const { return open_.size(); }

  // A glob matching the extension in any letter case: "json" -> "*.[jJ][sS][oO][nN]".
  static std::string extension_pattern(const std::string& extension);

 private:
  void show_file(GtkWindow* parent, const DialogRequest& request, DialogDone done);
  void show_message(GtkWindow* parent, const DialogRequest& request, DialogDone done);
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
  static void on_native_response(GtkNativeDialog* dialog, gint response, gpointer data);
  static void on_message_response(GtkDialog* dialog, gint response, gpointer data);
  static void on_message_destroy(GtkWidget* dialog, gpointer data);
  static void close(Open& open, gpointer tag);

  std::map<std::uint64_t, Open> open_;
  std::map<std::uint64_t, Tag*> tags_;
  std::uint64_t next_id_ = 1;
};

}  // namespace zdz::desktop::gtk
