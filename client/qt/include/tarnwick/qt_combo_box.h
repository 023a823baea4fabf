// Binds a QComboBox to a tarnwick::client::qt::ComboListModel (needs Qt
// Widgets; header only): the combo box shows the model's rows and, while
// nothing is selected, its placeholder (the state: "Loading…", the failure,
// "Server lost", or the application's text once filled); its selection is
// the model's, so a refill keeps it on the same item data, and the combo
// box's signals stay silent during the refill. Afterwards
// currentIndexChanged comes once if the row changed (-1 with the model's
// itemLost when the item is gone).
//
// With `search`, the combo box is editable and a QCompleter finds rows by
// any part of their text, ignoring case (type "trad" for "Falcon Trading
// Ltd"); only rows of the list can be chosen.
#pragma once

#include <QComboBox>
#include <QCompleter>
#include <QLineEdit>

#include "tarnwick/qt_combo_model.h"

namespace tarnwick::client::qt {

inline void BindComboBox(QComboBox* box, ComboListModel* model, bool search = false) {
  box->setModel(model);
  if (search) {
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    auto* completer = new QCompleter(model, box);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    box->setCompleter(completer);
  }
  const auto show = [box](const QString& text) {
    box->setPlaceholderText(text);
    if (box->lineEdit()) box->lineEdit()->setPlaceholderText(text);
  };
  show(model->placeholder());
  box->setCurrentIndex(model->selectedRow());
  QObject::connect(model, &ComboListModel::placeholderChanged, box, show);
  QObject::connect(box, &QComboBox::currentIndexChanged, model, [model](int row) { model->select(row); });
  auto before = std::make_shared<int>(-1);
  QObject::connect(model, &ComboListModel::aboutToRefill, box, [box, before] {
    *before = box->currentIndex();
    box->blockSignals(true);
  });
  QObject::connect(model, &ComboListModel::refilled, box, [box, model, before] {
    const int row = model->selectedRow();
    box->setCurrentIndex(row);
    if (row < 0 && box->lineEdit()) box->lineEdit()->clear();
    box->blockSignals(false);
    if (row != *before) emit box->currentIndexChanged(row);
  });
}

}  // namespace tarnwick::client::qt
