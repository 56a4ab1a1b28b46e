// The options dialog: completing the form, binding the widgets to the settings model, OK, Cancel
// and Reset, the configuration file, the status line, the two size questions, the proxy checks
// and the warning colours.

#include <qt/optionsdialog.h>
#include "ui_optionsdialog.h"

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qvaluecombobox.h>
#include <qt/scrollingbody.h>
#include <qt/vorlaneamountfield.h>
#include <qt/vorlaneunits.h>

#include <blockfilter.h>
#include <common/args.h>
#include <common/system.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <node/mempool_args.h>
#include <script/outputtype.h>
#include <util/strencodings.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFontDialog>
#include <QFontInfo>
#include <QInputDialog>
#include <QIntValidator>
#include <QLocale>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace {

constexpr int INT_MAX_VALUE{std::numeric_limits<int>::max()};
/** How long the passing restart text stays. */
constexpr int STATUS_CLEAR_MS{10'000};
const QString PRODUCT_NAME{QStringLiteral("Halmiret")};

/** The warning colour for text on `background`. */
QString WarningColour(const QColor& background)
{
    return QColor(GUIUtil::IsDarkColor(background) ? QStringLiteral("#FF8080") : QStringLiteral("#FF0000")).name();
}

/** The background a field is drawn on. Its own palette cannot tell once a style sheet colours
 *  its text (the style sheet pins that palette), so it is read from the palette the field
 *  inherits. */
QColor FieldBackground(const QWidget* w)
{
    const QWidget* from = w->parentWidget() ? w->parentWidget() : w;
    return from->palette().color(w->backgroundRole());
}

// The font choice an entry carries, or nullopt for one without, such as "Custom…". The type is
// checked first because value() on another type would quietly return a default-constructed choice.
std::optional<OptionsModel::FontChoice> ItemFontChoice(const QComboBox* cb, int index)
{
    const QVariant data = cb->itemData(index);
    if (data.userType() != qMetaTypeId<OptionsModel::FontChoice>()) return std::nullopt;
    return data.value<OptionsModel::FontChoice>();
}

/** Selects the entry holding `fc`, inserting one at the top when none does; its index. */
int setFontChoice(QComboBox* cb, const OptionsModel::FontChoice& fc)
{
    // An entry without a font choice gives nullopt, which equals no choice, so "Custom…" is never
    // picked here.
    for (int i = cb->count() - 1; i >= 0; --i) {
        if (ItemFontChoice(cb, i) == fc) {
            cb->setCurrentIndex(i);
            return i;
        }
    }
    {
        // The insert moves the selected entry down, say from 0 to 1, and the handler must not run
        // for that shift. Selecting 0 afterwards is then a real change, which runs it once with
        // the new entry.
        const QSignalBlocker blocker(cb);
        cb->insertItem(0, QFontInfo(OptionsModel::fontForChoice(fc)).family(), QVariant::fromValue(fc));
    }
    cb->setCurrentIndex(0);
    return 0;
}

/** The embedded font, the system's fixed-pitch font and "Custom…" (which asks for a font). */
void setupFontOptions(QComboBox* cb, QLabel* preview)
{
    // The first two entries carry a choice as their data; the third carries none, and that is how
    // the handler tells "Custom…" apart. Adding the first entry to the empty box already selects
    // it, before any handler is connected.
    const OptionsModel::FontChoice embedded{OptionsModel::FontChoiceAbstract::EmbeddedFont};
    cb->addItem(QObject::tr("%1").arg(GUIUtil::MonospaceFont(true).family()), QVariant::fromValue(embedded));
    cb->addItem(QObject::tr("Default system font \"%1\"").arg(GUIUtil::MonospaceFont(false).family()),
                QVariant::fromValue(OptionsModel::UseBestSystemFont));
    cb->addItem(QObject::tr("Custom…"));

    // The entry selected before the last change: where a cancelled font dialog returns to.
    auto selected = std::make_shared<int>(cb->currentIndex());
    // An entry with a choice is previewed and remembered; "Custom…" asks for a font and selects
    // the entry for it. The box thus does not come to rest on "Custom…", which matters because
    // valuesToWrite takes the selected entry's data.
    const auto handler = [cb, preview, selected](int index) {
        QFont font;
        if (const auto choice = ItemFontChoice(cb, index)) {
            font = OptionsModel::fontForChoice(*choice);
        } else {
            bool ok{false};
            font = QFontDialog::getFont(&ok, GUIUtil::MonospaceFont(false), cb->parentWidget(), QString());
            if (!ok) {
                // Going back to the earlier entry is no new choice, so the handler is kept from
                // running for it.
                const QSignalBlocker blocker(cb);
                cb->setCurrentIndex(*selected);
                return;
            }
            // Selecting the font's entry enters this handler again for that entry. The index is
            // then replaced, so what is remembered is the font's entry and not "Custom…".
            index = setFontChoice(cb, OptionsModel::FontChoice{font});
        }
        if (preview) preview->setFont(font);
        *selected = index;
    };
    QObject::connect(cb, qOverload<int>(&QComboBox::currentIndexChanged), cb, handler);
    // The initial selection was made before the connection, so the preview is set by hand.
    handler(cb->currentIndex());
}

/** Equal values; a font choice (which QVariant cannot compare) by its own equality. */
bool SameValue(const QVariant& a, const QVariant& b)
{
    const int font = qMetaTypeId<OptionsModel::FontChoice>();
    if (a.userType() == font && b.userType() == font) {
        return a.value<OptionsModel::FontChoice>() == b.value<OptionsModel::FontChoice>();
    }
    return a == b;
}

} // namespace

ProxyAddressValidator::ProxyAddressValidator(QObject* parent) : QValidator(parent) {}

QValidator::State ProxyAddressValidator::validate(QString& input, int& /*pos*/) const
{
    const std::string text = input.toStdString();
    uint16_t port{0};
    std::string host;
    // The port has fields of its own.
    if (!SplitHostAndPort(text, port, host) || port != 0) return QValidator::Invalid;
    // 9050 only completes the endpoint for the check and is not kept; the port in use comes from
    // the port field.
    const Proxy proxy{LookupNumericService(text, 9050), /*random_credentials=*/true};
    return proxy.m_endpoint.IsValid() ? QValidator::Acceptable : QValidator::Invalid;
}

