// The options dialog over the real settings model: the model stores into a temporary regtest
// data directory and reads its live policy from an in-process node (memory pool, chain state,
// connection and peer managers); the node interface fakes only the proxy table. Modal questions
// are answered by a timer that waits for them.

#include <qt/optionsdialog.h>
#include "ui_optionsdialog.h"

#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/settingsdir.h>
#include <qt/test/timefactor.h>
#include <qt/vorlaneamountfield.h>

#include <common/args.h>
#include <common/system.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <node/context.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <util/check.h>
#include <util/fs.h>

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFontDialog>
#include <QFontInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <sstream>
#include <variant>
#include <string>

namespace {

/** The real node interface, with a proxy table of the test's own. */
class ProxyNode : public ForwardingNode
{
public:
    using ForwardingNode::ForwardingNode;
    // A network without an entry reports no proxy and leaves proxy_info as the caller had it. The
    // table starts empty, so a test sees only the proxies it has put in.
    bool getProxySettings(Network net, Proxy& proxy_info) override
    {
        const auto it = proxies.find(net);
        if (it == proxies.end()) return false;
        proxy_info = it->second;
        return true;
    }
    // Does nothing, so pressing OK in a test cannot start port mapping on the machine's router
    // through this interface.
    void setPortMapping(bool, bool) override {}

    std::map<Network, Proxy> proxies;
};

/** While it lives, answers the first modal widget of type T that shows (in the event loop of
 *  whatever dialog runs) with `answer`, and keeps what it showed: a message box's text, or
 *  another dialog's title. */
template <typename T>
class ModalAnswer
{
public:
    explicit ModalAnswer(std::function<void(T&)> answer)
    {
        // The lambda captures this and is tied to a timer that is a member, so it cannot run after
        // the object is gone. The object must be created before the call that opens the dialog,
        // because that call blocks until the dialog is answered.
        QObject::connect(&m_timer, &QTimer::timeout, [this, answer = std::move(answer)] {
            // A modal widget of another type, such as the options dialog itself, does not match
            // the cast, and the timer simply tries again.
            auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
            if (!widget) return;
            // Stopped before the answer runs, so one object answers one dialog, even if the answer
            // runs an event loop itself.
            m_timer.stop();
            auto* message = qobject_cast<QMessageBox*>(widget);
            // Read before the answer, which normally closes the widget.
            m_seen = message ? message->text() : widget->windowTitle();
            answer(*widget);
        });
        m_timer.start(10);
    }
    /** Empty when nothing showed. */
    const std::optional<QString>& seen() const { return m_seen; }

private:
    QTimer m_timer;
    std::optional<QString> m_seen;
};

// The box must offer the given button: button() returns null for one that it does not have.
void Press(QMessageBox& box, QMessageBox::StandardButton which) { box.button(which)->click(); }

// The path is asked for on each call, so the text comes from the data directory in use at that
// moment. A file that does not exist gives an empty string.
std::string RwConfigText()
{
    std::ifstream in{g_args.GetRWConfigFilePath()};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/** A row as text: L[label] C[check box] R[radio] S spin, D double spin, X combo, A amount,
 *  _n spacing, ~ stretch. */
QString Describe(QLayout* row)
{
    // Turns a row into one comparable string, so that a test can state the whole layout at once. A
    // spacing of 9 pixels followed by a radio button without text and a label reading "x" gives
    // _9|R[]|L[x].
    QStringList parts;
    for (int i = 0; i < row->count(); ++i) {
        QLayoutItem* item = row->itemAt(i);
        QWidget* w = item->widget();
        if (!w) {
            const QSpacerItem* spacer = item->spacerItem();
            // Only a spacer of fixed width counts as spacing and shows its pixels. Any other item
            // without a widget, a nested layout included, shows as a stretch.
            if (spacer && spacer->sizePolicy().horizontalPolicy() == QSizePolicy::Fixed) {
                parts << QStringLiteral("_%1").arg(spacer->sizeHint().width());
            } else {
                parts << QStringLiteral("~");
            }
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            parts << QStringLiteral("L[%1]").arg(label->text());
        } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
            parts << QStringLiteral("C[%1]").arg(box->text());
        } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
            parts << QStringLiteral("R[%1]").arg(radio->text());
        } else if (qobject_cast<QDoubleSpinBox*>(w)) {
            parts << QStringLiteral("D");
        } else if (qobject_cast<QSpinBox*>(w)) {
            parts << QStringLiteral("S");
        } else if (qobject_cast<QComboBox*>(w)) {
            parts << QStringLiteral("X");
        } else if (qobject_cast<VorlaneAmountField*>(w)) {
            parts << QStringLiteral("A");
        } else {
            // An unexpected kind of widget stays visible in the string, so the comparison fails
            // instead of passing over it.
            parts << QStringLiteral("?");
        }
    }
    return parts.join(QLatin1Char('|'));
}

// A row's widgets carry their layout in the dynamic property "L". The result is null for a widget
// without that property.
QLayout* RowOf(QWidget* w) { return qobject_cast<QLayout*>(w->property("L").value<QObject*>()); }

// A missing file reads as empty text, so a settings file that an OK creates with content shows up
// as a difference.
std::string FileText(const fs::path& path)
{
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/** A row read back as text: QVariant cannot compare font choices, and a unit shows as its number. */
QString RowText(const QVariant& v)
{
    if (v.userType() == qMetaTypeId<OptionsModel::FontChoice>()) {
        // The choice holds either a QFont or an abstract font. The prefix keeps the two kinds
        // apart in the text.
        return std::visit([](const auto& choice) {
            if constexpr (std::is_same_v<std::decay_t<decltype(choice)>, QFont>) return QStringLiteral("font ") + choice.toString();
            else return QStringLiteral("abstract %1").arg(int(choice));
        }, v.value<OptionsModel::FontChoice>());
    }
    QString text;
    QDebug(&text) << v;
    // Three renderings are joined because one alone can lose a difference: the debug form also
    // names the type, while a custom type such as the unit may show its value only through the
    // number.
    return text + QLatin1Char(' ') + v.toString() + QLatin1Char(' ') + QString::number(v.toLongLong());
}

/** Everything an OK could change: the node's settings file, the read-write configuration file
 *  and every option as the model reads it, the node's live policy included. */
struct Stores {
    std::string settings_json;
    std::string rw_config;
    std::vector<QString> rows;
};

// The ampersands that mark the keyboard mnemonics are kept, so a changed mnemonic fails the
// comparison too.
QStringList TabTitles(const QTabWidget* tabs)
{
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
    return titles;
}

// Gives the tests a dark window with light text whatever theme the desktop has. Only the roles
// listed here are set, the others keep the default palette's colours.
QPalette DarkPalette()
{
    QPalette dark;
    const QColor window{0x2b, 0x2b, 0x2b}, base{0x1e, 0x1e, 0x1e}, text{0xe0, 0xe0, 0xe0};
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, window);
    dark.setColor(QPalette::Button, window);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) dark.setColor(role, text);
    // Setting a role without a group sets it for all groups, so the disabled greys have to come
    // after the loop above or they would be overwritten.
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor{0x80, 0x80, 0x80});
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor{0x80, 0x80, 0x80});
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor{0x80, 0x80, 0x80});
    return dark;
}

} // namespace

/** The settings model over a temporary regtest data directory and an in-process node. */
class DialogFixture
{
public:
    // The order matters: the settings directory comes before anything that reads or writes
    // settings, then the node components, then the interface over them and last the model over the
    // interface. A failing step only warns, and the tests then show the effect.
    DialogFixture()
    {
        m_dir = std::make_unique<test::TempDir>();
        if (const std::string error = UseFreshSettingsDir(*m_dir, /*clear_command_line=*/true); !error.empty()) {
            qWarning("%s", error.c_str());
        }
        // Interface options left by an earlier test would otherwise be read by the new model.
        QSettings().clear();
        m_fixture = std::make_unique<test::NodeFixture>();
        // The fixture keeps owning its components; the context only lends them to the node interface.
        m_context.args = &g_args;
        // These pointers are borrowed. The context's smart pointers believe that they own them,
        // which is why the destructor must release each one before the fixture goes.
        m_context.mempool.reset(m_fixture->Chain().Mempool());
        m_context.chainman.reset(&m_fixture->Chainman());
        m_context.connman.reset(&m_fixture->Connman());
        m_context.peerman.reset(&m_fixture->Peerman());
        m_node = std::make_unique<ProxyNode>(m_context);
        m_model = std::make_unique<OptionsModel>(*m_node);
        // initSettings runs before any dialog opens, so the tests see a model that has loaded its
        // settings.
        bilingual_str init_error;
        if (!m_model->initSettings(init_error)) qWarning("%s", init_error.original.c_str());
    }
    ~DialogFixture()
    {
        // The model uses the node interface and the interface uses the context, so they go in that
        // order. The releases that follow give the borrowed components back: without them the
        // context would delete objects that the fixture deletes as well.
        m_model.reset();
        m_node.reset();
        (void)m_context.mempool.release();
        (void)m_context.chainman.release();
        (void)m_context.connman.release();
        (void)m_context.peerman.release();
        m_fixture.reset();
        // g_args belongs to the whole process and outlives the fixture. Forced and read-write
        // settings left in it would leak into the next test.
        g_args.WithSettingsLocked([](common::Settings& settings) {
            settings.forced_settings.clear();
            settings.rw_settings.clear();
        });
    }

