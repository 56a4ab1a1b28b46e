/*
 * Runs the form for a new wallet and keeps its option boxes from contradicting each other. Each
 * box has a toggle handler that disables and unticks the options it excludes; since setChecked
 * emits toggled whenever the value changes, handlers set each other off, and the order of their
 * steps matters. setExternalSigners presets the form for a signer wallet using the same boxes. The
 * getters then report the state that results.
 */
#include <qt/createwalletdialog.h>
#include "ui_createwalletdialog.h"

#include <interfaces/node.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

CreateWalletDialog::CreateWalletDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::CreateWalletDialog)
{
    m_ui->setupUi(this);
    QPushButton* ok{m_ui->buttonBox->button(QDialogButtonBox::Ok)};
    ok->setText(tr("Create"));
    // The name starts empty, so creation stays off until the user types one.
    ok->setEnabled(false);
    m_ui->wallet_name_line_edit->setFocus(Qt::ActiveWindowFocusReason);

    // Only the user's edits decide: a name set from code (a signer's) leaves OK as it is.
    connect(m_ui->wallet_name_line_edit, &QLineEdit::textEdited, this, [ok](const QString& text) { ok->setEnabled(!text.isEmpty()); });

    connect(m_ui->encrypt_wallet_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        m_ui->disable_privkeys_checkbox->setEnabled(!checked);
        m_ui->external_signer_checkbox->setEnabled(!checked && m_signers_available);
        // Disabling a box does not clear its tick, and the getters read only the tick, so an
        // excluded option has to be unticked as well.
        if (!m_ui->disable_privkeys_checkbox->isEnabled()) m_ui->disable_privkeys_checkbox->setChecked(false);
        if (!m_ui->external_signer_checkbox->isEnabled()) m_ui->external_signer_checkbox->setChecked(false);
    });

    connect(m_ui->external_signer_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        const auto settle{[this, checked] {
            m_ui->encrypt_wallet_checkbox->setEnabled(!checked);
            m_ui->blank_wallet_checkbox->setEnabled(!checked);
            m_ui->disable_privkeys_checkbox->setEnabled(!checked);
        }};
        settle();
        m_ui->encrypt_wallet_checkbox->setChecked(false);
        // A signer wallet holds no private keys here, so this box follows the signer box in both
        // directions.
        m_ui->disable_privkeys_checkbox->setChecked(checked);
        m_ui->blank_wallet_checkbox->setChecked(false);
        // Unchecking a checked blank option above re-enables "Disable Private Keys" through the
        // blank rule, which would let the user turn private keys back on for a signer wallet.
        settle();
    });

    // Rules out encryption and a blank wallet while private keys are disabled; unticking the box
    // makes both available again.
    connect(m_ui->disable_privkeys_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        m_ui->encrypt_wallet_checkbox->setEnabled(!checked);
        m_ui->blank_wallet_checkbox->setEnabled(!checked);
        if (checked) m_ui->blank_wallet_checkbox->setChecked(false);
        if (!m_ui->encrypt_wallet_checkbox->isEnabled()) m_ui->encrypt_wallet_checkbox->setChecked(false);
    });

    connect(m_ui->blank_wallet_checkbox, &QCheckBox::toggled, this, [this](bool checked) {
        m_ui->disable_privkeys_checkbox->setEnabled(!checked);
        if (checked) m_ui->disable_privkeys_checkbox->setChecked(false);
    });

    // Descriptor wallets are the only kind offered: the box is hidden and fixed, and
    // descriptorWalletChecked answers true without reading it.
    m_ui->descriptor_checkbox->setVisible(false);
    m_ui->descriptor_checkbox->setChecked(true);
    m_ui->descriptor_checkbox->setEnabled(false);
}

CreateWalletDialog::~CreateWalletDialog()
{
    // Frees only the structure of pointers; the widgets are children of the dialog and are
    // destroyed with it.
    delete m_ui;
}

void CreateWalletDialog::setExternalSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers)
{
    // Must be set before the boxes change. If encryption was ticked, ticking the signer box
    // unticks it, and the encryption handler then reads this flag; a stale false would disable and
    // untick the signer box again.
    m_signers_available = !signers.empty();
    if (signers.empty()) {
        m_ui->external_signer_checkbox->setEnabled(false);
        return;
    }
    m_ui->external_signer_checkbox->setEnabled(true);
    m_ui->external_signer_checkbox->setChecked(true);
    // Ticking the signer box emits nothing if it was ticked already, so the state its handler
    // would produce is also set directly here.
    m_ui->encrypt_wallet_checkbox->setEnabled(false);
    m_ui->encrypt_wallet_checkbox->setChecked(false);
    m_ui->blank_wallet_checkbox->setEnabled(false);
    m_ui->blank_wallet_checkbox->setChecked(false);
    m_ui->disable_privkeys_checkbox->setEnabled(false);
    m_ui->disable_privkeys_checkbox->setChecked(true);
    m_ui->wallet_name_line_edit->setText(QString::fromStdString(signers.front()->getName()));
    // setText does not emit textEdited, so filling in the first signer's name would otherwise
    // leave the button disabled.
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
}

QString CreateWalletDialog::walletNameText() const { return m_ui->wallet_name_line_edit->text(); }

bool CreateWalletDialog::encryptWalletChecked() const { return m_ui->encrypt_wallet_checkbox->isChecked(); }

bool CreateWalletDialog::disablePrivateKeysChecked() const { return m_ui->disable_privkeys_checkbox->isChecked(); }

bool CreateWalletDialog::blankWalletChecked() const { return m_ui->blank_wallet_checkbox->isChecked(); }

bool CreateWalletDialog::descriptorWalletChecked() const { return true; }

bool CreateWalletDialog::externalSignerChecked() const { return m_ui->external_signer_checkbox->isChecked(); }
