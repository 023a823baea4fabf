// examples/gtk_minimal.cc: one GtkDropDown that follows a list by itself.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

#include <tarnwick/client.h>
#include <tarnwick/glib_combo_model.h>
#include <tarnwick/glib_source.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;  // the SQLite file, as an absolute path
  gtk_init();
  tarnwick::client::Session session = tarnwick::client::Session::Connect();
  std::shared_ptr<tarnwick::client::ComboDB> db = session.CreateObject();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  // Serves the session from GTK's main loop; after the server has gone it
  // reports once and removes itself.
  tarnwick::client::glib::SessionSource source(session);
  source.OnDisconnected([loop] { g_main_loop_quit(loop); });

  // Made before AddComboList, so it hears the first pass, and refills after
  // every Refresh. The drop-down takes the model and the expression.
  TarnwickComboListModel* model = tarnwick::client::glib::NewComboListModel(db, "Countries");
  GtkWidget* drop_down = gtk_drop_down_new(G_LIST_MODEL(model),
                                           gtk_property_expression_new(TARNWICK_TYPE_COMBO_ITEM, nullptr, "text"));
  g_signal_connect(drop_down, "notify::selected-item", G_CALLBACK(+[](GtkDropDown* d, GParamSpec*, gpointer) {
                     auto* item = static_cast<TarnwickComboItem*>(gtk_drop_down_get_selected_item(d));
                     GVariant* code = item ? tarnwick_combo_item_get_item_data(item) : nullptr;  // NULL for NULL
                     if (code) std::printf("picked %s\n", g_variant_get_string(code, nullptr));
                   }),
                   nullptr);

  db->Init(0);
  db->AddComboList(std::string("Provider=SQLite;Data Source=") + argv[1], "Countries", "Name", "Code");

  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), drop_down);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  gtk_window_present(GTK_WINDOW(window));
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
