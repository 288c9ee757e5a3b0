// Another program that drags a file onto the screen with the real pointer (XTest), for
// the file-drop test: its window at the top-left corner offers the file as a
// text/uri-list; the pointer presses there, travels to the target and lets go.
//
// Usage: desktop_gtk_drag_source FILE X Y  (X, Y: the drop point on the screen).
// Ends with 0 when the drag has ended, 1 when it never started.

// GTK before the X11 headers, whose macros would clash with it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string uri;
int target_x = 0;
int target_y = 0;
int step = 0;
bool ended = false;

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
  ended = true;
  gtk_main_quit();
}

// One step every 50 ms: press on the source, travel in small moves, rest over the
// target so the window there can answer, let go.
gboolean tick(gpointer) {
  Display* d = xdisplay();
  const int start_x = 50;
  const int start_y = 50;
  const int moves = 20;
  if (step == 0) {
    XTestFakeMotionEvent(d, -1, start_x, start_y, CurrentTime);
  } else if (step == 1) {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
  } else if (step <= 1 + moves) {
    int i = step - 1;
    XTestFakeMotionEvent(d, -1, start_x + (target_x - start_x) * i / moves,
                         start_y + (target_y - start_y) * i / moves, CurrentTime);
  } else if (step == 2 + moves + 10) {
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  } else if (step > 2 + moves + 100) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  } else if (step > 2 + moves) {
    XTestFakeMotionEvent(d, -1, target_x + (step % 2), target_y, CurrentTime);  // keep the drag alive
  }
  XFlush(d);
  ++step;
  return G_SOURCE_CONTINUE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  g_timeout_add(50, tick, nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  gtk_init(nullptr, nullptr);
  gchar* file_uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  uri = file_uri ? file_uri : "";
  g_free(file_uri);
  target_x = std::atoi(argv[2]);
  target_y = std::atoi(argv[3]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return ended ? 0 : 1;
}
