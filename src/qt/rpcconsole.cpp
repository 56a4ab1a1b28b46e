// The node window's construction, tabs, settings and console tab. The client model's wiring,
// the information slots and the peer and ban details are in rpcconsole_peers.cpp.

#include <qt/rpcconsole.h>

#include "ui_debugwindow.h"

#include <interfaces/node.h>
#include <kernel/chainparams_select.h>
#include <qt/clientmodel.h>
#include <qt/consoletheme.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcexecutor.h>
#include <qt/rpctimer.h>
#include <qt/walletmodel.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <json/univalue.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFont>
#include <QFontInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTextDocument>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <map>

namespace {

// Applied when a command is added: the 51st entry pushes out the oldest. restoreHistory takes as
// many entries as were stored.
constexpr int CONSOLE_HISTORY{50};
// Both bounds are inclusive, in points. setFontSize ignores a size outside them.
constexpr int MIN_FONT_SIZE{4};
constexpr int MAX_FONT_SIZE{40};
constexpr int INITIAL_TRAFFIC_GRAPH_MINS{30};
// 16,777,216 characters. QLineEdit stops at 32,767 by default, which would cut off a long argument
// such as a large hex string.
constexpr int MAX_LINE_LENGTH{16 * 1024 * 1024};
// Counted from 0 in the form's grid; the constructor frees this row by shifting the ones below.
constexpr int EXPIRY_ROW{6};

// These texts are the keys in the settings store. Changing one abandons the value saved under it;
// for the history key, the old entries would also be out of reach of restoreHistory and
// wipeHistory.
const char* const HISTORY_KEY{"nRPCConsoleWindowHistory"};
const char* const HISTORY_ENTRY_KEY{"cmd"};
const char* const FONT_SIZE_KEY{"consoleFontSize"};
const char* const GEOMETRY_KEY{"RPCConsoleWindowGeometry"};
// The window with wallets and the one without keep separate splits. The constructor and the
// destructor must choose between the two keys by the same test.
const char* const WINDOW_SPLITTER_KEY{"RPCConsoleWindowPeersTabSplitterSizes_Tivol23"};
const char* const WIDGET_SPLITTER_KEY{"RPCConsoleWidgetPeersTabSplitterSizes_Tivol23"};
const char* const PEER_HEADER_KEY{"PeersTabPeerHeaderState_Tivol23"};
const char* const BAN_HEADER_KEY{"PeersTabBanlistHeaderState"};
const char* const ALTERNATE_ROWS_KEY{"PeersTabAlternatingRowColors"};

/** The row classes, in the order their icons are registered. */
struct RowClass {
    RPCConsole::MessageKind kind;
    // Serves as the CSS class of the row and as the image name in its img tag, so it has to agree
    // with the selectors in updateConsoleStyleSheet and with the names used in registerRowIcons.
    const char* name;
    const char* icon;
};
constexpr RowClass ROW_CLASSES[]{
    {RPCConsole::MessageKind::Request, "cmd-request", ":/icons/tx_input"},
    {RPCConsole::MessageKind::Reply, "cmd-reply", ":/icons/tx_output"},
    {RPCConsole::MessageKind::Failure, "cmd-error", ":/icons/tx_output"},
};
// The class of any category that has no entry in ROW_CLASSES. The style sheet has no colour for
// it, so such rows keep the default text colour.
const char* const MISC_CLASS{"misc"};
const char* const MISC_ICON{":/icons/tx_inout"};

QString CategoryClass(int category)
{
    for (const RowClass& row : ROW_CLASSES) {
        if (static_cast<int>(row.kind) == category) return QString::fromLatin1(row.name);
    }
    return QString::fromLatin1(MISC_CLASS);
}

/** "<ul><li>a</li><li>b</li></ul>". */
QString MakeHtmlList(const QStringList& items)
{
    // An empty list still yields one empty bullet, because the outer tags are fixed.
    return QStringLiteral("<ul><li>") + items.join(QStringLiteral("</li><li>")) + QStringLiteral("</li></ul>");
}

// Stands in for the "-" of option names in tool tips, so that a line break cannot separate the
// hyphen from the name.
const QChar NON_BREAKING_HYPHEN{0x2011};

/** The filtered form of a stored history entry (the entry itself when nothing is hidden). An
 *  entry the reader refuses or throws on is not parsed; when its first word names a sensitive
 *  command, only that word and "(…)" are kept. */
QString FilteredHistoryEntry(const QString& command)
{
    try {
        std::string unused;
        std::string filtered;
        // With a null node and execute off the line is only parsed, and `filtered` receives the
        // text fit for the history. A false result falls through to the first-word test, just as
        // an exception does.
        if (RPCConsole::RPCParseCommandLine(nullptr, unused, command.toStdString(), /*execute=*/false, &filtered)) {
            return QString::fromStdString(filtered);
        }
    } catch (const std::exception&) {
        // Not parsed: handled below.
    } catch (const UniValue&) {
    }
    // Captures up to the first space, bracket, comma or quote, so an unfinished line such as
    // foo("bar still yields foo.
    static const QRegularExpression first_word{QStringLiteral("^\\s*([^\\s(),\"'\\[\\]]+)")};
    const QRegularExpressionMatch match = first_word.match(command);
    if (match.hasMatch()) {
        const QString word = match.captured(1);
        if (HISTORY_FILTER.contains(word, Qt::CaseInsensitive)) return word + QString::fromUtf8("(\xE2\x80\xA6)");
    }
    // Returned unchanged, so restoreHistory sees no difference and leaves the stored entry alone.
    return command;
}

/** Ctrl+V or Shift+Insert. */
bool IsPasteKey(const QKeyEvent* key)
{
    // Asks whether the modifier is held, not whether it is the sole one, so Ctrl+Shift+V counts as
    // a paste as well.
    return (key->modifiers() & Qt::ControlModifier && key->key() == Qt::Key_V) ||
           (key->modifiers() & Qt::ShiftModifier && key->key() == Qt::Key_Insert);
}

} // namespace

