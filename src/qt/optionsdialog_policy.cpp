// The options dialog's rows built in code: the row builder, the rows added to the Wallet and
// Network tabs, the three policy tabs, and the rules that keep their widgets consistent.

#include <qt/optionsdialog.h>
#include "ui_optionsdialog.h"

#include <qt/vorlaneamountfield.h>
#include <qt/qvaluecombobox.h>
#include <util/check.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLayoutItem>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The upper bound for the spin boxes here that have no tighter one; QSpinBox holds an int.
constexpr int INT_MAX_VALUE{std::numeric_limits<int>::max()};

// A new QSpinBox accepts 0 to 99 and clamps whatever setValue gives it, so callers set a value
// after this call: 1008 or 3'024'000 set earlier would end as 99. A minimum of 1 also moves the
// starting value from 0 to 1.
QSpinBox* MakeSpinBox(QWidget* parent, int minimum, int maximum)
{
    auto* box = new QSpinBox(parent);
    box->setRange(minimum, maximum);
    return box;
}

QCheckBox* MakeCheckBox(QWidget* parent, const QString& text, const QString& tip = {})
{
    auto* box = new QCheckBox(text, parent);
    if (!tip.isEmpty()) box->setToolTip(tip);
    return box;
}

/** Entries are (text, stored value); the texts are policy keywords, not translated. */
QValueComboBox* MakeValueCombo(QWidget* parent, std::initializer_list<std::pair<const char*, const char*>> entries)
{
    auto* combo = new QValueComboBox(parent);
    for (const auto& [text, value] : entries) combo->addItem(QString::fromUtf8(text), QString::fromUtf8(value));
    return combo;
}

/** Text pieces up to this many characters never wrap: breaking them gains little room and would
 *  part a unit ("per block.") from its field. */
constexpr int SHORT_PIECE_LENGTH{16};

/** A text piece of a row sentence. A long one wraps at word boundaries where the dialog is too
 *  narrow for the row (a small or scaled screen), so that the dialog never needs to scroll
 *  sideways; while the row has room it keeps to one line, as wide as its text. */
class SentenceLabel : public QLabel
{
public:
    // Decides once, from the piece's length without its outer blanks, whether the label may wrap:
    // " per block." counts as 10 characters and stays on one line.
    SentenceLabel(const QString& piece, QWidget* parent) : QLabel{parent}
    {
        // Set before the text, because QLabel otherwise guesses the format from the content. Plain
        // text also lets an ampersand act as the shortcut to the label's buddy.
        setTextFormat(Qt::PlainText);
        setText(piece);
        setWordWrap(piece.simplified().size() > SHORT_PIECE_LENGTH);
    }

    // A wrapping QLabel suggests a compact block of several lines, which would break the sentence
    // even in a wide dialog. This asks for the full line instead; the minimum size is left to
    // QLabel, so the layout can still squeeze the label.
    QSize sizeHint() const override
    {
        if (!wordWrap()) return QLabel::sizeHint();
        const QMargins margins{contentsMargins()};
        // TextShowMnemonic leaves the shortcut's ampersand out of the measured width, as in
        // "Transaction &replacement: ".
        const int line{fontMetrics().size(Qt::TextShowMnemonic, text()).width() + margins.left() + margins.right() +
                       2 * margin()};
        // The height is computed for the one-line width, not taken from QLabel's hint, which
        // belongs to a narrower, taller shape.
        return {std::max(QLabel::sizeHint().width(), line), heightForWidth(line)};
    }
};

QVBoxLayout* NewTabLayout(QWidget* page)
{
    return new QVBoxLayout(page);
}

} // namespace

// Needs `prevwidget` to be set: buildPolicyRows points it at a starting widget before each group
// of rows, and each call moves it on. The order of calls is therefore the order of focus.
void OptionsDialog::FixTabOrder(QWidget* w)
{
    if (auto* amount = qobject_cast<VorlaneAmountField*>(w)) {
        prevwidget = amount->chainTabOrder(prevwidget);
    } else {
        QWidget::setTabOrder(prevwidget, w);
        prevwidget = w;
    }
}

