/*
 * Shows a label's text through a read-only child editor that breaks lines at any character, while
 * the text itself stays in QLabel. Sync copies the text to the child late: when a size is asked
 * for, on show and polish, and on paint. Sizes are measured on a throwaway QTextDocument that
 * Prepare sets up like the child's, so a width can be tried without disturbing what is on screen.
 * Palette changes are passed on to the child, font changes to the surrounding layout, and each
 * resize fits the child into the label's margins.
 */
#include <qt/wrapanywherelabel.h>

#include <qt/plaincopytextedit.h>

#include <QEvent>
#include <QFontMetrics>
#include <QPalette>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace {
/** The least width, in characters: narrower lines would no longer read as one value. */
constexpr int LEAST_CHARACTERS{8};
} // namespace

// The label is the field's Qt parent and so deletes it; nothing else here may.
WrapAnywhereLabel::WrapAnywhereLabel(QWidget* parent) : QLabel(parent), m_field{new PlainCopyTextEdit{this}}
{
    m_field->setReadOnly(true);
    m_field->setUndoRedoEnabled(false);
    m_field->setFrameShape(QFrame::NoFrame);
    m_field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_field->setLineWrapMode(QTextEdit::WidgetWidth);
    m_field->setWordWrapMode(QTextOption::WrapAnywhere);
    // Must match Prepare: with a margin here alone the text would need more height than
    // heightForWidth reports, and no scroll bar is shown to reach the rest.
    m_field->document()->setDocumentMargin(0);
    m_field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_field->setTabChangesFocus(true);
    m_field->viewport()->setAutoFillBackground(false);
    setFocusProxy(m_field);
    ApplyPalette();
}

void WrapAnywhereLabel::Sync() const
{
    // Compared first because setPlainText drops the selection and asks for a repaint; done on
    // every paint, it would wipe out what the user has just selected.
    if (m_field->toPlainText() != text()) m_field->setPlainText(text());
}

void WrapAnywhereLabel::Prepare(QTextDocument& document) const
{
    document.setDefaultFont(m_field->font());
    document.setDocumentMargin(0);
    // defaultTextOption returns a copy, so the changed option has to be set back below.
    QTextOption option{document.defaultTextOption()};
    option.setWrapMode(QTextOption::WrapAnywhere);
    document.setDefaultTextOption(option);
    document.setPlainText(text());
}

QSize WrapAnywhereLabel::sizeHint() const
{
    Sync();
    QTextDocument document;
    Prepare(document);
    const QMargins margins{contentsMargins()};
    // Rounded up: an ideal width of 100.2 gives 101, whereas 100 would push the last character
    // onto a second line.
    const int across{static_cast<int>(std::ceil(document.idealWidth())) + margins.left() + margins.right()};
    return QSize{across, heightForWidth(across)};
}

QSize WrapAnywhereLabel::minimumSizeHint() const
{
    const QFontMetrics metrics{m_field->font()};
    const QMargins margins{contentsMargins()};
    const int least{metrics.horizontalAdvance(QLatin1Char('0')) * LEAST_CHARACTERS + margins.left() + margins.right()};
    // A text narrower than eight digits keeps its own width, so a short value is not padded out.
    return QSize{std::min(least, sizeHint().width()), metrics.lineSpacing() + margins.top() + margins.bottom()};
}

bool WrapAnywhereLabel::hasHeightForWidth() const { return true; }

int WrapAnywhereLabel::heightForWidth(int width) const
{
    Sync();
    const QMargins margins{contentsMargins()};
    QTextDocument document;
    Prepare(document);
    // At least 1, since a label narrower than its margins would otherwise pass a negative width,
    // and -1 tells QTextDocument not to break lines.
    document.setTextWidth(std::max(1, width - margins.left() - margins.right()));
    return static_cast<int>(std::ceil(document.size().height())) + margins.top() + margins.bottom();
}

bool WrapAnywhereLabel::event(QEvent* event)
{
    // A label shown again, or laid out anew, after its text changed while it was hidden.
    if (event->type() == QEvent::Show || event->type() == QEvent::Polish) Sync();
    return QLabel::event(event);
}

void WrapAnywhereLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) ApplyPalette();
    if (event->type() == QEvent::FontChange) updateGeometry();
}

void WrapAnywhereLabel::paintEvent(QPaintEvent* /*event*/)
{
    // The field draws the text; the label's own drawing would show it a second time beneath.
    Sync();
}

void WrapAnywhereLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    m_field->setGeometry(contentsRect());
}

void WrapAnywhereLabel::ApplyPalette()
{
    // Drawn as a label's text, on the window's ground rather than a field's.
    QPalette colours{palette()};
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        colours.setColor(group, QPalette::Text, colours.color(group, QPalette::WindowText));
        colours.setColor(group, QPalette::Base, Qt::transparent);
    }
    m_field->setPalette(colours);
}