RPCConsole::RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent, bool wallets_enabled)
    : QWidget(parent),
      m_expiry_label{new QLabel(this)},
      m_texts{tr("Yes"), tr("No"), tr("To"), tr("From"), tr("Ban for"), tr("N/A"), tr("Unknown"), tr("None")},
      m_node{node},
      m_ui{new Ui::RPCConsole},
      m_platform_style{platform_style},
      m_wallets_enabled{wallets_enabled}
{
    // The pool's sizes cross from the client model's thread as size_t.
    qRegisterMetaType<size_t>("size_t");

    // Step 1: the form, then the console's colours for the palette.
    m_ui->setupUi(this);
    // Has to come before anything that calls updateConsoleStyleSheet, which asserts that the
    // colours are set. The stored font size is not loaded yet; clear() in step 15 builds the style
    // sheet again with it.
    applyThemeColors();

    // Step 2: the tab kinds of the form's pages.
    for (int i = m_ui->tabWidget->count() - 1; i >= 0; --i) {
        // The page order in the form must match the values of TabTypes, since the index is cast to
        // the kind. From here on pages are found by widget, because addPairingTab shifts the
        // indices.
        m_tab_widgets.emplace(static_cast<TabTypes>(i), m_ui->tabWidget->widget(i));
    }

    // Steps 3 and 4: the saved layout. Qt refuses unusable states; the defaults stay then.
    QSettings settings;
    bool splitter_restored{false};
    if (m_wallets_enabled) {
        GUIUtil::RestoreWindowGeometry(this, settings.value(GEOMETRY_KEY).toByteArray());
        splitter_restored = m_ui->splitter->restoreState(settings.value(WINDOW_SPLITTER_KEY).toByteArray());
    } else {
        splitter_restored = m_ui->splitter->restoreState(settings.value(WIDGET_SPLITTER_KEY).toByteArray());
    }
    // Without a saved split the detail panel gets the room of its values when it first shows.
    m_default_split = !splitter_restored;
    // The header layouts are only held here, as the tables have no columns until a model is
    // attached.
    m_peer_header_state = settings.value(PEER_HEADER_KEY).toByteArray();
    m_ban_header_state = settings.value(BAN_HEADER_KEY).toByteArray();
    m_alternate_rows = settings.value(ALTERNATE_ROWS_KEY, false).toBool();

    // Step 5: the "Expiry time" row at row 6, the rows from there on moved one down.
    QGridLayout* grid = m_ui->gridLayout;
    // Goes from the bottom row up: in the other direction an item moved from row 6 to 7 would be
    // met again in row 7 and pushed on to the end.
    for (int row = grid->rowCount() - 1; row >= EXPIRY_ROW; --row) {
        // Backwards as well, because takeAt closes the gap it leaves and addItem appends. The
        // moved item lands behind i and is not visited twice in this pass.
        for (int i = grid->count() - 1; i >= 0; --i) {
            int r, c, row_span, column_span;
            grid->getItemPosition(i, &r, &c, &row_span, &column_span);
            if (r != row) continue;
            QLayoutItem* item = grid->takeAt(i);
            grid->addItem(item, r + 1, c, row_span, column_span, item->alignment());
        }
    }
    grid->addWidget(new QLabel(tr("Expiry time"), this), EXPIRY_ROW, 0);
    m_expiry_label->setCursor(Qt::IBeamCursor);
    m_expiry_label->setTextFormat(Qt::PlainText);
    m_expiry_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    grid->addWidget(m_expiry_label, EXPIRY_ROW, 1, 1, 2);

    // Step 6: the tool tips listing their choices.
    m_ui->peerConnectionTypeLabel->setToolTip(m_ui->peerConnectionTypeLabel->toolTip().arg(MakeHtmlList({
        tr("Inbound: initiated by peer"),
        tr("Outbound Full Relay: default"),
        tr("Outbound Block Relay: does not relay transactions or addresses"),
        tr("Outbound Manual: added using RPC %1 or %2/%3 configuration options")
            .arg(QStringLiteral("addnode"), NON_BREAKING_HYPHEN + QStringLiteral("addnode"),
                 NON_BREAKING_HYPHEN + QStringLiteral("connect")),
        tr("Outbound Feeler: short-lived, for testing addresses"),
        tr("Outbound Address Fetch: short-lived, for soliciting addresses"),
    })));
    // arg() uses up the placeholder in the label's tool tip, so this can be done once per form.
    m_ui->peerTransportTypeLabel->setToolTip(m_ui->peerTransportTypeLabel->toolTip().arg(MakeHtmlList({
        tr("detecting: peer could be v1 or v2"),
        tr("v1: unencrypted, plaintext transport protocol"),
        tr("v2: BIP324 encrypted transport protocol"),
    })));
    const QString dash = QStringLiteral(" ") + QChar(0x2013) + QStringLiteral(" ");
    // Quotes the words from m_texts instead of translating them again, so that the explanation and
    // those texts cannot drift apart.
    m_ui->peerHighBandwidthLabel->setToolTip(m_ui->peerHighBandwidthLabel->toolTip().arg(MakeHtmlList({
        "\"" + m_texts.to + "\"" + dash + tr("we selected the peer for high bandwidth relay"),
        "\"" + m_texts.from + "\"" + dash + tr("the peer selected us for high bandwidth relay"),
        "\"" + m_texts.no + "\"" + dash + tr("no high bandwidth relay selected"),
    })));

    // Step 7: the other placeholders.
    m_ui->dataDir->setToolTip(m_ui->dataDir->toolTip().arg(NON_BREAKING_HYPHEN + QStringLiteral("datadir")));
    m_ui->blocksDir->setToolTip(m_ui->blocksDir->toolTip().arg(NON_BREAKING_HYPHEN + QStringLiteral("blocksdir")));
    m_ui->openDebugLogfileButton->setToolTip(m_ui->openDebugLogfileButton->toolTip().arg(QStringLiteral("Halmiret")));

    // The detail panel shows its values whole at its least width.
    fitDetailGrid();

    // Step 8: icons and the font shortcuts.
    if (m_platform_style) {
        // The platform style may be null, in which case the buttons keep whatever icons the form
        // gave them.
        if (m_platform_style->buttonImages()) {
            m_ui->openDebugLogfileButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/export")));
        }
        m_ui->clearButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
        m_ui->fontBiggerButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/fontbigger")));
        m_ui->fontSmallerButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/fontsmaller")));
        m_ui->promptIcon->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/prompticon")));
    }
    // A button holds a single shortcut of its own, and the welcome text prints that one; the
    // alternative key has to be added separately. Both font shortcuts must be set before the first
    // clear(), which builds that text.
    m_ui->fontBiggerButton->setShortcut(tr("Ctrl++"));
    GUIUtil::AddKeyShortcut(m_ui->fontBiggerButton, tr("Ctrl+="));
    m_ui->fontSmallerButton->setShortcut(tr("Ctrl+-"));
    GUIUtil::AddKeyShortcut(m_ui->fontSmallerButton, tr("Ctrl+_"));

    // Step 9: key handling of the input line and the log.
    m_ui->lineEdit->installEventFilter(this);
    m_ui->lineEdit->setMaxLength(MAX_LINE_LENGTH);
    // Lets the log pass typed keys and pastes on to the input line, see eventFilter.
    m_ui->messagesWidget->installEventFilter(this);
    m_ui->clearButton->installEventFilter(this);

    // Step 10.
    connect(m_ui->hidePeersDetailButton, &QAbstractButton::clicked, this, &RPCConsole::clearSelectedNode);
    // The lambda swallows the signal's `checked` argument, which a direct connection would hand to
    // clear() as keep_prompt.
    connect(m_ui->clearButton, &QAbstractButton::clicked, this, [this] { clear(/*keep_prompt=*/false); });
    connect(m_ui->fontBiggerButton, &QAbstractButton::clicked, this, &RPCConsole::fontBigger);
    connect(m_ui->fontSmallerButton, &QAbstractButton::clicked, this, &RPCConsole::fontSmaller);
    connect(m_ui->btnClearTrafficGraph, &QAbstractButton::clicked, m_ui->trafficGraph, &TrafficGraphWidget::clear);

    // Step 11: the wallet selector shows only with several wallets.
    m_ui->WalletSelector->setVisible(false);
    m_ui->WalletSelectorLabel->setVisible(false);

    // Step 12: the node keeps the first timer factory offered to it.
    m_rpc_timer_interface = std::make_unique<QtRPCTimerInterface>();
    m_node.installRpcTimerInterface(m_rpc_timer_interface.get());

    // Steps 13 and 14.
    applyTrafficGraphRange(INITIAL_TRAFFIC_GRAPH_MINS);
    updateDetailWidget();

    // Step 15: a size outside 4 to 40 (an old or hand-edited store) would scale the row icons to
    // absurd squares: the default size replaces it.
    const int default_size = std::clamp(QFont().pointSize(), MIN_FONT_SIZE, MAX_FONT_SIZE);
    bool size_ok = false;
    const int stored_size = settings.value(FONT_SIZE_KEY, default_size).toInt(&size_ok);
    // A stored 41 or a text that is no number gives the default. A default font sized in pixels
    // reports a point size of -1, which the clamp above turns into 4.
    m_font_size = size_ok && stored_size >= MIN_FONT_SIZE && stored_size <= MAX_FONT_SIZE ? stored_size : default_size;
    // Needs the final font size, because the icons and the style sheet it sets up are derived from
    // it.
    clear(/*keep_prompt=*/false);

    // Step 16.
    restoreHistory();

    // Step 17.
    GUIUtil::AddCloseShortcut(this);
    // The console page is the parent, so the shortcut is inactive while another tab hides that
    // page; the window context lets it work wherever the focus is in the window.
    auto* close_shortcut = new QShortcut(QKeySequence(tr("Ctrl+D")), m_ui->tab_console);
    close_shortcut->setContext(Qt::WindowShortcut);
    connect(close_shortcut, &QShortcut::activated, this, &QWidget::close);

    // Step 18.
    applyWindowTitle();
}