// Scans the sentence from left to right and places the text before each recognised placeholder,
// then the widget, then the text after the last one. "Keep the transaction memory pool below %s
// MB" gives a label, the spin box and the label " MB".
void OptionsDialog::CreateOptionUI(QBoxLayout* layout, const QString& text, const std::vector<QWidget*>& objs,
                                   const CreateOptionUIOpts& opts)
{
    // The first widget supplies the labels' parent, buddy and tool tip, and front() on an empty
    // vector is undefined.
    Assert(!objs.empty());
    QBoxLayout* row = opts.horizontal_layout ? opts.horizontal_layout : new QHBoxLayout;
    if (opts.indent) row->addSpacing(opts.indent);

    QWidget* const first = objs.front();
    QWidget* last_placed{nullptr};
    const auto place_text = [&](QString piece) {
        // Dropping an empty piece also protects a check box that brings its own text: in a row of
        // just "%1" nothing follows the box, so setText is not reached.
        if (piece.isEmpty()) return;
        // Clicking a check box's own text toggles it, which a separate label would not do. Radio
        // buttons do not match this cast, so their sentence goes on in labels.
        if (auto* box = qobject_cast<QCheckBox*>(last_placed)) {
            // The box's style already leaves a gap after the indicator. "%1 Automatically adjust…"
            // therefore becomes "Automatically adjust…".
            if (piece.front().isSpace()) piece.remove(0, 1);
            box->setText(piece);
            return;
        }
        // The tool tip is copied here once, so a widget's tip must be set before its row is built;
        // a later change does not reach the labels.
        auto* label = new SentenceLabel(piece, first->parentWidget());
        label->setBuddy(first);
        label->setToolTip(first->toolTip());
        row->addWidget(label);
    };

    // Start of the text not yet placed. It moves on only past a recognised placeholder, so a
    // skipped "%" stays inside the next piece.
    int begin{0};
    for (int p = text.indexOf(QLatin1Char('%')); p >= 0; p = text.indexOf(QLatin1Char('%'), p + 1)) {
        // A "%" at the very end has no character after it to read and remains text.
        if (p + 1 >= text.size()) break;
        const QChar c = text.at(p + 1);
        int index{-1};
        if (c == QLatin1Char('s')) {
            index = 0;
        } else if (c >= QLatin1Char('1') && c <= QLatin1Char('9')) {
            index = c.unicode() - '1';
        }
        // In "%%s" the first "%" is skipped here, the second starts the placeholder, and the piece
        // before the widget is "%". A "%3" in a row of two widgets likewise stays as written.
        if (index < 0 || index >= static_cast<int>(objs.size())) continue;
        place_text(text.mid(begin, p - begin));
        row->addWidget(objs[index]);
        last_placed = objs[index];
        begin = p + 2;
        p = begin - 1; // the scan goes on after the placeholder
    }
    place_text(text.mid(begin));

    if (opts.stretch) row->addStretch(opts.stretch);
    // Also gives the row to the parent layout, so a row passed in `horizontal_layout` must not
    // belong to a layout yet.
    layout->insertLayout(opts.insert_at, row, 0);

    for (QWidget* w : objs) {
        // Stored as QObject*, the exact type setSiblingsEnabled asks the variant for.
        w->setProperty("L", QVariant::fromValue<QObject*>(row));
        // Focus follows the order of `objs`, not of the sentence, so a translation that moves
        // placeholders does not change the tab order.
        FixTabOrder(w);
    }
}

// Shorthand for a row with one widget, appended with the default stretch and no indent.
void OptionsDialog::CreateOptionUI(QBoxLayout* layout, QWidget* o, const QString& text, QBoxLayout* horizontalLayout)
{
    CreateOptionUIOpts opts;
    opts.horizontal_layout = horizontalLayout;
    CreateOptionUI(layout, text, {o}, opts);
}

// Finds the row through the property "L" and switches everything in it, `w` included. A widget
// added straight to a tab's layout has no such property and ends in the Assert, so use setEnabled
// for those.
void setSiblingsEnabled(QWidget* w, bool enabled)
{
    auto* row = qobject_cast<QLayout*>(w->property("L").value<QObject*>());
    Assert(row);
    for (int i = row->count() - 1; i >= 0; --i) {
        // The row's spacing and stretch items have no widget and are passed over.
        if (QWidget* sibling = row->itemAt(i)->widget()) sibling->setEnabled(enabled);
    }
}

