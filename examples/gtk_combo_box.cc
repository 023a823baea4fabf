// gtk_combo_box: a GTK 4 window (GTK's C API) with three drop-downs filled
// from the sample database (tarnwick-demo --create-sample PATH makes it)
// and a Refresh button. Each GtkDropDown shows a TarnwickComboListModel of
// its own list, which loads on a thread of its own, keeps the user's
// selection through every refill, shows its state (loading, failed, server
// lost) as the tooltip and in the status line, searches as the user types
// in its popup, and comes back by itself after the server was lost.
//
//   gtk_combo_box DATABASE
//
// Uses the session bus (DBUS_SESSION_BUS_ADDRESS); the bus starts
// tarnwick-server when none runs. Pass DATABASE as an absolute path.
//
// With TARNWICK_EXAMPLE_SELF_TEST=1 it also reports to standard output what
// happens (examples/self_test.txt describes the lines) and obeys commands
// on standard input; tests drive it so.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tarnwick/glib_combo_model.h>
#include <tarnwick/glib_drop_down.h>

#include "sample_lookups.h"

namespace {

using tarnwick::client::ListOptions;
using tarnwick::client::ListSpec;

struct App {
  std::vector<GtkDropDown*> boxes;
  std::vector<TarnwickComboListModel*> models;  // borrowed: the drop-downs own them
  GtkWidget* window = nullptr;
  GtkWidget* refresh = nullptr;
  GtkWidget* status = nullptr;
  bool done = false;
  guint input = 0;  // the standard-input watch of the self-test
  gint64 last_tick = 0;
  gint64 longest = 0;  // microseconds
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// "kind:value" of an item's data.
std::string Describe(GVariant* v) {
  if (!v) return "null:";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return "integer:" + std::to_string(g_variant_get_int64(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", g_variant_get_double(v));
    return std::string("real:") + text;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return std::string("text:") + g_variant_get_string(v, nullptr);
  return std::string("other:") + g_variant_get_type_string(v);
}

const char* StateName(guint s) {
  static const char* const names[] = {"loading", "filled", "failed", "lost"};
  return s < 4 ? names[s] : "?";
}

std::string ListOf(TarnwickComboListModel* m) { return tarnwick_combo_list_model_get_list(m); }

// The selected row as "row<TAB>text<TAB>item data".
std::string Selection(GtkDropDown* box) {
  const guint row = gtk_drop_down_get_selected(box);
  auto* item = static_cast<TarnwickComboItem*>(gtk_drop_down_get_selected_item(box));
  if (!item) return "-1\t\tnone:";
  return std::to_string(row) + "\t" + tarnwick_combo_item_get_text(item) + "\t" +
         Describe(tarnwick_combo_item_get_item_data(item));
}

void ConnectReports(App* app, GtkDropDown* box, TarnwickComboListModel* model) {
  g_signal_connect(model, "notify::state", G_CALLBACK(+[](TarnwickComboListModel* m, GParamSpec*, gpointer) {
                     Say("state\t" + ListOf(m) + "\t" + StateName(tarnwick_combo_list_model_get_state(m)) + "\t" +
                         tarnwick_combo_list_model_get_error(m));
                   }),
                   nullptr);
  g_signal_connect(model, "filled", G_CALLBACK(+[](TarnwickComboListModel* m, gpointer) {
                     Say("filled\t" + ListOf(m) + "\t" + std::to_string(g_list_model_get_n_items(G_LIST_MODEL(m))) +
                         "\t" + std::to_string(tarnwick_combo_list_model_get_fills(m)));
                   }),
                   nullptr);
  g_signal_connect(model, "item-lost", G_CALLBACK(+[](TarnwickComboListModel* m, GVariant* data, gpointer) {
                     Say("lost\t" + ListOf(m) + "\t" + Describe(data));
                   }),
                   nullptr);
  g_signal_connect(box, "notify::selected", G_CALLBACK(+[](GtkDropDown* d, GParamSpec*, gpointer m) {
                     Say("selected\t" + ListOf(static_cast<TarnwickComboListModel*>(m)) + "\t" + Selection(d));
                   }),
                   model);
  (void)app;
}

// The first search entry inside `w` (the drop-down's popup has one).
GtkWidget* SearchEntryIn(GtkWidget* w) {
  if (GTK_IS_SEARCH_ENTRY(w)) return w;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    if (GtkWidget* found = SearchEntryIn(c)) return found;
  return nullptr;
}

GtkWidget* ListViewIn(GtkWidget* w) {
  if (GTK_IS_LIST_VIEW(w)) return w;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    if (GtkWidget* found = ListViewIn(c)) return found;
  return nullptr;
}

int Find(App* app, const std::string& list) {
  for (std::size_t i = 0; i < app->models.size(); ++i)
    if (ListOf(app->models[i]) == list) return static_cast<int>(i);
  return -1;
}

void Run(App* app, const std::string& line) {
  std::istringstream words(line);
  std::string verb, list;
  words >> verb >> list;
  const int b = Find(app, list);
  if (verb == "refresh") {
    g_signal_emit_by_name(app->refresh, "clicked");
  } else if (verb == "select" && b >= 0) {
    int row = -1;
    words >> row;
    gtk_drop_down_set_selected(app->boxes[b], row < 0 ? GTK_INVALID_LIST_POSITION : static_cast<guint>(row));
  } else if (verb == "show" && b >= 0) {
    Say("shown\t" + list + "\t" + Selection(app->boxes[b]) + "\t" +
        tarnwick_combo_list_model_get_placeholder(app->models[b]));
  } else if (verb == "dump" && b >= 0) {
    GListModel* model = gtk_drop_down_get_model(app->boxes[b]);
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
      auto* item = static_cast<TarnwickComboItem*>(g_list_model_get_item(model, i));
      Say("item\t" + list + "\t" + std::to_string(i) + "\t" + tarnwick_combo_item_get_text(item) + "\t" +
          Describe(tarnwick_combo_item_get_item_data(item)));
      g_object_unref(item);
    }
    Say("dumped\t" + list);
  } else if (verb == "focus" && b >= 0) {
    // GTK's search is in the popup: open it, its search entry takes the keys.
    gtk_widget_grab_focus(GTK_WIDGET(app->boxes[b]));
    g_signal_emit_by_name(app->boxes[b], "activate");
    auto* name = std::make_unique<std::string>(list).release();  // freed by the callback
    if (GtkWidget* entry = SearchEntryIn(GTK_WIDGET(app->boxes[b]))) gtk_widget_grab_focus(entry);
    g_timeout_add_once(300, [](gpointer p) {
      std::unique_ptr<std::string> n(static_cast<std::string*>(p));
      Say("focused\t" + *n);
    }, name);
  } else if (verb == "matches" && b >= 0) {
    // What the popup lists now (its search filters it).
    std::string all;
    if (GtkWidget* view = ListViewIn(GTK_WIDGET(app->boxes[b]))) {
      GListModel* shown = G_LIST_MODEL(gtk_list_view_get_model(GTK_LIST_VIEW(view)));
      for (guint i = 0; i < g_list_model_get_n_items(shown); ++i) {
        auto* item = static_cast<TarnwickComboItem*>(g_list_model_get_item(shown, i));
        all += std::string("\t") + tarnwick_combo_item_get_text(item);
        g_object_unref(item);
      }
    }
    Say("matches\t" + list + all);
  } else if (verb == "popup" && b >= 0) {
    g_signal_emit_by_name(app->boxes[b], "activate");
    auto* name = std::make_unique<std::string>(list).release();  // freed by the callback
    g_timeout_add_once(500, [](gpointer p) {
      std::unique_ptr<std::string> n(static_cast<std::string*>(p));
      Say("popup\t" + *n);
    }, name);
  } else if (verb == "stall") {
    const gint64 now = g_get_monotonic_time();
    app->longest = std::max(app->longest, now - app->last_tick);
    Say("stall\t" + std::to_string(app->longest / 1000));
    app->longest = 0;
  } else if (verb == "quit") {
    app->done = true;
  }
}

gboolean Command(gint fd, GIOCondition, gpointer data) {
  auto* app = static_cast<App*>(data);
  char buffer[256] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  if (n <= 0) {
    app->done = true;
    app->input = 0;
    return G_SOURCE_REMOVE;
  }
  std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
  for (std::string line; std::getline(lines, line);) Run(app, line);
  return G_SOURCE_CONTINUE;
}

// Main-loop stalls: the longest gap between two ticks of a 10 ms timer.
gboolean Tick(gpointer data) {
  auto* app = static_cast<App*>(data);
  const gint64 now = g_get_monotonic_time();
  if (app->last_tick) app->longest = std::max(app->longest, now - app->last_tick);
  app->last_tick = now;
  return G_SOURCE_CONTINUE;
}

// The status line: each list that is not filled, with its state.
void ShowStatus(TarnwickComboListModel*, GParamSpec*, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::string text;
  for (TarnwickComboListModel* m : app->models) {
    const guint state = tarnwick_combo_list_model_get_state(m);
    if (state == static_cast<guint>(tarnwick::client::ListState::kFilled)) continue;
    if (!text.empty()) text += "\n";
    text += ListOf(m) + ": " + tarnwick_combo_list_model_get_placeholder(m);
  }
  gtk_label_set_text(GTK_LABEL(app->status), text.empty() ? "Ready" : text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_combo_box DATABASE\n");
    return 2;
  }
  gtk_init();
  const std::string connect = std::string("Provider=SQLite;Data Source=") + argv[1];
  App app;
  const char* hook = std::getenv("TARNWICK_EXAMPLE_SELF_TEST");
  const bool self_test = hook && std::strcmp(hook, "1") == 0;

  app.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(app.window), "Tarnwick combo boxes (GTK)");
  g_signal_connect_swapped(app.window, "close-request", G_CALLBACK(+[](App* a) {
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
  gtk_window_set_child(GTK_WINDOW(app.window), grid);
  app.status = gtk_label_new("Loading…");
  gtk_label_set_xalign(GTK_LABEL(app.status), 0);

  int row = 0;
  for (const SampleLookup& l : SampleLookups()) {
    TarnwickComboListModel* model =
        tarnwick::client::glib::NewComboListModel(ListSpec{connect, l.list, l.display, l.item_data, l.where}, ListOptions{});
    tarnwick_combo_list_model_set_placeholder_text(model, "Choose…");
    // The drop-down takes the model.
    GtkWidget* box = tarnwick::client::glib::NewDropDown(model);
    gtk_widget_set_size_request(box, 260, -1);
    g_signal_connect(model, "notify::state", G_CALLBACK(ShowStatus), &app);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new(l.label.c_str()), 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), box, 1, row, 1, 1);
    app.boxes.push_back(GTK_DROP_DOWN(box));
    app.models.push_back(model);
    if (self_test) ConnectReports(&app, GTK_DROP_DOWN(box), model);
    ++row;
  }
  app.refresh = gtk_button_new_with_label("Refresh");
  gtk_grid_attach(GTK_GRID(grid), app.refresh, 1, row++, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), app.status, 0, row, 2, 1);
  g_signal_connect_swapped(app.refresh, "clicked", G_CALLBACK(+[](App* a) {
                             for (TarnwickComboListModel* m : a->models) tarnwick_combo_list_model_refresh(m);
                           }),
                           &app);
  guint tick = 0;
  if (self_test) {
    app.input = g_unix_fd_add(STDIN_FILENO, G_IO_IN, Command, &app);
    tick = g_timeout_add(10, Tick, &app);
  }

  gtk_window_present(GTK_WINDOW(app.window));
  while (!app.done) g_main_context_iteration(nullptr, TRUE);
  if (app.input) g_source_remove(app.input);
  if (tick) g_source_remove(tick);
  gtk_window_destroy(GTK_WINDOW(app.window));
  // Lets the window's last idle work run before the models' threads stop.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return 0;
}