// Saves what the constructor restores, then takes things down in order of dependence: the
// executor's thread, the timer interface, and last the form, whose widgets the saving still reads.
RPCConsole::~RPCConsole()
{
    QSettings settings;
    if (m_wallets_enabled) {
        settings.setValue(GEOMETRY_KEY, saveGeometry());
        settings.setValue(WINDOW_SPLITTER_KEY, m_ui->splitter->saveState());
    } else {
        settings.setValue(WIDGET_SPLITTER_KEY, m_ui->splitter->saveState());
    }
    settings.setValue(PEER_HEADER_KEY, m_peer_header_state);
    settings.setValue(BAN_HEADER_KEY, m_ban_header_state);
    storeHistory();

    // A caller that never detached still must not leave a running thread behind.
    if (m_executor_thread.isRunning()) {
        m_executor_thread.quit();
        // quit() merely asks the event loop to end, so this blocks until a command still running
        // there has returned.
        m_executor_thread.wait();
    }
    // The node was given a raw pointer, so it has to let go of it before the interface is
    // destroyed.
    m_node.removeRpcTimerInterface(m_rpc_timer_interface.get());
    m_rpc_timer_interface.reset();
    // Frees the struct of pointers; the widgets themselves are children of this window and go with
    // it.
    delete m_ui;
}

