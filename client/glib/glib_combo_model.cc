/*
 * Presents one lookup list as a GListModel whose rows are small GObjects carrying a text and an
 * optional GVariant. NewComboListModel builds the model and gives it a ListFollower whose
 * callbacks lead back into it: a fetched record set goes to Fill, which builds a fresh array of
 * items, swaps it in and announces the change, while an error becomes the fetch-failed signal. The
 * follower is attached after construction and given up in dispose, but an item array and a list
 * name exist from init to finalize, so the getters need no follower.
 */
#include "tarnwick/glib_combo_model.h"

#include <memory>
#include <string>
#include <utility>

#include "client/follow/list_follower.h"
#include "tarnwick/field_value.h"
#include "tarnwick/recordset.h"

using tarnwick::client::FieldValue;
using tarnwick::client::Recordset;
using tarnwick::client::follow::ListFollower;

// ---- TarnwickComboItem: one row, immutable once made.

struct _TarnwickComboItem {
  GObject parent_instance;
  char* text;           // owned, never NULL
  GVariant* item_data;  // owned (sunk), NULL for a NULL value
};

G_DEFINE_FINAL_TYPE(TarnwickComboItem, tarnwick_combo_item, G_TYPE_OBJECT)

namespace {

// Property ids start at 1 because GObject reserves 0; slot 0 of the array below stays unused.
enum { kItemPropText = 1, kItemPropItemData, kItemPropCount };
GParamSpec* item_props[kItemPropCount];

enum { kModelPropList = 1, kModelPropCount };
GParamSpec* model_props[kModelPropCount];

guint fetch_failed_signal;

// The field's value as a GVariant of its own kind (floating), or NULL.
GVariant* VariantOf(const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::kNull:
      return nullptr;
    case FieldValue::Kind::kInt64:
    case FieldValue::Kind::kTimestamp:
      // Both kinds become type "x", so a consumer cannot tell a timestamp from an integer by the
      // variant alone.
      return g_variant_new_int64(v.AsInt64());
    case FieldValue::Kind::kDouble:
      return g_variant_new_double(v.AsDouble());
    case FieldValue::Kind::kBoolean:
      return g_variant_new_boolean(v.AsBoolean());
    case FieldValue::Kind::kText: {
      // The copy supplies the closing NUL that g_variant_new_string needs.
      const std::string text(v.AsBytes());
      return g_variant_new_string(text.c_str());
    }
    case FieldValue::Kind::kBinary: {
      const std::string_view bytes = v.AsBytes();
      // With an element size of 1 the element count equals the byte count. The bytes are copied
      // into the variant, and an empty value gives an empty array, not NULL.
      return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    }
  }
  // Reached only by a kind outside the cases above, which then counts as NULL.
  return nullptr;
}

// Expects item_data floating, as VariantOf returns it, and sinks it into a reference the item owns
// and finalize drops. The fields are written directly after construction because the properties
// are read-only.
TarnwickComboItem* NewItem(const std::string& text, GVariant* item_data) {
  auto* item = static_cast<TarnwickComboItem*>(g_object_new(TARNWICK_TYPE_COMBO_ITEM, nullptr));
  g_free(item->text);  // init's ""
  item->text = g_strdup(text.c_str());
  item->item_data = item_data ? g_variant_ref_sink(item_data) : nullptr;
  return item;
}

}  // namespace

static void tarnwick_combo_item_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = TARNWICK_COMBO_ITEM(object);
  switch (id) {
    case kItemPropText:
      g_value_set_string(value, self->text);
      break;
    case kItemPropItemData:
      // Takes a reference of its own and accepts NULL, so the GValue stays valid after the item is
      // gone.
      g_value_set_variant(value, self->item_data);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void tarnwick_combo_item_finalize(GObject* object) {
  auto* self = TARNWICK_COMBO_ITEM(object);
  g_free(self->text);
  // Unlike g_free, g_variant_unref does not accept NULL.
  if (self->item_data) g_variant_unref(self->item_data);
  G_OBJECT_CLASS(tarnwick_combo_item_parent_class)->finalize(object);
}

static void tarnwick_combo_item_class_init(TarnwickComboItemClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = tarnwick_combo_item_get_property;
  object_class->finalize = tarnwick_combo_item_finalize;
  item_props[kItemPropText] =
      g_param_spec_string("text", "Text", "The display text", "", GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  item_props[kItemPropItemData] = g_param_spec_variant("item-data", "Item data", "The item data, NULL for NULL",
                                                       G_VARIANT_TYPE_ANY, nullptr,
                                                       GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, kItemPropCount, item_props);
}

static void tarnwick_combo_item_init(TarnwickComboItem* self) {
  // A heap copy, not a literal, because NewItem and finalize pass it to g_free.
  self->text = g_strdup("");
  self->item_data = nullptr;
}

const char* tarnwick_combo_item_get_text(TarnwickComboItem* item) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_ITEM(item), nullptr);
  return item->text;
}

GVariant* tarnwick_combo_item_get_item_data(TarnwickComboItem* item) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_ITEM(item), nullptr);
  return item->item_data;
}

// ---- TarnwickComboListModel

struct _TarnwickComboListModel {
  GObject parent_instance;
  GPtrArray* items;  // TarnwickComboItem*, owned
  char* list;        // owned
  // Counts the runs of Fill, including those that leave the model empty.
  guint fills;
  // Owned; made by NewComboListModel, freed in dispose. A GObject's
  // instance is C memory, so the C++ object lives beside it.
  ListFollower* follower;
};

static void tarnwick_combo_list_model_iface_init(GListModelInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(TarnwickComboListModel, tarnwick_combo_list_model, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, tarnwick_combo_list_model_iface_init))