// Call once, after the form has been set up, since it moves and reuses the form's widgets. The
// order of the steps matters: the indent is measured before the rows that use it, and the tab
// builders run last because they carry on one focus chain.
void OptionsDialog::buildPolicyRows()
{
    // Wallet tab: replacement by default, above the form's first box.
    prevwidget = ui->tabWidget;
    walletrbf = MakeCheckBox(ui->tabWallet, tr("Request Replace-By-Fee"),
                             tr("Indicates that the sender may wish to replace this transaction with a new one paying higher fees (prior to being confirmed). Can be overridden per send."));
    ui->verticalLayout_Wallet->insertWidget(0, walletrbf);
    FixTabOrder(walletrbf);

    // Sub-rows are indented by a check box's indicator, so they read as belonging to the box above.
    {
        QStyleOptionButton option;
        // Asks the style of an existing check box, so the indent follows the look in use instead
        // of a fixed pixel count.
        m_row_indent = ui->allowIncoming->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, ui->allowIncoming).width();
    }

    // Network tab: both port-mapping boxes go under "allow incoming", which they depend on.
    QVBoxLayout* network = ui->verticalLayout_Network;
    // With the form's last item out of the way, rows can simply be appended. takeAt hands the
    // spacer to this function, which has to give it back with addItem below.
    QLayoutItem* network_spacer = network->takeAt(network->count() - 1);
    network->removeWidget(ui->mapPortNatpmp);
    prevwidget = ui->allowIncoming;
    // Looked up after the removal above, which can shift the indexes.
    const int mapping_at = network->indexOf(ui->connectSocks);
    CreateOptionUIOpts mapping_opts;
    mapping_opts.insert_at = mapping_at;
    mapping_opts.indent = m_row_indent;
    CreateOptionUI(network, QStringLiteral("%1"), {ui->mapPortNatpmp}, mapping_opts);
    mapPortUpnp = MakeCheckBox(ui->tabNetwork, tr("Automatically configure router(s) that support &UPnP"),
                               tr("Automatically open the Halmiret client port on the router. This only works when your router supports UPnP and it is enabled."));
    mapPortUpnp->setEnabled(false);
    // Uses the same index as the row before, so this row lands above the mapPortNatpmp row and
    // pushes it down.
    CreateOptionUI(network, QStringLiteral("%1"), {mapPortUpnp}, mapping_opts);
    const auto mapping_follows = [this](bool on) {
        mapPortUpnp->setEnabled(on);
        ui->mapPortNatpmp->setEnabled(on);
    };
    connect(ui->allowIncoming, &QCheckBox::toggled, this, mapping_follows);
    // The signal reports changes only, so the starting state has to be applied by hand.
    mapping_follows(ui->allowIncoming->isChecked());

    // Network tab: compact block reconstruction, after the filters.
    prevwidget = network->itemAt(network->count() - 1)->widget();
    blockreconstructionextratxn = MakeSpinBox(ui->tabNetwork, 0, INT_MAX_VALUE);
    CreateOptionUI(network, blockreconstructionextratxn, tr("Keep at most %s extra transactions in memory for compact block reconstruction"));
    // A double spin box, because the upper bound of 18'446'744'073'709 MB is far beyond int. A
    // double still holds whole numbers of that size exactly.
    blockreconstructionextratxnsize = new QDoubleSpinBox(ui->tabNetwork);
    blockreconstructionextratxnsize->setDecimals(0);
    // The largest 64-bit byte count, in whole MB.
    blockreconstructionextratxnsize->setRange(0, static_cast<double>(std::numeric_limits<uint64_t>::max() / 1'000'000));
    CreateOptionUI(network, blockreconstructionextratxnsize, tr("Limit extra transactions for compact block reconstruction to %s MB"));
    // Returns the spacer to the layout, now below the added rows, so that it again takes up the
    // free height at the bottom.
    network->addItem(network_spacer);

    prevwidget = ui->peerbloomfilters;
    // Each builder inserts its tab just before tabWindow and continues from the `prevwidget` the
    // previous one left. The order of these three calls thus sets both the order of the tabs and
    // the focus order across them.
    buildMempoolTab();
    buildFiltersTab();
    buildMiningTab();
}

