// tarnwick::client::qt::ComboListModel: a QAbstractListModel of one lookup
// list, for QComboBox (see qt_combo_box.h) or any view. Qt::DisplayRole is
// the display text (a NULL value shows as ""); Qt::UserRole is the item
// data as a QVariant of the field's own type (qlonglong, double, bool,
// QString, QByteArray, QDateTime in UTC for dates and timestamps; an
// invalid QVariant for NULL), which is what QComboBox::itemData returns.
//
// Made from a ListSpec, the model follows its list on a thread and server
// object of its own: nothing it asks of the server waits on the GUI thread,
// a list that fails or loads slowly holds up no other, it fills as soon as
// its own pass has ended, and after the server is lost it registers again
// and refills by itself (ListOptions::recover). Its state() is loading,
// filled, failed (errorText()) or lost; placeholder() is the text a view
// shows while nothing is selected.
//
// Made from a ComboDB and a list name, it follows a list the application
// registered on that object instead: it fetches after each Ready of a pass
// that loaded the list, on the GUI thread.
//
// Every refill changes only the rows that changed (rowsRemoved and
// rowsInserted, never a reset), so views keep their rows in place. The
// model holds the selection (select(), from the view): after a refill it is
// on the same item data wherever that moved (selectionMoved(row)), or none
// when the item is gone (itemLost(itemData), once). Views do not hear of
// the refill's intermediate rows: aboutToRefill() and refilled() frame it.
//
// Ownership: a QObject; shares the ComboDB when given one. Threading: the
// GUI thread.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

#include "tarnwick/combo_db.h"
#include "tarnwick/list_source.h"

namespace tarnwick::client::follow {
class ListFollower;
class ListSource;
class ListContent;
struct ListItem;
}  // namespace tarnwick::client::follow

namespace tarnwick::client::qt {

class ComboListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  ComboListModel(ListSpec spec, ListOptions options = {}, QObject* parent = nullptr);
  ComboListModel(std::shared_ptr<ComboDB> db, const QString& list, QObject* parent = nullptr);
  ~ComboListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString list() const { return list_; }
  // How many times the model has been filled (0 before the first fill).
  int fills() const { return fills_; }
  ListState state() const { return state_; }
  // The failure's description in the failed state (and what made the
  // server unreachable when lost), else empty.
  QString errorText() const { return error_; }
  // What a view shows with nothing selected: the application's text once
  // filled, else "Loading…", the failure or "Server lost".
  QString placeholder() const;
  void setPlaceholderText(const QString& text);

  // The user's selection (-1: none).
  void select(int row);
  int selectedRow() const;
  // The selected row's item data (invalid when none is selected).
  QVariant selectedItemData() const;

  // Loads the list again without waiting: the state turns loading now and
  // the rows come when the server has answered. With a ComboDB, this is
  // ComboDB::Refresh of the list (a call).
  void refresh();
  // With a ComboDB: fetches the rows now, for a list that finished loading
  // before the model was made (after Ready, never from DataSourceReady).
  void reload();

 signals:
  void stateChanged(tarnwick::client::ListState state);
  void placeholderChanged(const QString& text);
  // Around each refill: between them rows go and come.
  void aboutToRefill();
  void refilled();
  // After each fill, once the selection is settled.
  void filled();
  // The selected item is at another row after a refill.
  void selectionMoved(int row);
  // The selected item is gone after a refill; nothing is selected.
  void itemLost(const QVariant& itemData);
  // A fetch or load failed (also stateChanged(kFailed)).
  void fetchFailed(const QString& message);

 private:
  void Fill(std::vector<follow::ListItem> items);
  void SetState(ListState state, const QString& error);

  QString list_;
  std::unique_ptr<follow::ListContent> content_;
  int fills_ = 0;
  ListState state_ = ListState::kLoading;
  QString error_;
  QString placeholder_;
  std::unique_ptr<follow::ListFollower> follower_;
  std::unique_ptr<follow::ListSource> source_;
  std::shared_ptr<ComboDB> db_;
};

}  // namespace tarnwick::client::qt

Q_DECLARE_METATYPE(tarnwick::client::ListState)
