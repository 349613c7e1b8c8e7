/*
 * Tests that KeyedListModel turns each new list of keyed rows into the smallest model changes: one
 * dataChanged for just the row and role that differ, and inserts, moves and removes for a new
 * order, never a reset. The fixture's model tester stops the test at the first inconsistent
 * signal, and the spies count resets and data changes.
 */
#include "KeyedListModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace quon {
namespace {

using Row = KeyedListModel::Row;

// A row is keyed by its own key string, which also fills the first role; the name has a default so
// that cases can ignore it.
Row row(const char* key, double level, const char* name = "app") {
    return {QString::fromLatin1(key), {QString::fromLatin1(key), QString::fromLatin1(name), level}};
}

QStringList keys(const KeyedListModel& model) {
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
        out.append(model.keyAt(i));
    return out;
}

// Every change is checked by Qt's model tester; a reset would also break the "no reset" rule.
struct KeyedListModelTest : ::testing::Test {
    // These role names are the ones role() looks up later, as in role("level").
    KeyedListModel model{{"key", "name", "level"}};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy resets{&model, &QAbstractItemModel::modelReset};
    QSignalSpy changes{&model, &QAbstractItemModel::dataChanged};
};

TEST_F(KeyedListModelTest, ChangingOneValueNamesThatRowAndRoleOnly) {
    model.setRows({row("a", 0.1), row("b", 0.2), row("c", 0.3)});
    // The signals of the first fill are dropped so that only the edit of b is counted.
    changes.clear();
    model.setRows({row("a", 0.1), row("b", 0.5), row("c", 0.3)});
    ASSERT_EQ(changes.count(), 1);
    const auto args = changes.takeFirst();
    EXPECT_EQ(args[0].toModelIndex().row(), 1);
    EXPECT_EQ(args[1].toModelIndex().row(), 1);
    // Only the level role is named, not every role of row 1.
    EXPECT_EQ(args[2].value<QList<int>>(), QList<int>{model.role("level")});
    model.setRows({row("a", 0.1), row("b", 0.5), row("c", 0.3)});
    EXPECT_EQ(changes.count(), 0) << "an unchanged list changes nothing";
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(KeyedListModelTest, ReachesAnyOrderByInsertMoveAndRemoveWithoutReset) {
    struct Case {
        std::vector<const char*> from;
        std::vector<const char*> to;
    };
    // From empty to full, a full reversal, down to one row, new rows around kept ones, insert,
    // move and remove at once, and back to empty.
    const std::vector<Case> cases = {
        {{}, {"a", "b", "c"}},
        {{"a", "b", "c"}, {"c", "b", "a"}},
        {{"a", "b", "c"}, {"b"}},
        {{"a", "b"}, {"x", "a", "y", "b"}},
        {{"a", "b", "c", "d"}, {"d", "x", "a"}},
        {{"a"}, {}},
    };
    for (const auto& c : cases) {
        QList<Row> from;
        for (const char* k : c.from)
            from.append(row(k, 0));
        model.setRows(from);
        // Keep a persistent index on a row that survives: moves must carry it along.
        QPersistentModelIndex kept;
        const char* survivor = nullptr;
        // The survivor is the last key of from that is also in to; cases that share no key leave
        // it null and skip the persistent index check.
        for (const char* k : c.from) {
            for (const char* t : c.to) {
                if (std::string_view(k) == t) survivor = k;
            }
        }
        if (survivor != nullptr) kept = model.index(model.indexOfKey(QString::fromLatin1(survivor)));
        QList<Row> to;
        QStringList expected;
        for (const char* k : c.to) {
            to.append(row(k, 0));
            expected.append(QString::fromLatin1(k));
        }
        model.setRows(to);
        EXPECT_EQ(keys(model), expected);
        if (survivor != nullptr) {
            EXPECT_EQ(model.keyAt(kept.row()), QString::fromLatin1(survivor));
        }
    }
    EXPECT_EQ(resets.count(), 0);
}

} // namespace
} // namespace quon
