#ifndef HALMIRET_QT_QRIMAGEWIDGET_H
#define HALMIRET_QT_QRIMAGEWIDGET_H

// The label that stands where a QR code of a text would be shown (the payment request dialog,
// the pairing page). This program has no QR encoder: asked for a code, the label says that QR
// codes are not available and reports false. Saving, copying and dragging act on a pixmap the
// label shows and do nothing while it shows none, which is always the case here; the context
// menu is offered only over a pixmap, so a text-only label has no menu at all. Interface
// thread only.

#include <QImage>
#include <QLabel>
#include <QString>

class QContextMenuEvent;
class QMenu;
class QMouseEvent;

class QRImageWidget : public QLabel
{
    Q_OBJECT

public:
    explicit QRImageWidget(QWidget* parent = nullptr);

    /** Shows "QR code support not available." and returns false; both arguments are unused. */
    bool setQrContent(const QString& data, const QString& caption = QString());
    /** The shown pixmap as an image; an empty image when the label shows none. */
    QImage currentImage() const;

public Q_SLOTS:
    /** Asks for a file and writes the shown image to it; nothing without a pixmap. */
    void saveImage();
    /** Puts the shown image on the clipboard; nothing without a pixmap. */
    void copyImage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QMenu* m_context_menu;
};

#endif
