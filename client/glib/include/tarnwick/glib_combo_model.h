// A GListModel of one lookup list, for GtkDropDown (GTK 4) or any other
// GListModel consumer: TarnwickComboListModel holds a TarnwickComboItem per
// row, each with its display text ("text", never NULL: a NULL display value
// is "") and its item data ("item-data", a GVariant of the field's own type:
// int64 "x" for integers, "d" for reals, "b" for Booleans, "s" for text,
// "ay" for binary, int64 microseconds since 1970 UTC for dates and
// timestamps; NULL for a NULL value).
//
// The model follows its list by itself: it notes DataSourceReady for the
// list and fetches the rows when the pass ends (Ready), then replaces its
// items in one "items-changed"; so it refills after every Refresh or reload
// without any event code in the application. Events arrive while the
// session is served (tarnwick::client::glib::SessionSource).
//
// Ownership: the model shares the ComboDB (keeping it alive) and removes
// its event handlers when finalized. Items are immutable GObjects.
// Threading: the session's thread (the thread of the main context).
#pragma once

#include <glib-object.h>
#include <gio/gio.h>

#include <memory>
#include <string>

#include "tarnwick/combo_db.h"

G_BEGIN_DECLS

#define TARNWICK_TYPE_COMBO_ITEM (tarnwick_combo_item_get_type())
G_DECLARE_FINAL_TYPE(TarnwickComboItem, tarnwick_combo_item, TARNWICK, COMBO_ITEM, GObject)

// The display text (owned by the item).
const char* tarnwick_combo_item_get_text(TarnwickComboItem* item);
// The item data (owned by the item), or NULL for a NULL value.
GVariant* tarnwick_combo_item_get_item_data(TarnwickComboItem* item);

#define TARNWICK_TYPE_COMBO_LIST_MODEL (tarnwick_combo_list_model_get_type())
G_DECLARE_FINAL_TYPE(TarnwickComboListModel, tarnwick_combo_list_model, TARNWICK, COMBO_LIST_MODEL, GObject)

// The list the model follows (owned by the model).
const char* tarnwick_combo_list_model_get_list(TarnwickComboListModel* model);
// How many times the model has been filled (0 before the first fill).
guint tarnwick_combo_list_model_get_fills(TarnwickComboListModel* model);
// Fetches the rows now: for a list that finished loading before the model
// was made. Call it after Ready, never from a DataSourceReady handler.
void tarnwick_combo_list_model_reload(TarnwickComboListModel* model);

G_END_DECLS

namespace tarnwick::client::glib {

// A new model (full reference) following `list` of `db`. Signals:
// "items-changed" (GListModel) for each fill; "fetch-failed" (const char*
// message) when a fetch fails, the previous items staying.
TarnwickComboListModel* NewComboListModel(std::shared_ptr<ComboDB> db, const std::string& list);

}  // namespace tarnwick::client::glib
