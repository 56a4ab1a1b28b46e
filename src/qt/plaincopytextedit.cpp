#include <qt/plaincopytextedit.h>

#include <QMimeData>
#include <QTextCursor>
#include <QTextDocumentFragment>

QMimeData* PlainCopyTextEdit::createMimeDataFromSelection() const
{
    auto* data = new QMimeData;
    data->setText(textCursor().selection().toPlainText());
    return data;
}
