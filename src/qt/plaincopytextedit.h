#ifndef HALMIRET_QT_PLAINCOPYTEXTEDIT_H
#define HALMIRET_QT_PLAINCOPYTEXTEDIT_H

// A text edit whose copied or dragged selection is plain text only, whatever it shows: the
// console's output is coloured HTML that must not reach other programs as markup.

#include <QTextEdit>

class QMimeData;

class PlainCopyTextEdit : public QTextEdit
{
    Q_OBJECT

public:
    using QTextEdit::QTextEdit;

protected:
    /** A new QMimeData (the caller's) holding only the selection's plain text. */
    QMimeData* createMimeDataFromSelection() const override;
};

#endif
