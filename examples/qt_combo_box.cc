// qt_combo_box: a Qt 6 window with three combo boxes filled from the sample
// database (tarnwick-demo --create-sample PATH makes it) and a Refresh
// button. Each combo box has a ComboListModel, which refills itself after
// every pass; SessionNotifier serves the session from Qt's event loop and
// reports when the server goes away.
//
//   qt_combo_box DATABASE
//
// Uses the session bus (DBUS_SESSION_BUS_ADDRESS); the bus starts
// tarnwick-server when none runs. Pass DATABASE as an absolute path.
//
// With TARNWICK_EXAMPLE_SELF_TEST=1 it also reports to standard output
// what its combo boxes hold, read back from the widgets, after each fill of
// all three, and takes commands on standard input ("refresh" clicks the
// button, "popup" opens the last drop-down, "quit"); tests drive it so.
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tarnwick/client.h>
#include <tarnwick/qt_combo_model.h>
#include <tarnwick/qt_session_notifier.h>

#include "sample_lookups.h"

namespace {

using tarnwick::client::ComboDB;
using tarnwick::client::Session;
using tarnwick::client::qt::ComboListModel;
using tarnwick::client::qt::SessionNotifier;

// "type<TAB>value" of an item's data as the combo box gives it back.
std::string Describe(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::UnknownType:
      return "null\t";
    case QMetaType::LongLong:
      return "integer\t" + std::to_string(v.toLongLong());
    case QMetaType::Double: {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", v.toDouble());
      return std::string("real\t") + text;
    }
    case QMetaType::QString:
      return "text\t" + v.toString().toStdString();
    default:
      return std::string("other:") + v.typeName() + "\t" + v.toString().toStdString();
  }
}

// The self-test: prints each fill and obeys standard input.
class SelfTest : public QObject {
 public:
  SelfTest(std::vector<QComboBox*> boxes, std::vector<ComboListModel*> models, QPushButton* refresh)
      : boxes_(std::move(boxes)), models_(std::move(models)), refresh_(refresh), input_(STDIN_FILENO, QSocketNotifier::Read) {
    for (ComboListModel* m : models_) connect(m, &ComboListModel::filled, this, &SelfTest::Filled);
    connect(&input_, &QSocketNotifier::activated, this, &SelfTest::Command);
  }

  void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  // All three lists refill in one pass: print once every model has caught up.
  void Filled() {
    int fewest = models_.front()->fills();
    for (ComboListModel* m : models_) fewest = std::min(fewest, m->fills());
    if (fewest <= printed_) return;
    printed_ = fewest;
    for (std::size_t b = 0; b < boxes_.size(); ++b) {
      QComboBox* box = boxes_[b];
      for (int i = 0; i < box->count(); ++i)
        Say("item\t" + models_[b]->list().toStdString() + "\t" + std::to_string(i) + "\t" +
            box->itemText(i).toStdString() + "\t" + Describe(box->itemData(i)));
    }
    Say("filled " + std::to_string(printed_));
  }

  void Command() {
    char line[64] = {};
    const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
    if (n <= 0) {
      input_.setEnabled(false);
      QApplication::quit();
      return;
    }
    if (std::strncmp(line, "refresh", 7) == 0) {
      refresh_->click();
    } else if (std::strncmp(line, "popup", 5) == 0) {
      boxes_.back()->showPopup();
      // Lets the drop-down paint before the test takes its picture.
      QTimer::singleShot(500, this, [this] { Say("popup"); });
    } else if (std::strncmp(line, "quit", 4) == 0) {
      QApplication::quit();
    }
  }

  std::vector<QComboBox*> boxes_;
  std::vector<ComboListModel*> models_;
  QPushButton* refresh_;
  QSocketNotifier input_;
  int printed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: qt_combo_box DATABASE\n");
    return 2;
  }
  const std::string connect = std::string("Provider=SQLite;Data Source=") + argv[1];
  try {
    Session session = Session::Connect();
    std::shared_ptr<ComboDB> db = session.CreateObject();
    SessionNotifier notifier(session);

    QWidget window;
    window.setWindowTitle("Tarnwick combo boxes (Qt)");
    auto* form = new QFormLayout(&window);
    std::vector<QComboBox*> boxes;
    std::vector<ComboListModel*> models;
    // The models exist before the lists are registered, so they hear the
    // first pass.
    for (const SampleLookup& l : kSampleLookups) {
      auto* box = new QComboBox(&window);
      box->setMinimumWidth(240);
      auto* model = new ComboListModel(db, l.list, box);
      box->setModel(model);
      form->addRow(l.label, box);
      boxes.push_back(box);
      models.push_back(model);
    }
    auto* refresh = new QPushButton("Refresh", &window);
    auto* status = new QLabel("Loading…", &window);
    form->addRow(refresh);
    form->addRow(status);

    QObject::connect(refresh, &QPushButton::clicked, &window, [db, status] {
      status->setText("Refreshing…");
      db->Refresh();
    });
    QObject::connect(models.back(), &ComboListModel::filled, status, [status] { status->setText("Ready"); });

    std::unique_ptr<SelfTest> self_test;
    const char* hook = std::getenv("TARNWICK_EXAMPLE_SELF_TEST");
    if (hook && std::strcmp(hook, "1") == 0) self_test = std::make_unique<SelfTest>(boxes, models, refresh);
    QObject::connect(&notifier, &SessionNotifier::disconnected, &window, [&] {
      status->setText("The server has gone away.");
      refresh->setEnabled(false);
      if (self_test) self_test->Say("disconnected");
    });

    db->Init(0);
    for (const SampleLookup& l : kSampleLookups) db->AddComboList(connect, l.list, l.display, l.item_data, l.where);

    window.show();
    return app.exec();
  } catch (const tarnwick::client::AutomationError& e) {
    std::fprintf(stderr, "error %s (%s): %s\n", e.HexNumber().c_str(), e.source().c_str(), e.description().c_str());
    return 1;
  }
}