    OptionsModel& model() { return *m_model; }
    ProxyNode& node() { return *m_node; }
    // The network's own directory, where settings.json and the backup of the interface settings
    // are looked for.
    fs::path netDir() const { return g_args.ResolveDataDir(/*net_specific=*/true); }

    // Taken before and after an OK and then compared. Both files are read as text, so a rewrite
    // that merely formats the same values differently shows up as well.
    Stores stores()
    {
        Stores now{FileText(netDir() / "settings.json"), FileText(g_args.GetRWConfigFilePath()), {}};
        // Walks the option numbers from 0 without gaps, so that the index of a row is the option's
        // number. okWritesOnlyWhatWasChanged relies on this to name the options that changed.
        for (int option = 0; option < OptionsModel::OptionIDRowCount; ++option) {
            now.rows.push_back(RowText(m_model->getOption(static_cast<OptionsModel::OptionID>(option))));
        }
        return now;
    }

private:
    // Declared first and so destroyed last: the directory stays until everything that may write
    // into it is gone.
    std::unique_ptr<test::TempDir> m_dir;
    std::unique_ptr<test::NodeFixture> m_fixture;
    node::NodeContext m_context;
    std::unique_ptr<ProxyNode> m_node;
    std::unique_ptr<OptionsModel> m_model;
};

// Each test function, and each row of a table-driven one, gets a new fixture from init() and loses
// it in cleanup(). The dialogs are locals of the tests, so they are gone before the model they
// were given.
class OptionsDialogTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<DialogFixture> m_fx;

    // The dialog has no parent and is loaded from the fixture's model, but is not shown. Most
    // tests work on the hidden widgets, and only those that need real geometry or visibility call
    // show().
    std::unique_ptr<OptionsDialog> openDialog(bool enable_wallet = true)
    {
        auto dialog = std::make_unique<OptionsDialog>(nullptr, enable_wallet);
        dialog->setModel(&m_fx->model());
        return dialog;
    }

    static QVariant Stored(OptionsModel& model, OptionsModel::OptionID option) { return model.getOption(option); }

