/*
 * The form's labels serve as a hidden store of texts: showRequest fills them and hides the pairs
 * that have no content, then updateInfoWidget joins the rest into the HTML of one text view. A
 * change of display unit or money font rewrites only the amount label and runs the same join
 * again. The caller attaches a model first and shows a request second. Copying the URI or address
 * uses the stored request, not the text on screen.
 */
#include <qt/receiverequestdialog.h>
#include "ui_receiverequestdialog.h"

#include <interfaces/wallet.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_format.h>
#include <qt/guiutil_uri.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>

#include <util/check.h>

#include <QLayoutItem>
#include <QTextEdit>

namespace {

/** Value labels whose text is markup made by the dialog; every other value is plain text. */
bool HoldsMarkup(const QWidget* label)
{
    // These are object names from the form. If one is renamed there, its markup is escaped and the
    // tags show up as text.
    return label->objectName() == QLatin1String("uri_content") || label->objectName() == QLatin1String("amount_content");
}

/** The position just past the last letter or digit of `caption`, 0 when it has none. */
int CaptionCut(const QString& caption)
{
    // Example: for "Amount:" the colon at i = 7 is passed over and the "t" at i = 6 ends the loop,
    // so the cut is 6 and only the word becomes bold.
    for (int i = caption.size(); i > 0; --i) {
        if (caption.at(i - 1).isLetterOrNumber()) return i;
    }
    return 0;
}

} // namespace

ReceiveRequestDialog::ReceiveRequestDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::ReceiveRequestDialog)
{
    m_ui->setupUi(this);

    // Everything between the QR area (index 0) and the button row leaves the grid; the labels
    // stay children of the dialog as the source of the texts, but take no room.
    while (QLayoutItem* item = m_ui->gridLayout->itemAt(1)) {
        // Each removal moves the next item down to index 1, so the loop keeps asking for that
        // index until it meets the button row.
        if (item->layout() == m_ui->horizontalLayout) break;
        m_ui->gridLayout->removeItem(item);
        QWidget* widget = item->widget();
        // removeItem leaves the item to the caller, and deleting it does not delete the widget it
        // held. Items without a widget, such as spacers, end here.
        delete item;
        if (!widget) continue;
        widget->setMaximumSize(0, 0);
        m_labels.append(widget);
    }

    m_info_view = new QTextEdit(this);
    m_info_view->setMinimumSize(0, 50);
    m_info_view->setFrameShape(QFrame::NoFrame);
    m_info_view->setFrameShadow(QFrame::Plain);
    m_info_view->setTabChangesFocus(true);
    m_info_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_ui->gridLayout->addWidget(m_info_view, 1, 0, 1, 2);

    GUIUtil::AddCloseShortcut(this);
}

ReceiveRequestDialog::~ReceiveRequestDialog()
{
    // The labels are also children of the dialog. Deleting one takes it off its parent's list, so
    // the base destructor does not delete it a second time.
    qDeleteAll(m_labels);
    delete m_ui;
}

void ReceiveRequestDialog::attachModel(WalletModel* model)
{
    m_model = model;
    if (m_model && m_model->optionsModel()) {
        connect(m_model->optionsModel(), &OptionsModel::displayUnitChanged, this, &ReceiveRequestDialog::updateDisplayUnit);
        // The amount's markup is built with the money font, so a font change needs the same
        // rebuild as a unit change.
        connect(m_model->optionsModel(), &OptionsModel::fontForMoneyChanged, this, &ReceiveRequestDialog::updateDisplayUnit);
    }
    update();
}