// Lets the page widen with the area and blends it into its surroundings. The style rules select by
// the object name "scroll", so the name and the rules have to change together.
ModScrollArea::ModScrollArea()
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setObjectName(QStringLiteral("scroll"));
    setStyleSheet(QStringLiteral("QScrollArea#scroll, QScrollArea#scroll > QWidget > QWidget { background: transparent; } "
                                 "QScrollArea#scroll > QWidget > QScrollBar { background: palette(base); }"));
}

// The area takes ownership of `w`, as QScrollArea::setWidget does. It has no parent itself yet, so
// the caller has to place it in a layout or tab, or delete it.
ModScrollArea* ModScrollArea::fromWidget(QWidget* w)
{
    auto* area = new ModScrollArea;
    area->setWidget(w);
    return area;
}

// Asks for the page's full size plus room for the vertical bar, so the bar does not cut into the
// page's width when it shows: a page of 400 by 300 with a bar 16 wide gives 416 by 300.
QSize ModScrollArea::sizeHint() const
{
    const QSize page = widget() ? widget()->sizeHint() : QSize{};
    return {page.width() + verticalScrollBar()->sizeHint().width(), page.height()};
}

// Keeps the page's minimum width but only two text lines of height, so that a small screen shrinks
// the area and scrolls instead of forcing the dialog to be tall.
QSize ModScrollArea::minimumSizeHint() const
{
    const QSize page = widget() ? widget()->minimumSizeHint() : QSize{};
    return {page.width() + verticalScrollBar()->sizeHint().width(), 2 * fontMetrics().height()};
}

// Builds what needs no stored settings: limits, validators, combo entries, the mapper and the
// links between widgets. The values come later, in setModel; by then the fields need their entries
// and limits, or loading would clamp or miss a stored value.
OptionsDialog::OptionsDialog(QWidget* parent, bool enableWallet)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      ui(new Ui::OptionsDialog)
{
    ui->setupUi(this);
    // The tabs take the height of the page shown; what the dialog has beyond it goes below the
    // line of overridden options, which so stays right under the page.
    ui->verticalLayout->insertStretch(ui->verticalLayout->indexOf(ui->frame) + 1, 1);
    // The dialog takes the height each page prefers, also the page it is to open on: a taller
    // page is not squeezed, a shorter one leaves no empty band (the screen bounds it, and the
    // dialog then scrolls).
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, [this] {
        // A maximised or full-screen window keeps its size.
        if (isMaximized() || isFullScreen()) return;
        // Once the body scrolls (a tall page on a small screen), it is the body's preferred
        // height at its width, with what is around it, that fits the page.
        QWidget* area{GUIUtil::ScrollingBodyOf(this)};
        QWidget* body{area ? static_cast<QScrollArea*>(area)->widget() : this};
        QLayout* form{body->layout()};
        // The page has just changed, so the layout is recomputed before its hints are read.
        form->activate();
        const int prefers{form->hasHeightForWidth() ? form->totalHeightForWidth(body->width())
                                                    : form->totalSizeHint().height()};
        // The height outside the scroll area: a dialog 620 high with an area of 540 has 80 around
        // it, and a body that prefers 500 then gives a new height of 580.
        const int around{area ? height() - area->height() : 0};
        resize(width(), std::max(prefers + around, minimumHeight()));
    });

    // A child of the dialog, so a pending timeout goes with it.
    m_status_timer = new QTimer(this);
    m_status_timer->setSingleShot(true);
    m_status_timer->setInterval(STATUS_CLEAR_MS);
    connect(m_status_timer, &QTimer::timeout, this, &OptionsDialog::clearStatusLabel);

    // Main tab.
    ui->databaseCache->setRange(4, INT_MAX_VALUE);
    // With a count of 4 this allows -4 to 15, and the thread warning shows from 5 up.
    ui->threadsScriptVerif->setRange(-HardwareThreadCount(), 15);
    for (QLabel* warning : {ui->threadsWarning, ui->pruneWarning}) {
        warning->setVisible(false);
        warning->setWordWrap(true);
        warning->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
    }
    // The size can be edited only in the fully checked state; a partially checked box, which
    // setMapper may load, leaves it disabled like an unchecked one.
    ui->pruneSizeMiB->setEnabled(false);
    connect(ui->prune, &QCheckBox::stateChanged, this, [this](int state) { ui->pruneSizeMiB->setEnabled(state == Qt::Checked); });

    // Network tab.
    ui->networkPort->setValidator(new QIntValidator(1024, 65535, this));
    connect(ui->networkPort, &QLineEdit::textChanged, this, &OptionsDialog::checkLineEdit);
    ui->proxyIp->setEnabled(false);
    ui->proxyPort->setEnabled(false);
    ui->proxyPort->setValidator(new QIntValidator(1, 65535, this));
    ui->proxyIpTor->setEnabled(false);
    ui->proxyPortTor->setEnabled(false);
    ui->proxyPortTor->setValidator(new QIntValidator(1, 65535, this));
    // The cast makes this QWidget's own setEnabled, even if QValidatedLineEdit declares one of the
    // same name. The validation comes last because it skips a port whose field is disabled.
    connect(ui->connectSocks, &QCheckBox::toggled, this, [this](bool on) {
        static_cast<QWidget*>(ui->proxyIp)->setEnabled(on);
        ui->proxyPort->setEnabled(on);
        updateProxyValidationState();
    });
    connect(ui->connectSocksTor, &QCheckBox::toggled, this, [this](bool on) {
        static_cast<QWidget*>(ui->proxyIpTor)->setEnabled(on);
        ui->proxyPortTor->setEnabled(on);
        updateProxyValidationState();
    });
    ui->maxuploadtarget->setRange(144, INT_MAX_VALUE);
    connect(ui->maxuploadtargetCheckbox, &QCheckBox::toggled, ui->maxuploadtarget, &QWidget::setEnabled);

    buildPolicyRows();

    if (enableWallet) {
        for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
            const auto [name, description] = GetOutputTypeDisplay(type);
            ui->addressType->addItem(name, QString::fromStdString(FormatOutputType(type)));
            ui->addressType->setItemData(ui->addressType->count() - 1, description, Qt::ToolTipRole);
        }
    } else {
        // removeTab takes the page out without deleting it, so setMapper can still map the wallet
        // fields. OK looks for invalid text only on the tabs still present, and wallet values
        // unchanged since loading are not written.
        ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tabWallet));
        ui->thirdPartyTxUrlsLabel->setVisible(false);
        ui->thirdPartyTxUrls->setVisible(false);
    }

    // These texts come from the form with a %1 in them. It can be filled only once, so this
    // belongs here and not in code that runs again.
    ui->externalSignerPath->setToolTip(ui->externalSignerPath->toolTip().arg(PRODUCT_NAME));
    ui->vorlaneAtStartup->setToolTip(ui->vorlaneAtStartup->toolTip().arg(PRODUCT_NAME));
    ui->vorlaneAtStartup->setText(ui->vorlaneAtStartup->text().arg(PRODUCT_NAME));
    ui->openVorlaneConfButton->setToolTip(ui->openVorlaneConfButton->toolTip().arg(PRODUCT_NAME));
    ui->lang->setToolTip(ui->lang->toolTip().arg(PRODUCT_NAME));

    // Languages: the default, then every embedded catalogue by its native name.
    ui->lang->addItem(QStringLiteral("(") + tr("default") + QStringLiteral(")"), QString());
    // A catalogue name with an underscore, such as "pt_BR", also gets its country, so that
    // variants of one language can be told apart. The name itself is the entry's data; the default
    // entry has a null string.
    for (const QString& name : QDir(QStringLiteral(":translations")).entryList()) {
        const QLocale locale(name);
        QString text = locale.nativeLanguageName();
        if (name.contains(QLatin1Char('_'))) text += QStringLiteral(" - ") + locale.nativeCountryName();
        ui->lang->addItem(text + QStringLiteral(" (") + name + QStringLiteral(")"), name);
    }

    ui->unit->setModel(new VorlaneUnits(this));

    // ManualSubmit keeps edits in the widgets until OK, so Cancel has nothing to undo. Vertical
    // orientation makes each mapped section a row of the model, which is why setMapper can use
    // option IDs as sections.
    mapper = new QDataWidgetMapper(this);
    mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    mapper->setOrientation(Qt::Vertical);
    // The mapper installs its delegate as event filter on a widget when that widget is mapped, so
    // the delegate has to be set before setMapper runs. Esc in a mapped field then closes the
    // dialog through reject.
    auto* delegate = new GUIUtil::ItemDelegate(mapper);
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &OptionsDialog::reject);
    mapper->setItemDelegate(delegate);

    ui->proxyIp->installCheckValidator(new ProxyAddressValidator(this));
    ui->proxyIpTor->installCheckValidator(new ProxyAddressValidator(this));
    // The two addresses and the two ports are judged together, so a change in one of them rechecks
    // them all.
    connect(ui->proxyIp, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyIpTor, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyPort, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyPortTor, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);

    // Without a tray the boxes stay off and disabled, and setMapper leaves them unmapped, so OK
    // does not overwrite the stored choices with this forced state.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        for (QCheckBox* box : {ui->showTrayIcon, ui->minimizeToTray}) {
            box->setChecked(false);
            box->setEnabled(false);
        }
    }

    setupFontOptions(ui->moneyFont, ui->moneyFont_preview);
    setupFontOptions(ui->qrFont, ui->qrFont_preview);
    // A font's family names can be long; the choices give way to a narrow screen and show
    // whole in their list.
    for (QComboBox* choice : {ui->moneyFont, ui->qrFont}) {
        choice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        choice->setMinimumContentsLength(16);
        choice->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        choice->view()->setMinimumWidth(choice->view()->sizeHintForColumn(0));
    }
    // The QR-code font is not offered.
    ui->qrFontLabel->setVisible(false);
    // The hidden box is still loaded by setModel and read by valuesToWrite, so the stored font
    // stays unchanged on OK.
    ui->qrFont->setVisible(false);
    ui->qrFont_preview->setVisible(false);

    adjustSize();
    GUIUtil::AddCloseShortcut(this);
    updateThemeColors();
}

