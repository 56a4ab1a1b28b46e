#include <qt/qrimagewidget.h>

#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_widgets.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>

QRImageWidget::QRImageWidget(QWidget* parent)
    : QLabel(parent),
      m_context_menu(new QMenu(this))
{
    m_context_menu->addAction(tr("&Save Image…"), this, &QRImageWidget::saveImage);
    m_context_menu->addAction(tr("&Copy Image"), this, &QRImageWidget::copyImage);
}

bool QRImageWidget::setQrContent(const QString& data, const QString& caption)
{
    Q_UNUSED(data);
    Q_UNUSED(caption);
    setText(tr("QR code support not available."));
    return false;
}

QImage QRImageWidget::currentImage() const
{
    return GUIUtil::LabelImage(this);
}

void QRImageWidget::saveImage()
{
    if (!GUIUtil::LabelHasPixmap(this)) return;
    const QString file_name = GUIUtil::AskSaveFileName(this, tr("Save QR Code"), QString(),
                                                       tr("PNG Image") + QLatin1String(" (*.png)"), nullptr);
    if (file_name.isEmpty()) return;
    // A failed write is not reported: the user sees no file and may try again.
    (void)currentImage().save(file_name);
}

void QRImageWidget::copyImage()
{
    if (!GUIUtil::LabelHasPixmap(this)) return;
    QApplication::clipboard()->setImage(currentImage(), QClipboard::Clipboard);
}

void QRImageWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && GUIUtil::LabelHasPixmap(this)) {
        event->accept();
        auto* mime_data = new QMimeData;
        mime_data->setImageData(currentImage());
        auto* drag = new QDrag(this);
        drag->setMimeData(mime_data);
        drag->exec(Qt::MoveAction);
    } else {
        QLabel::mousePressEvent(event);
    }
}

void QRImageWidget::contextMenuEvent(QContextMenuEvent* event)
{
    // Without a pixmap nothing is offered, not even the label's own text menu.
    if (!GUIUtil::LabelHasPixmap(this)) return;
    m_context_menu->exec(event->globalPos());
}
