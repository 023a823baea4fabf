// A GtkDropDown showing a TarnwickComboListModel (needs GTK 4; header
// only): the drop-down shows the items' "text", searches them as the user
// types (enable-search, over the "text" expression), keeps its selection
// on the same item data through every refill (the model's
// bind_selection) and shows the model's placeholder -- the state, or the
// application's text once filled -- as its tooltip.
#pragma once

#include <gtk/gtk.h>

#include "tarnwick/glib_combo_model.h"

namespace tarnwick::client::glib {

// The expression GtkDropDown's search and its default factory need: an
// item's "text".
inline GtkExpression* NewTextExpression() {
  return gtk_property_expression_new(TARNWICK_TYPE_COMBO_ITEM, nullptr, "text");
}

// A new drop-down (floating, like any new widget) taking `model` (full
// reference).
inline GtkWidget* NewDropDown(TarnwickComboListModel* model) {
  GtkWidget* drop_down = gtk_drop_down_new(G_LIST_MODEL(model), NewTextExpression());
  gtk_drop_down_set_enable_search(GTK_DROP_DOWN(drop_down), TRUE);
  tarnwick_combo_list_model_bind_selection(model, G_OBJECT(drop_down));
  g_object_bind_property(model, "placeholder", drop_down, "tooltip-text", G_BINDING_SYNC_CREATE);
  return drop_down;
}

}  // namespace tarnwick::client::glib