void OptionsDialog::buildMempoolTab()
{
    tabMempool = new QWidget;
    QVBoxLayout* layout = NewTabLayout(tabMempool);
    ui->tabWidget->insertTab(ui->tabWidget->indexOf(ui->tabWindow), tabMempool, tr("Mem&pool"));

    mempoolreplacement = MakeValueCombo(tabMempool, {
        {"never", "never"},
        {"with a higher mining fee, and opt-in", "fee,optin"},
        {"with a higher mining fee (no opt-out)", "fee,-optin"},
    });
    CreateOptionUI(layout, mempoolreplacement, tr("Transaction &replacement: %s"));

    incrementalrelayfee = new VorlaneAmountField(tabMempool);
    // The slot reads minrelaytxfee, which buildFiltersTab creates later. This field's value must
    // not change before that tab exists, or the slot would use a null pointer.
    connect(incrementalrelayfee, &VorlaneAmountField::valueChanged, this, &OptionsDialog::incrementalrelayfee_changed);
    CreateOptionUI(layout, incrementalrelayfee, tr("Require transaction fees to be at least %s per kvB higher than transactions they are replacing."));

    rejectspkreuse = MakeCheckBox(tabMempool, tr("Disallow most address reuse"),
                                  tr("With this option enabled, your memory pool will only allow each unique payment destination to be used once, effectively deprioritising address reuse. Address reuse is not technically supported, and harms the privacy of all Vorlane users. It also has limited real-world utility, and has been known to be common with spam."));
    // Added without CreateOptionUI, so it has no row for setSiblingsEnabled to find and must enter
    // the focus chain by an explicit call.
    layout->addWidget(rejectspkreuse);
    FixTabOrder(rejectspkreuse);

    mempooltruc = MakeValueCombo(tabMempool, {
        {"do not relay or mine at all", "reject"},
        {"handle the same as other transactions", "accept"},
        {"impose stricter limits requested", "enforce"},
    });
    mempooltruc->setToolTip(tr("Some transactions signal a request to limit both themselves and other related transactions to more restrictive expectations. Specifically, this would disallow more than 1 unconfirmed predecessor or spending transaction, as well as smaller size limits (see BIP 431 for details), regardless of what policy you have configured."));
    CreateOptionUI(layout, mempooltruc, tr("Transactions requesting more restrictive policy limits (TRUC): %s"));

    maxorphantx = MakeSpinBox(tabMempool, 0, INT_MAX_VALUE);
    CreateOptionUI(layout, maxorphantx, tr("Keep at most %s unconnected transactions in memory"));

    maxmempool = MakeSpinBox(tabMempool, 1, INT_MAX_VALUE);
    CreateOptionUI(layout, maxmempool, tr("Keep the transaction memory pool below %s MB"));
    // Fires on Enter or when the field loses focus, not on each digit, so a half-typed number
    // raises no question.
    connect(maxmempool, &QSpinBox::editingFinished, this, &OptionsDialog::maxmempoolFinished);

    mempoolexpiry = MakeSpinBox(tabMempool, 1, INT_MAX_VALUE);
    CreateOptionUI(layout, mempoolexpiry, tr("Do not keep transactions in memory more than %s hours"));

    layout->addStretch(1);
}