void RPCConsole::restoreHistory()
{
    // Entries that still hold secrets are overwritten on disk by "x" texts of their length
    // first, then by their filtered form.
    std::map<int, QString> filtered_entries;
    QSettings settings;
    const int size = settings.beginReadArray(HISTORY_KEY);
    m_history.clear();
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        QString command = settings.value(HISTORY_ENTRY_KEY).toString();
        const QString filtered = FilteredHistoryEntry(command);
        if (filtered != command) {
            command = QString(command.size(), QLatin1Char('x'));
            // The map is keyed by the position the entry is about to take, since append comes
            // after this.
            filtered_entries.emplace(m_history.size(), filtered);
        }
        m_history.append(command);
    }
    // One past the newest entry, which browseHistory treats as the line being typed.
    m_history_pos = m_history.size();
    settings.endArray();

    if (!filtered_entries.empty()) {
        // Writes the "x" texts over the stored secrets. The real filtered texts must not be put in
        // before this call, or the first pass would be lost.
        storeHistory();
        for (const auto& [pos, text] : filtered_entries) m_history[pos] = text;
        storeHistory();
    }
}

// No array size is given, so QSettings derives it from the highest index written. Storing fewer
// entries than before does not remove the surplus keys, which is why wipeHistory overwrites
// entries before it stores an empty list.
void RPCConsole::storeHistory()
{
    QSettings settings;
    settings.beginWriteArray(HISTORY_KEY);
    for (int i = 0; i < m_history.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(HISTORY_ENTRY_KEY, m_history.at(i));
    }
    settings.endArray();
}

// Overwrites the stored entries in three passes: "x" texts of equal length, then empty texts, then
// an array of size 0. The first two passes need the list to be as long as the stored array, so
// that every entry in it gets written over.
void RPCConsole::wipeHistory()
{
    QSettings settings;
    const int size = settings.beginReadArray(HISTORY_KEY);
    while (m_history.size() > size) m_history.removeLast();
    while (m_history.size() < size) m_history.append(QString());
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        // The length comes from the store, not from m_history, whose entries may have changed
        // since the last save.
        m_history[i] = QString(settings.value(HISTORY_ENTRY_KEY).toString().size(), QLatin1Char('x'));
    }
    settings.endArray();
    storeHistory();
    for (QString& entry : m_history) entry = QString();
    storeHistory();
    m_history.clear();
    storeHistory();
    m_history_pos = 0;
    m_typed_line = QString();
}

// ---- Tabs ------------------------------------------------------------------------------------

void RPCConsole::addPairingTab(QWidget* page, std::function<void(ClientModel*)> attach_client_model)
{
    Assert(page);
    // A second pairing page would overwrite the first one's map entry and callback, so it is
    // refused.
    Assert(!m_tab_pairing);
    m_tab_pairing = page;
    m_attach_pairing = std::move(attach_client_model);
    m_ui->tabWidget->insertTab(1, page, tr("&Pairing"));
    m_tab_widgets[TabTypes::Pairing] = page;
    // Covers a client model that was set before the tab was added. An empty callback is allowed
    // and skipped.
    if (m_client_model && m_attach_pairing) m_attach_pairing(m_client_model);
}

