/*
 * Presents one list as a GListModel for GTK views. A model made from a ListSpec gets rows and
 * states from a ListSource worker through a TaskQueue; one made from a ComboDB gets them from a
 * ListFollower on the session's thread. Both paths meet in Fill, which replaces the content, puts
 * the bound view's selection back and reports what was lost, and in SetState, which updates state,
 * error and placeholder together. The row and source callbacks hold the model without a reference,
 * so dispose must end the source and the follower before the model goes.
 */
#include "tarnwick/glib_combo_model.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client/follow/list_content.h"
#include "client/follow/list_follower.h"
#include "client/follow/list_items.h"
#include "client/follow/list_source.h"
#include "tarnwick/field_value.h"
#include "tarnwick/recordset.h"

using tarnwick::client::FieldValue;
using tarnwick::client::ListState;
using tarnwick::client::Recordset;
using tarnwick::client::follow::ItemData;
using tarnwick::client::follow::ListContent;
using tarnwick::client::follow::ListFollower;
using tarnwick::client::follow::ListItem;
using tarnwick::client::follow::ListSource;

// ---- TarnwickComboItem: one row, immutable once made.

struct _TarnwickComboItem {
  GObject parent_instance;
  char* text;           // owned, never NULL
  GVariant* item_data;  // owned (sunk), NULL for a NULL value
};

G_DEFINE_FINAL_TYPE(TarnwickComboItem, tarnwick_combo_item, G_TYPE_OBJECT)

namespace {

// Ids start at 1 because GObject reserves property id 0; slot 0 of the array stays null.
enum { kItemPropText = 1, kItemPropItemData, kItemPropCount };
GParamSpec* item_props[kItemPropCount];

enum { kModelPropList = 1, kModelPropState, kModelPropError, kModelPropPlaceholder, kModelPropCount };
GParamSpec* model_props[kModelPropCount];

guint fetch_failed_signal;
guint item_lost_signal;
guint filled_signal;

// The item data as a GVariant of its own kind (floating), or NULL.
GVariant* VariantOf(const ItemData& v) {
  switch (v.kind) {
    case FieldValue::Kind::kNull:
      return nullptr;
    case FieldValue::Kind::kInt64:
    // Timestamps come out as plain int64 microseconds, so a reader of the variant can't tell them
    // from integers.
    case FieldValue::Kind::kTimestamp:
      return g_variant_new_int64(v.integer);
    case FieldValue::Kind::kDouble:
      return g_variant_new_double(v.real);
    case FieldValue::Kind::kBoolean:
      return g_variant_new_boolean(v.integer != 0);
    case FieldValue::Kind::kText:
      // A GVariant string cannot hold a NUL: text ends at the first.
      return g_variant_new_string(v.bytes.c_str());
    case FieldValue::Kind::kBinary:
      // GLib copies the bytes, so the variant outlives the row; the last argument is the size of
      // one element.
      return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, v.bytes.data(), v.bytes.size(), 1);
  }
  return nullptr;
}

// Returns a new reference that belongs to the caller, as get_item of a GListModel must.
TarnwickComboItem* NewItem(const ListItem& row) {
  auto* item = static_cast<TarnwickComboItem*>(g_object_new(TARNWICK_TYPE_COMBO_ITEM, nullptr));
  g_free(item->text);  // init's ""
  item->text = g_strdup(row.text.c_str());
  GVariant* data = VariantOf(row.data);
  // VariantOf gives a floating reference; sinking it makes the item its owner, which finalize
  // relies on when it unrefs.
  item->item_data = data ? g_variant_ref_sink(data) : nullptr;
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
      g_value_set_variant(value, self->item_data);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void tarnwick_combo_item_finalize(GObject* object) {
  auto* self = TARNWICK_COMBO_ITEM(object);
  g_free(self->text);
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
  // Set even though NewItem replaces it, so that an item made with plain g_object_new never has a
  // NULL text.
  self->text = g_strdup("");
  self->item_data = nullptr;
}

const char* tarnwick_combo_item_get_text(TarnwickComboItem* item) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_ITEM(item), nullptr);
  return item->text;
}

// The result is borrowed: it lasts as long as the item, and a caller who keeps it longer must take
// a reference. NULL stands for a NULL value.
GVariant* tarnwick_combo_item_get_item_data(TarnwickComboItem* item) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_ITEM(item), nullptr);
  return item->item_data;
}

// ---- TarnwickComboListModel

