// The ban table: rows in the node's subnet order until a sort is asked for, the stable textual
// and time sorts in both directions, the cells, and indexes that stay with their ban (or lose
// it) across refreshes, so that lifting a ban never reaches another one.

#include <qt/bantablemodel.h>
#include <qt/test/guitests.h>
#include <qt/test/scriptednode.h>

#include <netbase.h>

#include <QDateTime>
#include <QItemSelectionModel>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Changes only the node's map; a model built earlier sees the ban after its next refresh(). A
// failed check in here returns from this helper alone and the calling test carries on, though it
// is already marked as failed.
void Ban(ScriptedNode& node, const std::string& subnet, int64_t until)
{
    CBanEntry entry{1'700'000'000};
    entry.banned_until = until;
    const CSubNet parsed = LookupSubNet(subnet);
    QVERIFY2(parsed.IsValid(), subnet.c_str());
    node.bans[parsed] = entry;
}

std::vector<std::string> Subnets(const BanTableModel& model)
{
    // Rows are read through data(), so the comparisons cover what a view would display and not the
    // model's internal list.
    std::vector<std::string> subnets;
    for (int row = 0; row < model.rowCount(); ++row) {
        subnets.push_back(model.data(model.index(row, BanTableModel::Address), Qt::DisplayRole).toString().toStdString());
    }
    return subnets;
}

} // namespace

class BanTableModelTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // QSignalSpy can record the arguments of the layout signals only if their types are
        // registered with the meta-object system.
        qRegisterMetaType<QList<QPersistentModelIndex>>();
        qRegisterMetaType<QAbstractItemModel::LayoutChangeHint>();
    }

    void sortsStablyByTextOrTime()
    {
        ScriptedNode node;
        Ban(node, "9.9.9.9/32", 2'000'000'000);
        Ban(node, "10.0.0.0/8", 1'900'000'000);
        Ban(node, "1.2.3.4/32", 2'000'000'000);
        Ban(node, "2001:db8::/32", 1'800'000'000);
        BanTableModel model{node};
        // The node's order until asked otherwise.
        std::vector<std::string> node_order;
        // The expected order is read from the node's own container, so the test does not depend on
        // how CSubNet happens to compare.
        for (const auto& [subnet, entry] : node.bans) node_order.push_back(subnet.ToString());
        QCOMPARE(Subnets(model), node_order);

        struct Case {
            int column;
            Qt::SortOrder order;
            std::vector<std::string> rows;
        };
        // 1.2.3.4 and 9.9.9.9 end at the same second: they keep the node's order both ways.
        const auto position = [&](const std::string& subnet) { return std::find(node_order.begin(), node_order.end(), subnet) - node_order.begin(); };
        const bool ones_first = position("1.2.3.4/32") < position("9.9.9.9/32");
        const std::string first_equal = ones_first ? "1.2.3.4/32" : "9.9.9.9/32";
        const std::string second_equal = ones_first ? "9.9.9.9/32" : "1.2.3.4/32";
        const std::vector<Case> cases{
            {BanTableModel::Address, Qt::AscendingOrder, {"1.2.3.4/32", "10.0.0.0/8", "2001:db8::/32", "9.9.9.9/32"}},
            {BanTableModel::Address, Qt::DescendingOrder, {"9.9.9.9/32", "2001:db8::/32", "10.0.0.0/8", "1.2.3.4/32"}},
            {BanTableModel::Bantime, Qt::AscendingOrder, {"2001:db8::/32", "10.0.0.0/8", first_equal, second_equal}},
            {BanTableModel::Bantime, Qt::DescendingOrder, {first_equal, second_equal, "10.0.0.0/8", "2001:db8::/32"}},
        };
        for (const Case& c : cases) {
            QSignalSpy about(&model, &QAbstractItemModel::layoutAboutToBeChanged);
            QSignalSpy changed(&model, &QAbstractItemModel::layoutChanged);
            model.sort(c.column, c.order);
            QCOMPARE(Subnets(model), c.rows);
            QCOMPARE(about.count(), 1);
            QCOMPARE(changed.count(), 1);
            // The sort holds for later refreshes.
            model.refresh();
            QCOMPARE(Subnets(model), c.rows);
        }
    }

    void cellsHeadersAndBounds()
    {
        ScriptedNode node;
        BanTableModel model{node};
        QVERIFY(!model.hasBans());
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 2);
        QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("IP/Netmask"));
        QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Banned Until"));
        QVERIFY(!model.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::EditRole).isValid());

        Ban(node, "192.168.1.7/32", 1'800'000'000);
        model.refresh();
        QVERIFY(model.hasBans());
        const QModelIndex address = model.index(0, BanTableModel::Address);
        QCOMPARE(model.data(address, Qt::DisplayRole).toString(), QStringLiteral("192.168.1.7/32"));
        QVERIFY(!model.data(address, Qt::ToolTipRole).isValid());
        // The expected text uses the system locale and local time, as the cell does, so the check
        // holds on machines with other settings.
        const QString until = QLocale::system().toString(QDateTime::fromSecsSinceEpoch(0).addSecs(1'800'000'000), QLocale::LongFormat);
        QCOMPARE(model.data(model.index(0, BanTableModel::Bantime), Qt::DisplayRole).toString(), until);
        QCOMPARE(model.flags(address), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QCOMPARE(model.flags(QModelIndex()), Qt::NoItemFlags);
        QVERIFY(!model.index(1, 0).isValid());
        QVERIFY(!model.index(-1, 0).isValid());
        // The table is flat, so a cell has no child rows.
        QCOMPARE(model.rowCount(address), 0);

        // A node without a ban manager: an empty table, and nothing to lift.
        node.has_banman = false;
        model.refresh();
        QVERIFY(!model.hasBans());
        // The index was valid before the refresh, but its row is gone, so the lift must report
        // failure.
        QVERIFY(!model.liftBan(address));
    }

    void selectionFollowsItsBanAcrossRefreshes()
    {
        ScriptedNode node;
        Ban(node, "5.5.5.5/32", 1'800'000'000);
        Ban(node, "6.6.6.6/32", 1'800'000'000);
        BanTableModel model{node};
        model.sort(BanTableModel::Address, Qt::AscendingOrder);
        QItemSelectionModel selection{&model};
        // The selection model keeps persistent indexes, which the model has to update on a
        // refresh. The plain index taken next is never updated and serves as the contrast.
        selection.select(model.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        const QModelIndex stale = model.index(1, 0);
        QCOMPARE(model.data(selection.selectedRows().at(0), Qt::DisplayRole).toString(), QStringLiteral("6.6.6.6/32"));

        // A ban that sorts before the selected one arrives.
        Ban(node, "1.1.1.1/32", 1'800'000'000);
        model.refresh();
        QCOMPARE(Subnets(model), (std::vector<std::string>{"1.1.1.1/32", "5.5.5.5/32", "6.6.6.6/32"}));
        QCOMPARE(selection.selectedRows().size(), 1);
        const QModelIndex selected = selection.selectedRows().at(0);
        QCOMPARE(selected.row(), 2);
        QVERIFY(model.liftBan(selected));
        QCOMPARE(node.unbanned.size(), size_t{1});
        QCOMPARE(node.unbanned.at(0).ToString(), std::string{"6.6.6.6/32"});

        // The lifted ban vanishes from the table, and the selection with it.
        model.refresh();
        QCOMPARE(Subnets(model), (std::vector<std::string>{"1.1.1.1/32", "5.5.5.5/32"}));
        // The selection must not slide to a neighbouring ban, or a second lift would remove one
        // the user never chose.
        QVERIFY(selection.selectedRows().isEmpty());

        // A plain index from before points at a row number only; past the end it lifts nothing.
        QVERIFY(!model.liftBan(model.index(5, 0)));
        QCOMPARE(stale.row(), 1);
        node.bans.clear();
        model.refresh();
        QVERIFY(!model.liftBan(stale));
        QVERIFY(!model.data(stale, Qt::DisplayRole).isValid());
        // The count is still one from the earlier lift, so neither refused call reached the node.
        QCOMPARE(node.unbanned.size(), size_t{1});
    }
};

GUI_TEST_CLASS(BanTableModelTests)
#include "bantablemodel_tests.moc"