static GType tarnwick_combo_list_model_get_item_type(GListModel*) { return TARNWICK_TYPE_COMBO_ITEM; }

static guint tarnwick_combo_list_model_get_n_items(GListModel* list) {
  return TARNWICK_COMBO_LIST_MODEL(list)->items->len;
}

static gpointer tarnwick_combo_list_model_get_item(GListModel* list, guint position) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(list);
  // GListModel wants NULL past the end, and position is unsigned, so one comparison covers the
  // range.
  if (position >= self->items->len) return nullptr;
  // The caller receives a full reference, so an item it holds survives the next Fill.
  return g_object_ref(g_ptr_array_index(self->items, position));
}

static void tarnwick_combo_list_model_iface_init(GListModelInterface* iface) {
  iface->get_item_type = tarnwick_combo_list_model_get_item_type;
  iface->get_n_items = tarnwick_combo_list_model_get_n_items;
  iface->get_item = tarnwick_combo_list_model_get_item;
}

static void tarnwick_combo_list_model_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(object);
  if (id == kModelPropList)
    g_value_set_string(value, self->list);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tarnwick_combo_list_model_dispose(GObject* object) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(object);
  // Removes the event handlers first: none may reach a model being torn down.
  std::unique_ptr<ListFollower> follower(self->follower);
  // GObject may run dispose more than once. With the pointer cleared, a second run deletes nothing
  // and a later reload does nothing.
  self->follower = nullptr;
  G_OBJECT_CLASS(tarnwick_combo_list_model_parent_class)->dispose(object);
}

static void tarnwick_combo_list_model_finalize(GObject* object) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(object);
  // The array's free function drops one reference per item; items still held elsewhere live on.
  g_ptr_array_unref(self->items);
  g_free(self->list);
  G_OBJECT_CLASS(tarnwick_combo_list_model_parent_class)->finalize(object);
}

static void tarnwick_combo_list_model_class_init(TarnwickComboListModelClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = tarnwick_combo_list_model_get_property;
  object_class->dispose = tarnwick_combo_list_model_dispose;
  object_class->finalize = tarnwick_combo_list_model_finalize;
  model_props[kModelPropList] =
      g_param_spec_string("list", "List", "The list followed", "", GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, kModelPropCount, model_props);
  // The one string parameter is the error text, emitted by the failure callback that
  // NewComboListModel installs.
  fetch_failed_signal = g_signal_new("fetch-failed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                     nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
}

// Leaves a valid, empty model, so the list functions work before the first fill; the null follower
// makes reload a no-op until NewComboListModel sets one.
static void tarnwick_combo_list_model_init(TarnwickComboListModel* self) {
  self->items = g_ptr_array_new_with_free_func(g_object_unref);
  self->list = g_strdup("");
  self->fills = 0;
  self->follower = nullptr;
}

namespace {

// Replaces every item with the record set's rows in one "items-changed".
void Fill(TarnwickComboListModel* self, const std::shared_ptr<Recordset>& rs) {
  // Rows are gathered apart from self->items, so the model keeps its old, complete set until the
  // swap.
  GPtrArray* fresh = g_ptr_array_new_with_free_func(g_object_unref);
  if (rs) {
    // Column 0 is the text and column 1 the item data. A one-column set must not be asked for
    // row[1], so its items get NULL data.
    const bool has_item_data = rs->FieldCount() > 1;
    for (auto row : *rs) {
      // ToString gives "" for NULL, which is what a combo box shows.
      g_ptr_array_add(fresh, NewItem(row[0].ToString(), has_item_data ? VariantOf(row[1]) : nullptr));
    }
  }
  // Read before the swap, after which items->len is the new length. Going from 3 rows to 5 reports
  // position 0, 3 removed, 5 added; a null record set adds 0 and so empties the model.
  const guint removed = self->items->len;
  GPtrArray* old = self->items;
  self->items = fresh;
  ++self->fills;
  // Handlers may query the model at once, so the new array and the fill count must already be in
  // place.
  g_list_model_items_changed(G_LIST_MODEL(self), 0, removed, fresh->len);
  // Released only after the signal, so the old items outlive the handlers that react to their
  // removal.
  g_ptr_array_unref(old);
}

}  // namespace

const char* tarnwick_combo_list_model_get_list(TarnwickComboListModel* model) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model), nullptr);
  return model->list;
}

guint tarnwick_combo_list_model_get_fills(TarnwickComboListModel* model) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model), 0);
  return model->fills;
}

void tarnwick_combo_list_model_reload(TarnwickComboListModel* model) {
  g_return_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model));
  // Synchronous: by the time this returns, Fill has run or fetch-failed has been emitted.
  if (model->follower) model->follower->Fetch();
}

namespace tarnwick::client::glib {

TarnwickComboListModel* NewComboListModel(std::shared_ptr<ComboDB> db, const std::string& list) {
  auto* self = static_cast<TarnwickComboListModel*>(g_object_new(TARNWICK_TYPE_COMBO_LIST_MODEL, nullptr));
  // Frees the empty string that init allocated.
  g_free(self->list);
  self->list = g_strdup(list.c_str());
  // The handlers hold the model without a reference: dispose removes them
  // before the model goes.
  auto follower = std::make_unique<ListFollower>(
      std::move(db), list, [self](std::shared_ptr<Recordset> rs) { Fill(self, rs); },
      [self](const AutomationError& e) { g_signal_emit(self, fetch_failed_signal, 0, e.what()); });
  // Ownership moves to the plain C field until dispose takes it back into a unique_ptr. Nothing is
  // fetched here, so the model stays empty until a pass loads the list or reload is called.
  self->follower = follower.release();
  return self;
}

}  // namespace tarnwick::client::glib
