// qt_combo_box: a Qt 6 window with three combo boxes filled from the sample
// database (tarnwick-demo --create-sample PATH makes it) and a Refresh
// button. Each combo box has a ComboListModel of its own list, which loads
// on a thread of its own, keeps the user's selection through every refill,
// shows its state (loading, failed, server lost) as the placeholder, finds
// rows by any part of their text as the user types, and comes back by
// itself after the server was lost.
//
//   qt_combo_box DATABASE
//
// Uses the session bus (DBUS_SESSION_BUS_ADDRESS); the bus starts
// tarnwick-server when none runs. Pass DATABASE as an absolute path.
//
// With TARNWICK_EXAMPLE_SELF_TEST=1 it also reports to standard output what
// happens (examples/self_test.txt describes the lines) and obeys commands
// on standard input; tests drive it so.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <tarnwick/qt_combo_box.h>
#include <tarnwick/qt_combo_model.h>

#include "sample_lookups.h"

namespace {

using tarnwick::client::ListOptions;
using tarnwick::client::ListSpec;
using tarnwick::client::ListState;
using tarnwick::client::qt::ComboListModel;

// "kind:value" of an item's data as the combo box gives it back.
std::string Describe(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::UnknownType:
      return "null:";
    case QMetaType::LongLong:
      return "integer:" + std::to_string(v.toLongLong());
    case QMetaType::Double: {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", v.toDouble());
      return std::string("real:") + text;
    }
    case QMetaType::QString:
      return "text:" + v.toString().toStdString();
    default:
      return std::string("other:") + v.toString().toStdString();
  }
}