namespace {

// Tasks from the worker, run on the model's main context in the order they
// were posted. Shared with the idle callback that drains it.
struct TaskQueue {
  GMainContext* context;  // owned reference
  std::mutex mu;
  std::deque<ListSource::Task> tasks;  // under mu
  explicit TaskQueue(GMainContext* c) : context(g_main_context_ref(c)) {}
  ~TaskQueue() { g_main_context_unref(context); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
};

}  // namespace

struct _TarnwickComboListModel {
  GObject parent_instance;
  char* list;  // owned
  // Counts completed fills, including those that bring no rows.
  guint fills;
  // The C++ state lives beside the C instance: made by NewComboListModel
  // (or init), freed in dispose/finalize.
  ListContent* content;
  ListFollower* follower;  // with a ComboDB
  ListSource* source;      // with a ListSpec
  std::shared_ptr<tarnwick::client::ComboDB>* db;
  guint state;
  char* error;        // owned, never NULL
  char* placeholder;  // the application's text; owned, never NULL
  char* shown;        // what "placeholder" gives now; owned
  // GObject sets this to null when the view is destroyed, and Unbind then has nothing to undo.
  GObject* view;      // weak
  gulong view_handler;
  // True while Fill changes the items, so that ViewSelected doesn't take the view's own
  // adjustments for a user's choice.
  bool refilling;
};

static void tarnwick_combo_list_model_iface_init(GListModelInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(TarnwickComboListModel, tarnwick_combo_list_model, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, tarnwick_combo_list_model_iface_init))

static GType tarnwick_combo_list_model_get_item_type(GListModel*) { return TARNWICK_TYPE_COMBO_ITEM; }

static guint tarnwick_combo_list_model_get_n_items(GListModel* list) {
  return static_cast<guint>(TARNWICK_COMBO_LIST_MODEL(list)->content->size());
}

// Items are made when asked for: the rows are kept once, as the model's
// own, not as a GObject each.
static gpointer tarnwick_combo_list_model_get_item(GListModel* list, guint position) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(list);
  // GListModel asks for NULL past the end. Asking twice for the same position gives two different
  // objects, so compare items by their data, not by pointer.
  if (position >= self->content->size()) return nullptr;
  return NewItem(self->content->items()[position]);
}

static void tarnwick_combo_list_model_iface_init(GListModelInterface* iface) {
  iface->get_item_type = tarnwick_combo_list_model_get_item_type;
  iface->get_n_items = tarnwick_combo_list_model_get_n_items;
  iface->get_item = tarnwick_combo_list_model_get_item;
}

static void tarnwick_combo_list_model_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(object);
  switch (id) {
    case kModelPropList:
      g_value_set_string(value, self->list);
      break;
    case kModelPropState:
      g_value_set_uint(value, self->state);
      break;
    case kModelPropError:
      g_value_set_string(value, self->error);
      break;
    case kModelPropPlaceholder:
      g_value_set_string(value, self->shown);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Disconnects the handler, which holds the model as a raw pointer, and then unregisters the weak
// pointer, which would otherwise let GObject write into a freed model later. Does nothing without
// a view.
static void Unbind(TarnwickComboListModel* self) {
  if (!self->view) return;
  g_signal_handler_disconnect(self->view, self->view_handler);
  g_object_remove_weak_pointer(self->view, reinterpret_cast<gpointer*>(&self->view));
  self->view = nullptr;
}

// GObject may run dispose more than once, so each pointer is cleared as it is released and a
// second run finds nothing to do.
static void tarnwick_combo_list_model_dispose(GObject* object) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(object);
  // Stops the worker and removes the event handlers first: nothing may
  // reach a model being torn down.
  std::unique_ptr<ListSource> source(self->source);
  self->source = nullptr;
  // Joins the worker, so this can block until a call in flight returns. Tasks still queued find
  // the source gone and skip the callbacks that would use this model.
  source.reset();
  std::unique_ptr<ListFollower> follower(self->follower);
  self->follower = nullptr;
  follower.reset();
  std::unique_ptr<std::shared_ptr<tarnwick::client::ComboDB>> db(self->db);
  self->db = nullptr;
  Unbind(self);
  G_OBJECT_CLASS(tarnwick_combo_list_model_parent_class)->dispose(object);
}

static void tarnwick_combo_list_model_finalize(GObject* object) {
  auto* self = TARNWICK_COMBO_LIST_MODEL(object);
  // Kept until finalize rather than dispose, because the GListModel functions read content without
  // a null check and may be called in between.
  std::unique_ptr<ListContent> content(self->content);
  g_free(self->list);
  g_free(self->error);
  g_free(self->placeholder);
  g_free(self->shown);
  G_OBJECT_CLASS(tarnwick_combo_list_model_parent_class)->finalize(object);
}

