#ifndef HALMIRET_QT_WRAPANYWHERELABEL_H
#define HALMIRET_QT_WRAPANYWHERELABEL_H

// A label for one long word, such as a session id in hex, which a label breaks only between
// words and so would show on one line as wide as the word. This one breaks it into lines at any
// character, needing no sideways room. The text stays the label's own, exactly as set: what
// the user sees, selects and copies is that text, without a character added.

#include <QLabel>

class PlainCopyTextEdit;
class QTextDocument;

class WrapAnywhereLabel : public QLabel
{
    Q_OBJECT

public:
    explicit WrapAnywhereLabel(QWidget* parent = nullptr);

    /** The text on one line. */
    QSize sizeHint() const override;
    /** A few characters across and one line down; the lines a width takes are heightForWidth's. */
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    /** The height of the text broken into lines of `width`. */
    int heightForWidth(int width) const override;
    /** The read-only field that shows the text and lets it be selected and copied. */
    PlainCopyTextEdit* field() const { return m_field; }

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    /** Gives the field the label's text when QLabel::setText (not virtual) changed it. */
    void Sync() const;
    /** `document` set up as the field lays out its text: no margin, broken at any character. */
    void Prepare(QTextDocument& document) const;
    void ApplyPalette();

    PlainCopyTextEdit* const m_field;
};

#endif
