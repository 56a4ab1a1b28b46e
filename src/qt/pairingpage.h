#ifndef HALMIRET_QT_PAIRINGPAGE_H
#define HALMIRET_QT_PAIRINGPAGE_H

// The page that tells other software or devices how to reach this node: the node's onion
// address and the pairing URI made from it ("vorlane-p2p://" followed by the address), which it
// hands to a QR image widget. Without a client model, or while the node has no local onion
// address, the field reads "(not connected)" and is disabled and the QR widget is hidden. The
// page refreshes whenever the attached client model reports a change of the node's local
// addresses. Hosts (the node window, the wallet frame) attach the client model. Interface
// thread only.

#include <QWidget>

class ClientModel;
class QFormLayout;
class QLineEdit;
class QResizeEvent;
class QRImageWidget;

class PairingPage : public QWidget
{
    Q_OBJECT

public:
    explicit PairingPage(QWidget* parent = nullptr);

    /** Switches to `model` (not owned; null detaches) and refreshes. */
    void attachClientModel(ClientModel* model);

    /** The fixed start of the pairing URI. */
    static const QString URI_PREFIX;

public Q_SLOTS:
    void refresh();

protected:
    /** Keeps the QR widget under the address row. */
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeQrImage();

    ClientModel* m_client_model{nullptr};
    QFormLayout* m_form;
    QLineEdit* m_onion_address;
    QRImageWidget* m_qr_image;
};

#endif
