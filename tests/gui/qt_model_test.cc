// The Qt side of the toolkit libraries against the real server on a
// private bus: SessionNotifier serves a session from Qt's event loop;
// ComboListModel follows its list (rows in order, item data in its own
// QVariant type under Qt::UserRole, "" for NULL text, refills after
// Refresh, only the lists of the pass); the server's end is reported once
// through disconnected(), and nothing spins. QCoreApplication: no display.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>

#include "tarnwick/qt_combo_model.h"
#include "tarnwick/qt_session_notifier.h"
#include "tests/gui/model_fixture.h"

namespace tarnwick::testing::gui {
namespace {

using client::qt::ComboListModel;
using client::qt::SessionNotifier;

// Serves Qt's event loop until `done` holds or `limit` passes; a 20 ms
// tick bounds each wait.
template <typename F>
bool RunUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  QTimer tick;
  tick.start(20);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

ItemData DataOf(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::UnknownType:
      return std::monostate{};
    case QMetaType::LongLong:
      return std::int64_t{v.toLongLong()};
    case QMetaType::Double:
      return v.toDouble();
    case QMetaType::QString:
      return v.toString().toStdString();
    default:
      ADD_FAILURE() << "unexpected item data type " << v.typeName();
      return std::monostate{};
  }
}

// The items as a view sees them, through the roles.
std::vector<Item> ItemsOf(const ComboListModel& model) {
  std::vector<Item> items;
  for (int r = 0; r < model.rowCount(); ++r) {
    const QModelIndex i = model.index(r);
    const QVariant text = model.data(i, Qt::DisplayRole);
    EXPECT_EQ(text.typeId(), QMetaType::QString);
    items.push_back({text.toString().toStdString(), DataOf(model.data(i, Qt::UserRole))});
  }
  EXPECT_FALSE(model.data(model.index(model.rowCount()), Qt::DisplayRole).isValid());
  return items;
}

class QtModelTest : public ModelFixture {};

TEST_F(QtModelTest, ModelsHoldTheRowsInOrderWithTypedItemDataAndRefillAfterRefresh) {
  auto s = client::Session::ConnectTo(bus_.address());
  auto db = Register(s);
  SessionNotifier notifier(s);
  std::vector<std::unique_ptr<ComboListModel>> models;
  std::vector<std::unique_ptr<QSignalSpy>> inserts, resets, failures;
  for (const ListRows& l : Lists()) {
    models.push_back(std::make_unique<ComboListModel>(db, l.list));
    inserts.push_back(std::make_unique<QSignalSpy>(models.back().get(), &QAbstractItemModel::rowsInserted));
    resets.push_back(std::make_unique<QSignalSpy>(models.back().get(), &QAbstractItemModel::modelReset));
    failures.push_back(std::make_unique<QSignalSpy>(models.back().get(), &ComboListModel::fetchFailed));
    EXPECT_EQ(models.back()->list().toStdString(), l.list);
  }
  AddLists(*db);

  const auto filled = [&](int n) {
    return [&, n] {
      for (auto& m : models)
        if (m->fills() < n) return false;
      return true;
    };
  };
  ASSERT_TRUE(RunUntil(filled(1)));
  for (std::size_t i = 0; i < Lists().size(); ++i) {
    SCOPED_TRACE(Lists()[i].list);
    EXPECT_EQ(ItemsOf(*models[i]), Expected(Lists()[i]));
    // The first fill inserts every row in one block.
    EXPECT_EQ(inserts[i]->count(), 1);
  }

  const std::vector<Item> changed = ChangeInts();
  db->Refresh("Ints");
  ASSERT_TRUE(RunUntil([&] { return models[0]->fills() == 2; }));
  EXPECT_EQ(ItemsOf(*models[0]), changed);
  db->Refresh();
  ASSERT_TRUE(RunUntil([&] { return models[0]->fills() == 3 && models[1]->fills() == 2; }));
  EXPECT_EQ(models[2]->fills(), 2);
  EXPECT_EQ(ItemsOf(*models[0]), changed);
  EXPECT_EQ(ItemsOf(*models[1]), Expected(Lists()[1]));
  for (auto& f : failures) EXPECT_EQ(f->count(), 0);
  // Refills change rows; they never reset the model (a view would lose its place).
  for (auto& r : resets) EXPECT_EQ(r->count(), 0);
  EXPECT_EQ(models[0]->roleNames().value(Qt::UserRole), "itemData");
}

// A list that follows its database is refilled by another process's commit,
// with no Refresh from the application, and the user's selection stays on
// its item data where the refill moved it.
TEST_F(QtModelTest, AChangeInTheDatabaseRefillsAFollowingModelAndKeepsTheSelection) {
  auto s = client::Session::ConnectTo(bus_.address());
  auto db = Register(s);
  SessionNotifier notifier(s);
  ComboListModel model(db, "Ints");
  QSignalSpy moved(&model, &ComboListModel::selectionMoved);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  db->AddComboList(ConnectionString() + ";Refresh On Change=Yes", "Ints", "label", "value");
  ASSERT_TRUE(RunUntil([&] { return model.fills() == 1; }));
  ASSERT_EQ(ItemsOf(model), Expected(Lists()[0]));
  model.select(1);  // the NULL label, item data 2
  ASSERT_EQ(DataOf(model.selectedItemData()), ItemData{std::int64_t{2}});

  const std::vector<Item> changed = ChangeInts();  // the row above it goes
  ASSERT_TRUE(RunUntil([&] { return model.fills() == 2; })) << "the change did not reach the model";
  EXPECT_EQ(ItemsOf(model), changed);
  EXPECT_EQ(model.selectedRow(), 0);
  EXPECT_EQ(DataOf(model.selectedItemData()), ItemData{std::int64_t{2}});
  ASSERT_EQ(moved.count(), 1);
  EXPECT_EQ(moved.at(0).at(0).toInt(), 0);
  EXPECT_EQ(resets.count(), 0);
}

TEST_F(QtModelTest, AModelMadeAfterTheListLoadedFillsOnReloadAndAnUnknownListIsEmpty) {
  auto s = client::Session::ConnectTo(bus_.address());
  auto db = Register(s);
  SessionNotifier notifier(s);
  AddLists(*db);
  bool ready = false;
  db->AddReadyHandler([&] { ready = true; });
  ASSERT_TRUE(RunUntil([&] { return ready; }));

  auto late = std::make_unique<ComboListModel>(db, "Reals");
  ComboListModel unknown(db, "Nowhere");
  EXPECT_EQ(late->fills(), 0);
  late->reload();
  unknown.reload();
  EXPECT_EQ(ItemsOf(*late), Expected(Lists()[1]));
  EXPECT_EQ(unknown.fills(), 1);
  EXPECT_EQ(unknown.rowCount(), 0);

  // A model that is gone hears nothing more (its handlers were removed);
  // one whose name differs in case follows another list, which is not there.
  ComboListModel other_case(db, "reals");
  ready = false;
  late.reset();
  db->Refresh();
  ASSERT_TRUE(RunUntil([&] { return ready; }));
  EXPECT_EQ(other_case.fills(), 0);
}

TEST_F(QtModelTest, TheServersEndIsReportedOnceAndNothingSpins) {
  for (const client::SessionOptions& options : Transports()) {
    SCOPED_TRACE(options.direct ? "direct" : "bus");
    auto s = client::Session::ConnectTo(bus_.address(), options);
    auto db = Register(s);
    SessionNotifier notifier(s);
    ComboListModel model(db, "Texts");
    AddLists(*db);
    ASSERT_TRUE(RunUntil([&] { return model.fills() == 1; }));
    QSignalSpy reports(&notifier, &SessionNotifier::disconnected);
    EXPECT_TRUE(notifier.serving());

    KillServer();
    ASSERT_TRUE(RunUntil([&] { return reports.count() > 0; }));
    EXPECT_FALSE(notifier.serving());
    const double before = CpuSeconds();
    RunUntil([] { return false; }, std::chrono::seconds(2));
    // A spinning notifier burns most of the two seconds even on a busy machine
    // (0.8 s and more on two shared cores); idle with its 20 ms tick, next to none.
    EXPECT_LT(CpuSeconds() - before, 0.3);
    EXPECT_EQ(reports.count(), 1);
    EXPECT_EQ(ItemsOf(model), Expected(Lists()[2]));
    EXPECT_THROW(db->Refresh(), client::AutomationError);
  }
}

}  // namespace
}  // namespace tarnwick::testing::gui

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