const char* StateName(ListState s) {
  switch (s) {
    case ListState::kLoading:
      return "loading";
    case ListState::kFilled:
      return "filled";
    case ListState::kFailed:
      return "failed";
    case ListState::kLost:
      return "lost";
  }
  return "?";
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The self-test: reports what the window does and obeys standard input.
class SelfTest : public QObject {
 public:
  SelfTest(QWidget* window, std::vector<QComboBox*> boxes, std::vector<ComboListModel*> models, QPushButton* refresh)
      : window_(window), boxes_(std::move(boxes)), models_(std::move(models)), refresh_(refresh),
        input_(STDIN_FILENO, QSocketNotifier::Read) {
    for (std::size_t i = 0; i < models_.size(); ++i) {
      ComboListModel* m = models_[i];
      QComboBox* box = boxes_[i];
      const std::string list = m->list().toStdString();
      connect(m, &ComboListModel::stateChanged, this, [m, list](ListState s) {
        Say("state\t" + list + "\t" + StateName(s) + "\t" + m->errorText().toStdString());
      });
      connect(m, &ComboListModel::filled, this, [m, list] {
        Say("filled\t" + list + "\t" + std::to_string(m->rowCount()) + "\t" + std::to_string(m->fills()));
      });
      connect(m, &ComboListModel::itemLost, this, [list](const QVariant& d) { Say("lost\t" + list + "\t" + Describe(d)); });
      connect(box, &QComboBox::currentIndexChanged, this, [box, list](int row) {
        Say("selected\t" + list + "\t" + std::to_string(row) + "\t" + box->itemText(row).toStdString() + "\t" +
            Describe(box->itemData(row)));
      });
    }
    connect(&input_, &QSocketNotifier::activated, this, &SelfTest::Command);
    // Main-loop stalls: the longest gap between two ticks of a 10 ms timer.
    tick_.start(10);
    clock_.start();
    connect(&tick_, &QTimer::timeout, this, [this] {
      longest_ = std::max(longest_, clock_.restart());
    });
  }

 private:
  int Find(const std::string& list) const {
    for (std::size_t i = 0; i < models_.size(); ++i)
      if (models_[i]->list().toStdString() == list) return static_cast<int>(i);
    return -1;
  }

  void Command() {
    char buffer[256] = {};
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
    if (n <= 0) {
      input_.setEnabled(false);
      QApplication::quit();
      return;
    }
    std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
    for (std::string line; std::getline(lines, line);) Run(line);
  }

  void Run(const std::string& line) {
    std::istringstream words(line);
    std::string verb, list;
    words >> verb >> list;
    const int b = Find(list);
    if (verb == "refresh") {
      refresh_->click();
    } else if (verb == "select" && b >= 0) {
      int row = -1;
      words >> row;
      boxes_[b]->setCurrentIndex(row);
    } else if (verb == "show" && b >= 0) {
      QComboBox* box = boxes_[b];
      const int row = box->currentIndex();
      Say("shown\t" + list + "\t" + std::to_string(row) + "\t" + box->currentText().toStdString() + "\t" +
          (row >= 0 ? Describe(box->itemData(row)) : std::string("none:")) + "\t" + box->placeholderText().toStdString());
    } else if (verb == "dump" && b >= 0) {
      QComboBox* box = boxes_[b];
      for (int i = 0; i < box->count(); ++i)
        Say("item\t" + list + "\t" + std::to_string(i) + "\t" + box->itemText(i).toStdString() + "\t" +
            Describe(box->itemData(i)));
      Say("dumped\t" + list);
    } else if (verb == "focus" && b >= 0) {
      window_->activateWindow();
      boxes_[b]->setFocus();
      QTimer::singleShot(200, this, [list] { Say("focused\t" + list); });
    } else if (verb == "matches" && b >= 0) {
      // What the search offers now, as the completer's popup lists it.
      QCompleter* c = boxes_[b]->completer();
      std::string all;
      if (c)
        for (int r = 0; r < c->completionModel()->rowCount(); ++r)
          all += "\t" + c->completionModel()->index(r, 0).data().toString().toStdString();
      Say("matches\t" + list + all);
    } else if (verb == "popup" && b >= 0) {
      boxes_[b]->showPopup();
      QTimer::singleShot(500, this, [list] { Say("popup\t" + list); });
    } else if (verb == "stall") {
      longest_ = std::max(longest_, clock_.restart());
      Say("stall\t" + std::to_string(longest_));
      longest_ = 0;
    } else if (verb == "quit") {
      QApplication::quit();
    }
  }

  QWidget* window_;
  std::vector<QComboBox*> boxes_;
  std::vector<ComboListModel*> models_;
  QPushButton* refresh_;
  QSocketNotifier input_;
  QTimer tick_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: qt_combo_box DATABASE\n");
    return 2;
  }
  const std::string connect = std::string("Provider=SQLite;Data Source=") + argv[1];
  QWidget window;
  window.setWindowTitle("Tarnwick combo boxes (Qt)");
  auto* form = new QFormLayout(&window);
  std::vector<QComboBox*> boxes;
  std::vector<ComboListModel*> models;
  for (const SampleLookup& l : SampleLookups()) {
    auto* box = new QComboBox(&window);
    box->setMinimumWidth(260);
    auto* model = new ComboListModel(ListSpec{connect, l.list, l.display, l.item_data, l.where}, ListOptions{}, box);
    model->setPlaceholderText("Choose…");
    tarnwick::client::qt::BindComboBox(box, model, /*search=*/true);
    form->addRow(QString::fromStdString(l.label), box);
    boxes.push_back(box);
    models.push_back(model);
  }
  auto* refresh = new QPushButton("Refresh", &window);
  form->addRow(refresh);
  QObject::connect(refresh, &QPushButton::clicked, &window, [models] {
    for (ComboListModel* m : models) m->refresh();
  });

  std::unique_ptr<SelfTest> self_test;
  const char* hook = std::getenv("TARNWICK_EXAMPLE_SELF_TEST");
  if (hook && std::strcmp(hook, "1") == 0) self_test = std::make_unique<SelfTest>(&window, boxes, models, refresh);
  window.show();
  const int status = app.exec();
  self_test.reset();
  return status;
}
