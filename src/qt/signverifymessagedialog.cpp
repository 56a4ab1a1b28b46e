/*
 * Signs a message with a wallet address on one tab and checks a signature on the other, reporting
 * outcomes through setStatus. The click slots read the fields, hand them to the wallet or to
 * VerifyMessage, and turn the returned enum into a status text. An event filter on the six text
 * fields wipes the current tab's status when the user returns to a field, so an old result is not
 * taken for one about new input. setStatus and updateStatusLabelColor need m_theme_colors, which
 * applyThemeColors sets at the end of the constructor and again on palette changes.
 */
#include <qt/signverifymessagedialog.h>
#include "ui_signverifymessagedialog.h"

#include <common/signmessage.h>
#include <interfaces/wallet.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_format.h>
#include <qt/guiutil_widgets.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>

#include <script/key_io.h>
#include <util/check.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>

#include <string>
#include <variant>

// Each pair is listed as error, then success, in the order of the struct's fields. The four
// colours must stay distinct, because updateStatusLabelColor recognises a status by the colour
// name in its style sheet.
const StatusLabelColors LIGHT_STATUS_COLORS{QColor(0xFF, 0x00, 0x00), QColor(0x00, 0x7D, 0x32)};
const StatusLabelColors DARK_STATUS_COLORS{QColor(0xFF, 0x80, 0x80), QColor(0x45, 0xDE, 0xB5)};

namespace {

// QColor::name gives lower-case "#rrggbb", so the light error colour becomes "QLabel { color:
// #ff0000; }". updateStatusLabelColor searches for that same spelling.
QString ColorStyleSheet(const QColor& colour)
{
    return QStringLiteral("QLabel { color: %1; }").arg(colour.name());
}

// The tag makes the label treat the text as rich text and keeps it from wrapping. The text is not
// escaped here, so pass only fixed messages, never what the user typed.
QString OneLine(const QString& text)
{
    return QStringLiteral("<nobr>") + text + QStringLiteral("</nobr>");
}

} // namespace

// The platform style is kept as a plain pointer and used again for icons on palette changes and
// for the address pickers, so it must outlive the dialog.
SignVerifyMessageDialog::SignVerifyMessageDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::SignVerifyMessageDialog),
      m_platform_style(platform_style)
{
    // setupUi also connects the on_<object>_<signal> slots by name. Renaming a widget in the form
    // or a slot here breaks that link without a compile error.
    m_ui->setupUi(this);
    setButtonIcons();

    GUIUtil::SetupAddressEntry(m_ui->addressIn_SM, this);
    GUIUtil::SetupAddressEntry(m_ui->addressIn_VM, this);

    for (QWidget* field : {static_cast<QWidget*>(m_ui->addressIn_SM), static_cast<QWidget*>(m_ui->messageIn_SM),
                           static_cast<QWidget*>(m_ui->signatureOut_SM), static_cast<QWidget*>(m_ui->addressIn_VM),
                           static_cast<QWidget*>(m_ui->messageIn_VM), static_cast<QWidget*>(m_ui->signatureIn_VM)}) {
        // Events of these child fields now reach eventFilter first; a field left out of the list
        // would not clear the status when clicked or focused.
        field->installEventFilter(this);
    }

    m_ui->signatureOut_SM->setFont(GUIUtil::MonospaceFont(false));
    m_ui->signatureIn_VM->setFont(GUIUtil::MonospaceFont(false));

    GUIUtil::AddCloseShortcut(this);
    // Has to run before any setStatus call, since it gives m_theme_colors its first value.
    applyThemeColors();
}

SignVerifyMessageDialog::~SignVerifyMessageDialog()
{
    // Frees only the structure of widget pointers; the widgets are children of the dialog and are
    // destroyed with it.
    delete m_ui;
}

void SignVerifyMessageDialog::setModel(WalletModel* model)
{
    m_model = model;
}

void SignVerifyMessageDialog::presetSignAddress(const QString& address)
{
    m_ui->addressIn_SM->setText(address);
    // Where this really gives the message field the focus, the FocusIn event passes through
    // eventFilter and also clears an earlier status of the tab.
    m_ui->messageIn_SM->setFocus();
}

void SignVerifyMessageDialog::presetVerifyAddress(const QString& address)
{
    m_ui->addressIn_VM->setText(address);
    m_ui->messageIn_VM->setFocus();
}

void SignVerifyMessageDialog::openSignTab(bool show)
{
    // The tab positions 0 for signing and 1 for verifying are also relied on by eventFilter, so
    // reordering the tabs in the form means changing both places.
    m_ui->tabWidget->setCurrentIndex(0);
    if (show) this->show();
}

void SignVerifyMessageDialog::openVerifyTab(bool show)
{
    m_ui->tabWidget->setCurrentIndex(1);
    if (show) this->show();
}

void SignVerifyMessageDialog::setButtonIcons()
{
    m_ui->addressBookButton_SM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/address-book")));
    m_ui->pasteButton_SM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/editpaste")));
    m_ui->copySignatureButton_SM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/editcopy")));
    m_ui->signMessageButton_SM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/edit")));
    m_ui->clearButton_SM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
    m_ui->addressBookButton_VM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/address-book")));
    m_ui->verifyMessageButton_VM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/transaction_0")));
    m_ui->clearButton_VM->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
}

