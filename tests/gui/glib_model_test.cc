// The GLib side of the toolkit libraries against the real server on a
// private bus: SessionSource serves a session from a GMainContext of the
// test's own; TarnwickComboListModel follows its list (rows in order, item
// data in its own GVariant type, "" for NULL text, refills after Refresh,
// only the lists of the pass); the server's end is reported once, the
// source goes, and nothing spins.
#include <gio/gio.h>

#include "tarnwick/glib_combo_model.h"
#include "tarnwick/glib_source.h"
#include "tests/gui/model_fixture.h"

namespace tarnwick::testing::gui {
namespace {

using client::glib::NewComboListModel;
using client::glib::SessionSource;

// A context of the test's own, woken every 20 ms so that each wait below is
// bounded by its deadline.
class Context {
 public:
  Context() : ctx_(g_main_context_new()), tick_(g_timeout_source_new(20)) {
    g_source_set_callback(tick_, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
    g_source_attach(tick_, ctx_);
  }
  ~Context() {
    g_source_destroy(tick_);
    g_source_unref(tick_);
    g_main_context_unref(ctx_);
  }
  GMainContext* get() const { return ctx_; }

  // Iterates until `done` holds or `limit` passes; returns done().
  template <typename F>
  bool RunUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx_, TRUE);
    return done();
  }
  void RunFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx_, TRUE);
  }

 private:
  GMainContext* ctx_;
  GSource* tick_;
};

struct ModelUnref {
  void operator()(TarnwickComboListModel* m) const { g_object_unref(m); }
};
using Model = std::unique_ptr<TarnwickComboListModel, ModelUnref>;

ItemData DataOf(GVariant* v) {
  if (!v) return std::monostate{};
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return std::string(g_variant_get_string(v, nullptr));
  ADD_FAILURE() << "unexpected item data type " << g_variant_get_type_string(v);
  return std::monostate{};
}

// The items as a GListModel consumer sees them, through the properties.
std::vector<Item> ItemsOf(TarnwickComboListModel* model) {
  std::vector<Item> items;
  GListModel* list = G_LIST_MODEL(model);
  EXPECT_EQ(g_list_model_get_item_type(list), TARNWICK_TYPE_COMBO_ITEM);
  for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
    GObject* item = static_cast<GObject*>(g_list_model_get_item(list, i));
    gchar* text = nullptr;
    GVariant* data = nullptr;
    g_object_get(item, "text", &text, "item-data", &data, nullptr);
    items.push_back({text ? text : "(NULL pointer)", DataOf(data)});
    g_free(text);
    if (data) g_variant_unref(data);
    g_object_unref(item);
  }
  EXPECT_EQ(g_list_model_get_item(list, g_list_model_get_n_items(list)), nullptr);
  return items;
}

class GlibModelTest : public ModelFixture {};

