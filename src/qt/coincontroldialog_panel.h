#ifndef HALMIRET_QT_COINCONTROLDIALOG_PANEL_H
#define HALMIRET_QT_COINCONTROLDIALOG_PANEL_H

#include <QWidget>

#include <vector>

class QBoxLayout;
class QGridLayout;
class QLayout;

/** The coin selection's summary: its groups of figures side by side in one row where the
 *  width allows, else in two rows of two, so that a narrow screen never scrolls the dialog
 *  sideways. Its least width is that of the two rows; its least and preferred heights are those
 *  of the rows shown. */
class CoinControlSummaryPanel : public QWidget
{
public:
    /** Takes the groups, in their reading order, into its own grid. */
    CoinControlSummaryPanel(const std::vector<QLayout*>& groups, QWidget* parent);
    /** Puts a panel named "summaryPanel", with `row`'s margins, where `row` stands in `layout`,
     *  and moves `groups` (the row's items) into it; `row` is deleted. */
    static CoinControlSummaryPanel* ReplaceRow(QBoxLayout* layout, QBoxLayout* row, const std::vector<QLayout*>& groups,
                                               QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /** The groups across, as now laid out: all of them, or two. */
    int columns() const { return m_columns; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    /** The size the groups need in `columns` columns. */
    QSize needs(int columns) const;
    void arrange(int columns);

    QGridLayout* m_grid;
    std::vector<QLayout*> m_groups;
    int m_columns{0};
};

#endif // HALMIRET_QT_COINCONTROLDIALOG_PANEL_H
