#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QtQml/qqmlregistration.h>

namespace quon {

// A list model of rows identified by a key, with named roles numbered from Qt::UserRole + 1.
// setRows() brings the model to a new list by the smallest steps it can find: rows whose key
// vanished are removed, new keys inserted, moved keys moved, and for every kept row dataChanged
// names exactly the roles whose value changed. There is never a reset, so a delegate whose row
// stays (a slider being dragged) is never destroyed by a refresh.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    struct Row {
        QString key;
        QVector<QVariant> values; // one per role, in roleNames order
    };

    KeyedListModel(QList<QByteArray> roles, QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
    // The row with this key, -1 when absent.
    Q_INVOKABLE int indexOfKey(const QString& key) const;
    // The key of a row (empty when out of range).
    Q_INVOKABLE QString keyAt(int row) const;
    // A role's value in the row with this key (invalid when either is unknown).
    Q_INVOKABLE QVariant valueOf(const QString& key, const QString& role) const;
    [[nodiscard]] int role(const QByteArray& name) const;

    void setRows(QList<Row> rows);
    // Changes the listed roles of one row in place; nothing when the key is unknown.
    void updateRow(const QString& key, const QList<QPair<int, QVariant>>& values);

signals:
    void countChanged();

private:
    QList<QByteArray> roleNames_;
    QList<Row> rows_;
};

} // namespace quon