private Q_SLOTS:
    // Runs once before the first init(), whose fixture already needs the chain parameters and the
    // elliptic curve code.
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }

    void init() { m_fx = std::make_unique<DialogFixture>(); }
    void cleanup() { m_fx.reset(); }

    void formAsBuilt()
    {
        // No model is set here, so the checks see what the constructor alone puts in place.
        OptionsDialog dialog(nullptr, /*enableWallet=*/true);
        Ui::OptionsDialog& ui = *dialog.ui;
        QCOMPARE(dialog.objectName(), QStringLiteral("OptionsDialog"));
        QVERIFY(dialog.isModal());
        const Qt::WindowFlags flags = dialog.windowFlags();
        for (auto hint : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMaximizeButtonHint, Qt::WindowCloseButtonHint}) {
            QVERIFY(flags.testFlag(hint));
        }
        QCOMPARE(TabTitles(ui.tabWidget), (QStringList{"&Main", "W&allet", "&Network", "Mem&pool", "Spam &filtering", "M&ining", "&Window", "&Display"}));
        QCOMPARE(ui.tabWidget->currentWidget(), ui.tabMain);
        QVERIFY(ui.okButton->isDefault());
        // A push button in a dialog is auto-default unless told otherwise, and one that has the
        // focus would then take the Enter key from OK.
        for (QPushButton* button : {ui.okButton, ui.cancelButton, ui.resetButton, ui.openVorlaneConfButton}) QVERIFY(!button->autoDefault());
        for (QCheckBox* box : {ui.proxyReachIPv4, ui.proxyReachIPv6, ui.proxyReachTor}) {
            QVERIFY(!box->isEnabled());
            QVERIFY(box->text().isEmpty());
        }
        // On the network page as it opens: each port field shows a four-digit port whole and
        // keeps its width when the window grows; the proxy fields show a local address whole; the
        // longest status shows whole.
        ui.tabWidget->setCurrentWidget(ui.tabNetwork);
        ui.statusLabel->setText(QStringLiteral("Client restart required to activate changes."));
        // Widths and heights are only meaningful after the layout has run for a shown window,
        // hence the wait for exposure before anything is measured.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The status wraps: all its lines show, each word whole.
        QVERIFY(ui.statusLabel->height() >= ui.statusLabel->heightForWidth(ui.statusLabel->width()));
        // Wrapping happens between words, so a label narrower than its longest word would cut that
        // word off.
        for (const QString& word : ui.statusLabel->text().split(' ')) {
            QVERIFY2(ui.statusLabel->width() >= ui.statusLabel->fontMetrics().horizontalAdvance(word),
                     qPrintable(word));
        }
        for (QLineEdit* port : {ui.networkPort, ui.proxyPort, ui.proxyPortTor}) {
            QVERIFY2(ShowsWhole(*port, QStringLiteral("9050")),
                     qPrintable(QString("%1 is %2 wide, the port %3")
                                    .arg(port->objectName())
                                    .arg(port->width())
                                    .arg(port->fontMetrics().horizontalAdvance(port->text()))));
            // Equal minimum and maximum widths are what keep the field from growing with the
            // window.
            QVERIFY2(port->minimumWidth() == port->maximumWidth(), qPrintable(port->objectName()));
        }
        for (QLineEdit* address : {static_cast<QLineEdit*>(ui.proxyIp), static_cast<QLineEdit*>(ui.proxyIpTor)}) {
            QVERIFY2(ShowsWhole(*address, QStringLiteral("127.0.0.1")), qPrintable(address->objectName()));
            address->clear();
        }
        for (QLineEdit* port : {ui.networkPort, ui.proxyPort, ui.proxyPortTor}) port->clear();
        ui.statusLabel->clear();
        dialog.hide();
        QCOMPARE(ui.statusLabel->textFormat(), Qt::PlainText);

        // Ranges and items the dialog completes.
        QCOMPARE(ui.databaseCache->minimum(), 4);
        QCOMPARE(ui.threadsScriptVerif->maximum(), 15);
        // Negative values must be possible, as -1 is a setting that another test enters.
        QVERIFY(ui.threadsScriptVerif->minimum() < 0);
        QCOMPARE(ui.maxuploadtarget->minimum(), 144);
        QCOMPARE(ui.pruneSizeMiB->maximum(), 99); // until a model is set
        QVERIFY(!ui.pruneSizeMiB->isEnabled());
        QStringList types;
        for (int i = 0; i < ui.addressType->count(); ++i) types << ui.addressType->itemData(i).toString();
        // Compares the data behind the items rather than their captions: the data does not change
        // with the language.
        QCOMPARE(types, (QStringList{"mldsa87", "mldsa44", "bech32"}));
        QVERIFY(!ui.addressType->itemData(0, Qt::ToolTipRole).toString().isEmpty());
        QCOMPARE(ui.lang->itemText(0), QStringLiteral("(default)"));
        QCOMPARE(ui.lang->itemData(0).toString(), QString());
        // The result must be above 0 because index 0 is the default entry. A missing language
        // gives -1 and fails as well.
        QVERIFY(ui.lang->findData(QStringLiteral("en")) > 0);
        QCOMPARE(ui.unit->count(), 2);
        QCOMPARE(ui.moneyFont->count(), 3);
        QVERIFY(ui.moneyFont->itemText(1).startsWith(QStringLiteral("Default system font \"")));
        QCOMPARE(ui.moneyFont->itemText(2), QStringLiteral("Custom…"));
        QVERIFY(ui.qrFont->isHidden() && ui.qrFontLabel->isHidden() && ui.qrFont_preview->isHidden());
        QVERIFY(!ui.vorlaneAtStartup->text().contains(QStringLiteral("%1")));
        QVERIFY(ui.vorlaneAtStartup->text().contains(QStringLiteral("Halmiret")));
        QVERIFY(ui.lang->toolTip().contains(QStringLiteral("Halmiret")));
        QVERIFY(!ui.openVorlaneConfButton->toolTip().contains(QStringLiteral("%1")));
        QCOMPARE(ui.verticalLayout_Wallet->itemAt(0)->widget(), static_cast<QWidget*>(dialog.walletrbf));
        // Whether there is a tray depends on the desktop that runs the test, so this part is
        // checked only where there is none.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            QVERIFY(!ui.showTrayIcon->isChecked() && !ui.showTrayIcon->isEnabled());
            QVERIFY(!ui.minimizeToTray->isChecked() && !ui.minimizeToTray->isEnabled());
        }

        // Network tab: allow incoming, then the UPnP row, then the NAT-PMP row, both indented
        // and following the box.
        QVBoxLayout* network = ui.verticalLayout_Network;
        // The rows are looked up relative to the incoming box, so a widget added further up the
        // page does not break the test.
        const int incoming = network->indexOf(ui.allowIncoming);
        QCOMPARE(network->itemAt(incoming + 1)->layout(), RowOf(dialog.mapPortUpnp));
        QCOMPARE(network->itemAt(incoming + 2)->layout(), RowOf(ui.mapPortNatpmp));
        QCOMPARE(network->indexOf(ui.connectSocks), incoming + 3);
        // The row must begin with a fixed spacing of exactly the dialog's indent, followed by the
        // check box.
        QVERIFY(Describe(RowOf(dialog.mapPortUpnp)).startsWith(QStringLiteral("_%1|C[").arg(dialog.m_row_indent)));
        QVERIFY(dialog.m_row_indent > 0);
        QVERIFY(!dialog.mapPortUpnp->isEnabled() && !ui.mapPortNatpmp->isEnabled());
        ui.allowIncoming->setChecked(true);
        QVERIFY(dialog.mapPortUpnp->isEnabled() && ui.mapPortNatpmp->isEnabled());
        // The stretch stays the last item of the page and the last option row sits directly above
        // it, so rows added by code must go in before the stretch.
        QVERIFY(network->itemAt(network->count() - 1)->spacerItem());
        QCOMPARE(network->itemAt(network->count() - 2)->layout(), RowOf(dialog.blockreconstructionextratxnsize));

        // Until values are loaded the dust sub-rows are disabled.
        QVERIFY(!dialog.dustdynamic_multiplier->isEnabled());
        QVERIFY(!dialog.dustdynamic_target_blocks->isEnabled() && !dialog.dustdynamic_mempool->isEnabled());
        // The defaults that show while no limit is stored: a multiplier of 3, 1008 blocks and
        // 3,024,000 kvB.
        QCOMPARE(dialog.dustdynamic_multiplier->value(), 3.0);
        QCOMPARE(dialog.dustdynamic_target_blocks->value(), 1008);
        QCOMPARE(dialog.dustdynamic_mempool_kvB->value(), 3'024'000);
    }

    void withoutWallet()
    {
        // Without a wallet the tab is removed rather than disabled, and the list of address types
        // is not filled.
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        QCOMPARE(TabTitles(dialog.ui->tabWidget), (QStringList{"&Main", "&Network", "Mem&pool", "Spam &filtering", "M&ining", "&Window", "&Display"}));
        QVERIFY(dialog.ui->thirdPartyTxUrls->isHidden() && dialog.ui->thirdPartyTxUrlsLabel->isHidden());
        QCOMPARE(dialog.ui->addressType->count(), 0);
    }

    // Each row gives a text with placeholders, the widgets to place in it and the layout expected,
    // written in the form that Describe produces. Most rows end in a stretch and have no indent.
    // The radio row turns both around, so each option is seen with two values.
    void createOptionUI_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kinds"); // c check box, s spin box, x combo box, d double spin box, r radio
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("indent");
        QTest::addColumn<int>("stretch");
        QTest::newRow("%0 is text") << "keep %0 here" << "s" << "L[keep %0 here]|~" << 0 << 1;
        // Only %s and a number that matches a widget are placeholders. Any other percent sign is
        // ordinary text, here the one before x, while the %s later in the same text still places
        // the spin box.
        QTest::newRow("%x is text") << "%x then %s" << "s" << "L[%x then ]|S|~" << 0 << 1;
        QTest::newRow("final %") << "at %s %" << "s" << "L[at ]|S|L[ %]|~" << 0 << 1;
        // There are two widgets, so %3 names none and stays as text. The check box takes the text
        // that follows it as its own caption, and the spin box, which no placeholder names, does
        // not appear in the row.
        QTest::newRow("%3 with two widgets") << "%1 and %3" << "cs" << "C[and %3]|~" << 0 << 1;
        // A doubled percent sign is no escape: the first one is text and the second begins the
        // placeholder.
        QTest::newRow("%%s") << "%%s" << "s" << "L[%]|S|~" << 0 << 1;
        QTest::newRow("leading placeholder") << "%s blocks" << "s" << "S|L[ blocks]|~" << 0 << 1;
        QTest::newRow("adjacent placeholders") << "%1%2 end" << "sx" << "S|X|L[ end]|~" << 0 << 1;
        // The check box's caption loses the blank that followed its placeholder, but the blank in
        // front of the next widget is kept.
        QTest::newRow("check box then text") << "%1 Automatically adjust the dust limit upward to %2 times:" << "cd"
                                             << "C[Automatically adjust the dust limit upward to ]|D|L[ times:]|~" << 0 << 1;
        // Unlike a check box, the radio button keeps an empty caption here. The text goes into a
        // label of its own, with its leading blank.
        QTest::newRow("radio keeps the blank") << "%1 fee estimate for %2 blocks." << "rs"
                                               << "_9|R[]|L[ fee estimate for ]|S|L[ blocks.]" << 9 << 0;
        QTest::newRow("mnemonic label") << "Transaction &replacement: %s" << "x" << "L[Transaction &replacement: ]|X|~" << 0 << 1;
        // The tags must show as typed, which needs labels in plain text mode. The format is
        // checked below as well.
        QTest::newRow("markup stays text") << "<b>%s</b>" << "s" << "L[<b>]|S|L[</b>]|~" << 0 << 1;
    }

    void createOptionUI()
    {
        QFETCH(QString, text);
        QFETCH(QString, kinds);
        QFETCH(QString, row);
        QFETCH(int, indent);
        QFETCH(int, stretch);
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        auto* page = new QWidget(&dialog);
        auto* layout = new QVBoxLayout(page);
        std::vector<QWidget*> objs;
        // One letter makes one widget, in list order, so %1 refers to the first letter. The
        // letters used in the table must all have a case here, otherwise a null pointer enters the
        // list.
        for (const QChar kind : kinds) {
            QWidget* w{nullptr};
            switch (kind.toLatin1()) {
            case 'c': w = new QCheckBox(page); break;
            case 's': w = new QSpinBox(page); break;
            case 'x': w = new QComboBox(page); break;
            case 'd': w = new QDoubleSpinBox(page); break;
            case 'r': w = new QRadioButton(page); break;
            }
            objs.push_back(w);
        }
        // Set before the row is built, so that the labels can be checked for having taken it over.
        objs.front()->setToolTip(QStringLiteral("the first widget's tip"));
        CreateOptionUIOpts opts;
        opts.indent = indent;
        opts.stretch = stretch;
        dialog.prevwidget = objs.front();
        dialog.CreateOptionUI(layout, text, objs, opts);

        QCOMPARE(layout->count(), 1);
        QLayout* placed = layout->itemAt(0)->layout();
        QCOMPARE(Describe(placed), row);
        for (QWidget* w : objs) QCOMPARE(RowOf(w), placed); // also a widget no placeholder names
        for (int i = 0; i < placed->count(); ++i) {
            if (auto* label = qobject_cast<QLabel*>(placed->itemAt(i)->widget())) {
                // Labels belong to the row's first widget: a mnemonic in a label moves the focus
                // there, and hovering over the text shows that widget's tip.
                QCOMPARE(label->buddy(), objs.front());
                QCOMPARE(label->textFormat(), Qt::PlainText);
                QCOMPARE(label->toolTip(), QStringLiteral("the first widget's tip"));
            }
        }
        // The focus chain follows the widgets in list order.
        for (size_t i = 1; i < objs.size(); ++i) {
            QWidget* next = objs[i - 1]->nextInFocusChain();
            while (next && objs[i - 1]->isAncestorOf(next)) next = next->nextInFocusChain(); // a spin box's own editor
            // The chain is followed pairwise, past the children that a compound widget puts into
            // it. What comes after the last widget is left open.
            QCOMPARE(next, objs[i]);
        }

        // The call names one widget but must disable the whole row, labels and that widget
        // included. For "keep %0 here" the widget itself is not in the row, and the row is found
        // through its property.
        setSiblingsEnabled(objs.front(), false);
        for (int i = 0; i < placed->count(); ++i) {
            if (QWidget* w = placed->itemAt(i)->widget()) QVERIFY(!w->isEnabled());
        }
    }

    void insertAtAndOwnRow()
    {
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        auto* page = new QWidget(&dialog);
        auto* layout = new QVBoxLayout(page);
        layout->addWidget(new QLabel(QStringLiteral("first"), page));
        layout->addWidget(new QLabel(QStringLiteral("last"), page));
        auto* spin = new QSpinBox(page);
        dialog.prevwidget = spin;
        CreateOptionUIOpts opts;
        // Position 1 puts the new row between the two labels. The last check makes sure that the
        // old second item moved down and was not replaced.
        opts.insert_at = 1;
        dialog.CreateOptionUI(layout, QStringLiteral("between %s"), {spin}, opts);
        QCOMPARE(layout->itemAt(1)->layout(), RowOf(spin));
        QCOMPARE(qobject_cast<QLabel*>(layout->itemAt(2)->widget())->text(), QStringLiteral("last"));
    }

    void rowInvariants()
    {
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        auto* layout = new QVBoxLayout(new QWidget(&dialog));
        // While this object lives, a failed internal check throws, which lets the test catch it as
        // a NonFatalCheckError. The two cases are a row without any widget and a widget that was
        // never placed in a row.
        AssertionsThrowForTesting throws;
        QVERIFY_EXCEPTION_THROWN(dialog.CreateOptionUI(layout, QStringLiteral("%s"), {}), NonFatalCheckError);
        QSpinBox loose;
        QVERIFY_EXCEPTION_THROWN(setSiblingsEnabled(&loose, false), NonFatalCheckError);
    }

    void blockRelations()
    {
        // Three spin boxes correct one another: the weight stays between the size and four times
        // the size, and the priority size stays at or below the size. Each step below edits one
        // box and looks at what the others did.
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        QSpinBox& size = *dialog.blockmaxsize;
        QSpinBox& priority = *dialog.blockprioritysize;
        QSpinBox& weight = *dialog.blockmaxweight;

        // A weight of 100 lies below the size set next, so the weight must rise to 1000.
        weight.setValue(100);
        size.setValue(1000);
        QCOMPARE(weight.value(), 1000);

        // 5000 fits a size of 2000, whose range for the weight runs from 2000 to 8000. At a size
        // of 1000 the upper end is 4000, so the weight must drop to that. Going through 2000 also
        // makes sure that setting 1000 is a real change, as a spin box announces nothing when its
        // value stays the same.
        weight.setValue(5000);
        size.setValue(2000);
        size.setValue(1000);
        QCOMPARE(weight.value(), 4000);

        priority.setValue(2000); // raises the size to 2000
        QCOMPARE(size.value(), 2000);
        // The same pair in the other direction: lowering the size pulls the priority size down
        // with it.
        size.setValue(1000);
        QCOMPARE(priority.value(), 1000);

        size.setValue(50);
        // Now the weight leads. 400000 needs a size of at least 400000 / 4 = 100000, so the size
        // rises from 50 to exactly that.
        weight.setValue(400000);
        QCOMPARE(size.value(), 100000);
        QVERIFY(weight.value() >= size.value() && weight.value() <= 4 * size.value());
    }

    void otherRelations()
    {
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        // Typed values move to a multiple of 0.25: 0.3 becomes 0.25 and 1.1 becomes 1.0, while
        // 2.75 and 7.5 already are multiples and stay.
        const std::pair<double, double> costs[] = {{0.3, 0.25}, {1.1, 1.0}, {2.75, 2.75}, {7.5, 7.5}};
        for (const auto& [typed, kept] : costs) {
            dialog.datacarriercost->setValue(typed);
            QCOMPARE(dialog.datacarriercost->value(), kept);
        }

        // The minimum relay fee follows the incremental fee upwards only. 3000 lifts it from 1000
        // to 3000, and going back to 500 leaves it at 3000.
        dialog.minrelaytxfee->setValue(1000);
        dialog.incrementalrelayfee->setValue(3000);
        QCOMPARE(dialog.minrelaytxfee->value(), CAmount{3000});
        dialog.incrementalrelayfee->setValue(500);
        QCOMPARE(dialog.minrelaytxfee->value(), CAmount{3000});

        // The size field belongs to the fully checked state alone. The partial state, which stands
        // for manual pruning, disables it again although the box is not clear.
        dialog.ui->prune->setChecked(true);
        QVERIFY(dialog.ui->pruneSizeMiB->isEnabled());
        dialog.ui->prune->setTristate(true);
        dialog.ui->prune->setCheckState(Qt::PartiallyChecked);
        QVERIFY(!dialog.ui->pruneSizeMiB->isEnabled());
    }

    void dustAndScriptGate()
    {
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        // Opens the outer gate first. The dust widgets depend on two conditions, this box and
        // their own enabling box, and the first half of the test is about the second one.
        dialog.rejectunknownscripts->setChecked(true);
        // Neither radio button selected: turning the limit on selects the fee target.
        dialog.dustdynamic_enable->setChecked(true);
        QVERIFY(dialog.dustdynamic_target->isChecked());
        QVERIFY(dialog.dustdynamic_multiplier->isEnabled());
        QVERIFY(dialog.dustdynamic_target_blocks->isEnabled());
        QVERIFY(dialog.dustdynamic_mempool->isEnabled());
        // Only the number that belongs to the selected radio button can be edited. Selecting the
        // other one below swaps the two.
        QVERIFY(!dialog.dustdynamic_mempool_kvB->isEnabled());
        dialog.dustdynamic_mempool->setChecked(true);
        QVERIFY(!dialog.dustdynamic_target_blocks->isEnabled() && dialog.dustdynamic_mempool_kvB->isEnabled());

        // Off: the whole dust block and the gated boxes go, the rest of the tab stays.
        dialog.rejectunknownscripts->setChecked(false);
        // The gate wins over the dust rule's own state: these are disabled even though the limit
        // is still switched on and a radio button is selected.
        for (QWidget* w : std::initializer_list<QWidget*>{dialog.dustdynamic_enable, dialog.dustdynamic_multiplier, dialog.dustdynamic_target,
                                                          dialog.dustdynamic_mempool, dialog.dustdynamic_mempool_kvB, dialog.dustrelayfee,
                                                          dialog.maxscriptsize, dialog.maxtxlegacysigops, dialog.rejectunknownwitness,
                                                          dialog.permitephemeral, dialog.rejecttokens}) {
            QVERIFY2(!w->isEnabled(), qPrintable(w->metaObject()->className()));
        }
        // Three widgets outside the gate, which show that the tab as a whole was not disabled.
        QVERIFY(dialog.limitdescendantsize->isEnabled() && dialog.datacarriersize->isEnabled() && dialog.subdustfeepenalty->isEnabled());
        // The ephemeral row's label stays: only the combo box is gated.
        for (int i = 0; i < RowOf(dialog.permitephemeral)->count(); ++i) {
            if (auto* label = qobject_cast<QLabel*>(RowOf(dialog.permitephemeral)->itemAt(i)->widget())) QVERIFY(label->isEnabled());
        }

        // On again: the dust rule's own states come back.
        dialog.rejectunknownscripts->setChecked(true);
        QVERIFY(dialog.dustdynamic_enable->isEnabled() && dialog.dustdynamic_multiplier->isEnabled());
        // The selection made before the gate closed is still the memory pool one, so its number
        // comes back enabled and the block count does not.
        QVERIFY(dialog.dustdynamic_mempool_kvB->isEnabled() && !dialog.dustdynamic_target_blocks->isEnabled());
        dialog.dustdynamic_enable->setChecked(false);
        QVERIFY(!dialog.dustdynamic_multiplier->isEnabled() && !dialog.dustdynamic_target->isEnabled());
        // The box that switches the limit must stay usable when it is off, or the limit could not
        // be turned on again.
        QVERIFY(dialog.dustdynamic_enable->isEnabled());
    }

    void dustRoundTrip_data()
    {
        // stored is the text put into the settings, saved the form in which the dialog itself
        // would write what it shows. The count of 0 in the rows for a switched-off limit is a
        // filler that the test does not compare.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("target");
        QTest::addColumn<double>("multiplier");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("saved");
        QTest::newRow("off") << "off" << false << false << 3.0 << 0 << "off";
        QTest::newRow("zero") << "0" << false << false << 3.0 << 0 << "off";
        QTest::newRow("target") << "2.5*target:144" << true << true << 2.5 << 144 << "2.5*target:144";
        // A text without a multiplier shows as 3, and the dialog's own form spells it out:
        // mempool:3024000 becomes 3*mempool:3024000.
        QTest::newRow("mempool") << "mempool:3024000" << true << false << 3.0 << 3'024'000 << "3*mempool:3024000";
        // A text that cannot be read shows as a limit that is off.
        QTest::newRow("unparsable") << "sometimes" << false << false << 3.0 << 0 << "off";
    }

    void dustRoundTrip()
    {
        QFETCH(QString, stored);
        QFETCH(bool, enabled);
        QFETCH(bool, target);
        QFETCH(double, multiplier);
        QFETCH(int, count);
        QFETCH(QString, saved);
        // Stored as it would be by hand, bypassing the model's own check.
        m_fx->node().updateStoredSetting("dustdynamic", common::SettingsValue{stored.toStdString()});
        auto dialog = openDialog();
        QCOMPARE(dialog->dustdynamic_enable->isChecked(), enabled);
        QCOMPARE(dialog->dustdynamic_multiplier->value(), multiplier);
        if (enabled) {
            QCOMPARE(dialog->dustdynamic_target->isChecked(), target);
            QCOMPARE(target ? dialog->dustdynamic_target_blocks->value() : dialog->dustdynamic_mempool_kvB->value(), count);
            // With the limit on, the multiplier is editable exactly when the outer script gate is
            // open, whatever that gate's stored value is.
            QCOMPARE(dialog->dustdynamic_multiplier->isEnabled(), dialog->rejectunknownscripts->isChecked());
        }
        // The dialog's own form of what it shows; an OK with nothing touched leaves the stored
        // text as it was, and one that changes the limit writes that form.
        const auto values = dialog->valuesToWrite();
        // valuesToWrite returns pairs of option and value. The entry must be there even when
        // nothing was edited, since this list holds what the dialog shows and not just the
        // changes.
        const auto shown = std::find_if(values.begin(), values.end(), [](const auto& v) { return v.first == OptionsModel::DustDynamic; });
        QVERIFY(shown != values.end());
        QCOMPARE(shown->second.toString(), saved);
        dialog->ui->okButton->click();
        QCOMPARE(dialog->result(), int{QDialog::Accepted});
        // Compared with the stored text and not with the dialog's form. For mempool:3024000 the
        // two differ, so a needless write would be noticed.
        QCOMPARE(Stored(m_fx->model(), OptionsModel::DustDynamic).toString(), stored);
        if (enabled) {
            dialog = openDialog();
            // The multiplier goes up by one and back, so the only difference left at the OK is
            // that the limit is switched off. The result must be a plain "off", without a trace of
            // the old numbers.
            dialog->dustdynamic_multiplier->setValue(multiplier + 1);
            dialog->dustdynamic_multiplier->setValue(multiplier);
            dialog->dustdynamic_enable->setChecked(false);
            dialog->ui->okButton->click();
            QCOMPARE(Stored(m_fx->model(), OptionsModel::DustDynamic).toString(), QStringLiteral("off"));
        }
    }

    void okChecksPorts()
    {
        // A null typed leaves the field as it was loaded. That separates a port of 80 that was
        // stored before, which passes, from the same 80 typed over 8333, which is refused. An
        // empty text and a number beyond 65535 are refused too.
        struct Case {
            int stored;
            const char* typed;
            bool accepted;
        };
        for (const Case& c : {Case{80, nullptr, true}, Case{8333, "80", false}, Case{8333, "", false}, Case{8333, "70000", false}, Case{8333, "18444", true}}) {
            QVERIFY(m_fx->model().setOption(OptionsModel::NetworkPort, c.stored));
            auto dialog = openDialog();
            QCOMPARE(dialog->ui->networkPort->text(), QString::number(c.stored));
            if (c.typed) dialog->ui->networkPort->setText(QString::fromLatin1(c.typed));
            // Must exist before the click, because the refusal box blocks inside it. It is made
            // for the accepted cases as well, where it has to stay unused.
            ModalAnswer<QMessageBox> refusal([](QMessageBox& box) { Press(box, QMessageBox::Ok); });
            // Leaves the network tab on purpose, so that the jump back to it after a refusal can
            // be seen.
            dialog->ui->tabWidget->setCurrentIndex(0);
            dialog->ui->okButton->click();
            // A dialog that has not been closed reports Rejected, so for a refused port this says
            // that the OK did not accept.
            QCOMPARE(dialog->result(), c.accepted ? int{QDialog::Accepted} : int{QDialog::Rejected});
            if (!c.accepted) {
                QCOMPARE(refusal.seen().value_or(QString()), QStringLiteral("The value entered is invalid."));
                QCOMPARE(dialog->ui->tabWidget->currentWidget(), dialog->ui->tabNetwork);
                QCOMPARE(m_fx->model().getOption(OptionsModel::NetworkPort).toInt(), c.stored);
            } else {
                QVERIFY(!refusal.seen());
            }
            if (c.accepted && c.typed) {
                QCOMPARE(m_fx->model().getOption(OptionsModel::NetworkPort).toString(), QString::fromLatin1(c.typed));
            }
        }
    }

    void proxyChecks()
    {
        // The fields are checked as they change: the OK button and the status text follow each
        // edit without any click.
        auto dialog = openDialog();
        Ui::OptionsDialog& ui = *dialog->ui;
        QVERIFY(ui.okButton->isEnabled());
        ui.connectSocks->setChecked(true);
        QVERIFY(ui.proxyPort->isEnabled());
        ui.proxyPort->setText(QString());
        QVERIFY(!ui.okButton->isEnabled());
        QCOMPARE(ui.statusLabel->text(), QStringLiteral("The supplied proxy address is invalid."));
        ui.proxyPort->setText(QStringLiteral("9050"));
        QVERIFY(ui.okButton->isEnabled());
        QVERIFY(ui.statusLabel->text().isEmpty());
        ui.proxyIp->setText(QStringLiteral("proxy.example"));
        // A host name is refused, as the address must be numeric. The IPv6 address that follows
        // needs no brackets, the port having a field of its own.
        QVERIFY(!ui.okButton->isEnabled());
        ui.proxyIp->setText(QStringLiteral("::1"));
        QVERIFY(ui.okButton->isEnabled());
        // Turned off, the port fields no longer count.
        ui.connectSocks->setChecked(false);
        // 0 is no valid port, yet OK stays available because the proxy it belongs to is switched
        // off.
        ui.proxyPort->setText(QStringLiteral("0"));
        QVERIFY(ui.okButton->isEnabled());
    }

    void proxyAddressValidator_data()
    {
        // Only a bare numeric address is acceptable. Anything that carries a port, needs a name
        // lookup or names a socket path is not.
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("acceptable");
        QTest::newRow("IPv4") << "127.0.0.1" << true;
        QTest::newRow("IPv6") << "::1" << true;
        QTest::newRow("with a port") << "127.0.0.1:9050" << false;
        QTest::newRow("IPv6 with a port") << "[::1]:9050" << false;
        QTest::newRow("host name") << "localhost" << false;
        QTest::newRow("unix socket") << "unix:/tmp/tor.sock" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("bad port text") << "1.2.3.4:x" << false;
        QTest::newRow("malformed") << "1.2.3.4.5" << false;
    }

    void proxyAddressValidator()
    {
        QFETCH(QString, input);
        QFETCH(bool, acceptable);
        ProxyAddressValidator validator(nullptr);
        int pos{0};
        // The validator gives no Intermediate here, not even for an empty text.
        QCOMPARE(validator.validate(input, pos), acceptable ? QValidator::Acceptable : QValidator::Invalid);
    }

    void proxyReach()
    {
        m_fx->node().proxies[NET_IPV4] = Proxy{LookupNumericService("127.0.0.1:9050")};
        m_fx->node().proxies[NET_IPV6] = Proxy{LookupNumericService("[::1]:9050")};
        m_fx->node().proxies[NET_ONION] = Proxy{std::string{"unix:/tmp/tor.sock"}};
        QVERIFY(m_fx->model().setOption(OptionsModel::ProxyUse, true));
        QVERIFY(m_fx->model().setOption(OptionsModel::ProxyIP, QStringLiteral("127.0.0.1")));
        QVERIFY(m_fx->model().setOption(OptionsModel::ProxyPort, QStringLiteral("9050")));
        auto dialog = openDialog();
        Ui::OptionsDialog& ui = *dialog->ui;
        QVERIFY(ui.proxyReachIPv4->isChecked());
        // The IPv6 entry uses the same port 9050 but another address, so a comparison of ports
        // alone would wrongly tick it.
        QVERIFY(!ui.proxyReachIPv6->isChecked() && !ui.proxyReachTor->isChecked());
        // The port field still holds 9050. The socket path must match the onion entry all the
        // same, as a path has no port.
        ui.proxyIp->setText(QStringLiteral("unix:/tmp/tor.sock"));
        dialog->updateDefaultProxyNets();
        QVERIFY(!ui.proxyReachIPv4->isChecked() && ui.proxyReachTor->isChecked());
        ui.proxyIp->setText(QStringLiteral("proxy.example"));
        // Called directly, so the ticks are recomputed for the text just set and do not depend on
        // which signal would trigger it.
        dialog->updateDefaultProxyNets();
        QVERIFY(!ui.proxyReachIPv4->isChecked() && !ui.proxyReachIPv6->isChecked() && !ui.proxyReachTor->isChecked());
    }

    void sizeQuestions()
    {
        // The pool must be able to hold the descendant limit 40 times over, which is 25 kB for
        // each MB. A pool of 10 MB allows 250 kB, and 1001 kB needs 40.04 MB, rounded up to 41.
        // Apply adjusts the other field, Cancel takes the edited one back to its last accepted
        // value.
        struct Case {
            int pool;
            int descendant;
            bool edit_pool; // which field's edit finishes
            bool apply;
            int pool_after;
            int descendant_after;
        };
        const Case cases[] = {
            {10, 300, true, true, 10, 250},
            {10, 300, true, false, 40, 300},
            {40, 1001, false, true, 41, 1001},
            {40, 1001, false, false, 40, 900},
            {40, 1000, false, true, 40, 1000}, // 40 MB holds 1,000 kB exactly: no question
        };
        for (const Case& c : cases) {
            // Both start from a pair that fits, 900 kB in a pool that allows 1000, and the
            // cancelled cases return to these numbers.
            QVERIFY(m_fx->model().setOption(OptionsModel::MaxMempool, 40));
            QVERIFY(m_fx->model().setOption(OptionsModel::LimitDescendantSize, 900));
            auto dialog = openDialog();
            QCOMPARE(dialog->maxmempool->value(), 40);
            // The property "pv" keeps the last accepted value, which is what Cancel goes back to.
            QCOMPARE(dialog->limitdescendantsize->property("pv").toInt(), 900);
            ModalAnswer<QMessageBox> answer([&c](QMessageBox& box) { Press(box, c.apply ? QMessageBox::Apply : QMessageBox::Cancel); });
            if (c.edit_pool) {
                dialog->limitdescendantsize->setValue(c.descendant);
                // setValue does not count as a finished edit, so the property is set by hand. 300
                // kB then stands as an accepted value, and the edit of the pool alone raises the
                // question.
                dialog->limitdescendantsize->setProperty("pv", c.descendant);
                dialog->maxmempool->setValue(c.pool);
                // A spin box emits this when the user presses Enter or leaves the field. The test
                // has to emit it itself, and the handler then opens the question before the call
                // returns.
                Q_EMIT dialog->maxmempool->editingFinished();
                if (c.apply) QVERIFY(answer.seen()->contains(QStringLiteral("to 250 kB (currently 300 kB")));
            } else {
                dialog->maxmempool->setValue(c.pool);
                dialog->limitdescendantsize->setValue(c.descendant);
                Q_EMIT dialog->limitdescendantsize->editingFinished();
                if (c.descendant == 1001) QVERIFY(answer.seen()->contains(QStringLiteral("to 41 MB (currently 40 MB")));
                if (c.descendant == 1000) QVERIFY(!answer.seen());
            }
            QCOMPARE(dialog->maxmempool->value(), c.pool_after);
            QCOMPARE(dialog->limitdescendantsize->value(), c.descendant_after);
            // The accepted values must follow whatever the fields ended with, otherwise a later
            // Cancel would go back to an outdated number.
            QCOMPARE(dialog->maxmempool->property("pv").toInt(), c.pool_after);
            QCOMPARE(dialog->limitdescendantsize->property("pv").toInt(), c.descendant_after);
        }
    }

    void loadedStates()
    {
        // An upload target below the field's minimum lowers the minimum.
        QVERIFY(m_fx->model().setOption(OptionsModel::MaxUploadTarget, 100));
        auto dialog = openDialog();
        // Without this the field would lift the stored 100 to its usual minimum of 144, and the
        // dialog would show a value that nobody had set.
        QCOMPARE(dialog->ui->maxuploadtarget->minimum(), 100);
        QCOMPARE(dialog->ui->maxuploadtarget->value(), 100);
        QVERIFY(dialog->ui->maxuploadtargetCheckbox->isChecked() && dialog->ui->maxuploadtarget->isEnabled());
        // Setting the model brings the real range. Before that the field had a maximum of 99,
        // below this minimum.
        QCOMPARE(dialog->ui->pruneSizeMiB->minimum(), 550);
        QCOMPARE(dialog->ui->overriddenByCommandLineLabel->text(), QStringLiteral("none"));
        QVERIFY(dialog->ui->peerblockfilters->isEnabled());
        // The policy combos show the pool's own values.
        QCOMPARE(dialog->mempoolreplacement->value().toString(), CanonicalMempoolReplacement(m_fx->model()));
        QCOMPARE(dialog->mempooltruc->value().toString(), CanonicalMempoolTRUC(m_fx->model()));
        QCOMPARE(dialog->mempoolreplacement->count(), 3);
        QCOMPARE(dialog->maxmempool->value(), m_fx->model().getOption(OptionsModel::MaxMempool).toInt());

        // OK with nothing changed keeps what was stored; without a tray the two tray boxes
        // (off and disabled) are not bound, so they write nothing.
        const bool tray_shown = m_fx->model().getOption(OptionsModel::ShowTrayIcon).toBool();
        dialog->ui->okButton->click();
        QCOMPARE(m_fx->model().getOption(OptionsModel::MaxUploadTarget).toInt(), 100);
        if (!QSystemTrayIcon::isSystemTrayAvailable()) QCOMPARE(m_fx->model().getOption(OptionsModel::ShowTrayIcon).toBool(), tray_shown);

        // Manual pruning shows as the partial state of a three-state box, and survives an OK.
        QVERIFY(m_fx->model().setOption(OptionsModel::Prune, int{Qt::PartiallyChecked}));
        dialog = openDialog();
        // Loading has to turn on the third state, as an ordinary check box would have no way to
        // show manual pruning.
        QVERIFY(dialog->ui->prune->isTristate());
        QCOMPARE(dialog->ui->prune->checkState(), Qt::PartiallyChecked);
        // Manual pruning has no target size, so the field stays disabled.
        QVERIFY(!dialog->ui->pruneSizeMiB->isEnabled());
        dialog->ui->okButton->click();
        QCOMPARE(m_fx->model().getOption(OptionsModel::Prune).toInt(), int{Qt::PartiallyChecked});

        // Pruning on without a basic filter index: the filters cannot be offered.
        QVERIFY(m_fx->model().setOption(OptionsModel::Prune, int{Qt::Checked}));
        dialog = openDialog();
        QVERIFY(dialog->ui->prune->isChecked());
        QVERIFY(!dialog->ui->peerblockfilters->isEnabled());
        // The reason is appended to the tool tip, so the check looks at its end and leaves the
        // start free.
        QVERIFY(dialog->ui->peerblockfilters->toolTip().endsWith(QStringLiteral(" (only available if enabled at least once before turning on pruning)")));
    }

    void valuesInForce()
    {
        // Options given on the command line show as the node runs with them, and cannot be edited.
        const auto command_line = [](std::map<std::string, std::vector<common::SettingsValue>> values) {
            // Replaces the whole set of command-line settings under the settings lock. Calling it
            // with an empty map therefore removes the overrides again.
            g_args.WithSettingsLocked([&](common::Settings& settings) { settings.command_line_settings = values; });
        };
        // The stored values are the opposite of those on the command line, so each check tells
        // which of the two sources the dialog shows.
        QVERIFY(m_fx->model().setOption(OptionsModel::Server, false));
        QVERIFY(m_fx->model().setOption(OptionsModel::Listen, true));
        // An option given without a value is stored as an empty string and counts as switched on,
        // while listen is given as 0 and is off.
        command_line({{"server", {common::SettingsValue{""}}}, {"listen", {common::SettingsValue{"0"}}}});
        auto dialog = openDialog();
        // Removed as soon as the dialog has loaded, since the settings belong to the whole
        // process. The dialog goes on showing what it read, and the later OK must still not store
        // it.
        command_line({});
        QVERIFY(dialog->ui->enableServer->isChecked());
        QVERIFY(!dialog->ui->enableServer->isEnabled());
        QVERIFY(!dialog->ui->allowIncoming->isChecked());
        QVERIFY(!dialog->ui->allowIncoming->isEnabled());
        // OK leaves the stored settings as they were.
        dialog->ui->okButton->click();
        QCOMPARE(m_fx->model().getOption(OptionsModel::Server).toBool(), false);
        QCOMPARE(m_fx->model().getOption(OptionsModel::Listen).toBool(), true);

        // Without them the stored values show, editable.
        dialog = openDialog();
        QVERIFY(!dialog->ui->enableServer->isChecked() && dialog->ui->enableServer->isEnabled());
        QVERIFY(dialog->ui->allowIncoming->isChecked() && dialog->ui->allowIncoming->isEnabled());

        // A fresh node limits the size of its blocks by their weight alone.
        QCOMPARE(dialog->blockmaxsize->value(), dialog->blockmaxweight->value());
        // The size shows the same number as the weight because no size limit is stored. Once 1000
        // is stored below, the size goes its own way.
        QCOMPARE(dialog->blockmaxweight->value(), 2400);
        QVERIFY(m_fx->model().setOption(OptionsModel::BlockMaxSize, 1000));
        dialog = openDialog();
        QCOMPARE(dialog->blockmaxsize->value(), 1000);
    }

    void okWritesOnlyWhatWasChanged()
    {
        using O = OptionsModel;
        // The fresh node's incremental fee lies above its minimum relay fee, and its largest
        // block size does not fit a spin box: either once made a plain OK rewrite the policy.
        const auto custom = [](OptionsModel& model) {
            // These values differ from the defaults and also fit one another: the incremental fee
            // of 2000 lies below the relay fee of 3000, and the weight of 3000 lies between the
            // size of 1000 and four times that. Opening the dialog therefore gives its correcting
            // rules nothing to do.
            for (const auto& [option, value] : std::initializer_list<std::pair<O::OptionID, QVariant>>{
                     {O::MinRelayTxFee, qlonglong{3000}}, {O::IncrementalRelayFee, qlonglong{2000}},
                     {O::BlockMaxSize, qlonglong{1000}}, {O::BlockMaxWeight, qlonglong{3000}},
                     {O::BlockPrioritySize, qlonglong{50}}, {O::MempoolReplacement, QStringLiteral("never")},
                     {O::DustDynamic, QStringLiteral("2*mempool:500")}, {O::DatacarrierCost, 1.5},
                     {O::MaxUploadTarget, 500}, {O::Listen, false}}) {
                QVERIFY(model.setOption(option, value));
            }
        };
        // changed lists the options that may differ after the OK, including those that the dialog
        // adjusts by itself. An empty edit means that OK is pressed at once.
        struct Case {
            const char* name;
            bool customised;
            std::function<void(OptionsDialog&)> edit;
            std::set<int> changed;
        };
        // In the custom set the incremental fee goes from 2000 to 2500, still below the relay fee
        // of 3000, so nothing follows it. The weight of 4000 is exactly four times the size of
        // 1000, the highest value that leaves the size alone.
        const Case cases[] = {
            {"fresh, untouched", false, {}, {}},
            {"custom, untouched", true, {}, {}},
            // Raising the incremental fee above the minimum relay fee lifts that too.
            {"fresh, incremental fee",
             false,
             [](OptionsDialog& d) { d.incrementalrelayfee->setValue(d.minrelaytxfee->value() + 5000); },
             {O::IncrementalRelayFee, O::MinRelayTxFee}},
            {"custom, incremental fee",
             true,
             [](OptionsDialog& d) { d.incrementalrelayfee->setValue(2500); },
             {O::IncrementalRelayFee}},
            // A fresh node's size limit is its weight limit: a weight within four times the
            // size leaves the size as it was.
            {"fresh, block weight",
             false,
             [](OptionsDialog& d) { d.blockmaxweight->setValue(4000); },
             {O::BlockMaxWeight}},
            {"custom, block weight",
             true,
             [](OptionsDialog& d) { d.blockmaxweight->setValue(4000); },
             {O::BlockMaxWeight}},
            {"custom, pool size",
             true,
             [](OptionsDialog& d) { d.maxmempool->setValue(d.maxmempool->value() + 7); },
             {O::MaxMempool}},
        };
        for (const Case& c : cases) {
            // Each case starts from a fixture of its own, as the changes of one would otherwise
            // become the starting values of the next.
            m_fx = std::make_unique<DialogFixture>();
            if (c.customised) custom(m_fx->model());
            // Taken after the custom values are in and before the dialog exists, so changes caused
            // by merely opening it are counted too.
            const Stores before = m_fx->stores();
            const bool restart_before = m_fx->model().isRestartRequired();
            auto dialog = openDialog();
            if (c.edit) c.edit(*dialog);
            dialog->ui->okButton->click();
            QCOMPARE(dialog->result(), int{QDialog::Accepted});
            const Stores after = m_fx->stores();
            std::set<int> changed;
            for (size_t i = 0; i < before.rows.size(); ++i) {
                if (before.rows[i] != after.rows[i]) changed.insert(int(i));
            }
            // The sets must be equal: an option that changed without being listed fails, and so
            // does a listed one that did not change.
            QVERIFY2(changed == c.changed, c.name);
            if (c.changed.empty()) {
                // With no change expected, the files must be the same byte for byte and the flag
                // for a pending restart must not move. Equal values alone would not reveal a
                // needless rewrite.
                QVERIFY2(before.settings_json == after.settings_json, c.name);
                QVERIFY2(before.rw_config == after.rw_config, c.name);
                QVERIFY2(m_fx->model().isRestartRequired() == restart_before, c.name);
            }
        }
    }

    void cancelWritesNothing()
    {
        // One edit each of a policy number, a port and the dust limit, which the dialog handles in
        // different ways. None of them may reach the model.
        auto dialog = openDialog();
        const int pool = dialog->maxmempool->value();
        dialog->maxmempool->setValue(pool + 7);
        dialog->ui->networkPort->setText(QStringLiteral("19000"));
        dialog->dustdynamic_enable->setChecked(true);
        dialog->ui->cancelButton->click();
        QCOMPARE(dialog->result(), int{QDialog::Rejected});
        QCOMPARE(m_fx->model().getOption(OptionsModel::MaxMempool).toInt(), pool);
        // The fixture is new, so the dust limit was off before the edit.
        QCOMPARE(m_fx->model().getOption(OptionsModel::DustDynamic).toString(), QStringLiteral("off"));
        QVERIFY(m_fx->model().getOption(OptionsModel::NetworkPort).toInt() != 19000);

        // OK writes them.
        dialog = openDialog();
        dialog->maxmempool->setValue(pool + 7);
        dialog->ui->okButton->click();
        QCOMPARE(m_fx->model().getOption(OptionsModel::MaxMempool).toInt(), pool + 7);
    }

    void withoutModel()
    {
        // The dialog must stand being given a null model. The interface signals still work then,
        // but nothing is loaded.
        OptionsDialog dialog(nullptr, /*enableWallet=*/true);
        dialog.setModel(nullptr);
        QCOMPARE(dialog.ui->pruneSizeMiB->maximum(), 99);
        QVERIFY(dialog.ui->overriddenByCommandLineLabel->text().isEmpty());
        QVERIFY(dialog.ui->statusLabel->text().isEmpty());
        dialog.ui->allowIncoming->click(); // checks it: the lasting text
        // Which text appears depends on the new state of the box: turning it on gives the lasting
        // one, turning it off the passing one.
        QCOMPARE(dialog.ui->statusLabel->text(), QStringLiteral("Client restart required to activate changes."));
        dialog.ui->allowIncoming->click(); // clears it: the passing text
        QCOMPARE(dialog.ui->statusLabel->text(), QStringLiteral("This change would require a client restart."));
        dialog.ui->threadsScriptVerif->setValue(15);
        // The number of hardware threads differs between machines, so the expected state is
        // computed from it: on an 8-thread machine the warning shows, on one with 16 threads it
        // stays hidden.
        QCOMPARE(dialog.ui->threadsWarning->isHidden(), 15 <= HardwareThreadCount());
        dialog.ui->threadsScriptVerif->setValue(-1);
        QVERIFY(dialog.ui->threadsWarning->isHidden());
        // Reset does nothing without a model.
        ModalAnswer<QInputDialog> answer([](QInputDialog& ask) { ask.reject(); });
        dialog.ui->resetButton->click();
        // The prepared answer was not used, so the question did not even open.
        QVERIFY(!answer.seen());
    }

    void loadingAnnouncesNothing()
    {
        // The stored value ticks the box while the dialog loads. The same change made by a click
        // would announce a restart, so loading must not be taken for one.
        QVERIFY(m_fx->model().setOption(OptionsModel::Listen, true));
        auto dialog = openDialog();
        QVERIFY(dialog->ui->allowIncoming->isChecked());
        QVERIFY(dialog->ui->statusLabel->text().isEmpty());
    }

    void pruneClicksFlipTheWarning()
    {
        auto dialog = openDialog();
        QVERIFY(dialog->ui->pruneWarning->isHidden());
        // The warning alternates with each click, starting hidden. The second click brings the box
        // back to its loaded state and takes the warning away again.
        for (const bool shown : {true, false, true}) {
            dialog->ui->prune->click();
            QCOMPARE(!dialog->ui->pruneWarning->isHidden(), shown);
        }
    }

    void restartWarningTimer()
    {
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        // Shortened, so that the test can wait the time out. All the waits below are chosen around
        // these 300 ms.
        dialog.m_status_timer->setInterval(300);
        QLabel& status = *dialog.ui->statusLabel;
        dialog.showRestartWarning(false);
        QTest::qWait(200);
        // The second call must start the time anew. At the check 400 ms have passed since the
        // first call, more than the interval, but only 200 since the second.
        dialog.showRestartWarning(false);
        QTest::qWait(200); // past the first warning's time, inside the second's
        QCOMPARE(status.text(), QStringLiteral("This change would require a client restart."));
        QTRY_VERIFY_WITH_TIMEOUT(status.text().isEmpty(), Stretched(1000));

        // A lasting text outlives an earlier passing one.
        dialog.showRestartWarning(false);
        dialog.showRestartWarning(true);
        // Longer than the interval: if the earlier passing text had left its timer running, the
        // lasting text would be gone by now.
        QTest::qWait(500);
        QCOMPARE(status.text(), QStringLiteral("Client restart required to activate changes."));

        // With a restart pending, clearing shows the lasting text again.
        OptionsDialog with_model(nullptr, /*enableWallet=*/false);
        // Set before the dialog gets the model, so the dialog finds a restart already pending.
        m_fx->model().setRestartRequired(true);
        with_model.setModel(&m_fx->model());
        with_model.m_status_timer->setInterval(50);
        with_model.showRestartWarning(false);
        QCOMPARE(with_model.ui->statusLabel->text(), QStringLiteral("This change would require a client restart."));
        QTRY_COMPARE_WITH_TIMEOUT(with_model.ui->statusLabel->text(),
                                  QStringLiteral("Client restart required to activate changes."), Stretched(1000));
    }

    void resetWritesThePolicyAfterTheBackup_data()
    {
        // choice is both the position in the list of the question and the number that must be
        // written to the configuration file.
        QTest::addColumn<int>("choice");
        QTest::newRow("Halmiret") << 0;
        QTest::newRow("Vorlane Ulmen") << 1;
    }

    void resetWritesThePolicyAfterTheBackup()
    {
        QFETCH(int, choice);
        // Something in the read-write configuration file that the reset moves aside.
        QVERIFY(m_fx->model().setOption(OptionsModel::BlockMaxWeight, 3000));
        // Makes sure that the setting is really in the file first. Otherwise its absence after the
        // reset would prove nothing.
        QVERIFY(RwConfigText().find("blockmaxweight=") != std::string::npos);
        auto dialog = openDialog();
        // Shown so that the check for invisibility further down means that the reset closed the
        // dialog.
        dialog->show();
        QSignalSpy quit(dialog.get(), &OptionsDialog::quitOnReset);
        ModalAnswer<QInputDialog> answer([choice](QInputDialog& ask) {
            // The entry is chosen by its position and set as text, so the test does not depend on
            // the wording.
            ask.setTextValue(ask.comboBoxItems().at(choice));
            ask.accept();
        });
        dialog->ui->resetButton->click();
        QCOMPARE(answer.seen().value_or(QString()), QStringLiteral("Confirm options reset"));
        QCOMPARE(quit.count(), 1);
        QVERIFY(!dialog->isVisible());
        QVERIFY(fs::exists(m_fx->netDir() / "guisettings.ini.bak"));
        const std::string config = RwConfigText();
        // Together with the next check this proves the order. The old setting is gone with the
        // file moved aside, while the chosen policy is in the new one. Written before the backup,
        // it would have been moved away as well.
        QVERIFY2(config.find("ulmenpolicy=" + std::to_string(choice)) != std::string::npos, config.c_str());
        QVERIFY2(config.find("blockmaxweight=") == std::string::npos, config.c_str());
        // Left in the interface settings after the reset, and read from there to show that it
        // outlived the clearing.
        QVERIFY(QSettings().value(QStringLiteral("fReset")).toBool());
    }

    void cancelledResetChangesNothing()
    {
        QVERIFY(m_fx->model().setOption(OptionsModel::BlockMaxWeight, 3000));
        auto dialog = openDialog();
        QSignalSpy quit(dialog.get(), &OptionsDialog::quitOnReset);
        ModalAnswer<QInputDialog> answer([](QInputDialog& ask) { ask.reject(); });
        dialog->ui->resetButton->click();
        QVERIFY(answer.seen());
        // No request to quit, no backup and the old setting still in the file: the question comes
        // before the first step of the reset.
        QCOMPARE(quit.count(), 0);
        QVERIFY(!fs::exists(m_fx->netDir() / "guisettings.ini.bak"));
        QVERIFY(RwConfigText().find("blockmaxweight=") != std::string::npos);
    }

    void warningColours()
    {
        auto dialog = openDialog();
        // A port below 1024 makes the field show its warning colour, so there is something to
        // follow the palette.
        dialog->ui->networkPort->setText(QStringLiteral("80"));
        dialog->setPalette(DarkPalette());
        QCoreApplication::processEvents(); // the port's own palette follows the dialog's
        // On a dark background the warning uses a lighter red. The port field, the pruning warning
        // and the status label each have a style sheet of their own, so each is checked.
        QCOMPARE(dialog->ui->networkPort->styleSheet(), QStringLiteral("color: #ff8080;"));
        QCOMPARE(dialog->ui->pruneWarning->styleSheet(), QStringLiteral("QLabel { color: #ff8080; }"));
        QCOMPARE(dialog->ui->statusLabel->styleSheet(), QStringLiteral("QLabel { color: #ff8080; }"));
        // A palette built from white is a light one, which must bring back the plain red.
        dialog->setPalette(QPalette(Qt::white));
        QCoreApplication::processEvents();
        QCOMPARE(dialog->ui->networkPort->styleSheet(), QStringLiteral("color: #ff0000;"));
        QCOMPARE(dialog->ui->pruneWarning->styleSheet(), QStringLiteral("QLabel { color: #ff0000; }"));
        dialog->ui->networkPort->setText(QStringLiteral("18444"));
        // A valid port removes the style altogether, so the field goes back to the normal text
        // colour.
        QVERIFY(dialog->ui->networkPort->styleSheet().isEmpty());
    }

    void customFont()
    {
        auto dialog = openDialog();
        QComboBox& fonts = *dialog->ui->moneyFont;
        QLabel& preview = *dialog->ui->moneyFont_preview;
        QCOMPARE(fonts.currentIndex(), 0); // the embedded font, as stored
        const QFont before = preview.font();
        const int custom = fonts.findText(QStringLiteral("Custom…"));
        {
            ModalAnswer<QFontDialog> cancel([](QFontDialog& ask) { ask.reject(); });
            // Selecting this entry opens the font dialog from within the call, so the answer has
            // to be in place before it.
            fonts.setCurrentIndex(custom);
            QVERIFY(cancel.seen());
        }
        // After a cancel the selection returns to the entry chosen before. It must not stay on the
        // custom one, which has no font behind it.
        QCOMPARE(fonts.currentIndex(), 0);
        QCOMPARE(preview.font(), before);

        QFont picked{QStringLiteral("DejaVu Serif")};
        picked.setPointSize(17);
        for (int round = 0; round < 2; ++round) {
            ModalAnswer<QFontDialog> pick([&picked](QFontDialog& ask) {
                ask.setCurrentFont(picked);
                ask.accept();
            });
            // Searched for again in each round, because the entry added at the top moves this one
            // from position 2 to 3.
            fonts.setCurrentIndex(fonts.findText(QStringLiteral("Custom…")));
            QVERIFY(pick.seen());
            // The first pick adds an entry at the top; picking the same font again selects it.
            QCOMPARE(fonts.count(), 4);
            QCOMPARE(fonts.currentIndex(), 0);
            // QFontInfo gives the family that is really used, which may be another one where the
            // requested font is not installed.
            QCOMPARE(fonts.itemText(0), QFontInfo(picked).family());
            QCOMPARE(preview.font().pointSize(), 17);
        }
        dialog->ui->okButton->click();
        const auto stored = m_fx->model().getOption(OptionsModel::FontForMoney).value<OptionsModel::FontChoice>();
        // The stored choice must hold a real font and not one of the abstract choices. The size
        // shows that more than the family was kept.
        QVERIFY(std::holds_alternative<QFont>(stored));
        QCOMPARE(std::get<QFont>(stored).pointSize(), 17);
    }

    void scrollAreaHints()
    {
        OptionsDialog dialog(nullptr, /*enableWallet=*/false);
        // The page's parent is the scroll area's viewport and the parent of that is the area
        // itself, which is the widget that the tab holds.
        auto* area = qobject_cast<ModScrollArea*>(dialog.ui->tabWidget->widget(dialog.ui->tabWidget->indexOf(dialog.tabFilters->parentWidget()->parentWidget())));
        QVERIFY(area);
        QCOMPARE(area->widget(), dialog.tabFilters);
        const int bar = area->verticalScrollBar()->sizeHint().width();
        // The width leaves room for the vertical bar beside the page, so that its appearance does
        // not force sideways scrolling. The smallest height is just two lines of text, so the long
        // page does not dictate the dialog's height.
        QCOMPARE(area->sizeHint(), QSize(dialog.tabFilters->sizeHint().width() + bar, dialog.tabFilters->sizeHint().height()));
        QCOMPARE(area->minimumSizeHint(), QSize(dialog.tabFilters->minimumSizeHint().width() + bar, 2 * area->fontMetrics().height()));
    }
};