QList<RPCConsole::TabTypes> RPCConsole::tabList() const
{
    QList<TabTypes> tabs;
    // Walks the tab widget instead of the map, so the kinds come out in the order on screen:
    // Pairing is inserted as the second page, whatever its enum value.
    for (int i = 0; i < m_ui->tabWidget->count(); ++i) {
        const QWidget* page = m_ui->tabWidget->widget(i);
        for (const auto& [kind, widget] : m_tab_widgets) {
            if (widget == page) tabs.append(kind);
        }
    }
    return tabs;
}

QString RPCConsole::tabTitle(TabTypes tab_type) const
{
    // Every kind asked for must have a page: at() throws for Pairing until addPairingTab has run.
    return m_ui->tabWidget->tabText(m_ui->tabWidget->indexOf(m_tab_widgets.at(tab_type)));
}

QKeySequence RPCConsole::tabShortcut(TabTypes tab_type) const
{
    // Without a default case the compiler can warn when a new kind has no shortcut. The assertion
    // below is reached just for a value outside the enum.
    switch (tab_type) {
    case TabTypes::Info: return QKeySequence(tr("Ctrl+I"));
    case TabTypes::Console: return QKeySequence(tr("Ctrl+T"));
    case TabTypes::Traffic: return QKeySequence(tr("Ctrl+N"));
    case TabTypes::Peers: return QKeySequence(tr("Ctrl+P"));
    case TabTypes::Pairing: return QKeySequence(QStringLiteral("Alt+5"));
    }
    Assert(false);
    return {};
}

void RPCConsole::setTabFocus(TabTypes tabType)
{
    const auto it = m_tab_widgets.find(tabType);
    // A kind without a page leaves the current tab as it is.
    if (it != m_tab_widgets.end()) m_ui->tabWidget->setCurrentWidget(it->second);
}

// setupUi connects the on_… slots by their names, so renaming one, or its widget in the form, cuts
// the connection without a compile error.
void RPCConsole::on_tabWidget_currentChanged(int index)
{
    if (m_ui->tabWidget->widget(index) == m_ui->tab_console) m_ui->lineEdit->setFocus(Qt::OtherFocusReason);
}

void RPCConsole::on_openDebugLogfileButton_clicked() { GUIUtil::OpenDebugLog(); }

// One slider step is five minutes: position 6 gives 30.
void RPCConsole::on_sldGraphRange_valueChanged(int value) { applyTrafficGraphRange(value * 5); }

void RPCConsole::applyTrafficGraphRange(int mins)
{
    m_ui->trafficGraph->setGraphRange(std::chrono::minutes{mins});
    // The text is made from seconds, so 30 minutes go in as 1800.
    m_ui->lblGraphRange->setText(GUIUtil::DurationText(int64_t{mins} * 60));
}

void RPCConsole::applyWindowTitle()
{
    const ChainType chain = Params().GetChainType();
    // On the main chain the title from the form stays.
    if (chain != ChainType::MAIN) {
        setWindowTitle(tr("Node window - [%1]").arg(QString::fromStdString(ChainTypeToString(chain))));
    }
}

void RPCConsole::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

void RPCConsole::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The peer table refreshes while the window is visible; hideEvent stops the timer again.
    // Either pointer can be null, as the window may be shown before a client model is attached.
    if (m_client_model && m_client_model->peerTableModel()) m_client_model->peerTableModel()->startRefreshTimer();
}

void RPCConsole::hideEvent(QHideEvent* event)
{
    // A header without sections (no model attached yet) has no layout worth keeping.
    if (m_ui->peerWidget->horizontalHeader()->count() > 0) {
        m_peer_header_state = m_ui->peerWidget->horizontalHeader()->saveState();
    }
    if (m_ui->banlistWidget->horizontalHeader()->count() > 0) {
        m_ban_header_state = m_ui->banlistWidget->horizontalHeader()->saveState();
    }
    QWidget::hideEvent(event);
    if (m_client_model && m_client_model->peerTableModel()) m_client_model->peerTableModel()->stopRefreshTimer();
}

// ---- Console ---------------------------------------------------------------------------------

void RPCConsole::message(int category, const QString& message, bool html)
{
    const QString category_class = CategoryClass(category);
    QString out;
    // The extra 200 characters are room for the fixed markup, so that a long reply is not copied
    // again as the string grows.
    out.reserve(message.size() + 200);
    out += QStringLiteral("<table><tr><td class=\"time\" width=\"65\">");
    out += QTime::currentTime().toString();
    out += QStringLiteral("</td><td class=\"icon\" width=\"32\"><img src=\"");
    // The image source is the bare class name, which the document resolves to the picture
    // registerRowIcons stored under it.
    out += category_class;
    out += QStringLiteral("\"></td><td class=\"message ");
    out += category_class;
    out += QStringLiteral("\" valign=\"middle\">");
    // Replies and echoed commands are escaped, so a "<" in them appears as typed. Text passed with
    // `html` set goes in as it is, and the caller answers for its markup.
    out += html ? message : GUIUtil::EscapeHtml(message, /*multi_line=*/false);
    out += QStringLiteral("</td></tr></table>");
    m_ui->messagesWidget->append(out);
}

