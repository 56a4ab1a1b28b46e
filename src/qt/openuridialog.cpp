/*
 * Sets up the form, wires the paste button to the field and lets OK through only when
 * ParsePaymentUri takes the text; the parsed recipient is dropped, and uriText hands out the text
 * as typed.
 */
#include <qt/openuridialog.h>
#include "ui_openuridialog.h"

#include <qt/guiutil_uri.h>
#include <qt/guiutil_widgets.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsrecipient.h>

#include <QEvent>

OpenURIDialog::OpenURIDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::OpenURIDialog),
      m_platform_style(platform_style)
{
    m_ui->setupUi(this);
    m_ui->pasteButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/editpaste")));
    connect(m_ui->pasteButton, &QAbstractButton::clicked, m_ui->uriEdit, &QLineEdit::paste);
    GUIUtil::AddCloseShortcut(this);
}

OpenURIDialog::~OpenURIDialog()
{
    // The form object is no QObject child, so it is freed here; the widgets it points to belong to
    // the dialog.
    delete m_ui;
}

QString OpenURIDialog::uriText() const
{
    return m_ui->uriEdit->text();
}

void OpenURIDialog::accept()
{
    SendCoinsRecipient recipient;
    if (GUIUtil::ParsePaymentUri(uriText(), &recipient)) {
        QDialog::accept();
    } else {
        // The dialog stays open, with the text kept for correction.
        m_ui->uriEdit->setValid(false);
    }
}

void OpenURIDialog::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        m_ui->pasteButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/editpaste")));
    }
    QDialog::changeEvent(e);
}
