// gtk_combo_box: a GTK 4 window (GTK's C API) with three drop-downs filled
// from the sample database (tarnwick-demo --create-sample PATH makes it)
// and a Refresh button. Each GtkDropDown shows a TarnwickComboListModel,
// which refills itself after every pass; SessionSource serves the session
// from GLib's main loop and reports when the server goes away.
//
//   gtk_combo_box DATABASE
//
// Uses the session bus (DBUS_SESSION_BUS_ADDRESS); the bus starts
// tarnwick-server when none runs. Pass DATABASE as an absolute path.
//
// With TARNWICK_EXAMPLE_SELF_TEST=1 it also reports to standard output
// what its drop-downs hold, read back from the widgets, after each fill of
// all three, and takes commands on standard input ("refresh" clicks the
// button, "popup" opens the last drop-down, "quit"); tests drive it so.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tarnwick/client.h>
#include <tarnwick/glib_combo_model.h>
#include <tarnwick/glib_source.h>

#include "sample_lookups.h"

namespace {

using tarnwick::client::ComboDB;
using tarnwick::client::Session;
using tarnwick::client::glib::SessionSource;

struct App {
  std::shared_ptr<ComboDB> db;
  std::vector<GtkDropDown*> boxes;
  GtkWidget* refresh = nullptr;
  GtkWidget* status = nullptr;
  bool self_test = false;
  bool done = false;
  guint printed = 0;
  guint input = 0;  // the standard-input watch of the self-test
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// "type<TAB>value" of an item's data as the drop-down gives it back.
std::string Describe(GVariant* v) {
  if (!v) return "null\t";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return "integer\t" + std::to_string(g_variant_get_int64(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", g_variant_get_double(v));
    return std::string("real\t") + text;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return std::string("text\t") + g_variant_get_string(v, nullptr);
  return std::string("other:") + g_variant_get_type_string(v) + "\t";
}

// All three lists refill in one pass: print once every model has caught up.
void Filled(GListModel*, guint, guint, guint, gpointer data) {
  auto* app = static_cast<App*>(data);
  guint fewest = G_MAXUINT;
  for (GtkDropDown* box : app->boxes)
    fewest = std::min(fewest, tarnwick_combo_list_model_get_fills(TARNWICK_COMBO_LIST_MODEL(gtk_drop_down_get_model(box))));
  gtk_label_set_text(GTK_LABEL(app->status), "Ready");
  if (!app->self_test || fewest <= app->printed) return;
  app->printed = fewest;
  for (GtkDropDown* box : app->boxes) {
    GListModel* model = gtk_drop_down_get_model(box);
    const std::string list = tarnwick_combo_list_model_get_list(TARNWICK_COMBO_LIST_MODEL(model));
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto* item = static_cast<TarnwickComboItem*>(g_list_model_get_item(model, i));
      Say("item\t" + list + "\t" + std::to_string(i) + "\t" + tarnwick_combo_item_get_text(item) + "\t" +
          Describe(tarnwick_combo_item_get_item_data(item)));
      g_object_unref(item);
    }
  }
  Say("filled " + std::to_string(app->printed));
}

gboolean Command(gint fd, GIOCondition, gpointer data) {
  auto* app = static_cast<App*>(data);
  char line[64] = {};
  const ssize_t n = ::read(fd, line, sizeof line - 1);
  if (n <= 0) {
    app->done = true;
    app->input = 0;
    return G_SOURCE_REMOVE;
  }
  if (std::strncmp(line, "refresh", 7) == 0) {
    g_signal_emit_by_name(app->refresh, "clicked");
  } else if (std::strncmp(line, "popup", 5) == 0) {
    g_signal_emit_by_name(app->boxes.back(), "activate");
    // Lets the drop-down paint before the test takes its picture.
    g_timeout_add_once(500, [](gpointer) { Say("popup"); }, nullptr);
  } else if (std::strncmp(line, "quit", 4) == 0) {
    app->done = true;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_combo_box DATABASE\n");
    return 2;
  }
  gtk_init();
  const std::string connect = std::string("Provider=SQLite;Data Source=") + argv[1];
  try {
    App app;
    const char* hook = std::getenv("TARNWICK_EXAMPLE_SELF_TEST");
    app.self_test = hook && std::strcmp(hook, "1") == 0;
    Session session = Session::Connect();
    app.db = session.CreateObject();
    SessionSource source(session);

    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Tarnwick combo boxes (GTK)");
    g_signal_connect_swapped(window, "close-request", G_CALLBACK(+[](App* a) {
                               a->done = true;
                               return FALSE;
                             }),
                             &app);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_widget_set_margin_top(grid, 12);
    gtk_widget_set_margin_bottom(grid, 12);
    gtk_widget_set_margin_start(grid, 12);
    gtk_widget_set_margin_end(grid, 12);
    gtk_window_set_child(GTK_WINDOW(window), grid);

    // The models exist before the lists are registered, so they hear the
    // first pass.
    int row = 0;
    for (const SampleLookup& l : kSampleLookups) {
      TarnwickComboListModel* model = tarnwick::client::glib::NewComboListModel(app.db, l.list);
      g_signal_connect(model, "items-changed", G_CALLBACK(Filled), &app);
      // The drop-down takes both the model and the expression.
      GtkExpression* text = gtk_property_expression_new(TARNWICK_TYPE_COMBO_ITEM, nullptr, "text");
      GtkWidget* box = gtk_drop_down_new(G_LIST_MODEL(model), text);
      gtk_widget_set_size_request(box, 240, -1);
      gtk_grid_attach(GTK_GRID(grid), gtk_label_new(l.label), 0, row, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), box, 1, row, 1, 1);
      app.boxes.push_back(GTK_DROP_DOWN(box));
      ++row;
    }
    app.refresh = gtk_button_new_with_label("Refresh");
    app.status = gtk_label_new("Loading…");
    gtk_grid_attach(GTK_GRID(grid), app.refresh, 1, row++, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), app.status, 0, row, 2, 1);
    g_signal_connect_swapped(app.refresh, "clicked", G_CALLBACK(+[](App* a) {
                               gtk_label_set_text(GTK_LABEL(a->status), "Refreshing…");
                               a->db->Refresh();
                             }),
                             &app);
    source.OnDisconnected([&app] {
      gtk_label_set_text(GTK_LABEL(app.status), "The server has gone away.");
      gtk_widget_set_sensitive(app.refresh, FALSE);
      if (app.self_test) Say("disconnected");
    });
    if (app.self_test) app.input = g_unix_fd_add(STDIN_FILENO, G_IO_IN, Command, &app);

    app.db->Init(0);
    for (const SampleLookup& l : kSampleLookups) app.db->AddComboList(connect, l.list, l.display, l.item_data, l.where);

    gtk_window_present(GTK_WINDOW(window));
    while (!app.done) g_main_context_iteration(nullptr, TRUE);
    if (app.input) g_source_remove(app.input);
    gtk_window_destroy(GTK_WINDOW(window));
    return 0;
  } catch (const tarnwick::client::AutomationError& e) {
    std::fprintf(stderr, "error %s (%s): %s\n", e.HexNumber().c_str(), e.source().c_str(), e.description().c_str());
    return 1;
  }
}