void RPCConsole::registerRowIcons()
{
    if (!m_platform_style) return;
    // The icons grow with the text: at 10 points they are squares of 20 pixels.
    const int side = m_font_size * 2;
    const auto add = [&](const char* name, const char* icon) {
        const QImage image = m_platform_style->MonochromeImage(QString::fromLatin1(icon))
                                 .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_ui->messagesWidget->document()->addResource(QTextDocument::ImageResource, QUrl(QString::fromLatin1(name)), image);
    };
    for (const RowClass& row : ROW_CLASSES) add(row.name, row.icon);
    add(MISC_CLASS, MISC_ICON);
}

void RPCConsole::clear(bool keep_prompt)
{
    m_ui->messagesWidget->clear();
    if (!keep_prompt) m_ui->lineEdit->clear();
    m_ui->lineEdit->setFocus(Qt::OtherFocusReason);
    // Clearing the document also drops its image resources, so the icons have to be registered
    // again before a row refers to them.
    registerRowIcons();
    // A document's default style sheet acts on HTML inserted afterwards, so it must be in place
    // before the welcome text.
    updateConsoleStyleSheet();

    // Built on the first call and kept, so the shortcuts it quotes are those set by then. Its line
    // breaks show because td.message has white-space:pre-wrap.
    static const QString welcome = tr("Welcome to the %1 RPC console.\n"
                                      "Use up and down arrows to navigate history, and %2 to clear screen.\n"
                                      "Use %3 and %4 to increase or decrease the font size.\n"
                                      "Type %5 for an overview of available commands.\n"
                                      "For more information on using this console, type %6.\n"
                                      "\n"
                                      "%7WARNING: Scammers have been active, telling users to type commands here, "
                                      "stealing their wallet contents. Do not use this console without fully "
                                      "understanding the ramifications of a command.%8")
                                       .arg(QStringLiteral("Halmiret"),
                                            "<b>" + m_ui->clearButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                                            "<b>" + m_ui->fontBiggerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                                            "<b>" + m_ui->fontSmallerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                                            QStringLiteral("<b>help</b>"), QStringLiteral("<b>help-console</b>"),
                                            QStringLiteral("<span class=\"secwarning\">"), QStringLiteral("</span>"));
    message(static_cast<int>(MessageKind::Reply), welcome, /*html=*/true);
}

void RPCConsole::applyThemeColors()
{
    // Keeps the address of the returned reference, not a copy, so the colour set has to outlive
    // this window.
    m_theme_colors = &ConsoleThemeColorsFor(palette(), backgroundRole());
    if (m_platform_style) {
        if (m_platform_style->buttonImages()) {
            m_ui->openDebugLogfileButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/export")));
        }
        m_ui->hidePeersDetailButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
    }
    updateConsoleStyleSheet();
}

void RPCConsole::updateConsoleStyleSheet()
{
    Assert(m_theme_colors);
    // QFontInfo gives the family that was really matched, which can differ from the one requested.
    const QString family = QFontInfo(GUIUtil::MonospaceFont(/*use_embedded_font=*/false)).family();
    const QString size = QStringLiteral("%1pt").arg(m_font_size);
    // One arg() call fills all four places, so a "%" in the font family is not taken for a
    // placeholder. %2, %3 and %4 each occur more than once and are replaced throughout.
    m_ui->messagesWidget->document()->setDefaultStyleSheet(
        QStringLiteral("table { }"
                       "td.time { color: #808080; font-size: %2; padding-top: 3px; } "
                       "td.message { font-family: %1; font-size: %2; white-space:pre-wrap; } "
                       "td.cmd-request { color: %3; } "
                       "td.cmd-error { color: %4; } "
                       ".secwarning { color: %4; }"
                       "b { color: %3; } ")
            .arg(family, size, m_theme_colors->request.name(), m_theme_colors->error.name()));
}

void RPCConsole::fontBigger() { setFontSize(m_font_size + 1); }

void RPCConsole::fontSmaller() { setFontSize(m_font_size - 1); }

// Rows already in the log carry their size inline and ignore a new style sheet. The log is
// therefore taken out as HTML, its sizes are rewritten, and it is put back after clear() has
// prepared icons and style for the new size.
void RPCConsole::setFontSize(int newSize)
{
    if (newSize < MIN_FONT_SIZE || newSize > MAX_FONT_SIZE) return;
    QString html = m_ui->messagesWidget->toHtml();
    // Going from 10 to 11 turns each "font-size:10pt" into "font-size:11pt". The pattern must
    // match how toHtml spells it, without a space, and needs the old m_font_size, so the member
    // changes afterwards.
    html.replace(QStringLiteral("font-size:%1pt").arg(m_font_size), QStringLiteral("font-size:%1pt").arg(newSize));
    m_font_size = newSize;
    QSettings().setValue(FONT_SIZE_KEY, m_font_size);

    QScrollBar* bar = m_ui->messagesWidget->verticalScrollBar();
    // The position is kept as a fraction because the log's height changes with the font: 150 of
    // 300 becomes 180 of 360. A log that does not scroll has a maximum of 0 and must not be
    // divided by it.
    const float fraction = bar->maximum() == 0 ? 0.0f : static_cast<float>(bar->value() * (1.0 / bar->maximum()));
    // Keeps a half-typed command. The welcome row this adds is replaced by setHtml right after.
    clear(/*keep_prompt=*/true);
    m_ui->messagesWidget->setHtml(html);
    bar->setValue(static_cast<int>(bar->maximum() * fraction));
}

