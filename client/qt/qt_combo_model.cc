#include "tarnwick/qt_combo_model.h"

#include <QDateTime>
#include <QMetaObject>

#include <utility>

#include "client/follow/list_content.h"
#include "client/follow/list_follower.h"
#include "client/follow/list_items.h"
#include "client/follow/list_source.h"
#include "tarnwick/field_value.h"
#include "tarnwick/recordset.h"

namespace tarnwick::client::qt {
namespace {

using follow::ItemData;
using follow::ListItem;

QString TextOf(const std::string_view bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }

// The item data as a QVariant of its own kind (invalid for NULL).
QVariant VariantOf(const ItemData& v) {
  switch (v.kind) {
    case FieldValue::Kind::kNull:
      return {};
    case FieldValue::Kind::kInt64:
      return QVariant::fromValue<qlonglong>(v.integer);
    case FieldValue::Kind::kDouble:
      return v.real;
    case FieldValue::Kind::kBoolean:
      return v.integer != 0;
    case FieldValue::Kind::kTimestamp: {
      const std::int64_t us = v.integer;
      // Floor division: a time before 1970 has negative microseconds.
      const std::int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
      return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    }
    case FieldValue::Kind::kText:
      return TextOf(v.bytes);
    case FieldValue::Kind::kBinary:
      return QByteArray(v.bytes.data(), static_cast<qsizetype>(v.bytes.size()));
  }
  return {};
}

}  // namespace

ComboListModel::ComboListModel(ListSpec spec, ListOptions options, QObject* parent)
    : QAbstractListModel(parent),
      list_(QString::fromStdString(spec.tableorquery)),
      content_(std::make_unique<follow::ListContent>()) {
  // The worker is joined before this QObject goes, so `this` is valid for
  // every post; Qt runs the task on this object's thread.
  follow::ListSource::Post post = [this](follow::ListSource::Task task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  };
  follow::ListSource::Callbacks callbacks;
  callbacks.state = [this](ListState state, const std::string& error) { SetState(state, QString::fromStdString(error)); };
  callbacks.items = [this](std::vector<ListItem> items) { Fill(std::move(items)); };
  source_ = std::make_unique<follow::ListSource>(std::move(spec), std::move(options), std::move(post), std::move(callbacks));
}

ComboListModel::ComboListModel(std::shared_ptr<ComboDB> db, const QString& list, QObject* parent)
    : QAbstractListModel(parent), list_(list), content_(std::make_unique<follow::ListContent>()), db_(db) {
  follower_ = std::make_unique<follow::ListFollower>(
      std::move(db), list.toStdString(),
      [this](std::shared_ptr<Recordset> rs) {
        Fill(follow::ItemsOf(rs.get(), false));
      },
      [this](const AutomationError& e) { SetState(ListState::kFailed, QString::fromStdString(e.description())); });
}

// Defined here because unique_ptr needs the complete ListFollower, which the header only
// forward-declares.
ComboListModel::~ComboListModel() = default;

int ComboListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(content_->size());
}

QVariant ComboListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= content_->size()) return {};
  const ListItem& item = content_->items()[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole || role == Qt::EditRole) return TextOf(item.text);
  if (role == Qt::UserRole) return VariantOf(item.data);
  return {};
}

QHash<int, QByteArray> ComboListModel::roleNames() const {
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  // Added to the inherited names, so QML can reach the item data by name.
  names.insert(Qt::UserRole, "itemData");
  return names;
}

QString ComboListModel::placeholder() const {
  switch (state_) {
    case ListState::kLoading:
      return QStringLiteral("Loading…");
    case ListState::kFailed:
      return QStringLiteral("Failed: ") + error_;
    case ListState::kLost:
      return QStringLiteral("Server lost");
    case ListState::kFilled:
      break;
  }
  return placeholder_;
}

void ComboListModel::setPlaceholderText(const QString& text) {
  placeholder_ = text;
  emit placeholderChanged(placeholder());
}

void ComboListModel::select(int row) {
  content_->Select(row < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(row)));
}

int ComboListModel::selectedRow() const {
  const auto row = content_->selected();
  return row ? static_cast<int>(*row) : -1;
}

QVariant ComboListModel::selectedItemData() const {
  const ItemData* d = content_->selected_item_data();
  return d ? VariantOf(*d) : QVariant();
}

void ComboListModel::refresh() {
  if (source_) {
    source_->Refresh();
    return;
  }
  SetState(ListState::kLoading, {});
  try {
    db_->Refresh(list_.toStdString());
  } catch (const AutomationError& e) {
    SetState(ListState::kFailed, QString::fromStdString(e.description()));
  }
}

void ComboListModel::reload() {
  if (follower_) follower_->Fetch();
}

void ComboListModel::Fill(std::vector<ListItem> items) {
  emit aboutToRefill();
  const follow::ListContent::Outcome out = content_->Replace(
      std::move(items),
      [this](const follow::Splice& s) {
        if (s.removed)
          beginRemoveRows({}, static_cast<int>(s.position), static_cast<int>(s.position + s.removed) - 1);
        else
          beginInsertRows({}, static_cast<int>(s.position), static_cast<int>(s.position + s.added) - 1);
      },
      [this](const follow::Splice& s) {
        if (s.removed)
          endRemoveRows();
        else
          endInsertRows();
      });
  ++fills_;
  emit refilled();
  SetState(ListState::kFilled, {});
  if (out.lost) emit itemLost(VariantOf(*out.lost));
  if (out.moved) emit selectionMoved(selectedRow());
  emit filled();
}

void ComboListModel::SetState(ListState state, const QString& error) {
  if (state == state_ && error == error_) return;
  state_ = state;
  error_ = state == ListState::kFailed || state == ListState::kLost ? error : QString();
  emit stateChanged(state_);
  emit placeholderChanged(placeholder());
  if (state_ == ListState::kFailed) emit fetchFailed(error_);
}

}  // namespace tarnwick::client::qt
