/*
 * Shows the node's onion address and keeps a QR widget under it. Everything shown is set by
 * refresh, which runs at construction, when a client model is attached and on that model's signal.
 * The QR widget is placed by hand, so its position is worked out again after each resize and each
 * new address.
 */
#include <qt/pairingpage.h>

#include <qt/clientmodel.h>
#include <qt/qrimagewidget.h>

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

const QString PairingPage::URI_PREFIX{QStringLiteral("vorlane-p2p://")};

PairingPage::PairingPage(QWidget* parent)
    : QWidget(parent),
      m_onion_address(new QLineEdit(this)),
      m_qr_image(new QRImageWidget(this))
{
    auto* layout = new QVBoxLayout(this);

    auto* note = new QLabel(this);
    note->setStyleSheet(QStringLiteral("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 #F0D0A0, "
                                       "stop:1 #F8D488); color:#000000; }"));
    note->setMargin(3);
    note->setWordWrap(true);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    note->setText(tr("Pairing is an experimental feature that currently only works when Tor is enabled. It is expected that the "
                     "pairing address below will change with future updates, and you may need to re-pair after upgrading."));
    layout->addWidget(note);

    auto* intro = new QLabel(tr("Below you will find information to pair other software or devices with this node:"), this);
    layout->addWidget(intro);

    m_form = new QFormLayout;
    m_onion_address->setReadOnly(true);
    m_form->addRow(tr("Onion address: "), m_onion_address);
    layout->addLayout(m_form);
    // The QR widget stays out of the layout: it only says that QR codes are not available, and
    // sits in the free space under the address row (see placeQrImage).
    layout->addStretch(1);

    // No model is attached yet, so this puts the page into its "(not connected)" state.
    refresh();
}

void PairingPage::attachClientModel(ClientModel* model)
{
    // Drops the former model's connection first, so that it no longer triggers refreshes and
    // attaching the same model twice does not connect it twice.
    if (m_client_model) disconnect(m_client_model, &ClientModel::networkLocalChanged, this, &PairingPage::refresh);
    m_client_model = model;
    if (m_client_model) connect(m_client_model, &ClientModel::networkLocalChanged, this, &PairingPage::refresh);
    refresh();
}

void PairingPage::refresh()
{
    QString onion;
    if (m_client_model && m_client_model->onionAddressText(onion)) {
        m_onion_address->setText(onion);
        m_onion_address->setEnabled(true);
        m_qr_image->setQrContent(URI_PREFIX + onion);
        // Placed after the content is set, because the widget takes its size from its own hint.
        placeQrImage();
        m_qr_image->show();
    } else {
        m_onion_address->setText(tr("(not connected)"));
        m_onion_address->setEnabled(false);
        m_qr_image->hide();
    }
}

void PairingPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The layout has already handled the resize, so the form's geometry is current.
    placeQrImage();
}

void PairingPage::placeQrImage()
{
    m_qr_image->adjustSize();
    const QRect form = m_form->geometry();
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. A form at top 100, 30
    // high, has bottom 129; with a spacing of 6 the widget starts at 136. A negative spacing,
    // which Qt may report, counts as 0.
    m_qr_image->move(form.left(), form.bottom() + 1 + std::max(m_form->verticalSpacing(), 0));
}