void RPCConsole::scrollToEnd()
{
    QScrollBar* bar = m_ui->messagesWidget->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void RPCConsole::browseHistory(int offset)
{
    // A position equal to the size stands for the unsent line, which is saved before leaving it.
    // With three entries, Up goes from 3 to 2 and shows the newest; Down returns to 3 and brings
    // the typed text back.
    if (m_history_pos == m_history.size()) m_typed_line = m_ui->lineEdit->text();
    m_history_pos = std::clamp(m_history_pos + offset, 0, int(m_history.size()));
    if (m_history_pos < m_history.size()) {
        m_ui->lineEdit->setText(m_history.at(m_history_pos));
    } else {
        m_ui->lineEdit->setText(m_typed_line.isNull() ? QString("") : m_typed_line);
    }
}

std::optional<QString> RPCConsole::selectedWalletName() const
{
    const auto* wallet_model = m_ui->WalletSelector->currentData().value<WalletModel*>();
    // An entry without a wallet yields a null pointer. The optional keeps "no wallet" apart from a
    // wallet whose name is empty.
    if (!wallet_model) return std::nullopt;
    return wallet_model->walletName();
}

void RPCConsole::addWalletEntry(WalletModel* wallet_model)
{
    QComboBox* selector = m_ui->WalletSelector;
    selector->addItem(wallet_model->walletDisplayName(), QVariant::fromValue(wallet_model));
    // The selector starts with an entry for no wallet, so a count of 2 means one wallet and a
    // count of 3 is the first real choice.
    if (selector->count() == 2) {
        // The only wallet is used without asking.
        selector->setCurrentIndex(1);
    } else if (selector->count() > 2) {
        selector->setVisible(true);
        m_ui->WalletSelectorLabel->setVisible(true);
    }
}

void RPCConsole::removeWalletEntry(WalletModel* wallet_model)
{
    QComboBox* selector = m_ui->WalletSelector;
    selector->removeItem(selector->findData(QVariant::fromValue(wallet_model)));
    if (selector->count() == 2) {
        selector->setVisible(false);
        m_ui->WalletSelectorLabel->setVisible(false);
    }
}

void RPCConsole::setCurrentWallet(WalletModel* wallet_model)
{
    // A wallet that is not listed gives index -1, which leaves nothing selected;
    // selectedWalletName then reports no wallet.
    m_ui->WalletSelector->setCurrentIndex(m_ui->WalletSelector->findData(QVariant::fromValue(wallet_model)));
}

void RPCConsole::on_lineEdit_returnPressed()
{
    const QString cmd = m_ui->lineEdit->text().trimmed();
    if (cmd.isEmpty()) return;

    std::string filtered_utf8;
    try {
        std::string unused;
        // A dry run that serves two ends: a malformed line is reported before anything is sent,
        // and the filtered text is obtained for the log and the history. The prompt is left
        // untouched on failure, so the line can be corrected.
        if (!RPCParseCommandLine(nullptr, unused, cmd.toStdString(), /*execute=*/false, &filtered_utf8)) {
            throw std::runtime_error("Invalid command line");
        }
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Error: ") + QString::fromStdString(e.what()),
                              QMessageBox::Ok);
        return;
    }

    // Matches the bare word; "stop" with arguments takes the normal way through the executor.
    if (cmd == QLatin1String("stop")) {
        // Run at once on this thread, even while another command runs: it wakes waiting ones.
        try {
            std::string unused;
            // "stop" always parses; a failure of the call itself throws.
            (void)RPCParseCommandLine(&m_node, unused, cmd.toStdString(), /*execute=*/true);
        } catch (const UniValue& error) {
            message(static_cast<int>(MessageKind::Failure), QString::fromStdString(error.Serialize()));
        } catch (const std::exception& e) {
            message(static_cast<int>(MessageKind::Failure), QStringLiteral("Error: ") + QString::fromStdString(e.what()));
        }
        return;
    }

    // Handled here and not sent to the node, though it has to pass the parse above like any other
    // line.
    if (cmd == QLatin1String("/clearhistory")) {
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Clear Command History"),
            tr("This will permanently clear your command history and console output.<br><br>"
               "While this action is irreversible, complete removal from memory and disk cannot be guaranteed.<br><br>"
               "Are you sure you want to proceed?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            wipeHistory();
            clear(/*keep_prompt=*/false);
            message(static_cast<int>(MessageKind::Reply), tr("Command history and console output cleared."));
        }
        m_ui->lineEdit->clear();
        return;
    }

    // One line at a time; without an executor (detached) nothing can run it.
    if (m_executing || !m_console_executor) return;

    m_ui->lineEdit->clear();
    const std::optional<QString> wallet_name = selectedWalletName();
    // The wallet is named just when it differs from the one used for the previous command.
    if (wallet_name != m_last_wallet) {
        if (wallet_name) {
            message(static_cast<int>(MessageKind::Request), tr("Executing command using \"%1\" wallet").arg(*wallet_name));
        } else {
            message(static_cast<int>(MessageKind::Request), tr("Executing command without any wallet"));
        }
        m_last_wallet = wallet_name;
    }

    // The log and the history get this text, while the executor below gets the full command.
    const QString filtered = QString::fromStdString(filtered_utf8);
    message(static_cast<int>(MessageKind::Request), filtered);
    message(static_cast<int>(MessageKind::Reply), tr("Executing…"));
    m_executing = true;

    RPCExecutor* executor = m_console_executor;
    // The executor works on its own thread, so the call is queued there and this slot returns at
    // once. The lambda holds copies because the locals are gone by the time it runs.
    QMetaObject::invokeMethod(executor, [executor, cmd, wallet_name] { executor->request(cmd, wallet_name); });

    // A repeated command moves to the end instead of appearing twice: a, b, c followed by a gives
    // b, c, a.
    m_history.removeOne(filtered);
    m_history.append(filtered);
    while (m_history.size() > CONSOLE_HISTORY) m_history.removeFirst();
    m_history_pos = m_history.size();
    scrollToEnd();
}

