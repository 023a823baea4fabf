// examples/qt_minimal.cc: one QComboBox that follows a list by itself.
#include <QApplication>
#include <QComboBox>

#include <cstdio>
#include <memory>
#include <string>

#include <tarnwick/client.h>
#include <tarnwick/qt_combo_model.h>
#include <tarnwick/qt_session_notifier.h>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;  // the SQLite file, as an absolute path
  tarnwick::client::Session session = tarnwick::client::Session::Connect();
  std::shared_ptr<tarnwick::client::ComboDB> db = session.CreateObject();

  // Serves the session from Qt's event loop; after the server has gone it
  // emits disconnected() once and stops watching.
  tarnwick::client::qt::SessionNotifier notifier(session);
  QObject::connect(&notifier, &tarnwick::client::qt::SessionNotifier::disconnected, &app, &QApplication::quit);

  // Made before AddComboList, so it hears the first pass, and refills after
  // every Refresh.
  QComboBox box;
  box.setModel(new tarnwick::client::qt::ComboListModel(db, "Countries", &box));
  QObject::connect(&box, &QComboBox::activated, &box, [&box](int index) {
    const QVariant code = box.itemData(index);  // Qt::UserRole: invalid for NULL
    std::printf("picked %s\n", qPrintable(code.toString()));
  });

  db->Init(0);
  db->AddComboList(std::string("Provider=SQLite;Data Source=") + argv[1], "Countries", "Name", "Code");
  box.show();
  return app.exec();
}