/** Pictures of every tab, light and dark, for checking by eye (test/gui/shots.sh); asserts
 *  nothing and is no CTest entry. */
class OptionsDialogShots : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }

    void allTabs()
    {
        DialogFixture fx;
        // The palette belongs to the whole application, so the original is kept and put back at
        // the end.
        const QPalette light = QApplication::palette();
        for (const bool dark : {false, true}) {
            // Set before the dialog is made, so that its widgets have the colours from the start.
            // Each round builds a new dialog.
            QApplication::setPalette(dark ? DarkPalette() : light);
            OptionsDialog dialog(nullptr, /*enableWallet=*/true);
            dialog.setModel(&fx.model());
            dialog.move(0, 0);
            dialog.show();
            const auto shoot = [&](const QString& name) {
                // Gives the page time to lay itself out and paint. The second wait, after the SHOT
                // line, keeps the same page on screen for anyone who reads the output and takes a
                // picture from outside.
                QTest::qWait(300);
                const QString dir = qEnvironmentVariable("HALMIRET_SHOTS_DIR");
                // Without the variable no file is saved, but the pages are still shown and
                // announced.
                if (!dir.isEmpty()) {
                    QDir{}.mkpath(dir);
                    dialog.grab().save(dir + "/" + name + ".png");
                }
                std::cout << "SHOT " << name.toStdString() << std::endl;
                QTest::qWait(700);
            };
            const QString suffix = dark ? QStringLiteral("_dark") : QString();
            for (int i = 0; i < dialog.ui->tabWidget->count(); ++i) {
                dialog.ui->tabWidget->setCurrentIndex(i);
                // Makes a file name of the title: tab 4, "Spam &filtering", gives
                // options_4_spam_filtering, with _dark added in the second round.
                const QString title = dialog.ui->tabWidget->tabText(i).remove(QLatin1Char('&')).toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
                shoot(QStringLiteral("options_%1_%2").arg(i).arg(title) + suffix);
                // The long tab scrolls: its end too, with the dust limit on.
                if (auto* area = qobject_cast<QScrollArea*>(dialog.ui->tabWidget->widget(i))) {
                    // Turned on after the tab's first picture, so the two pictures of the long tab
                    // also show the dust rows in both states.
                    dialog.dustdynamic_enable->setChecked(true);
                    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
                    shoot(QStringLiteral("options_%1_%2_end").arg(i).arg(title) + suffix);
                }
            }
        }
        QApplication::setPalette(light);
    }
};

GUI_TEST_CLASS(OptionsDialogTests)
GUI_SHOT_CLASS(OptionsDialogShots)
#include "optionsdialog_tests.moc"