void SignVerifyMessageDialog::setStatus(QLabel* label, bool success, const QString& text)
{
    Assert(m_theme_colors);
    label->setStyleSheet(ColorStyleSheet(success ? m_theme_colors->success : m_theme_colors->error));
    label->setText(text);
}

void SignVerifyMessageDialog::on_addressBookButton_SM_clicked()
{
    // The picker needs a loaded address table; without a model or a table the click has no effect.
    if (!m_model || !m_model->addressTableModel()) return;
    // Every receiving address of the wallet signs: a key hash in the legacy format, any other
    // (ML-DSA and witness addresses) in the simple format, so the picker offers them all.
    AddressBookPage picker(m_platform_style, AddressBookPage::Mode::Choose, AddressBookPage::Tab::Receiving, this);
    picker.attachModel(m_model->addressTableModel());
    // A cancelled picker leaves the address field as it was.
    if (picker.exec()) presetSignAddress(picker.chosenAddress());
}

void SignVerifyMessageDialog::on_pasteButton_SM_clicked()
{
    presetSignAddress(QApplication::clipboard()->text());
}

void SignVerifyMessageDialog::on_signMessageButton_SM_clicked()
{
    if (!m_model) return;
    // Cleared before any check, so a failed attempt never leaves an earlier signature standing
    // beside the new address or message.
    m_ui->signatureOut_SM->clear();

    const CTxDestination destination = AddressToDestination(m_ui->addressIn_SM->text().toStdString());
    // Checked before the unlock, so a mistyped address does not make the user enter a passphrase
    // for nothing.
    if (!IsValidDestination(destination)) {
        setStatus(m_ui->statusLabel_SM, false,
                  tr("The entered address is invalid.") + QLatin1Char(' ') + tr("Please check the address and try again."));
        return;
    }

    // The guard is a named local so that it lives until the slot returns and covers the signing
    // call below; a temporary would end on this line.
    const WalletModel::UnlockGuard unlock = m_model->beginUnlock();
    if (!unlock.isValid()) {
        setStatus(m_ui->statusLabel_SM, false, tr("Wallet unlock was cancelled."));
        return;
    }

    // Converted to UTF-8 in the same way as on the verify tab, so the same text typed in both tabs
    // gives the same bytes.
    const std::string message = m_ui->messageIn_SM->document()->toPlainText().toStdString();
    // The destination's type alone picks the format: a PKHash gives LEGACY, any other valid
    // destination SIMPLE. The user is not asked.
    const MessageSignatureFormat format =
        std::holds_alternative<PKHash>(destination) ? MessageSignatureFormat::LEGACY : MessageSignatureFormat::SIMPLE;
    std::string signature;
    // Only the OK case writes the signature field; after the others it stays empty from the clear
    // above.
    switch (m_model->wallet().signMessageWithKey(format, message, destination, signature)) {
    case SigningResult::OK:
        setStatus(m_ui->statusLabel_SM, true, OneLine(tr("Message signed.")));
        m_ui->signatureOut_SM->setText(QString::fromStdString(signature));
        break;
    case SigningResult::KEY_NOT_AVAILABLE:
        setStatus(m_ui->statusLabel_SM, false, OneLine(tr("Private key for the entered address is not available.")));
        break;
    case SigningResult::SIGN_FAILED:
        setStatus(m_ui->statusLabel_SM, false, OneLine(tr("Message signing failed.")));
        break;
    }
}

void SignVerifyMessageDialog::on_copySignatureButton_SM_clicked()
{
    GUIUtil::CopyToClipboard(m_ui->signatureOut_SM->text());
}

void SignVerifyMessageDialog::on_clearButton_SM_clicked()
{
    m_ui->addressIn_SM->clear();
    m_ui->messageIn_SM->clear();
    m_ui->signatureOut_SM->clear();
    m_ui->statusLabel_SM->clear();
    // Focus returns to the first field, ready for a new entry.
    m_ui->addressIn_SM->setFocus();
}

void SignVerifyMessageDialog::on_addressBookButton_VM_clicked()
{
    // Only the picker depends on the model; verifying itself works from the typed fields alone.
    if (!m_model || !m_model->addressTableModel()) return;
    AddressBookPage picker(m_platform_style, AddressBookPage::Mode::Choose, AddressBookPage::Tab::Sending, this);
    picker.attachModel(m_model->addressTableModel());
    if (picker.exec()) presetVerifyAddress(picker.chosenAddress());
}