OptionsDialog::~OptionsDialog()
{
    delete ui;
}

// Only the main and network tabs can be asked for here; another value leaves the page as it is. A
// real switch fires currentChanged, which also refits the dialog's height.
void OptionsDialog::setCurrentTab(OptionsDialog::Tab tab)
{
    QWidget* page{nullptr};
    if (tab == TAB_MAIN) page = ui->tabMain;
    if (tab == TAB_NETWORK) page = ui->tabNetwork;
    if (page && ui->tabWidget->currentWidget() != page) ui->tabWidget->setCurrentWidget(page);
}

void OptionsDialog::setClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
}

// Without a model this gives an invalid QVariant, which converts to 0, false or an empty string.
QVariant OptionsDialog::readOption(int option) const
{
    if (!model) return {};
    return model->data(model->index(option, 0), Qt::EditRole);
}

// Writes one option straight to the model, passing by the mapper. The result of setData is not
// looked at: failures arrive through the model's signals that setModel connects.
void OptionsDialog::writeOption(int option, const QVariant& value)
{
    if (model) model->setData(model->index(option, 0), value, Qt::EditRole);
}

// Loads the stored values into the form in an order that matters: limits first, then the mapper,
// then the values in force, then the snapshot that OK compares against. The restart triggers are
// connected after that, so that loading itself raises no restart text.
void OptionsDialog::setModel(OptionsModel* new_model)
{
    model = new_model;
    if (model) {
        // The old value stays in force (the model reads it back into the field): say why.
        connect(model, &OptionsModel::settingNotStored, this, [this](const QString& name) {
            QMessageBox::critical(this, tr("Setting not saved"),
                                  tr("The settings file could not be written, so \"%1\" keeps its previous value. "
                                     "Check that the data directory's disk has room and can be written to.")
                                      .arg(name));
        });
        connect(model, &OptionsModel::rwConfigNotWritten, this, [this](const QString& file, const QString& name) {
            QMessageBox::critical(
                this, tr("Setting not saved"),
                tr("The read-write configuration file %1 could not be written, so \"%2\" keeps its "
                   "previous value. Check that the data directory's disk has room and can be written to.")
                    .arg(file, name));
        });
        if (model->isRestartRequired()) showRestartWarning(true);
        // Has to come before the mapper fills the field: a spin box clamps what it is given, so a
        // stored 20000 could end up as the form's own upper limit.
        ui->pruneSizeMiB->setRange(550, INT_MAX_VALUE);
        const QString overridden = model->getOverriddenByCommandLine();
        ui->overriddenByCommandLineLabel->setText(overridden.isEmpty() ? tr("none") : overridden);

        {
            // The fields are filled one after another: a rule firing on the way would move a
            // field loaded earlier, and OK would then write a value the user never chose.
            const QScopedValueRollback paused{m_rules_paused, true};
            // The mapper drops its mappings when its model is replaced, so mapping follows
            // setModel; toFirst then copies the model's first column into the mapped widgets. The
            // values in force come after that, or the stored ones would replace them.
            mapper->setModel(model);
            setMapper();
            mapper->toFirst();
            showValuesInForce();
        }

        // The fonts are not mapped, since a box may need a new entry for the stored font.
        // Selecting another entry also updates the preview, through the handler.
        setFontChoice(ui->moneyFont, readOption(OptionsModel::FontForMoney).value<OptionsModel::FontChoice>());
        setFontChoice(ui->qrFont, readOption(OptionsModel::FontForQRCodes).value<OptionsModel::FontChoice>());
        updateDefaultProxyNets();
        // "pv" holds the last value that was agreed on; the two size questions put it back when
        // the user cancels. Starting from the loaded values gives the first cancel something to
        // return to.
        maxmempool->setProperty("pv", maxmempool->value());
        limitdescendantsize->setProperty("pv", limitdescendantsize->value());
        // Applied once by hand, now that the pause is over, from the loaded state of the box.
        applyRejectUnknownScriptsRule(rejectunknownscripts->isChecked());
        // Taken last, when loading has settled: a value clamped by a range, forced by the command
        // line or lowered to the weight limit counts as loaded, so OK does not store it unless the
        // user changes the field.
        m_loaded_values = valuesToWrite();
    }
    connectRestartTriggers();
    // Set by hand, since the value was loaded before the trigger for this warning was connected.
    ui->threadsWarning->setVisible(ui->threadsScriptVerif->value() > HardwareThreadCount());
}