void OptionsDialog::buildFiltersTab()
{
    tabFilters = new QWidget;
    QVBoxLayout* layout = NewTabLayout(tabFilters);
    // The tab's page is the scroll area, not tabFilters, so looking up tabFilters in the tab
    // widget finds no index.
    ui->tabWidget->insertTab(ui->tabWidget->indexOf(ui->tabWindow), ModScrollArea::fromWidget(tabFilters), tr("Spam &filtering"));

    // Boxes made this way stand directly in the tab's layout and have no row property; enable or
    // disable them with setEnabled.
    const auto add_box = [&](QCheckBox*& member, const QString& text, const QString& tip) {
        member = MakeCheckBox(tabFilters, text, tip);
        layout->addWidget(member);
        FixTabOrder(member);
    };
    const auto add_spin = [&](QSpinBox*& member, int minimum, int maximum, const QString& row, const QString& tip = {}) {
        member = MakeSpinBox(tabFilters, minimum, maximum);
        // Must come before CreateOptionUI, which copies the tip to the row's labels. add_amount
        // keeps the same order.
        if (!tip.isEmpty()) member->setToolTip(tip);
        CreateOptionUI(layout, member, row);
    };
    const auto add_amount = [&](VorlaneAmountField*& member, const QString& row, const QString& tip = {}) {
        member = new VorlaneAmountField(tabFilters);
        if (!tip.isEmpty()) member->setToolTip(tip);
        CreateOptionUI(layout, member, row);
    };

    add_box(rejectunknownscripts, tr("Ignore unrecognised receiver scripts"),
            tr("With this option enabled, unrecognised receiver (\"pubkey\") scripts will be ignored. Unrecognisable scripts could be used to bypass further spam filters. If your software is outdated, they may also be used to trick you into thinking you were sent vorlanes that will never confirm."));
    add_box(rejectunknownwitness, tr("Reject unknown witness script versions"),
            tr("Some attempts to spam Vorlane intentionally use undefined witness script formats reserved for future use. By enabling this option, your node will reject transactions using these undefined/future versions. Note that if you send to many addresses in a single transaction, the entire transaction may be rejected if any single one of them attempts to use an undefined format."));
    add_box(rejectparasites, tr("Reject parasite transactions"),
            tr("With this option enabled, transactions related to parasitic overlay protocols will be ignored. Parasites are transactions using Vorlane as a technical infrastructure to animate other protocols, unrelated to ordinary money transfers."));
    add_box(rejecttokens, tr("Ignore overlay token/asset protocols"),
            tr("With this option enabled, overlay token/asset protocols (Counterparty, OLGA, and similar) will not be relayed or mined. This does not apply to native COIN tokens. Overlay mints and transfers are often spammy and can bog down the network."));
    add_box(subdustfeepenalty, tr("Penalize effective fee for sub-dust outputs"),
            tr("For each output below the dust threshold, reduce the transaction's effective fee by the difference between the dust threshold and the output value. This makes transactions creating dust outputs require higher fees to be relayed and mined."));

    add_amount(minrelaytxfee, tr("Ignore transactions offering miners less than %s per kvB in transaction fees."));
    minrelaycoinblocks = new VorlaneAmountField(tabFilters);
    // The number here is coin value gained per block, not a sum of coins, so the whole positive
    // int64_t range is allowed.
    minrelaycoinblocks->setMaximumAmount(std::numeric_limits<int64_t>::max());
    minrelaycoinblocks->setToolTip(tr("This effectively acts as a rate limit. When vorlanes are spent, they reset to zero \"coinblocks\" (aka coin age) and slowly build up more coinblocks based on their value each block afterward. Small coins take longer than large amounts."));
    CreateOptionUI(layout, minrelaycoinblocks, tr("Delay accepting transactions spending coins that have been at rest less than %s per block."));
    add_spin(minrelaymaturity, 0, INT_MAX_VALUE, tr("Delay accepting transactions spending coins that have been at rest fewer than %s blocks."),
             tr("This effectively acts as a rate limit. When vorlanes are spent, they reset to zero blocks and slowly mature each block afterward, regardless of their value."));
    add_spin(bytespersigop, 1, INT_MAX_VALUE, tr("Treat each consensus-counted sigop as at least %s bytes."));
    add_spin(bytespersigopstrict, 1, INT_MAX_VALUE, tr("Ignore transactions with fewer than %s bytes per potentially-executed sigop."));
    add_spin(limitancestorcount, 1, INT_MAX_VALUE, tr("Ignore transactions with %s or more unconfirmed ancestors."));
    add_spin(limitancestorsize, 1, INT_MAX_VALUE, tr("Ignore transactions whose size with all unconfirmed ancestors exceeds %s kilobytes."));
    add_spin(limitdescendantcount, 1, INT_MAX_VALUE, tr("Ignore transactions if any ancestor would have %s or more unconfirmed descendants."));
    add_spin(limitdescendantsize, 1, INT_MAX_VALUE, tr("Ignore transactions if any ancestor would have more than %s kilobytes of unconfirmed descendants."));
    connect(limitdescendantsize, &QSpinBox::editingFinished, this, &OptionsDialog::limitdescendantsizeFinished);

    add_box(rejectbarepubkey, tr("Ignore bare/exposed public keys (pay-to-IP)"),
            tr("Spam is sometimes disguised to appear as if it is a deprecated pay-to-IP (bare pubkey) transaction, where the \"key\" is actually arbitrary data (not a real key) instead. Support for pay-to-IP was only ever supported by Zelt's early Vorlane wallet, which has been abandoned since 2011."));
    add_box(rejectbaremultisig, tr("Ignore bare/exposed \"multisig\" scripts"),
            tr("Spam is sometimes disguised to appear as if it is an old-style N-of-M multi-party transaction, where most of the keys are really bogus. At the same time, legitimate multi-party transactions typically have always used P2SH format (which is not filtered by this option), which is more secure."));

    // Apart from "reject", each stored value lists anchor, send and dust in that order, with a
    // minus before those it switches off. "zero-value send-only" is thus "-anchor,send,-dust".
    permitephemeral = MakeValueCombo(tabFilters, {
        {"(no exception allowed)", "reject"},
        {"anchor (recommended)", "anchor,-send,-dust"},
        {"zero-value anchor/send", "anchor,send,-dust"},
        {"zero-value send-only", "-anchor,send,-dust"},
        {"dust send", "-anchor,send,dust"},
        {"dust", "anchor,send,dust"},
        {"dust anchor", "anchor,-send,dust"},
    });
    permitephemeral->setToolTip(tr("For some smart contracts, it is impractical to increase the fee after the transaction is created. For this reason, they may use zero-value \"anchors\" to chain two transactions together, the subsequent transaction simply covering the fee for both. Ordinarily, these anchors might be rejected as dust, so it may make sense to make an exception when they are sent together. Variants of this can however be abused for anti-fungibility attacks and possibly spam."));
    CreateOptionUI(layout, permitephemeral, tr("Allow transactions to have at most one ephemeral %s output"));

    add_box(rejectbareanchor, tr("Reject transactions that only have an anchor"),
            tr("Anchors are a way to allow fee-bumping smart contract transactions long after they have been created. With this option set, your node will refuse to relay or mine transactions that have only an anchor but no real sends."));
    add_spin(maxscriptsize, 0, INT_MAX_VALUE, tr("Ignore transactions with smart contract code larger than %s bytes."),
             tr("There may be rare smart contracts that require a large amount of code, but more often a larger code segment is actually just spam finding new ways to try to evade filtering. 1650 bytes is sometimes considered the high end of what might be normal, usually for N-of-20 multisig."));
    add_spin(maxtxlegacysigops, 1, 1'000'000, tr("Ignore transactions with more than %s \"legacy\" signature operations."),
             tr("Each signature operation in scripts to spend pre-segwit coins require calculations to be performed on the entire transaction. These \"legacy sigops\" can add up quickly, and there is typically only one per coin spent."));
    add_spin(datacarriersize, 0, INT_MAX_VALUE, tr("Ignore transactions with additional data larger than %s bytes."),
             tr("While Vorlane itself does not support attaching arbitrary data to transactions, despite that various methods for disguising it have been devised over the years. Since it is sometimes impractical to detect small spam disguised as ordinary transactions, it is sometimes considered beneficial to tolerate certain kinds of less harmful data attachments."));

    datacarriercost = new QDoubleSpinBox(tabFilters);
    datacarriercost->setDecimals(2);
    datacarriercost->setSingleStep(0.25);
    datacarriercost->setRange(0.25, INT_MAX_VALUE);
    datacarriercost->setToolTip(tr("As an alternative to, or in addition to, limiting the size of disguised data, you can also configure how it is accounted for in comparison to legitimate transaction data. For example, 1 vbyte per actual byte would count it as equivalent to ordinary transaction data; 0.25 vB/B would allow it to benefit from the so-called \"segwit discount\"; or 2 vB/B would establish a bias toward legitimate transactions."));
    // The node counts data in quarter virtual bytes: snap down to the quarter below.
    connect(datacarriercost, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) {
        // Multiples of a quarter are exact in a double, so the comparison below is reliable. 1.30
        // gives 5.2, which is floored to 5 and becomes 1.25.
        const double quarters = v * 4;
        // setValue emits the signal again, now with a whole number of quarters, so the second pass
        // changes nothing. The minimum of 0.25 gives at least one quarter, so flooring does not
        // fall below the range. The handler ignores m_rules_paused, so a loaded 1.30 also shows as
        // 1.25.
        if (quarters != std::floor(quarters)) datacarriercost->setValue(std::floor(quarters) / 4);
    });
    CreateOptionUI(layout, datacarriercost, tr("Weigh embedded data as %s virtual bytes per actual byte."));

    add_box(rejectnonstddatacarrier, tr("Ignore data embedded with non-standard formats"),
            tr("Some attempts to spam Vorlane intentionally use non-standard formats in an attempt to bypass the datacarrier limits. Without this option, %1 will attempt to detect these and enforce the intended limits. By enabling this option, your node will ignore these transactions entirely (when detected) even if they fall within the configured limits otherwise.").arg(QStringLiteral("Halmiret")));
    add_amount(dustrelayfee, tr("Ignore transactions with values that would cost more to spend at a fee rate of %s per kvB (\"dust\")."));
    add_box(rejectbaredatacarrier, tr("Reject \"transactions\" that are only arbitrary data"),
            tr("With this option set, arbitrary data will only be permitted as defined above in addition to an otherwise-valid transaction. If there are no real recipients, the transaction will be rejected no matter how little data it includes."));

    // The dynamic dust limit: one check box with its multiplier, then two exclusive sub-choices.
    dustdynamic_enable = new QCheckBox(tabFilters);
    dustdynamic_multiplier = new QDoubleSpinBox(tabFilters);
    // Must precede setRange, which rounds its bounds to the decimals in force: at the default of
    // two, the minimum 0.001 would become 0.
    dustdynamic_multiplier->setDecimals(3);
    dustdynamic_multiplier->setSingleStep(1);
    dustdynamic_multiplier->setRange(0.001, 65);
    dustdynamic_multiplier->setValue(3);
    // The text between the placeholders becomes the check box's own, since the box is the last
    // widget placed by then; " times:" follows the multiplier and becomes a label.
    CreateOptionUI(layout, tr("%1 Automatically adjust the dust limit upward to %2 times:"), {dustdynamic_enable, dustdynamic_multiplier});

    CreateOptionUIOpts sub_row;
    sub_row.indent = m_row_indent;
    // The two radio buttons exclude each other because they share the parent tabFilters. Another
    // radio button with this parent would join the same group unless given its own.
    dustdynamic_target = new QRadioButton(tabFilters);
    dustdynamic_target_blocks = MakeSpinBox(tabFilters, 2, 1008);
    dustdynamic_target_blocks->setValue(1008);
    CreateOptionUI(layout, tr("%1 fee estimate for %2 blocks."), {dustdynamic_target, dustdynamic_target_blocks}, sub_row);
    dustdynamic_mempool = new QRadioButton(tabFilters);
    dustdynamic_mempool_kvB = MakeSpinBox(tabFilters, 1, INT_MAX_VALUE);
    dustdynamic_mempool_kvB->setValue(3'024'000);
    CreateOptionUI(layout, tr("%1 the lowest fee of the best known %2 kvB of unconfirmed transactions."), {dustdynamic_mempool, dustdynamic_mempool_kvB}, sub_row);

    connect(dustdynamic_enable, &QCheckBox::toggled, this, &OptionsDialog::applyDustDynamicRule);
    // This and the next connection let the number field of the chosen radio button follow the
    // choice; applyDustDynamicRule covers the case where the check box changes and the choice does
    // not.
    connect(dustdynamic_target, &QRadioButton::toggled, dustdynamic_target_blocks, &QWidget::setEnabled);
    connect(dustdynamic_mempool, &QRadioButton::toggled, dustdynamic_mempool_kvB, &QWidget::setEnabled);
    connect(rejectunknownscripts, &QCheckBox::toggled, this, &OptionsDialog::applyRejectUnknownScriptsRule);
    // The box starts unchecked and has sent no signal, so this call disables the multiplier and
    // both sub-rows at the start.
    applyDustDynamicRule(dustdynamic_enable->isChecked());

    layout->addStretch(1);
}

