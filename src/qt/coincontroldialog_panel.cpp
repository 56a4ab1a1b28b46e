/*
 * Lays groups of figures out in a grid and switches between one row and two columns as the width
 * changes. ReplaceRow swaps a plain row for the panel; after that, resizeEvent compares each new
 * width with what needs() gives for a single row and hands the choice to arrange. The size hints
 * rest on the same needs(), with their heights following m_columns, so arrange has to announce
 * each switch to the surrounding layout.
 */
#include <qt/coincontroldialog_panel.h>

#include <QBoxLayout>
#include <QGridLayout>
#include <QLayout>
#include <QMargins>
#include <QResizeEvent>
#include <QSizePolicy>

#include <algorithm>

CoinControlSummaryPanel::CoinControlSummaryPanel(const std::vector<QLayout*>& groups, QWidget* parent)
    : QWidget(parent), m_grid(new QGridLayout(this)), m_groups(groups)
{
    m_grid->setContentsMargins(0, 0, 0, 0);
    // The panel, not its grid, decides its least size: the grid's would be the one row's.
    m_grid->setSizeConstraint(QLayout::SetNoConstraint);
    // Its least height is that of the rows it shows: the coins' list, not a blank band under one
    // row, takes the height to spare. Going to two rows raises it, and the window grows or its
    // body scrolls.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Four groups fill at most rows 0 and 1; the empty row 2 takes the spare height, which keeps
    // the groups at the top.
    m_grid->setRowStretch(2, 1);
    arrange(int(m_groups.size()));
}

CoinControlSummaryPanel* CoinControlSummaryPanel::ReplaceRow(QBoxLayout* layout, QBoxLayout* row,
                                                             const std::vector<QLayout*>& groups, QWidget* parent)
{
    // The groups leave first because a layout that is deleted also deletes the items it still
    // holds.
    for (QLayout* group : groups) row->removeItem(group);
    // Read before the removal: indexOf gives -1 for an item the layout no longer has.
    const int at{layout->indexOf(row)};
    const QMargins margins{row->contentsMargins()};
    layout->removeItem(row);
    delete row;
    auto* summary{new CoinControlSummaryPanel(groups, parent)};
    summary->setObjectName(QStringLiteral("summaryPanel"));
    summary->setContentsMargins(margins);
    layout->insertWidget(at, summary);
    return summary;
}

QSize CoinControlSummaryPanel::needs(int columns) const
{
    const int count{int(m_groups.size())};
    // Rounds up: four groups in two columns give (4 + 2 - 1) / 2 = 2 rows, with groups 0 and 2 in
    // the first column and 1 and 3 in the second.
    const int rows{(count + columns - 1) / columns};
    const int across{m_grid->horizontalSpacing()};
    const int down{m_grid->verticalSpacing()};
    int width{0};
    for (int column = 0; column < columns; ++column) {
        int widest{0};
        for (int i = column; i < count; i += columns) widest = std::max(widest, m_groups[i]->minimumSize().width());
        width += widest + (column > 0 ? across : 0);
    }
    int height{0};
    for (int row = 0; row < rows; ++row) {
        int tallest{0};
        for (int i = row * columns; i < std::min(count, (row + 1) * columns); ++i) {
            tallest = std::max(tallest, m_groups[i]->minimumSize().height());
        }
        height += tallest + (row > 0 ? down : 0);
    }
    const QMargins margins{contentsMargins()};
    return QSize{width, height}.grownBy(margins);
}

QSize CoinControlSummaryPanel::sizeHint() const
{
    return {needs(int(m_groups.size())).width(), needs(m_columns).height()};
}

QSize CoinControlSummaryPanel::minimumSizeHint() const { return {needs(2).width(), needs(m_columns).height()}; }

void CoinControlSummaryPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The threshold is the one-row width whatever is shown now, so a given width leads to the same
    // arrangement from either side.
    arrange(event->size().width() >= needs(int(m_groups.size())).width() ? int(m_groups.size()) : 2);
}

void CoinControlSummaryPanel::arrange(int columns)
{
    if (columns == m_columns) return;
    m_columns = columns;
    // removeItem does not delete a group; it only frees it to be added again at its new cell.
    for (QLayout* group : m_groups) m_grid->removeItem(group);
    for (int i = 0; i < int(m_groups.size()); ++i) {
        m_grid->addLayout(m_groups[i], i / columns, i % columns, Qt::AlignLeft | Qt::AlignTop);
    }
    updateGeometry();
}