void OptionsDialog::showValuesInForce()
{
    // A setting given on the command line wins over the stored one the mapper loaded: show what
    // the node runs with, and keep it from being edited, since a change would not take effect.
    const struct {
        QCheckBox* box;
        const char* name;
        bool fallback;
    } forced[] = {{ui->enableServer, "server", false}, {ui->allowIncoming, "listen", true}};
    for (const auto& [box, name, fallback] : forced) {
        if (!model->node().isSettingIgnoredByConfig(name)) continue;
        box->setChecked(g_args.GetBoolValue(std::string{"-"} + name, fallback));
        box->setEnabled(false);
    }
    // A block is never larger than its weight, so without a size limit of its own the weight
    // limit is the size in force; the field cannot hold the unlimited default.
    blockmaxsize->setValue(std::min(blockmaxsize->value(), blockmaxweight->value()));
}

// Links the fields whose change needs a restart to the status line. Check boxes use clicked, which
// setChecked does not emit; valueChanged and textChanged also fire for changes made by code, so
// the links have to be made after loading.
void OptionsDialog::connectRestartTriggers()
{
    // Both lambdas turn the new value into the kind of message: a tick or a nonzero number gives
    // the lasting text, an untick or 0 the passing one. A prune size, being at least 550, gives
    // the lasting text.
    const auto persistent = [this](bool on) { showRestartWarning(on); };
    const auto nonzero = [this](int v) { showRestartWarning(v != 0); };
    connect(ui->prune, &QCheckBox::clicked, this, persistent);
    connect(ui->prune, &QCheckBox::clicked, this, &OptionsDialog::togglePruneWarning);
    connect(ui->pruneSizeMiB, qOverload<int>(&QSpinBox::valueChanged), this, nonzero);
    connect(ui->databaseCache, qOverload<int>(&QSpinBox::valueChanged), this, nonzero);
    connect(ui->externalSignerPath, &QLineEdit::textChanged, ui->externalSignerPath, [this] { showRestartWarning(false); });
    connect(ui->threadsScriptVerif, qOverload<int>(&QSpinBox::valueChanged), this, nonzero);
    connect(ui->threadsScriptVerif, qOverload<int>(&QSpinBox::valueChanged), this,
            [this](int v) { ui->threadsWarning->setVisible(v > HardwareThreadCount()); });
    connect(ui->spendZeroConfChange, &QCheckBox::clicked, this, persistent);
    connect(ui->networkPort, &QLineEdit::textChanged, this, [this] { showRestartWarning(); });
    for (QCheckBox* box : {ui->allowIncoming, ui->enableServer, ui->connectSocks, ui->connectSocksTor,
                           ui->peerbloomfilters, ui->peerblockfilters, rejectspkreuse}) {
        connect(box, &QCheckBox::clicked, this, persistent);
    }
    connect(ui->lang, &QValueComboBox::valueChanged, ui->lang, [this] { showRestartWarning(false); });
    connect(ui->thirdPartyTxUrls, &QLineEdit::textChanged, ui->thirdPartyTxUrls, [this] { showRestartWarning(false); });
}

