// tarnwick::client::qt::ComboListModel: a QAbstractListModel of one lookup
// list, for QComboBox (setModel) or any view. Qt::DisplayRole is the display
// text (a NULL value shows as ""); Qt::UserRole is the item data as a
// QVariant of the field's own type (qlonglong, double, bool, QString,
// QByteArray, QDateTime in UTC for dates and timestamps; an invalid QVariant
// for NULL), which is what QComboBox::itemData returns.
//
// The model follows its list by itself: it notes DataSourceReady for the
// list and fetches the rows when the pass ends (Ready), then resets; so it
// refills after every Refresh or reload without any event code in the
// application. Events arrive while the session is served
// (tarnwick::client::qt::SessionNotifier).
//
// Ownership: a QObject; shares the ComboDB (keeping it alive); its event
// handlers are removed by the destructor. Threading: the session's thread.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

#include "tarnwick/combo_db.h"

namespace tarnwick::client::follow {
class ListFollower;
}

namespace tarnwick::client::qt {

class ComboListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  ComboListModel(std::shared_ptr<ComboDB> db, const QString& list, QObject* parent = nullptr);
  ~ComboListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString list() const { return list_; }
  // How many times the model has been filled (0 before the first fill).
  int fills() const { return fills_; }
  // Fetches the rows now: for a list that finished loading before the
  // model was made. Call it after Ready, never from a DataSourceReady handler.
  void reload();

 signals:
  // After each fill (the model has been reset).
  void filled();
  // A fetch failed; the previous rows stay.
  void fetchFailed(const QString& message);

 private:
  struct Row {
    QString text;
    QVariant item_data;
  };
  QString list_;
  std::vector<Row> rows_;
  int fills_ = 0;
  std::unique_ptr<follow::ListFollower> follower_;
};

}  // namespace tarnwick::client::qt