void OptionsDialog::buildMiningTab()
{
    tabMining = new QWidget;
    QVBoxLayout* layout = NewTabLayout(tabMining);
    ui->tabWidget->insertTab(ui->tabWidget->indexOf(ui->tabWindow), tabMining, tr("M&ining"));

    auto* note = new QLabel(tabMining);
    note->setTextFormat(Qt::RichText);
    note->setText(tr("<strong>Note that mining is heavily influenced by the settings on the Mempool and Spam filtering tabs.</strong>"));
    note->setWordWrap(true);
    layout->addWidget(note);

    blockmintxfee = new VorlaneAmountField(tabMining);
    CreateOptionUI(layout, blockmintxfee, tr("Only mine transactions paying a fee of at least %s per kvB."));
    blockmaxsize = MakeSpinBox(tabMining, 1, INT_MAX_VALUE);
    CreateOptionUI(layout, blockmaxsize, tr("Never mine a block larger than %s kB."));
    // Shares the upper bound of blockmaxsize, so blockmaxsize_increase can raise the block size to
    // whatever is entered here. blockmaxsize has to be created first.
    blockprioritysize = MakeSpinBox(tabMining, 0, blockmaxsize->maximum());
    CreateOptionUI(layout, blockprioritysize, tr("Mine first %s kB of transactions sorted by coin-age priority."));
    blockmaxweight = MakeSpinBox(tabMining, 1, INT_MAX_VALUE);
    CreateOptionUI(layout, blockmaxweight, tr("Never mine a block weighing more than %s kWU."));

    // Connected once the three fields exist, as the slots read and set one another's fields.
    // qOverload picks the int form of the signal.
    connect(blockmaxsize, qOverload<int>(&QSpinBox::valueChanged), this, &OptionsDialog::blockmaxsize_changed);
    connect(blockprioritysize, qOverload<int>(&QSpinBox::valueChanged), this, &OptionsDialog::blockmaxsize_increase);
    connect(blockmaxweight, qOverload<int>(&QSpinBox::valueChanged), this, &OptionsDialog::blockmaxweight_changed);

    layout->addStretch(1);
}