static void tarnwick_combo_list_model_class_init(TarnwickComboListModelClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = tarnwick_combo_list_model_get_property;
  object_class->dispose = tarnwick_combo_list_model_dispose;
  object_class->finalize = tarnwick_combo_list_model_finalize;
  const auto readable = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  model_props[kModelPropList] = g_param_spec_string("list", "List", "The list followed", "", readable);
  // kLost is the top of the declared range, so a state added after it needs a higher maximum here.
  model_props[kModelPropState] = g_param_spec_uint("state", "State", "loading, filled, failed or lost", 0,
                                                   static_cast<guint>(ListState::kLost), 0, readable);
  model_props[kModelPropError] = g_param_spec_string("error", "Error", "The failure's description", "", readable);
  model_props[kModelPropPlaceholder] =
      g_param_spec_string("placeholder", "Placeholder", "What to show while nothing is selected", "", readable);
  g_object_class_install_properties(object_class, kModelPropCount, model_props);
  fetch_failed_signal = g_signal_new("fetch-failed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                     nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  item_lost_signal = g_signal_new("item-lost", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                  nullptr, G_TYPE_NONE, 1, G_TYPE_VARIANT);
  filled_signal = g_signal_new("filled", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                               G_TYPE_NONE, 0);
}

static void tarnwick_combo_list_model_init(TarnwickComboListModel* self) {
  self->list = g_strdup("");
  self->fills = 0;
  self->content = std::make_unique<ListContent>().release();  // freed in finalize
  self->follower = nullptr;
  self->source = nullptr;
  self->db = nullptr;
  self->state = static_cast<guint>(ListState::kLoading);
  self->error = g_strdup("");
  self->placeholder = g_strdup("");
  // Must match what UpdateShown gives for kLoading, since that function notifies only when the
  // text differs from this one.
  self->shown = g_strdup("Loading…");
  self->view = nullptr;
  self->view_handler = 0;
  self->refilling = false;
}

namespace {

constexpr guint kNone = G_MAXUINT;  // GTK_INVALID_LIST_POSITION

// Derives the visible text from the state. The application's own text shows only in kFilled; set
// during loading, it is stored and appears once the list is filled.
void UpdateShown(TarnwickComboListModel* self) {
  std::string shown;
  switch (static_cast<ListState>(self->state)) {
    case ListState::kLoading:
      shown = "Loading…";
      break;
    case ListState::kFailed:
      shown = std::string("Failed: ") + self->error;
      break;
    case ListState::kLost:
      shown = "Server lost";
      break;
    case ListState::kFilled:
      shown = self->placeholder;
      break;
  }
  if (shown == self->shown) return;
  g_free(self->shown);
  self->shown = g_strdup(shown.c_str());
  g_object_notify_by_pspec(G_OBJECT(self), model_props[kModelPropPlaceholder]);
}

void SetState(TarnwickComboListModel* self, ListState state, const std::string& error) {
  // Only failed and lost keep an error text; any other state clears it.
  const std::string kept = state == ListState::kFailed || state == ListState::kLost ? error : std::string();
  // A repeat of the same state and text is dropped whole: a second kFailed with an equal
  // description emits neither notifications nor fetch-failed.
  if (static_cast<guint>(state) == self->state && kept == self->error) return;
  const bool state_changed = static_cast<guint>(state) != self->state;
  self->state = static_cast<guint>(state);
  g_free(self->error);
  self->error = g_strdup(kept.c_str());
  // Holds the notifications until state, error and placeholder all agree, so that a handler for
  // one never reads an old value of another.
  g_object_freeze_notify(G_OBJECT(self));
  if (state_changed) g_object_notify_by_pspec(G_OBJECT(self), model_props[kModelPropState]);
  g_object_notify_by_pspec(G_OBJECT(self), model_props[kModelPropError]);
  UpdateShown(self);
  g_object_thaw_notify(G_OBJECT(self));
  if (state == ListState::kFailed) g_signal_emit(self, fetch_failed_signal, 0, self->error);
}

// Passes the user's choice to the content, which needs it to find the same item data after the
// next fill. GTK's invalid position becomes "nothing selected".
void ViewSelected(GObject* view, GParamSpec*, gpointer data) {
  auto* self = static_cast<TarnwickComboListModel*>(data);
  if (self->refilling) return;
  guint selected = kNone;
  g_object_get(view, "selected", &selected, nullptr);
  self->content->Select(selected == kNone ? std::nullopt : std::optional<std::size_t>(selected));
}

// Changes the items block by block; the bound view's notifications wait
// until its selection is back on the same item data.
void Fill(TarnwickComboListModel* self, std::vector<ListItem> items) {
  // Takes a reference of its own because handlers that run during the fill could drop the last
  // one, and the thaw below still needs the object.
  GObject* view = self->view ? G_OBJECT(g_object_ref(self->view)) : nullptr;
  if (view) g_object_freeze_notify(view);
  self->refilling = true;
  // The callback announces each changed block: position 3, removed 1, added 2 says that one row at
  // 3 gave way to two.
  const ListContent::Outcome out = self->content->Replace(std::move(items), nullptr, [self](const auto& s) {
    g_list_model_items_changed(G_LIST_MODEL(self), static_cast<guint>(s.position), static_cast<guint>(s.removed),
                               static_cast<guint>(s.added));
  });
  if (view) {
    // Uses the position the content reports after the change, since the old one may now be another
    // row. If the item data is gone, the view ends with no selection.
    const guint want = out.selected ? static_cast<guint>(*out.selected) : kNone;
    guint now = kNone;
    g_object_get(view, "selected", &now, nullptr);
    if (now != want) g_object_set(view, "selected", want, nullptr);
  }
  // Cleared before the thaw: the held-back notify::selected arrives then, and ViewSelected should
  // record the restored position.
  self->refilling = false;
  ++self->fills;
  if (view) {
    g_object_thaw_notify(view);
    g_object_unref(view);
  }
  // Comes after the thaw, so handlers of the state change see the new items with the selection
  // already settled.
  SetState(self, ListState::kFilled, {});
  if (out.lost) {
    GVariant* lost = VariantOf(*out.lost);
    // The signal must not be left to consume a floating reference, so this function owns one and
    // drops it afterwards. Handlers get NULL when the lost item data was a NULL value.
    if (lost) g_variant_ref_sink(lost);
    g_signal_emit(self, item_lost_signal, 0, lost);
    if (lost) g_variant_unref(lost);
  }
  // Emitted last, when items, selection, state and any item-lost are done, and after each fill,
  // even if no row changed.
  g_signal_emit(self, filled_signal, 0);
}

TarnwickComboListModel* NewModel(const std::string& list) {
  auto* self = static_cast<TarnwickComboListModel*>(g_object_new(TARNWICK_TYPE_COMBO_LIST_MODEL, nullptr));
  g_free(self->list);
  // Replaces the empty name from init without a notification, because nobody else has the model
  // yet.
  self->list = g_strdup(list.c_str());
  return self;
}

// Swaps the tasks out under the lock and runs them without it, so the worker can post meanwhile.
// The queue is empty after the swap, so the next post schedules another drain.
gboolean DrainTasks(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<TaskQueue>*>(data);
  std::deque<ListSource::Task> tasks;
  {
    std::lock_guard lock(queue->mu);
    tasks.swap(queue->tasks);
  }
  for (ListSource::Task& t : tasks) t();
  return G_SOURCE_REMOVE;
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
  // Only a model made from a ComboDB has a follower; for one made from a ListSpec this does
  // nothing.
  if (model->follower) model->follower->Fetch();
}

// With a source the request is asynchronous and the source reports kLoading itself. With a ComboDB
// the call is made here, and an error it throws becomes kFailed. After dispose neither exists and
// nothing happens.
void tarnwick_combo_list_model_refresh(TarnwickComboListModel* model) {
  g_return_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model));
  if (model->source) {
    model->source->Refresh();
    return;
  }
  if (!model->db) return;
  // Set before the call: set afterwards, it would overwrite a state reported by an event served
  // during the call.
  SetState(model, ListState::kLoading, {});
  try {
    (*model->db)->Refresh(model->list);
  } catch (const tarnwick::client::AutomationError& e) {
    SetState(model, ListState::kFailed, e.description());
  }
}