// Binds each plain option to its widget by model row. Options that need more than a direct copy
// (prune, upload target, the value combos, dust) are set from readOption here and stay unmapped;
// valuesToWrite has to list each of those by hand, or OK would drop its changes.
void OptionsDialog::setMapper()
{
    const auto map = [this](QWidget* w, OptionsModel::OptionID option) { mapper->addMapping(w, option); };
    map(ui->vorlaneAtStartup, OptionsModel::StartAtStartup);
    map(ui->threadsScriptVerif, OptionsModel::ThreadsScriptVerif);
    map(ui->databaseCache, OptionsModel::DatabaseCache);
    const Qt::CheckState prune_state = [this] {
        const QVariant v = readOption(OptionsModel::Prune);
        bool ok{false};
        const int n = v.toInt(&ok);
        // A value that is no check state shows unchecked.
        return ok && n >= Qt::Unchecked && n <= Qt::Checked ? static_cast<Qt::CheckState>(n) : Qt::Unchecked;
    }();
    // The third state is offered only if it is what is stored; otherwise a click goes between on
    // and off.
    if (prune_state == Qt::PartiallyChecked) ui->prune->setTristate(true);
    ui->prune->setCheckState(prune_state);
    // Mapped, unlike the prune state, so valuesToWrite lists it after that state.
    map(ui->pruneSizeMiB, OptionsModel::PruneSizeMiB);

    map(walletrbf, OptionsModel::WalletRBF);
    map(ui->addressType, OptionsModel::AddressType);
    map(ui->spendZeroConfChange, OptionsModel::SpendZeroConfChange);
    map(ui->coinControlFeatures, OptionsModel::CoinControlFeatures);
    map(ui->subFeeFromAmount, OptionsModel::SubFeeFromAmount);
    map(ui->externalSignerPath, OptionsModel::ExternalSignerPath);
    map(ui->m_enable_psbt_controls, OptionsModel::EnablePSBT);

    map(ui->networkPort, OptionsModel::NetworkPort);
    map(mapPortUpnp, OptionsModel::MapPortUPnP);
    map(ui->mapPortNatpmp, OptionsModel::MapPortNatpmp);
    map(ui->allowIncoming, OptionsModel::Listen);
    map(ui->enableServer, OptionsModel::Server);
    map(ui->connectSocks, OptionsModel::ProxyUse);
    map(ui->proxyIp, OptionsModel::ProxyIP);
    map(ui->proxyPort, OptionsModel::ProxyPort);
    map(ui->connectSocksTor, OptionsModel::ProxyUseTor);
    map(ui->proxyIpTor, OptionsModel::ProxyIPTor);
    map(ui->proxyPortTor, OptionsModel::ProxyPortTor);

    // The upload target: 0 means none; a stored target below the field's minimum lowers it.
    if (const int target = readOption(OptionsModel::MaxUploadTarget).toInt(); target != 0) {
        // With a stored target of 100, a limit of 144 would clamp the value and the field would
        // show 144.
        if (target < ui->maxuploadtarget->minimum()) ui->maxuploadtarget->setMinimum(target);
        ui->maxuploadtargetCheckbox->setChecked(true);
        ui->maxuploadtarget->setEnabled(true);
        ui->maxuploadtarget->setValue(target);
    } else {
        ui->maxuploadtargetCheckbox->setChecked(false);
        ui->maxuploadtarget->setEnabled(false);
        // With no target the field shows its minimum, ready for when the box is ticked; the 0 to
        // store comes from the unticked box in valuesToWrite.
        ui->maxuploadtarget->setValue(ui->maxuploadtarget->minimum());
    }

    map(ui->peerbloomfilters, OptionsModel::PeerBloomFilters);
    map(ui->peerblockfilters, OptionsModel::PeerBlockFilters);
    // Filters cannot be built for blocks already pruned away.
    if (prune_state != Qt::Unchecked && model && !model->node().hasBasicBlockFilterIndex()) {
        // A partially checked prune box disables this too, not only a fully checked one.
        ui->peerblockfilters->setEnabled(false);
        ui->peerblockfilters->setToolTip(ui->peerblockfilters->toolTip() + QLatin1Char(' ') +
                                         tr("(only available if enabled at least once before turning on pruning)"));
    }

    map(blockreconstructionextratxn, OptionsModel::BlockReconstructionExtraTxn);
    map(blockreconstructionextratxnsize, OptionsModel::BlockReconstructionExtraTxnSize);

    loadValueCombo(mempoolreplacement, OptionsModel::MempoolReplacement);
    loadValueCombo(mempooltruc, OptionsModel::MempoolTRUC);
    map(maxorphantx, OptionsModel::MaxOrphanTx);
    map(maxmempool, OptionsModel::MaxMempool);
    map(incrementalrelayfee, OptionsModel::IncrementalRelayFee);
    map(mempoolexpiry, OptionsModel::MempoolExpiry);

    map(rejectunknownscripts, OptionsModel::RejectUnknownScripts);
    map(rejectunknownwitness, OptionsModel::RejectUnknownWitness);
    map(rejectparasites, OptionsModel::RejectParasites);
    map(rejecttokens, OptionsModel::RejectTokens);
    map(subdustfeepenalty, OptionsModel::SubDustFeePenalty);
    map(rejectspkreuse, OptionsModel::RejectSpkReuse);
    map(minrelaytxfee, OptionsModel::MinRelayTxFee);
    map(minrelaycoinblocks, OptionsModel::MinRelayCoinblocks);
    map(minrelaymaturity, OptionsModel::MinRelayMaturity);
    map(bytespersigop, OptionsModel::BytesPerSigOp);
    map(bytespersigopstrict, OptionsModel::BytesPerSigOpStrict);
    map(limitancestorcount, OptionsModel::LimitAncestorCount);
    map(limitancestorsize, OptionsModel::LimitAncestorSize);
    map(limitdescendantcount, OptionsModel::LimitDescendantCount);
    map(limitdescendantsize, OptionsModel::LimitDescendantSize);
    map(rejectbarepubkey, OptionsModel::RejectBarePubkey);
    map(rejectbaremultisig, OptionsModel::RejectBareMultisig);
    map(rejectbareanchor, OptionsModel::RejectBareAnchor);
    map(rejectbaredatacarrier, OptionsModel::RejectBareDatacarrier);
    map(maxscriptsize, OptionsModel::MaxScriptSize);
    map(maxtxlegacysigops, OptionsModel::MaxTxLegacySigops);
    map(datacarriercost, OptionsModel::DatacarrierCost);
    map(datacarriersize, OptionsModel::DatacarrierSize);
    map(rejectnonstddatacarrier, OptionsModel::RejectNonStdDatacarrier);
    map(dustrelayfee, OptionsModel::DustRelayFee);
    loadValueCombo(permitephemeral, OptionsModel::PermitEphemeral);
    loadDustDynamic();

    map(blockmintxfee, OptionsModel::BlockMinTxFee);
    map(blockmaxsize, OptionsModel::BlockMaxSize);
    map(blockprioritysize, OptionsModel::BlockPrioritySize);
    map(blockmaxweight, OptionsModel::BlockMaxWeight);

    // Has to agree with the test in the constructor, which forces both boxes off where there is no
    // tray.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        map(ui->showTrayIcon, OptionsModel::ShowTrayIcon);
        map(ui->minimizeToTray, OptionsModel::MinimizeToTray);
    }
    map(ui->minimizeOnClose, OptionsModel::MinimizeOnClose);
    map(ui->peersTabAlternatingRowColors, OptionsModel::PeersTabAlternatingRowColors);
    map(ui->lang, OptionsModel::Language);
    map(ui->unit, OptionsModel::DisplayUnit);
    map(ui->displayAddresses, OptionsModel::DisplayAddresses);
    map(ui->thirdPartyTxUrls, OptionsModel::ThirdPartyTxUrls);
}

