/*
 * Opens GTK file and message dialogs without blocking and passes each outcome to the request's
 * callback. An open dialog has a number, under which `open_` keeps its state and `tags_` the small
 * record its signal handlers receive. An answer, destruction along with the parent window and
 * `abandon_all` all end in `finish`, which removes both entries before it calls back.
 */
#include "desktop/gtk/dialogs.hpp"

#include <memory>

namespace zdz::desktop::gtk {

// Tags of open dialogs point to this object, so the dialogs must end before it does. Their
// callbacks run during this call with an abandoned outcome.
Dialogs::~Dialogs() { abandon_all(); }

// Makes the glob match letters in either case: txt gives *.[tT][xX][tT] and 7z gives *.7[zZ]. Glob
// characters are bracketed to stand for themselves; bytes outside ASCII pass unchanged and so
// match only as written.
std::string Dialogs::extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void Dialogs::show(GtkWindow* parent, const DialogRequest& request, DialogDone done) {
  if (request.kind == DialogKind::Message) {
    show_message(parent, request, std::move(done));
  } else {
    show_file(parent, request, std::move(done));
  }
}

void Dialogs::show_file(GtkWindow* parent, const DialogRequest& request, DialogDone done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request.kind == DialogKind::SaveFile) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  } else if (request.kind == DialogKind::PickFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  }
  // The caller owns this reference; `close` gives it back.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  if (request.kind == DialogKind::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
  }
  // A filter without patterns would match no file at all, so an empty extension list adds none.
  if (request.filter && !request.filter->extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const std::string& extension : request.filter->extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  std::uint64_t id = next_id_++;
  // A signal handler receives a single pointer but needs both owner and number. `finish` frees the
  // tag.
  auto* tag = new Tag{this, id};
  tags_[id] = tag;
  // Stored before the dialog is shown, so that a response finds its entry. The flag tells `close`
  // which way to destroy it.
  open_[id] = Open{G_OBJECT(dialog), true, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_native_response), tag);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Dialogs::show_message(GtkWindow* parent, const DialogRequest& request, DialogDone done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (request.level == MessageLevel::Warning) type = GTK_MESSAGE_WARNING;
  if (request.level == MessageLevel::Error) type = GTK_MESSAGE_ERROR;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (request.buttons == MessageButtons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
  if (request.buttons == MessageButtons::YesNo) buttons = GTK_BUTTONS_YES_NO;
  // The text is passed as an argument of "%s", so a message such as "100% done" appears as
  // written.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(parent ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT : 0),
      type, buttons, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  std::uint64_t id = next_id_++;
  auto* tag = new Tag{this, id};
  tags_[id] = tag;
  open_[id] = Open{G_OBJECT(dialog), false, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), tag);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroy), tag);
  gtk_widget_show(dialog);
}

// Handlers are disconnected first, because destroying a message dialog raises "destroy" and would
// call back in here. A native dialog also needs its reference dropped; a message window belongs to
// GTK and needs only the destroy.
void Dialogs::close(Open& open, gpointer tag) {
  if (!open.dialog) return;
  g_signal_handlers_disconnect_by_data(open.dialog, tag);
  if (open.native) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open.dialog));
    g_object_unref(open.dialog);
  } else {
    gtk_widget_destroy(GTK_WIDGET(open.dialog));
  }
  open.dialog = nullptr;
}

void Dialogs::finish(std::uint64_t id, DialogOutcome outcome) {
  auto found = open_.find(id);
  // A number already finished is ignored, which keeps the callback from running twice.
  if (found == open_.end()) return;
  Open open = std::move(found->second);
  open_.erase(found);
  auto tag = tags_.find(id);
  std::unique_ptr<Tag> owned_tag(tag->second);
  tags_.erase(tag);
  close(open, owned_tag.get());
  // By now the entry is gone from both maps, so the callback may open or end other dialogs. The
  // tag is freed on return.
  if (open.done) open.done(std::move(outcome));
}

void Dialogs::on_native_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  DialogOutcome outcome;
  // Any other response, such as cancel, leaves the path empty without marking the outcome
  // abandoned.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      outcome.answer.path = std::filesystem::path(file);
      g_free(file);
    }
  }
  // The tag is gone once this returns, so nothing may use it afterwards.
  tag->owner->finish(tag->id, std::move(outcome));
}

void Dialogs::on_message_response(GtkDialog*, gint response, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  DialogOutcome outcome;
  // Cancel, No and closing the window all count as not confirmed.
  outcome.answer.confirmed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  tag->owner->finish(tag->id, outcome);
}

void Dialogs::on_message_destroy(GtkWidget*, gpointer data) {
  // Destroyed with its parent window before the user answered.
  auto* tag = static_cast<Tag*>(data);
  auto found = tag->owner->open_.find(tag->id);
  // GTK is already destroying the widget; the null makes `close` leave it alone.
  if (found != tag->owner->open_.end()) found->second.dialog = nullptr;
  DialogOutcome outcome;
  outcome.abandoned = true;
  tag->owner->finish(tag->id, outcome);
}

void Dialogs::abandon_all() {
  // Starts from the front each time, since `finish` erases the entry and its callback may change
  // the map. A dialog opened by such a callback is ended too.
  while (!open_.empty()) {
    DialogOutcome outcome;
    outcome.abandoned = true;
    finish(open_.begin()->first, outcome);
  }
}

}  // namespace zdz::desktop::gtk
