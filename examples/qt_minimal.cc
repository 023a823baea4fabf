// examples/qt_minimal.cc: one QComboBox that follows a list by itself.
#include <QApplication>
#include <QComboBox>

#include <cstdio>
#include <string>

#include <tarnwick/qt_combo_box.h>
#include <tarnwick/qt_combo_model.h>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;  // the SQLite file, as an absolute path

  // The model registers its list on a thread and server object of its own
  // and fills as soon as the list is loaded; bound to the combo box, it
  // keeps the selection on the same item data through every refill and
  // finds rows by any part of their text as the user types.
  QComboBox box;
  tarnwick::client::ListSpec countries{std::string("Provider=SQLite;Data Source=") + argv[1], "Countries", "Name",
                                       "Code", ""};
  auto* model = new tarnwick::client::qt::ComboListModel(countries, {}, &box);
  model->setPlaceholderText("Choose a country");
  tarnwick::client::qt::BindComboBox(&box, model, /*search=*/true);
  QObject::connect(&box, &QComboBox::activated, &box, [&box](int index) {
    const QVariant code = box.itemData(index);  // Qt::UserRole: invalid for NULL
    std::printf("picked %s\n", qPrintable(code.toString()));
  });
  QObject::connect(model, &tarnwick::client::qt::ComboListModel::itemLost, &box,
                   [](const QVariant& code) { std::printf("%s is gone\n", qPrintable(code.toString())); });
  box.show();
  return app.exec();
}