void OptionsDialog::loadValueCombo(QValueComboBox* combo, int option)
{
    const QVariant stored = readOption(option);
    // Matched by the entry's data and not by its label, case included; no match gives -1.
    int index = combo->findData(stored, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A value no entry holds gets an entry of its own, so an OK keeps it.
    if (index < 0) {
        combo->addItem(stored.toString(), stored);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

// Spreads one text option over several widgets, the reverse of what valuesToWrite composes. A text
// that does not parse leaves the widgets as they were.
void OptionsDialog::loadDustDynamic()
{
    const auto parsed = ParseMempoolOptionValue(readOption(OptionsModel::DustDynamic).toString().toStdString(), /*max_target=*/0);
    if (!parsed) return;
    // The sign of the position picks the kind: -6 is a target of 6 blocks, 6 a mempool of 6 kvB,
    // and 0 means off. The multiplier is in thousandths, so 3000 shows as 3.
    const auto [position, multiplier] = parsed.value();
    if (position == 0) {
        dustdynamic_enable->setChecked(false);
        return;
    }
    dustdynamic_multiplier->setValue(multiplier / 1000.0);
    if (position < 0) {
        dustdynamic_target->setChecked(true);
        dustdynamic_target_blocks->setValue(-position);
    } else {
        dustdynamic_mempool->setChecked(true);
        dustdynamic_mempool_kvB->setValue(position);
    }
    dustdynamic_enable->setChecked(true);
}

// Checks the text fields, writes what changed and closes. The first invalid field stops everything
// before any write, so a refused form stores nothing; its tab is brought up with the text
// selected.
void OptionsDialog::on_okButton_clicked()
{
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        QWidget* page = ui->tabWidget->widget(i);
        // Only the page's direct children are looked at. The line edit inside a spin box belongs
        // to the spin box, which keeps its own range, so it does not turn up here.
        for (QObject* child : page->children()) {
            auto* edit = qobject_cast<QLineEdit*>(child);
            if (!edit || edit->hasAcceptableInput()) continue;
            // A stored value the validator would refuse may stay as it is.
            if (QVariant(edit->text()) == readOption(mapper->mappedSection(edit))) continue;
            ui->tabWidget->setCurrentWidget(page);
            edit->setFocus(Qt::OtherFocusReason);
            edit->selectAll();
            QMessageBox::critical(this, tr("Invalid setting"), tr("The value entered is invalid."), QMessageBox::Ok);
            return;
        }
    }

    if (model) {
        // Each write makes the mapper fill that field again from the model; the rules stay still
        // meanwhile, or a refill would move a field not yet written.
        const QScopedValueRollback paused{m_rules_paused, true};
        // The list is built once, before the first write, so a refill cannot change the values
        // being compared.
        for (const auto& [option, value] : valuesToWrite()) {
            const auto loaded = std::find_if(m_loaded_values.begin(), m_loaded_values.end(),
                                             [option = option](const auto& entry) { return entry.first == option; });
            // An option missing from the snapshot counts as changed and is written; dust is
            // missing there when it was enabled with neither of its two kinds chosen.
            if (loaded != m_loaded_values.end() && SameValue(loaded->second, value)) continue;
            // A mapped widget goes through the delegate, which takes the value from the widget
            // itself; an unmapped option has only the composed value.
            if (QWidget* w = mapper->mappedWidgetAt(option)) {
                mapper->itemDelegate()->setModelData(w, model, model->index(option, 0));
            } else {
                writeOption(option, value);
            }
        }
    }
    accept();
    // The written settings may have changed the node's proxies, so the boxes that show them are
    // worked out again.
    updateDefaultProxyNets();
}

// Lists what OK would store, as pairs of option and value, in the order of writing. setModel calls
// it for the snapshot and OK calls it again, so both sides have the same form and can be compared
// directly.
std::vector<std::pair<int, QVariant>> OptionsDialog::valuesToWrite() const
{
    std::vector<std::pair<int, QVariant>> values;
    // The composed values come first: the prune state decides where the prune size goes.
    values.emplace_back(OptionsModel::Prune, static_cast<int>(ui->prune->checkState()));
    values.emplace_back(OptionsModel::FontForMoney, ui->moneyFont->itemData(ui->moneyFont->currentIndex()));
    values.emplace_back(OptionsModel::FontForQRCodes, ui->qrFont->itemData(ui->qrFont->currentIndex()));
    // An unticked box stores 0, whatever number the disabled field still shows.
    values.emplace_back(OptionsModel::MaxUploadTarget, ui->maxuploadtargetCheckbox->isChecked() ? ui->maxuploadtarget->value() : 0);
    values.emplace_back(OptionsModel::MempoolReplacement, mempoolreplacement->value());
    values.emplace_back(OptionsModel::MempoolTRUC, mempooltruc->value());
    values.emplace_back(OptionsModel::PermitEphemeral, permitephemeral->value());
    if (!dustdynamic_enable->isChecked()) {
        values.emplace_back(OptionsModel::DustDynamic, QStringLiteral("off"));
    } else {
        // QString::number ignores the locale: the point is always the decimal separator.
        const QString multiplier = QString::number(dustdynamic_multiplier->value(), 'g', 6);
        // A multiplier of 3 and a target of 6 blocks give "3*target:6": %1 is the number, %2 the
        // multiplier. loadDustDynamic has to understand whatever is composed here.
        if (dustdynamic_target->isChecked()) {
            values.emplace_back(OptionsModel::DustDynamic, QStringLiteral("%2*target:%1").arg(QString::number(dustdynamic_target_blocks->value()), multiplier));
        } else if (dustdynamic_mempool->isChecked()) {
            values.emplace_back(OptionsModel::DustDynamic, QStringLiteral("%2*mempool:%1").arg(QString::number(dustdynamic_mempool_kvB->value()), multiplier));
        }
    }
    // Walks the rows in order of option ID and takes the mapped ones. The options added above are
    // not mapped, so none is listed twice.
    for (int option = 0; option < OptionsModel::OptionIDRowCount; ++option) {
        QWidget* w = mapper->mappedWidgetAt(option);
        if (!w) continue;
        // An empty name means the widget was mapped without naming a property; its user property
        // is read then, which is the one the mapper fills as well.
        const QByteArray name = mapper->mappedPropertyName(w);
        values.emplace_back(option, w->property(name.isEmpty() ? w->metaObject()->userProperty().name() : name.constData()));
    }
    return values;
}

void OptionsDialog::on_cancelButton_clicked()
{
    reject();
}

// Asks which policy defaults to start from, resets, and announces the shutdown through
// quitOnReset. Cancelling the question leaves the settings untouched.
void OptionsDialog::on_resetButton_clicked()
{
    if (!model) return;
    const QString data_dir = m_client_model ? m_client_model->dataDirText() : QString();
    const QString question = tr("Client restart required to activate changes.") + QStringLiteral("<br><br>") +
                             tr("Current settings will be backed up at \"%1\".").arg(data_dir) + QStringLiteral("<br><br>") +
                             tr("Client will be shut down. Do you want to proceed?");
    // The position in this list is the number written as UlmenPolicy, 0 or 1, so the order must
    // not change. The answer comes back as text and is looked up here, so the two entries must
    // also differ.
    const QStringList choices{
        tr("Use policy defaults for %1").arg(tr("Halmiret")),
        tr("Use policy defaults for %1").arg(tr("Vorlane Ulmen") + QLatin1Char(' ')),
    };
    QInputDialog ask(this);
    ask.setWindowTitle(tr("Confirm options reset"));
    ask.setLabelText(question);
    ask.setComboBoxItems(choices);
    ask.setComboBoxEditable(false);
    ask.setTextValue(choices.front());
    if (ask.exec() != QDialog::Accepted) return;

    const int choice = choices.indexOf(ask.textValue());
    // The policy is written after the reset, which could otherwise wipe it.
    model->resetSettings();
    writeOption(OptionsModel::UlmenPolicy, choice);
    close();
    Q_EMIT quitOnReset();
}

// Tells the user how the file ranks against the GUI and the command line before opening it. Esc or
// closing the box counts as Cancel; only Continue goes on.
void OptionsDialog::on_openVorlaneConfButton_clicked()
{
    QMessageBox config(QMessageBox::Information, tr("Configuration options"),
                       tr("The configuration file is used to specify advanced user options which override GUI settings. "
                          "Additionally, any command-line options will override this configuration file."),
                       QMessageBox::NoButton, this);
    QPushButton* proceed = config.addButton(tr("Continue"), QMessageBox::ActionRole);
    config.addButton(tr("Cancel"), QMessageBox::RejectRole);
    config.setDefaultButton(proceed);
    config.exec();
    if (config.clickedButton() != proceed) return;
    if (!GUIUtil::OpenConfigFile()) {
        QMessageBox::critical(this, tr("Error"), tr("The configuration file could not be opened."));
    }
}

// The second box is unticked as well as disabled, because valuesToWrite also reads disabled boxes
// and would store the tick. Qt's setupUi connects slots of this form by name, so renaming the
// widget or the slot alone cuts the link.
void OptionsDialog::on_showTrayIcon_stateChanged(int state)
{
    if (state == Qt::Checked) {
        ui->minimizeToTray->setEnabled(true);
    } else {
        ui->minimizeToTray->setChecked(false);
        ui->minimizeToTray->setEnabled(false);
    }
}

// Flips the warning on each call, so a second click on the prune box takes it away again. isHidden
// is asked because isVisible is also false while the tab is not shown.
void OptionsDialog::togglePruneWarning(bool /*enabled*/)
{
    ui->pruneWarning->setVisible(ui->pruneWarning->isHidden());
}

void OptionsDialog::showRestartWarning(bool fPersistent)
{
    if (fPersistent) {
        // A lasting text must not be cleared by the timer of an earlier passing one.
        m_status_timer->stop();
        ui->statusLabel->setText(tr("Client restart required to activate changes."));
    } else {
        ui->statusLabel->setText(tr("This change would require a client restart."));
        // Starting a running timer begins the interval again, so the text stays ten seconds after
        // the last such change.
        m_status_timer->start();
    }
}

// Runs on the timer and after a good proxy check. A restart that is still due brings the lasting
// text back, so the line does not stay empty while one is needed.
void OptionsDialog::clearStatusLabel()
{
    ui->statusLabel->clear();
    if (model && model->isRestartRequired()) showRestartWarning(true);
}

// Lowers the descendant limit to fit a smaller pool, if the user agrees;
// limitdescendantsizeFinished keeps the same rule from the other side. A pool of 4 MB allows 100
// kB, so a limit of 101 kB raises the question and one of 100 kB does not.
void OptionsDialog::maxmempoolFinished()
{
    // The product below is taken in 64 bits, since a pool above 2147 MB times 1'000'000 does not
    // fit an int.
    const int pool_mb = maxmempool->value();
    // At most 25 kB of descendants per MB of pool.
    const int64_t limit = int64_t{pool_mb} * 1'000'000 / 40'000;
    if (limitdescendantsize->value() > limit) {
        const QString text = tr("Decreasing your mempool size to %1 MB requires also decreasing your unconfirmed descendants size limit to %2 kB (currently %3 kB, on the Spam filtering tab).<br><br>Do you wish to make these changes?")
                                 .arg(pool_mb)
                                 .arg(limit)
                                 .arg(limitdescendantsize->value());
        if (QMessageBox::question(this, tr("Confirm change"), text, QMessageBox::Apply | QMessageBox::Cancel, QMessageBox::NoButton) != QMessageBox::Apply) {
            // Cancel, or closing the box, puts back the last agreed pool size and leaves the
            // descendant limit alone.
            maxmempool->setValue(maxmempool->property("pv").toInt());
            return;
        }
        // The cast loses nothing, as the limit is below the field's own int value here. The other
        // field's "pv" moves too, or a later cancel there would return to a size this pool no
        // longer allows.
        limitdescendantsize->setValue(static_cast<int>(limit));
        limitdescendantsize->setProperty("pv", static_cast<int>(limit));
    }
    maxmempool->setProperty("pv", maxmempool->value());
}

// Here the pool is raised to fit the descendant limit, or the limit goes back to its "pv" when the
// user cancels.
void OptionsDialog::limitdescendantsizeFinished()
{
    const int descendant_kb = limitdescendantsize->value();
    // Rounded up so that the pool is large enough: 101 kB needs 4.04 MB, so 5, and 5 MB allow 125
    // kB, which satisfies maxmempoolFinished. 100 kB needs exactly 4.
    const double need_mb = std::ceil(descendant_kb * 40'000.0 / 1'000'000);
    if (maxmempool->value() < need_mb) {
        const int need = static_cast<int>(need_mb);
        const QString text = tr("Increasing your descendant size limit to %1 kB requires also increasing your mempool size to %2 MB (currently %3 MB, on the Mempool tab).<br><br>Do you wish to make these changes?")
                                 .arg(descendant_kb)
                                 .arg(need)
                                 .arg(maxmempool->value());
        if (QMessageBox::question(this, tr("Confirm change"), text, QMessageBox::Apply | QMessageBox::Cancel, QMessageBox::NoButton) != QMessageBox::Apply) {
            limitdescendantsize->setValue(limitdescendantsize->property("pv").toInt());
            return;
        }
        // The pool's "pv" is set here and the limit's below, so the two remembered values stay a
        // pair that fits.
        maxmempool->setValue(need);
        maxmempool->setProperty("pv", need);
    }
    limitdescendantsize->setProperty("pv", limitdescendantsize->value());
}

void OptionsDialog::setOkButtonState(bool fState)
{
    ui->okButton->setEnabled(fState);
}

// Judges the proxy fields together. A port counts only while its field is enabled, and an empty
// one reads as 0 and fails. Clearing the text goes through clearStatusLabel, so a restart that is
// due is still shown.
void OptionsDialog::updateProxyValidationState()
{
    const bool good = ui->proxyIp->isTextAcceptable() &&
                      (!ui->proxyPort->isEnabled() || ui->proxyPort->text().toInt() > 0) &&
                      (!ui->proxyPortTor->isEnabled() || ui->proxyPortTor->text().toInt() > 0);
    if (good) {
        setOkButtonState(ui->proxyIpTor->isTextAcceptable());
        clearStatusLabel();
    } else {
        setOkButtonState(false);
        ui->statusLabel->setText(tr("The supplied proxy address is invalid."));
    }
}

// Colours the field that sent the signal, so it works only as a slot: called directly, sender() is
// null and nothing happens. The empty style sheet takes the colour away once the text is
// acceptable.
void OptionsDialog::checkLineEdit()
{
    auto* edit = qobject_cast<QLineEdit*>(sender());
    if (!edit) return;
    edit->setStyleSheet(edit->hasAcceptableInput() ? QString()
                                                   : QStringLiteral("color: %1;").arg(WarningColour(FieldBackground(edit))));
}

void OptionsDialog::updateDefaultProxyNets()
{
    std::string typed = ui->proxyIp->text().toStdString();
    if (!IsUnixSocketPath(typed)) {
        // Lookup is off, so the interface does not wait for DNS. Text that is no address gives an
        // empty CNetAddr, and a port that is no number gives 0.
        const CNetAddr address = LookupHostAddress(typed, /*allow_lookup=*/false).value_or(CNetAddr{});
        typed = CService{address, ui->proxyPort->text().toUShort()}.ToStringAddrPort();
    }
    // Without a model, or with no proxy set for the network, the box is unticked.
    const auto reach = [&](Network net, QCheckBox* box) {
        Proxy proxy;
        const bool set = model && model->node().getProxySettings(net, proxy);
        box->setChecked(set && proxy.ToString() == typed);
    };
    reach(NET_IPV4, ui->proxyReachIPv4);
    reach(NET_IPV6, ui->proxyReachIPv6);
    reach(NET_ONION, ui->proxyReachTor);
}

// A colour fixed in a style sheet does not follow the palette, so it is worked out again here. The
// port field is coloured only while its text is refused; otherwise checkLineEdit leaves it without
// a colour.
void OptionsDialog::updateThemeColors()
{
    const QString colour = WarningColour(palette().color(backgroundRole()));
    ui->pruneWarning->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour));
    ui->statusLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour));
    if (!ui->networkPort->hasAcceptableInput()) {
        ui->networkPort->setStyleSheet(QStringLiteral("color: %1;").arg(WarningColour(FieldBackground(ui->networkPort))));
    }
}

void OptionsDialog::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        // The direct call recolours the labels at once; the queued one runs from the event loop
        // and is dropped if the dialog is gone by then.
        updateThemeColors();
        // The dialog hears of the change before its children take the new palette: the port
        // field's colour, which follows its own background, is set again once they have.
        QMetaObject::invokeMethod(this, &OptionsDialog::updateThemeColors, Qt::QueuedConnection);
    }
    QDialog::changeEvent(e);
}
