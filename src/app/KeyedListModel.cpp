/*
 * Keeps a flat list of keyed rows and serves it to views. Each row stores its values by column,
 * and column c answers role Qt::UserRole + 1 + c. setRows() brings the stored list to a new one in
 * two passes: first it removes rows whose keys are absent, then it walks the target order to
 * insert, move and compare. Views therefore get only remove, insert, move and per-role dataChanged
 * signals. updateRow() patches chosen roles of one existing row for frequent updates. Both
 * setRows() and updateRow() emit dataChanged only for roles whose value differs.
 */
#include "KeyedListModel.h"

namespace quon {

KeyedListModel::KeyedListModel(QList<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), roleNames_(std::move(roles)) {}

int KeyedListModel::rowCount(const QModelIndex& parent) const {
    // Rows have no children, so any valid parent yields zero rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    // Maps a role to a column: Qt::UserRole + 1 is column 0, so Qt::UserRole + 3 reads values[2].
    // Standard roles such as Qt::DisplayRole give a negative column and so an invalid QVariant.
    const int column = role - Qt::UserRole - 1;
    const auto& values = rows_[index.row()].values;
    if (column < 0 || column >= values.size()) return {};
    return values[column];
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < roleNames_.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, roleNames_[i]);
    return names;
}

int KeyedListModel::indexOfKey(const QString& key) const {
    for (int i = 0; i < rows_.size(); ++i)
        if (rows_[i].key == key) return i;
    return -1;
}

QString KeyedListModel::keyAt(int row) const { return row >= 0 && row < rows_.size() ? rows_[row].key : QString(); }

QVariant KeyedListModel::valueOf(const QString& key, const QString& roleName) const {
    const int row = indexOfKey(key);
    // The role is found by name in the configured list, so an unknown name gives -1 and an invalid
    // result.
    const int column = roleNames_.indexOf(roleName.toUtf8());
    if (row < 0 || column < 0 || column >= rows_[row].values.size()) return {};
    return rows_[row].values[column];
}

int KeyedListModel::role(const QByteArray& name) const {
    const int column = roleNames_.indexOf(name);
    return column < 0 ? -1 : Qt::UserRole + 1 + column;
}

void KeyedListModel::setRows(QList<Row> target) {
    const int countBefore = count();
    // 1. Rows whose key is gone, from the back so that indexes stay valid.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
        const QString& key = rows_[i].key;
        const bool kept = std::any_of(target.begin(), target.end(), [&](const Row& r) { return r.key == key; });
        if (kept) continue;
        beginRemoveRows({}, i, i);
        rows_.removeAt(i);
        endRemoveRows();
    }
    // 2. Walk the target order: move or insert what is not in place, then compare values.
    for (int i = 0; i < target.size(); ++i) {
        Row& wanted = target[i];
        int at = -1;
        // The search starts at i because positions before i already hold the target's first i
        // keys. Example: rows [a, b, c] and target [c, a]. Pass 1 removes b, leaving [a, c]. At i
        // = 0, c is found at 1 and moved to 0. At i = 1, a is already in place.
        for (int j = i; j < rows_.size(); ++j) {
            if (rows_[j].key == wanted.key) {
                at = j;
                break;
            }
        }
        if (at < 0) {
            beginInsertRows({}, i, i);
            rows_.insert(i, std::move(wanted));
            endInsertRows();
            continue;
        }
        if (at != i) {
            beginMoveRows({}, at, at, {}, i);
            rows_.move(at, i);
            endMoveRows();
        }
        QList<int> changed;
        Row& current = rows_[i];
        // A row given more or fewer values than before is resized first, so new columns start as
        // invalid QVariants and then count as changed.
        if (current.values.size() != wanted.values.size()) current.values.resize(wanted.values.size());
        for (int c = 0; c < wanted.values.size(); ++c) {
            if (current.values[c] != wanted.values[c]) {
                current.values[c] = std::move(wanted.values[c]);
                changed.append(Qt::UserRole + 1 + c);
            }
        }
        if (!changed.isEmpty()) emit dataChanged(index(i), index(i), changed);
    }
    // The count is compared with the one taken before both passes, so one removal balanced by one
    // insertion emits nothing.
    if (count() != countBefore) emit countChanged();
}

void KeyedListModel::updateRow(const QString& key, const QList<QPair<int, QVariant>>& values) {
    const int row = indexOfKey(key);
    if (row < 0) return;
    QList<int> changed;
    for (const auto& [roleID, value] : values) {
        const int column = roleID - Qt::UserRole - 1;
        // Role ids outside the configured roles are skipped silently.
        if (column < 0 || column >= rows_[row].values.size()) continue;
        if (rows_[row].values[column] == value) continue;
        rows_[row].values[column] = value;
        changed.append(roleID);
    }
    if (!changed.isEmpty()) emit dataChanged(index(row), index(row), changed);
}

} // namespace quon