void ReceiveRequestDialog::showRequest(const SendCoinsRecipient& recipient)
{
    m_request = recipient;
    setWindowTitle(tr("Request payment to %1").arg(m_request.label.isEmpty() ? m_request.address : m_request.label));

    const QString uri = GUIUtil::FormatPaymentUri(m_request);
    m_ui->qr_code->setVisible(false);
    m_ui->btnSaveAs->setVisible(false);
    // Becomes markup at this point, so updateInfoWidget must not escape it again; the texts set
    // below stay plain and are escaped there.
    m_ui->uri_content->setText(QStringLiteral("<a href=\"") + uri + QStringLiteral("\">") + GUIUtil::EscapeHtml(uri) +
                               QStringLiteral("</a>"));
    m_ui->address_content->setText(m_request.address);

    // Caption and value are hidden together, here and below, or the block would show a caption
    // with nothing after it.
    if (m_request.amount == 0) {
        m_ui->amount_tag->hide();
        m_ui->amount_content->hide();
    }
    updateDisplayUnit();

    if (!m_request.label.isEmpty()) {
        m_ui->label_content->setText(m_request.label);
    } else {
        m_ui->label_tag->hide();
        m_ui->label_content->hide();
    }
    if (!m_request.message.isEmpty()) {
        m_ui->message_content->setText(m_request.message);
    } else {
        m_ui->message_tag->hide();
        m_ui->message_content->hide();
    }
    const QString wallet_name = Assert(m_model)->walletName();
    if (!wallet_name.isEmpty()) {
        m_ui->wallet_content->setText(wallet_name);
    } else {
        m_ui->wallet_tag->hide();
        m_ui->wallet_content->hide();
    }
    // updateDisplayUnit has already built the block once, but before the label, message and wallet
    // name were set.
    updateInfoWidget();

    m_ui->btnVerify->setVisible(m_model->wallet().hasExternalSigner());
    const std::string address = m_request.address.toStdString();
    WalletModel* model = m_model;
    // The address and the model pointer are captured by value, so the handler reads nothing from
    // the dialog.
    connect(m_ui->btnVerify, &QPushButton::clicked, m_ui->btnVerify, [model, address] { model->showAddressOnSigner(address); });
}

QString ReceiveRequestDialog::infoHtml() const
{
    return m_info_view->toHtml();
}

void ReceiveRequestDialog::updateDisplayUnit()
{
    if (!m_model || !m_model->optionsModel()) return;
    const OptionsModel* options = m_model->optionsModel();
    m_ui->amount_content->setText(VorlaneUnits::formatAmountHtml(options->moneyFont(), options->getDisplayUnit(), m_request.amount,
                                                                 /*plus_sign=*/false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS));
    updateInfoWidget();
}

void ReceiveRequestDialog::updateInfoWidget()
{
    QString html = QStringLiteral("<html><font face='verdana, arial, helvetica, sans-serif'>");
    // The position counts hidden entries too, so captions always sit at odd positions and their
    // values at the even ones after them.
    for (int i = 0; i < m_labels.size(); ++i) {
        auto* label = qobject_cast<QLabel*>(m_labels.at(i));
        Assert(label);
        // isHidden is true only for a label hidden explicitly. isVisible would not do, as it is
        // false for every label until the dialog itself is shown.
        if (label->isHidden()) continue;
        const QString text = label->text();
        if (i == 0) {
            html += QStringLiteral("<b>") + text + QStringLiteral("</b><br>");
        } else if (i % 2 == 1) {
            const int cut = CaptionCut(text);
            html += QStringLiteral("<b>") + text.left(cut) + QStringLiteral("</b>") + text.mid(cut) + QLatin1Char(' ');
        } else {
            // Escaping keeps a message such as "a<b" readable as typed instead of being parsed as
            // a tag.
            html += (HoldsMarkup(label) ? text : GUIUtil::EscapeHtml(text)) + QStringLiteral("<br>");
        }
    }
    html += QStringLiteral("</font></html>");
    m_info_view->setHtml(html);
}

void ReceiveRequestDialog::on_btnCopyURI_clicked()
{
    GUIUtil::CopyToClipboard(GUIUtil::FormatPaymentUri(m_request));
}

void ReceiveRequestDialog::on_btnCopyAddress_clicked()
{
    GUIUtil::CopyToClipboard(m_request.address);
}