// Leaves the radio choice alone when switching off, so switching on again brings back the same
// mode.
void OptionsDialog::applyDustDynamicRule(bool enabled)
{
    dustdynamic_multiplier->setEnabled(enabled);
    // Enables or disables the whole row, radio button and labels included. This also enables both
    // number fields, which the last two lines then correct.
    setSiblingsEnabled(dustdynamic_target_blocks, enabled);
    setSiblingsEnabled(dustdynamic_mempool_kvB, enabled);
    if (!enabled) return;
    // A choice is needed once the limit is on; with neither button chosen, the fee estimate is
    // taken.
    if (!dustdynamic_mempool->isChecked()) dustdynamic_target->setChecked(true);
    // Set explicitly, because a radio button that was already checked sends no toggled signal.
    dustdynamic_target_blocks->setEnabled(dustdynamic_target->isChecked());
    dustdynamic_mempool_kvB->setEnabled(dustdynamic_mempool->isChecked());
}

// Changes only whether widgets can be used, not their values or check marks.
void OptionsDialog::applyRejectUnknownScriptsRule(bool enabled)
{
    // The check boxes in this list have no row property, so setSiblingsEnabled would end in its
    // Assert for them.
    for (QWidget* w : std::initializer_list<QWidget*>{rejectunknownwitness, rejectbarepubkey, rejectbaremultisig, permitephemeral,
                                                      rejectbareanchor, rejectbaredatacarrier, rejectparasites, rejecttokens}) {
        w->setEnabled(enabled);
    }
    // Here the surrounding text is switched as well. The multiplier's row contains
    // dustdynamic_enable, so that box becomes usable again together with the rule.
    for (QWidget* w : std::initializer_list<QWidget*>{dustrelayfee, maxscriptsize, maxtxlegacysigops, dustdynamic_multiplier}) {
        setSiblingsEnabled(w, enabled);
    }
    // The loop above enabled the multiplier whatever its check box says. With the rule on but the
    // dynamic limit off, the box stays usable while the multiplier and both sub-rows are disabled
    // here.
    if (!enabled || !dustdynamic_enable->isChecked()) {
        dustdynamic_multiplier->setEnabled(false);
        setSiblingsEnabled(dustdynamic_target_blocks, false);
        setSiblingsEnabled(dustdynamic_mempool_kvB, false);
    } else {
        applyDustDynamicRule(true);
    }
}