void RPCConsole::showReply(int category, const QString& text)
{
    // Takes back the "Executing…" row so that the reply appears in its place. This relies on
    // append() being a single undo step.
    m_ui->messagesWidget->undo();
    message(category, text);
    scrollToEnd();
    m_executing = false;
}

void RPCConsole::launchExecutor()
{
    m_console_executor = LaunchRPCExecutor(m_node, m_executor_thread, this,
                                           [this](int category, const QString& text) { showReply(category, text); });
    // Names the thread that the executor was just started on, the one the destructor stops before
    // it withdraws this interface from the node.
    m_rpc_timer_interface->SetHomeThread(&m_executor_thread);
}

bool RPCConsole::eventFilter(QObject* obj, QEvent* event)
{
    if (obj == m_ui->clearButton && event->type() == QEvent::Shortcut && !static_cast<QShortcutEvent*>(event)->isAmbiguous()) {
        // Qt answers a button's shortcut with an animated click that lands a tenth of a second
        // later: keys typed meanwhile would reach the prompt and then be cleared with it. The
        // click comes at once instead, so the prompt takes every key after the shortcut.
        m_ui->clearButton->click();
        return true;
    }
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(obj, event);
    auto* key_event = static_cast<QKeyEvent*>(event);
    const int key = key_event->key();
    const Qt::KeyboardModifiers mod = key_event->modifiers();

    // Return pressed in the completion popup is passed to the input line, which submits it, and
    // the popup is closed by hand because the event ends here.
    if (m_completer && obj == m_completer->popup() && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        QApplication::sendEvent(m_ui->lineEdit, key_event);
        m_completer->popup()->hide();
        return true;
    }
    if (obj == m_ui->lineEdit) {
        switch (key) {
        case Qt::Key_Up: browseHistory(-1); return true;
        case Qt::Key_Down: browseHistory(1); return true;
        case Qt::Key_PageUp:
        // Scrolls the log while the focus stays in the input line. The log's own filter branch
        // below lets these keys through, since they carry no text.
        case Qt::Key_PageDown: QApplication::sendEvent(m_ui->messagesWidget, key_event); return true;
        default: break;
        }
    }
    if (obj == m_ui->messagesWidget) {
        // A plain "a" typed over the log goes to the prompt. Tab is left out so that it still
        // moves the focus, and Ctrl+C stays with the log to copy a selection.
        const bool typed = mod == Qt::NoModifier && !key_event->text().isEmpty() && key != Qt::Key_Tab;
        if (typed || IsPasteKey(key_event)) {
            // The focus moves before the key is delivered, so the keys after it reach the input
            // line directly.
            m_ui->lineEdit->setFocus(Qt::OtherFocusReason);
            QApplication::sendEvent(m_ui->lineEdit, key_event);
            return true;
        }
    }
    return QWidget::eventFilter(obj, event);
}

void RPCConsole::keyPressEvent(QKeyEvent* event)
{
    // Escape closes a window of its own; embedded as a plain widget in another window, this one
    // must not vanish on it.
    if (windowType() != Qt::Widget && event->key() == Qt::Key_Escape) close();
}

void RPCConsole::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        if (m_platform_style) {
            m_ui->clearButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
            m_ui->fontBiggerButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/fontbigger")));
            m_ui->fontSmallerButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/fontsmaller")));
            m_ui->promptIcon->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/prompticon")));
        }
        // Puts recoloured pictures under the same names, so rows added from now on use them.
        registerRowIcons();
        if (m_client_model && m_client_model->peerTableModel()) m_client_model->peerTableModel()->updatePalette();
        // Sets the two icons not handled above and rebuilds the style sheet. Rows already in the
        // log keep the colours they were inserted with.
        applyThemeColors();
    }
    QWidget::changeEvent(e);
}