void SignVerifyMessageDialog::on_verifyMessageButton_VM_clicked()
{
    // The raw texts are passed on without a check here; VerifyMessage judges address, signature
    // and message together and names the first problem in its result.
    const std::string address = m_ui->addressIn_VM->text().toStdString();
    const std::string signature = m_ui->signatureIn_VM->text().toStdString();
    const std::string message = m_ui->messageIn_VM->document()->toPlainText().toStdString();

    QLabel* status = m_ui->statusLabel_VM;
    const QString undecodable = tr("The signature could not be decoded.") + QLatin1Char(' ') + tr("Please check the signature and try again.");
    const QString cannot_check = OneLine(tr("This version of %1 is unable to check this signature.").arg(QStringLiteral("Halmiret")));
    switch (VerifyMessage(address, signature, message)) {
    case MessageVerificationResult::INVALID_ADDRESS:
        setStatus(status, false, tr("The entered address is invalid.") + QLatin1Char(' ') + tr("Please check the address and try again."));
        break;
    case MessageVerificationResult::ADDRESS_NOT_KEY:
    case MessageVerificationResult::MALFORMED_SIGNATURE:
        m_ui->signatureIn_VM->setValid(false);
        setStatus(status, false, undecodable);
        break;
    case MessageVerificationResult::KEY_NOT_RECOVERED:
        // Marks the field as well as the status line, because the user is asked to look at the
        // signature again.
        m_ui->signatureIn_VM->setValid(false);
        setStatus(status, false,
                  tr("The signature did not match the message digest.") + QLatin1Char(' ') + tr("Please check the signature and try again."));
        break;
    case MessageVerificationResult::NOT_SIGNED:
    // Both results give one plain failure text, and the signature field is not marked.
    case MessageVerificationResult::INVALID:
        setStatus(status, false, OneLine(tr("Message verification failed.")));
        break;
    case MessageVerificationResult::VERIFIED:
        setStatus(status, true, OneLine(tr("Message verified.")));
        break;
    case MessageVerificationResult::INCONCLUSIVE:
    // Shown in the error colour although the signature has not been proved wrong: anything short
    // of VERIFIED must not look like success.
    case MessageVerificationResult::MULTIPLE_INPUTS:
        setStatus(status, false, cannot_check);
        break;
    }
}

void SignVerifyMessageDialog::on_clearButton_VM_clicked()
{
    m_ui->addressIn_VM->clear();
    m_ui->signatureIn_VM->clear();
    m_ui->messageIn_VM->clear();
    m_ui->statusLabel_VM->clear();
    m_ui->addressIn_VM->setFocus();
}

bool SignVerifyMessageDialog::eventFilter(QObject* object, QEvent* event)
{
    // Both events are needed: a click into a field that already has the focus brings no FocusIn,
    // and moving by keyboard brings no mouse press.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::FocusIn) {
        if (m_ui->tabWidget->currentIndex() == 0) {
            m_ui->statusLabel_SM->clear();
            if (object == m_ui->signatureOut_SM) {
                // One click takes the whole signature, ready to copy.
                m_ui->signatureOut_SM->selectAll();
                // Ends the event here; passed on, a mouse press would let the line edit place its
                // cursor and drop the selection just made.
                return true;
            }
        } else if (m_ui->tabWidget->currentIndex() == 1) {
            m_ui->statusLabel_VM->clear();
        }
    }
    return QDialog::eventFilter(object, event);
}

void SignVerifyMessageDialog::updateStatusLabelColor(QLabel* label)
{
    Assert(m_theme_colors);
    // An empty label has no result to recolour; the next setStatus picks the current colour
    // itself.
    if (label->text().isEmpty()) return;
    const QString sheet = label->styleSheet();
    // The sheet may carry either theme's colour, so both are tried. Going from light to dark, a
    // sheet with "#007d32" matches as success and is rewritten with "#45deb5". A sheet with none
    // of the four colours is left alone.
    if (sheet.contains(LIGHT_STATUS_COLORS.success.name()) || sheet.contains(DARK_STATUS_COLORS.success.name())) {
        label->setStyleSheet(ColorStyleSheet(m_theme_colors->success));
    } else if (sheet.contains(LIGHT_STATUS_COLORS.error.name()) || sheet.contains(DARK_STATUS_COLORS.error.name())) {
        label->setStyleSheet(ColorStyleSheet(m_theme_colors->error));
    }
}

void SignVerifyMessageDialog::applyThemeColors()
{
    // The theme is judged by the window background actually in use, not by a setting, so it
    // follows whatever palette the system or application applies.
    const QColor background = palette().color(palette().currentColorGroup(), QPalette::Window);
    // Points at one of two constants that live as long as the program, so nothing is owned or
    // freed.
    m_theme_colors = GUIUtil::IsDarkColor(background) ? &DARK_STATUS_COLORS : &LIGHT_STATUS_COLORS;
    updateStatusLabelColor(m_ui->statusLabel_SM);
    updateStatusLabelColor(m_ui->statusLabel_VM);
    // Setting each text again re-checks it, so the fields take the new theme's colours.
    m_ui->addressIn_SM->setText(m_ui->addressIn_SM->text());
    m_ui->addressIn_VM->setText(m_ui->addressIn_VM->text());
    m_ui->signatureIn_VM->setText(m_ui->signatureIn_VM->text());
}

void SignVerifyMessageDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // The icons are requested anew because those made for the old palette could be hard to see
        // on the new background.
        setButtonIcons();
        applyThemeColors();
    }
    QWidget::changeEvent(event);
}