TEST_F(GlibModelTest, ModelsHoldTheRowsInOrderWithTypedItemDataAndRefillAfterRefresh) {
  Context ctx;
  auto s = client::Session::ConnectTo(bus_.address());
  auto db = Register(s);
  SessionSource source(s, ctx.get());
  std::vector<Model> models;
  std::vector<int> changes(Lists().size(), 0);
  int failures = 0;
  for (std::size_t i = 0; i < Lists().size(); ++i) {
    models.emplace_back(NewComboListModel(db, Lists()[i].list));
    g_signal_connect(models[i].get(), "items-changed", G_CALLBACK(+[](GListModel*, guint, guint, guint, int* n) { ++*n; }),
                     &changes[i]);
    g_signal_connect(models[i].get(), "fetch-failed", G_CALLBACK(+[](GObject*, const char*, int* n) { ++*n; }), &failures);
    EXPECT_STREQ(tarnwick_combo_list_model_get_list(models[i].get()), Lists()[i].list);
  }
  AddLists(*db);

  // The first pass fills each model once, from the main loop alone.
  const auto filled = [&](guint n) {
    return [&, n] {
      for (auto& m : models)
        if (tarnwick_combo_list_model_get_fills(m.get()) < n) return false;
      return true;
    };
  };
  ASSERT_TRUE(ctx.RunUntil(filled(1)));
  for (std::size_t i = 0; i < Lists().size(); ++i) {
    SCOPED_TRACE(Lists()[i].list);
    EXPECT_EQ(ItemsOf(models[i].get()), Expected(Lists()[i]));
    EXPECT_EQ(changes[i], 1);
  }

  // A Refresh of one list after a change refills that model only.
  const std::vector<Item> changed = ChangeInts();
  db->Refresh("Ints");
  ASSERT_TRUE(ctx.RunUntil([&] { return tarnwick_combo_list_model_get_fills(models[0].get()) == 2; }));
  EXPECT_EQ(ItemsOf(models[0].get()), changed);
  // Refresh of everything: each model refills once more.
  db->Refresh();
  ASSERT_TRUE(ctx.RunUntil([&] {
    return tarnwick_combo_list_model_get_fills(models[0].get()) == 3 &&
           tarnwick_combo_list_model_get_fills(models[1].get()) == 2;
  }));
  EXPECT_EQ(tarnwick_combo_list_model_get_fills(models[2].get()), 2u);
  EXPECT_EQ(ItemsOf(models[0].get()), changed);
  EXPECT_EQ(ItemsOf(models[1].get()), Expected(Lists()[1]));
  EXPECT_EQ(failures, 0);
}

TEST_F(GlibModelTest, AModelMadeAfterTheListLoadedFillsOnReloadAndAnUnknownListIsEmpty) {
  Context ctx;
  auto s = client::Session::ConnectTo(bus_.address());
  auto db = Register(s);
  SessionSource source(s, ctx.get());
  AddLists(*db);
  bool ready = false;
  db->AddReadyHandler([&] { ready = true; });
  ASSERT_TRUE(ctx.RunUntil([&] { return ready; }));

  Model late(NewComboListModel(db, "Reals"));
  Model unknown(NewComboListModel(db, "Nowhere"));
  EXPECT_EQ(tarnwick_combo_list_model_get_fills(late.get()), 0u);
  tarnwick_combo_list_model_reload(late.get());
  tarnwick_combo_list_model_reload(unknown.get());
  EXPECT_EQ(ItemsOf(late.get()), Expected(Lists()[1]));
  EXPECT_EQ(tarnwick_combo_list_model_get_fills(unknown.get()), 1u);
  EXPECT_TRUE(ItemsOf(unknown.get()).empty());

  // A model that is gone hears nothing more (its handlers were removed);
  // one whose name differs in case follows another list, which is not there.
  Model other_case(NewComboListModel(db, "reals"));
  ready = false;
  late.reset();
  db->Refresh();
  ASSERT_TRUE(ctx.RunUntil([&] { return ready; }));
  EXPECT_EQ(tarnwick_combo_list_model_get_fills(other_case.get()), 0u);
}

TEST_F(GlibModelTest, TheServersEndIsReportedOnceTheSourceGoesAndNothingSpins) {
  for (const client::SessionOptions& options : Transports()) {
    SCOPED_TRACE(options.direct ? "direct" : "bus");
    Context ctx;
    auto s = client::Session::ConnectTo(bus_.address(), options);
    auto db = Register(s);
    SessionSource source(s, ctx.get());
    Model model(NewComboListModel(db, "Texts"));
    AddLists(*db);
    ASSERT_TRUE(ctx.RunUntil([&] { return tarnwick_combo_list_model_get_fills(model.get()) == 1; }));
    int reports = 0;
    source.OnDisconnected([&] { ++reports; });
    EXPECT_TRUE(source.Serving());

    KillServer();
    ASSERT_TRUE(ctx.RunUntil([&] { return reports > 0; }));
    EXPECT_FALSE(source.Serving());
    const double before = CpuSeconds();
    ctx.RunFor(std::chrono::seconds(2));
    // A spinning source burns most of the two seconds even on a busy machine
    // (0.8 s and more on two shared cores); idle with its 20 ms tick, next to none.
    EXPECT_LT(CpuSeconds() - before, 0.3);
    EXPECT_EQ(reports, 1);
    // The rows stay; the next call fails with an automation error.
    EXPECT_EQ(ItemsOf(model.get()), Expected(Lists()[2]));
    EXPECT_THROW(db->Refresh(), client::AutomationError);
  }
}

}  // namespace
}  // namespace tarnwick::testing::gui

