/*
 * Shows one lookup list through Qt's model interface from a vector of rows converted once, when
 * the model is filled. The constructor makes a ListFollower whose first callback turns a record
 * set into that vector inside a model reset, and whose second reports a failed fetch as a signal.
 * Views then read only the vector through rowCount and data, without a call to the database.
 */
#include "tarnwick/qt_combo_model.h"

#include <QDateTime>

#include <utility>

#include "client/follow/list_follower.h"
#include "tarnwick/field_value.h"
#include "tarnwick/recordset.h"

namespace tarnwick::client::qt {
namespace {

QString TextOf(const std::string_view bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }

// The field's value as a QVariant of its own kind (invalid for NULL).
QVariant VariantOf(const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::kNull:
      return {};
    case FieldValue::Kind::kInt64:
      return QVariant::fromValue<qlonglong>(v.AsInt64());
    case FieldValue::Kind::kDouble:
      return v.AsDouble();
    case FieldValue::Kind::kBoolean:
      return v.AsBoolean();
    case FieldValue::Kind::kTimestamp: {
      // For example, -1500 us gives -((1500 + 999) / 1000) = -2 ms, where plain division would
      // truncate to -1.
      const std::int64_t us = v.AsTimestamp();
      // Floor division: a time before 1970 has negative microseconds.
      const std::int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
      return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    }
    case FieldValue::Kind::kText:
      return TextOf(v.AsBytes());
    case FieldValue::Kind::kBinary: {
      const std::string_view b = v.AsBytes();
      return QByteArray(b.data(), static_cast<qsizetype>(b.size()));
    }
  }
  return {};
}

}  // namespace

ComboListModel::ComboListModel(std::shared_ptr<ComboDB> db, const QString& list, QObject* parent)
    : QAbstractListModel(parent), list_(list) {
  follower_ = std::make_unique<follow::ListFollower>(
      std::move(db), list.toStdString(),
      [this](std::shared_ptr<Recordset> rs) {
        // Converted into a local first, so the reset encloses only the swap. A null record set
        // leaves it empty, which clears the model.
        std::vector<Row> rows;
        if (rs) {
          const bool has_item_data = rs->FieldCount() > 1;
          rows.reserve(static_cast<std::size_t>(rs->RecordCount()));
          // ToString gives "" for NULL, which is what a combo box shows.
          for (auto row : *rs)
            rows.push_back({TextOf(row[0].ToString()), has_item_data ? VariantOf(row[1]) : QVariant()});
        }
        beginResetModel();
        rows_ = std::move(rows);
        ++fills_;
        endResetModel();
        emit filled();
      },
      [this](const AutomationError& e) { emit fetchFailed(QString::fromUtf8(e.what())); });
}

// Defined here because unique_ptr needs the complete ListFollower, which the header only
// forward-declares.
ComboListModel::~ComboListModel() = default;

int ComboListModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent must report 0.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ComboListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole || role == Qt::EditRole) return row.text;
  if (role == Qt::UserRole) return row.item_data;
  return {};
}

QHash<int, QByteArray> ComboListModel::roleNames() const {
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  // Added to the inherited names, so QML can reach the item data by name.
  names.insert(Qt::UserRole, "itemData");
  return names;
}

void ComboListModel::reload() { follower_->Fetch(); }

}  // namespace tarnwick::client::qt