guint tarnwick_combo_list_model_get_state(TarnwickComboListModel* model) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model), 0);
  return model->state;
}

// The string belongs to the model and is freed when SetState next changes the state or error, so
// copy it to keep it.
const char* tarnwick_combo_list_model_get_error(TarnwickComboListModel* model) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model), nullptr);
  return model->error;
}

const char* tarnwick_combo_list_model_get_placeholder(TarnwickComboListModel* model) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model), nullptr);
  // Gives the text to display now, which is the application's own only in kFilled; it is valid
  // until that text changes.
  return model->shown;
}

void tarnwick_combo_list_model_set_placeholder_text(TarnwickComboListModel* model, const char* text) {
  g_return_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model));
  g_free(model->placeholder);
  model->placeholder = g_strdup(text ? text : "");
  UpdateShown(model);
}

// The view needs an unsigned "selected" property, as GtkDropDown has. One view is bound at a time:
// the previous one is let go first, so binding the same view twice leaves a single handler.
void tarnwick_combo_list_model_bind_selection(TarnwickComboListModel* model, GObject* view) {
  g_return_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model));
  g_return_if_fail(G_IS_OBJECT(view));
  Unbind(model);
  model->view = view;
  // The model doesn't keep the view alive; the weak pointer clears the field when the view goes.
  g_object_add_weak_pointer(view, reinterpret_cast<gpointer*>(&model->view));
  model->view_handler = g_signal_connect(view, "notify::selected", G_CALLBACK(ViewSelected), model);
  g_object_set(view, "selected", kNone, nullptr);
  // Recorded directly as well, so that an earlier view's choice is forgotten even if the line
  // above causes no notification.
  model->content->Select(std::nullopt);
}

