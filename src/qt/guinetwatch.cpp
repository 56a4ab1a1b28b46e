/*
 * Builds a search field over a log table and ties both to the log model through signals. Row
 * insertions pass through two slots, one sampling the scroll position before and one acting on it
 * after, while removals shift the view back. Typing runs a search whose hits become the table's
 * selection, and later matches from the model extend it. A shared flag tells selection changes
 * made here from those of the user, which end the search.
 */
#include <qt/guinetwatch.h>

#include <qt/netwatch.h>
#include <qt/networkstyle.h>

#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {
constexpr int MIN_TEXT_COLUMN_WIDTH{120};
const QString BORDER_HITS{QStringLiteral("border: 3px solid #80FF80")};
const QString BORDER_NONE{QStringLiteral("border: 3px solid #FF8080")};
} // namespace

GuiNetWatch::GuiNetWatch(const PlatformStyle* /*platform_style*/, const NetworkStyle* network_style, QWidget* parent)
    : QWidget{parent}
{
    auto* layout = new QVBoxLayout(this);

    m_search_field = new QLineEdit(this);
    m_search_field->setPlaceholderText(QStringLiteral("Search"));
    layout->addWidget(m_search_field);

    m_log_view = new QTableView(this);
    m_log_view->verticalHeader()->hide();
    m_log_view->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_log_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_log_view->setTabKeyNavigation(false);
    // A permanent bar keeps the viewport width constant, so the width computed below can count it
    // in.
    m_log_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    // The columns are measured once on the widest sample texts, so they do not jump as rows
    // with other lengths arrive.
    {
        auto sample = std::make_unique<NetWatchLogTestModel>();
        m_log_view->setModel(sample.get());
        m_log_view->resizeColumnsToContents();
        // Taken before the second setModel, which gives the view a new selection model and leaves
        // the old one undeleted. The sample model dies at the end of this block, when the view no
        // longer uses it.
        QItemSelectionModel* sample_selection = m_log_view->selectionModel();
        m_log_model = new NetWatchLogModel(this);
        m_log_view->setModel(m_log_model);
        delete sample_selection;
    }
    layout->addWidget(m_log_view);

    setWindowTitle(tr("Halmiret") + QStringLiteral(" - ") + tr("Network Watch") + QStringLiteral(" ") +
                   (network_style ? network_style->titleSuffix() : QString()));

    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    const QMargins margins = layout->contentsMargins();
    // The left edge of the amount column plus its width covers the columns up to it; frame, scroll
    // bar and layout margins come on top.
    const int width = margins.left() + 2 * m_log_view->frameWidth() +
                      m_log_view->horizontalHeader()->sectionViewportPosition(NetWatchLogModel::Amount) +
                      m_log_view->columnWidth(NetWatchLogModel::Amount) + m_log_view->verticalScrollBar()->sizeHint().width() +
                      margins.right();
    // Wide enough for every column, but never wider than the screen. On a narrower screen the
    // hash and address columns give up the difference, eliding in the middle, so that the
    // amount stays in view.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // MIN_WIDTH wins over a narrower screen, in line with the minimum size set above.
    const int fitted = screen ? std::max(MIN_WIDTH, std::min(width, screen->availableGeometry().width())) : width;
    if (fitted < width) {
        const int id_width = m_log_view->columnWidth(NetWatchLogModel::Id);
        const int address_width = m_log_view->columnWidth(NetWatchLogModel::Address);
        // The cap leaves the two columns at least 240 pixels together. With widths 400 and 300, a
        // wanted width of 1000 and a screen of 800, the deficit is 200: the hash column gives 200
        // * 400 / 700 = 114 and the address column the remaining 86, so rounding loses no pixel.
        const int deficit = std::min(width - fitted, id_width + address_width - 2 * MIN_TEXT_COLUMN_WIDTH);
        const int id_share = deficit * id_width / std::max(1, id_width + address_width);
        m_log_view->setColumnWidth(NetWatchLogModel::Id, id_width - id_share);
        m_log_view->setColumnWidth(NetWatchLogModel::Address, address_width - (deficit - id_share));
        m_log_view->setTextElideMode(Qt::ElideMiddle);
    }
    resize(fitted, MIN_HEIGHT);

    if (network_style) setWindowIcon(network_style->windowIcon());

    connect(m_search_field, &QLineEdit::textChanged, this, &GuiNetWatch::doSearch);
    connect(m_log_model, &QAbstractItemModel::rowsRemoved, this, &GuiNetWatch::rowsRemoved);
    connect(m_log_model, &QAbstractItemModel::rowsAboutToBeInserted, this, &GuiNetWatch::aboutToInsert);
    connect(m_log_model, &QAbstractItemModel::rowsInserted, this, &GuiNetWatch::maybeScrollToBottom);
    connect(m_log_model, &NetWatchLogModel::moreSearchResults, this, &GuiNetWatch::moreSearchResults);
    // Must follow the final setModel, since each model set on the view brings its own selection
    // model.
    connect(m_log_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &GuiNetWatch::maybeCancelSearch);
}

