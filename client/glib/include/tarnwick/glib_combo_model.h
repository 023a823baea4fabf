// A GListModel of one lookup list, for GtkDropDown (GTK 4; see
// glib_drop_down.h) or any other GListModel consumer: TarnwickComboListModel
// gives a TarnwickComboItem per row, made when asked for, each with its
// display text ("text", never NULL: a NULL display value is "") and its
// item data ("item-data", a GVariant of the field's own type: int64 "x"
// for integers, "d" for reals, "b" for Booleans, "s" for text, "ay" for
// binary, int64 microseconds since 1970 UTC for dates and timestamps; NULL
// for a NULL value).
//
// Made from a ListSpec, the model follows its list on a thread and server
// object of its own: nothing it asks of the server waits on the GUI thread,
// a list that fails or loads slowly holds up no other, it fills as soon as
// its own pass has ended, and after the server is lost it registers again
// and refills by itself (ListOptions::recover). Its "state" is a
// tarnwick::client::ListState (loading, filled, failed, lost), "error" the
// failure's description, "placeholder" the text to show while nothing is
// selected ("Loading…", "Failed: ...", "Server lost", or the application's
// text once filled).
//
// Made from a ComboDB and a list name, it follows a list the application
// registered on that object instead, fetching on the GUI thread after each
// Ready of a pass that loaded the list.
//
// Every refill emits "items-changed" only for the rows that changed, so
// rows that stay keep their place. With a view bound
// (tarnwick_combo_list_model_bind_selection, e.g. a GtkDropDown) the model
// keeps the view's "selected" on the same item data wherever it moved, the
// view's notifications held until the refill is done (one notify at most);
// when the item is gone nothing is selected and "item-lost" (GVariant*
// item data, NULL for NULL) is emitted once.
//
// Ownership: the model shares the ComboDB when given one, and stops its
// thread (waiting for a call in flight) or removes its handlers when
// disposed. Items are immutable GObjects.
// Threading: the thread of the main context it was made on.
#pragma once

#include <glib-object.h>
#include <gio/gio.h>

#include <memory>
#include <string>

#include "tarnwick/combo_db.h"
#include "tarnwick/list_source.h"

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
// With a ComboDB: fetches the rows now, for a list that finished loading
// before the model was made. Call it after Ready, never from a
// DataSourceReady handler.
void tarnwick_combo_list_model_reload(TarnwickComboListModel* model);
// Loads the list again without waiting: "state" turns loading now and the
// rows come when the server has answered. With a ComboDB this is its
// Refresh of the list (a call).
void tarnwick_combo_list_model_refresh(TarnwickComboListModel* model);
// A tarnwick::client::ListState as an integer.
guint tarnwick_combo_list_model_get_state(TarnwickComboListModel* model);
// The failure's description, or "" (owned by the model).
const char* tarnwick_combo_list_model_get_error(TarnwickComboListModel* model);
// What to show while nothing is selected (owned by the model).
const char* tarnwick_combo_list_model_get_placeholder(TarnwickComboListModel* model);
// The application's placeholder, shown once filled.
void tarnwick_combo_list_model_set_placeholder_text(TarnwickComboListModel* model, const char* text);
// Binds the selection of `view`, an object with a guint "selected"
// property such as GtkDropDown (G_MAXUINT: none), to the model; the model
// holds `view` weakly. The selection is none after binding.
void tarnwick_combo_list_model_bind_selection(TarnwickComboListModel* model, GObject* view);
// The selected item's data, a new reference (g_variant_unref it); NULL
// when none is selected or its item data is NULL.
GVariant* tarnwick_combo_list_model_dup_selected_item_data(TarnwickComboListModel* model);

G_END_DECLS

namespace tarnwick::client::glib {

// A new model (full reference) following the list `spec` registers, on a
// thread and object of its own. Signals: "items-changed" (GListModel);
// "filled" after each fill; "item-lost"; "fetch-failed" (const char*
// message) when a load or fetch fails, the previous items staying;
// notify::state and notify::placeholder.
TarnwickComboListModel* NewComboListModel(ListSpec spec, ListOptions options = {});
// A new model (full reference) following `list` of `db`, registered by
// the application.
TarnwickComboListModel* NewComboListModel(std::shared_ptr<ComboDB> db, const std::string& list);

}  // namespace tarnwick::client::glib
