// examples/gtk_minimal.cc: one GtkDropDown that follows a list by itself.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include <tarnwick/glib_combo_model.h>
#include <tarnwick/glib_drop_down.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;  // the SQLite file, as an absolute path
  gtk_init();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  // The model registers its list on a thread and server object of its own
  // and fills as soon as the list is loaded; the drop-down takes it, keeps
  // its selection on the same item data through every refill, and searches
  // as the user types in its popup.
  tarnwick::client::ListSpec countries{std::string("Provider=SQLite;Data Source=") + argv[1], "Countries", "Name",
                                       "Code", ""};
  TarnwickComboListModel* model = tarnwick::client::glib::NewComboListModel(countries);
  tarnwick_combo_list_model_set_placeholder_text(model, "Choose a country");
  GtkWidget* drop_down = tarnwick::client::glib::NewDropDown(model);
  g_signal_connect(drop_down, "notify::selected-item", G_CALLBACK(+[](GtkDropDown* d, GParamSpec*, gpointer) {
                     auto* item = static_cast<TarnwickComboItem*>(gtk_drop_down_get_selected_item(d));
                     GVariant* code = item ? tarnwick_combo_item_get_item_data(item) : nullptr;  // NULL for NULL
                     if (code) std::printf("picked %s\n", g_variant_get_string(code, nullptr));
                   }),
                   nullptr);
  g_signal_connect(model, "item-lost", G_CALLBACK(+[](TarnwickComboListModel*, GVariant* code, gpointer) {
                     if (code) std::printf("%s is gone\n", g_variant_get_string(code, nullptr));
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), drop_down);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  gtk_window_present(GTK_WINDOW(window));
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