void OptionsDialog::incrementalrelayfee_changed()
{
    if (m_rules_paused) return;
    // Works upwards only: with a relay minimum of 1500, raising the increment from 1000 to 2000
    // lifts the minimum to 2000, and lowering the increment again leaves it there.
    if (minrelaytxfee->value() < incrementalrelayfee->value()) minrelaytxfee->setValue(incrementalrelayfee->value());
}

// Keeps the priority size within the block size, and the weight between one and four times the
// block size. The setValue calls trigger the other slots, which find their conditions already met
// and stop the chain.
void OptionsDialog::blockmaxsize_changed(int i)
{
    // Loaded values arrive one by one. Without this return, a size loaded first would be compared
    // with a weight still at its initial 1 and would overwrite it.
    if (m_rules_paused) return;
    if (blockprioritysize->value() > i) blockprioritysize->setValue(i);
    // 64 bits, because four times the largest int overflows an int. The cast below is exact, as it
    // is reached only when the product is less than the weight, itself an int.
    const int64_t four_times = int64_t{4} * i;
    if (blockmaxweight->value() < i) {
        blockmaxweight->setValue(i);
    } else if (blockmaxweight->value() > four_times) {
        // With a weight of 4000, lowering the size to 500 brings the weight down to 2000.
        blockmaxweight->setValue(static_cast<int>(four_times));
    }
}

// Raising the priority size can move all three fields. From size 1000 and weight 1200, a priority
// size of 1500 lifts the size to 1500, and blockmaxsize_changed then lifts the weight to 1500.
void OptionsDialog::blockmaxsize_increase(int i)
{
    if (m_rules_paused) return;
    if (blockmaxsize->value() < i) blockmaxsize->setValue(i);
}

// The counterpart of blockmaxsize_changed: here the weight stands and the size gives way.
void OptionsDialog::blockmaxweight_changed(int i)
{
    if (m_rules_paused) return;
    // A weight of 4000 with size 800 raises the size to 1000; a weight of 600 with size 1000
    // lowers it to 600, and the priority size follows if it was larger. The division rounds down,
    // so a weight under 4 gives 0 and does not raise the size.
    if (blockmaxsize->value() < i / 4) {
        blockmaxsize->setValue(i / 4);
    } else if (blockmaxsize->value() > i) {
        blockmaxsize->setValue(i);
    }
}