// The caller owns the result and must unref it. NULL means either that nothing is selected or that
// the selected item data is NULL.
GVariant* tarnwick_combo_list_model_dup_selected_item_data(TarnwickComboListModel* model) {
  g_return_val_if_fail(TARNWICK_IS_COMBO_LIST_MODEL(model), nullptr);
  const ItemData* d = model->content->selected_item_data();
  GVariant* v = d ? VariantOf(*d) : nullptr;
  return v ? g_variant_ref_sink(v) : nullptr;
}

namespace tarnwick::client::glib {

TarnwickComboListModel* NewComboListModel(ListSpec spec, ListOptions options) {
  TarnwickComboListModel* self = NewModel(spec.tableorquery);
  // Picks the thread-default context of the thread that makes the model, so make it on the thread
  // that runs the view's main loop.
  GMainContext* context = g_main_context_ref_thread_default();
  auto queue = std::make_shared<TaskQueue>(context);
  g_main_context_unref(context);
  ListSource::Post post = [queue](ListSource::Task task) {
    bool first = false;
    {
      std::lock_guard lock(queue->mu);
      first = queue->tasks.empty();
      queue->tasks.push_back(std::move(task));
    }
    // Only the post that finds the queue empty schedules a drain: three posts before it runs cost
    // one call and run in order. The heap-allocated shared_ptr keeps the queue alive until the
    // destroy function frees it.
    if (first)
      g_main_context_invoke_full(
          queue->context, G_PRIORITY_DEFAULT, DrainTasks, std::make_unique<std::shared_ptr<TaskQueue>>(queue).release(),
          [](gpointer p) { std::unique_ptr<std::shared_ptr<TaskQueue>> owned(static_cast<std::shared_ptr<TaskQueue>*>(p)); });
  };
  // The callbacks hold the model without a reference: dispose stops the
  // worker, and tasks posted before then do nothing after it.
  ListSource::Callbacks callbacks;
  callbacks.state = [self](ListState state, const std::string& error) { SetState(self, state, error); };
  callbacks.items = [self](std::vector<ListItem> items) { Fill(self, std::move(items)); };
  // The worker starts inside this constructor, so the callbacks must be complete by now. The spec
  // is moved only here, after NewModel has read the list name from it.
  self->source = std::make_unique<ListSource>(std::move(spec), std::move(options), std::move(post), std::move(callbacks))
                     .release();
  return self;
}

TarnwickComboListModel* NewComboListModel(std::shared_ptr<ComboDB> db, const std::string& list) {
  TarnwickComboListModel* self = NewModel(list);
  // A share of its own for refresh; the follower below gets the other by move.
  self->db = std::make_unique<std::shared_ptr<ComboDB>>(db).release();  // freed in dispose
  // The handlers hold the model without a reference: dispose removes them
  // before the model goes.
  auto follower = std::make_unique<ListFollower>(
      std::move(db), list,
      [self](std::shared_ptr<Recordset> rs) {
        // Keeps the server's row order, as there are no options here to ask for sorting. A null
        // record set, for a list that isn't registered, gives an empty model in kFilled rather
        // than a failure.
        Fill(self, tarnwick::client::follow::ItemsOf(rs.get(), false));
      },
      [self](const AutomationError& e) { SetState(self, ListState::kFailed, e.description()); });
  // Rows come with the next pass that loads the list; one already loaded before this call needs a
  // reload to appear.
  self->follower = follower.release();
  return self;
}

}  // namespace tarnwick::client::glib