void GuiNetWatch::attachClientModel(ClientModel* client_model) { m_log_model->setClientModel(client_model); }

void GuiNetWatch::aboutToInsert()
{
    const QScrollBar* bar = m_log_view->verticalScrollBar();
    // Read before the rows go in, because the maximum grows with them. A log that fits without
    // scrolling has value and maximum 0 and counts as at the bottom.
    m_was_at_bottom = bar->value() >= bar->maximum();
}

void GuiNetWatch::maybeScrollToBottom()
{
    if (m_was_at_bottom) m_log_view->scrollToBottom();
}

void GuiNetWatch::rowsRemoved(const QModelIndex& /*parent*/, int start, int end)
{
    QScrollBar* bar = m_log_view->verticalScrollBar();
    // Only rows removed from above the first visible one shift the content: with the bar at 50,
    // losing rows 0 to 9 moves it to 40. At the bottom the bar is left alone.
    if (bar->value() < bar->maximum() && start < bar->value()) {
        bar->setValue(bar->value() - std::max(0, end - start + 1));
    }
}

void GuiNetWatch::doSearch(const QString& query)
{
    // Emptying the field ends the search but leaves the selected rows selected.
    if (query.isEmpty()) {
        m_log_model->clearSearch();
        m_search_field->setStyleSheet(QString());
        return;
    }
    QList<int> rows;
    m_log_model->search(query, rows);
    // Without hits the previous selection stays; a later match turns the border green through
    // moreSearchResults.
    if (rows.isEmpty()) {
        m_search_field->setStyleSheet(BORDER_NONE);
        return;
    }
    m_search_field->setStyleSheet(BORDER_HITS);
    // Selection signals arrive during these calls, and without the flag maybeCancelSearch would
    // end the search just begun.
    m_selecting = true;
    QItemSelectionModel* selection = m_log_view->selectionModel();
    selection->clearSelection();
    for (int row : rows) {
        selection->select(m_log_model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    m_selecting = false;
    m_log_view->scrollTo(m_log_model->index(rows.last(), NetWatchLogModel::Id), QAbstractItemView::EnsureVisible);
}

// Adds to the selection without clearing it or scrolling, so arriving matches don't move the
// reader's place.
void GuiNetWatch::moreSearchResults(QList<int> rows)
{
    m_search_field->setStyleSheet(BORDER_HITS);
    m_selecting = true;
    QItemSelectionModel* selection = m_log_view->selectionModel();
    for (int row : rows) {
        selection->select(m_log_model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    m_selecting = false;
}

void GuiNetWatch::maybeCancelSearch()
{
    // The typed text remains after a cancel, so the search resumes only when the text is changed.
    if (m_selecting) return;
    m_search_field->setStyleSheet(QString());
    m_log_model->clearSearch();
}