namespace tarnwick::testing::gui {
namespace {

using client::ListState;

ListState StateOf(const Model& m) { return static_cast<ListState>(tarnwick_combo_list_model_get_state(m.get())); }

// A model of a ListSpec: its own thread and object, results on the main
// context it was made on. One sorts its rows by text; after the server is
// killed one comes back by itself (lost, then filled) and one with
// recovery off stays lost until asked.
TEST_F(GlibModelTest, AModelOfItsOwnSortsOnRequestAndRecoversUnlessToldNot) {
  Context ctx;
  g_main_context_push_thread_default(ctx.get());
  client::ListOptions recover;
  recover.bus_address = bus_.address();
  recover.sort_by_text = true;
  client::ListOptions stay;
  stay.bus_address = bus_.address();
  stay.recover = false;
  Model sorted(NewComboListModel({ConnectionString(), "Texts", "label", "value", ""}, recover));
  Model lone(NewComboListModel({ConnectionString(), "Ints", "label", "value", ""}, stay));
  std::vector<ListState> states;
  g_signal_connect(sorted.get(), "notify::state", G_CALLBACK(+[](TarnwickComboListModel* m, GParamSpec*, gpointer p) {
                     static_cast<std::vector<ListState>*>(p)->push_back(
                         static_cast<ListState>(tarnwick_combo_list_model_get_state(m)));
                   }),
                   &states);
  EXPECT_EQ(StateOf(sorted), ListState::kLoading);
  EXPECT_STREQ(tarnwick_combo_list_model_get_placeholder(sorted.get()), "Loading…");
  ASSERT_TRUE(ctx.RunUntil([&] { return StateOf(sorted) == ListState::kFilled && StateOf(lone) == ListState::kFilled; }));

  // Texts: "Zürich" ZH, "" "", NULL NULL; by text, the two empty ones first
  // in their own order.
  const std::vector<Item> texts = Expected(Lists()[2]);
  EXPECT_EQ(ItemsOf(sorted.get()), (std::vector<Item>{texts[1], texts[2], texts[0]}));
  EXPECT_EQ(ItemsOf(lone.get()), Expected(Lists()[0]));

  KillServer();
  ASSERT_TRUE(ctx.RunUntil([&] { return StateOf(lone) == ListState::kLost; }));
  ASSERT_TRUE(ctx.RunUntil([&] { return tarnwick_combo_list_model_get_fills(sorted.get()) == 2; }));
  EXPECT_EQ(states, (std::vector<ListState>{ListState::kFilled, ListState::kLost, ListState::kFilled}));
  EXPECT_EQ(ItemsOf(sorted.get()), (std::vector<Item>{texts[1], texts[2], texts[0]}));
  // Both noticed the loss at once and wait the same interval: by the time
  // one is back, the other would be too if it tried.
  EXPECT_EQ(StateOf(lone), ListState::kLost);
  EXPECT_STREQ(tarnwick_combo_list_model_get_placeholder(lone.get()), "Server lost");

  tarnwick_combo_list_model_refresh(lone.get());
  EXPECT_EQ(StateOf(lone), ListState::kLoading);
  ASSERT_TRUE(ctx.RunUntil([&] { return StateOf(lone) == ListState::kFilled; }));
  EXPECT_EQ(ItemsOf(lone.get()), Expected(Lists()[0]));
  sorted.reset();
  lone.reset();
  g_main_context_pop_thread_default(ctx.get());
}

}  // namespace
}  // namespace tarnwick::testing::gui
