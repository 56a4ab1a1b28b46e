/*
 * Draws the transactions of a block or block template as a pile of circles sized by their bytes. A
 * choice in the combo box or a validation signal leads to showBlock or showTemplate, which queue a
 * request for the worker thread; computeLayout packs the circles there, and updateSceneInit
 * applies the result on the window's thread, with updateScene animating it on a timer. m_mutex
 * guards what is shown, the finished layout and the circle entries, while m_worker_mutex guards
 * the request. Where both are held, m_mutex is taken first. A generation number discards layouts
 * that a newer request or clearScene has overtaken.
 */
#include <qt/guiblockview.h>

#include <consensus/validation.h>
#include <interfaces/node.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/validation_signals.h>
#include <qt/blockviewlayout.h>
#include <qt/clientmodel.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_format.h>
#include <qt/networkstyle.h>
#include <qt/vorlaneunits.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <validation.h>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

namespace {

//! Chooser entry data of the three fixed entries.
constexpr int ENTRY_TEMPLATE{-3};
// The fixed entries use negative data because an entry typed by the user carries none, and toInt()
// then yields 0. The chooser handler can thus tell the two kinds apart without looking at the
// position.
constexpr int ENTRY_NEWEST{-2};
constexpr int ENTRY_SPECIFIC{-1};
// Positions 0 to 2 hold the fixed entries, so an entry at 3 or above was typed and may be removed
// after a failure.
constexpr int FIRST_TYPED_ENTRY{3};
//! Target y of an entry that is not in the current layout, and the y of a circle just created
//! for an animated layout (it is then lifted above the pile).
constexpr double NOT_IN_LAYOUT{99.0};
constexpr int ANIMATION_STEPS{4};
constexpr int ANIMATION_INTERVAL_MS{100};
//! A coordinate this close to its target snaps to it.
constexpr double SNAP_DISTANCE{4};

/** A height typed by the user: a whole 32-bit decimal, an optional "-", digits only. */
std::optional<int32_t> ParseStrictInt32(const std::string& text)
{
    int32_t value{0};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so "12a" yields 12 with ptr short of
    // end and is refused here. "2147483648" does not fit and sets ec.
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

/** The unit and font the window shows amounts in. */
VorlaneUnits::Unit DisplayUnit() { return VorlaneUnits::Unit::COIN; }
QFont MoneyFont() { return QFont{}; }

/** Whether the stored block `block` read for `entry` holds the transactions its header commits
 *  to; otherwise the disk changed them, and `damage`, when given, says how. */
bool HoldsCommittedTransactions(const ChainstateManager& chainman, const CBlock& block, const CBlockIndex& entry,
                                std::string* damage = nullptr)
{
    BlockValidationState state;
    // The block at the deployment height itself already counts as witness-active, hence >= and not
    // >.
    const bool witness_active = entry.nHeight >= chainman.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    if (CheckBlockCommitments(block, witness_active, state)) return true;
    if (damage) *damage = state.ToString();
    return false;
}

} // namespace

/** The window's subscriber on the node's validation signals. */
class BlockViewValidationInterface : public CValidationInterface
{
public:
    explicit BlockViewValidationInterface(GuiBlockView* view) : m_view{view} {}

protected:
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        if (!index) return;
        // The chooser text is a widget matter, so the call is queued to the window's thread. It is
        // sent even when the tip is not being followed, which keeps the height in the "Newest
        // block" entry current.
        QMetaObject::invokeMethod(m_view, "updateBestBlock", Qt::QueuedConnection, Q_ARG(int, index->nHeight));
        if (!m_view->m_follow_tip.load()) return;
        ChainstateManager* chainman = m_view->chainman();
        if (!chainman) return;
        std::shared_ptr<const CBlock> shown = block;
        // A notification may come without the block; it is then read back from disk and its
        // transactions are checked against the header before use. On failure the previous drawing
        // stays.
        if (!shown) {
            auto read = std::make_shared<CBlock>();
            if (!chainman->m_blockman.ReadBlock(*read, *index) ||
                !HoldsCommittedTransactions(*chainman, *read, *index)) {
                return;
            }
            shown = std::move(read);
        }
        // showBlock asserts that there is a coinbase, so an empty block must stop here.
        if (shown->vtx.empty()) return;
        m_view->showBlock(shown, BlockSubsidyAtHeight(index->nHeight, chainman->GetConsensus()));
    }

    void NewBlockTemplate(const std::shared_ptr<const node::CBlockTemplate>& block_template) override
    {
        if (!block_template) return;
        {
            LOCK(m_view->m_mutex);
            // While a block is on display the template is only remembered, ready for the moment
            // the user picks the template entry. With no block shown it is drawn at once.
            if (m_view->m_block) {
                m_view->m_block_template = block_template;
                return;
            }
        }
        m_view->showTemplate(block_template);
    }

private:
    GuiBlockView* const m_view;
};

// Counts the block with its witness data, the same measure computeLayout applies to single
// transactions.
uint64_t BlockViewBlockSize(const CBlock& block) { return CheckedSerializeSize(block, TX_WITH_WITNESS); }

// ---- the drawing area -------------------------------------------------------------------------

ScalingGraphicsView::ScalingGraphicsView(QGraphicsScene* scene, GuiBlockView* parent)
    : QGraphicsView{scene, parent}, m_block_view{parent}
{
}

QString ScalingGraphicsView::TransactionToolTip(const CTransaction& tx)
{
    QString text = "<qt>" + QString::fromStdString(tx.GetHash().ToString()) + "<br>";
    text += "<br>" + tr("Size: %1 bytes").arg(CheckedSerializeSize(tx, TX_WITH_WITNESS));
    text += "<br>" + tr("Outputs:") + "<div style=\"margin-left:4ex;margin-top:0;padding-top:0\">";
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& out = tx.vout[i];
        CTxDestination dest;
        // A script with no address form is listed as unknown rather than left out, so the
        // numbering, which starts at 1, still matches the output order.
        const QString address = ExtractDestination(out.scriptPubKey, dest)
                                    ? GUIUtil::EscapeHtml(DestinationToAddress(dest))
                                    : tr("(unknown)");
        if (i > 0) text += "<br>";
        text += tr("#%1: %2 to %3")
                    .arg(i + 1)
                    .arg(VorlaneUnits::formatAmountHtml(MoneyFont(), DisplayUnit(), out.nValue, false,
                                                        VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS))
                    .arg(address);
    }
    return text + "</div></qt>";
}

void ScalingGraphicsView::mouseMoveEvent(QMouseEvent* event)
{
    QGraphicsItem* item = itemAt(event->pos());
    // updateSceneInit stores the transaction in data slot 0 of its circle. Empty space, or an item
    // without that data, gives null, and the tip is hidden.
    const CTransactionRef tx = item ? item->data(0).value<CTransactionRef>() : nullptr;
    if (!tx) {
        QToolTip::showText(QPoint{}, QString{});
        return;
    }
    // The very long display time keeps the tip up while the pointer rests on a circle; the next
    // move replaces or hides it.
    QToolTip::showText(event->globalPos(), TransactionToolTip(*tx), this, QRect{}, 2147483647);
}

void ScalingGraphicsView::resizeEvent(QResizeEvent* event)
{
    // The scene has a fixed rectangle, so the scale has to be worked out again whenever the widget
    // changes size. The sceneRectChanged connection made by the window covers the other case, a
    // new layout.
    fitInView(sceneRect(), Qt::KeepAspectRatio);
    QGraphicsView::resizeEvent(event);
}

bool ScalingGraphicsView::viewportEvent(QEvent* event)
{
    // Only the transaction tool tip of mouseMoveEvent is shown.
    if (event->type() == QEvent::ToolTip) return true;
    return QGraphicsView::viewportEvent(event);
}

// ---- the window -------------------------------------------------------------------------------

GuiBlockView::GuiBlockView(const PlatformStyle*, const NetworkStyle* network_style, QWidget* parent)
    : QDialog{parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint}
{
    // Circles carry their transaction inside a QVariant, which needs the type known to Qt's
    // meta-type system.
    qRegisterMetaType<CTransactionRef>("CTransactionRef");
    setWindowTitle(tr("Halmiret") + " - " + tr("Block View") + " " + (network_style ? network_style->titleAddText() : QString{}));
    if (network_style) setWindowIcon(network_style->trayAndWindowIcon());
    // No place is saved: a view opens at the centre of the screen, not where the window manager
    // finds room, which is its top left corner.
    GUIUtil::RestoreWindowGeometry(this, {}, QSize{640, 640});
    updateColors();

    auto* layout = new QVBoxLayout{this};
    auto* chooser_row = new QHBoxLayout;
    chooser_row->addWidget(new QLabel{tr("Displayed block: "), this});
    m_chooser = new QComboBox{this};
    chooser_row->addWidget(m_chooser, 1);
    layout->addLayout(chooser_row);
    connect(m_chooser, qOverload<int>(&QComboBox::currentIndexChanged), this, &GuiBlockView::onChooserIndexChanged);

    m_scene = new QGraphicsScene{this};
    // An explicit rectangle stops the scene from growing by itself around its items. Circles that
    // start above the pile would otherwise change the scale during the animation.
    m_scene->setSceneRect(0, 0, 1, 1);
    auto* view = new ScalingGraphicsView{m_scene, this};
    // Without tracking, move events arrive only while a button is held, and the transaction tips
    // would not follow the pointer.
    view->setMouseTracking(true);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setStyleSheet("QGraphicsView { background: transparent; }");
    view->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
    connect(m_scene, &QGraphicsScene::sceneRectChanged, view,
            [view](const QRectF& rect) { view->fitInView(rect, Qt::KeepAspectRatio); });
    layout->addWidget(view);

    const auto label_row = [&](const QString& caption) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel{caption, this});
        auto* value = new QLabel{this};
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(value);
        layout->addLayout(row);
        return value;
    };
    m_transactions_label = label_row(tr("Transactions"));
    m_fees_label = label_row(tr("Txn Fees"));

    connect(&m_timer, &QTimer::timeout, this, &GuiBlockView::updateScene);
    m_subscriber = std::make_unique<BlockViewValidationInterface>(this);
    // The thread runs workerLoop until the destructor sets m_worker_stop and joins it.
    m_worker = std::thread{[this] { workerLoop(); }};
}

GuiBlockView::~GuiBlockView()
{
    if (m_subscriber) {
        // Deliveries are cut off first, because the subscriber calls into this window. It can be
        // destroyed once it is unregistered, and after that no signal can queue work for the
        // worker being stopped below.
        attachClientModel(nullptr);
        m_subscriber.reset();
    }
    {
        LOCK(m_worker_mutex);
        m_worker_stop = true;
    }
    m_worker_cv.notify_all();
    m_worker.join();
    m_timer.stop();
    LOCK(m_mutex);
    m_block.reset();
    m_block_template.reset();
    m_layout.reset();
    // Drops the entries but not the circles they point to; those belong to the scene, a child of
    // this window, and go with it.
    m_items.clear();
}

ChainstateManager* GuiBlockView::chainman() const
{
    // Each link may be absent: the model before attachment, the node context, or its chain state
    // manager. Callers get null in all three cases and must check for it.
    ClientModel* model = m_client_model.load();
    if (!model) return nullptr;
    node::NodeContext* context = model->node().context();
    return context ? context->chainman.get() : nullptr;
}

void GuiBlockView::attachClientModel(ClientModel* model)
{
    if (ClientModel* old = m_client_model.load()) {
        node::NodeContext* context = old->node().context();
        // Waits for a delivery in progress; none starts afterwards.
        if (context && context->validation_signals) context->validation_signals->UnregisterInterface(m_subscriber.get());
    }
    m_follow_tip = false;
    // Has to be set before the chooser is filled: setCurrentIndex runs onChooserIndexChanged
    // synchronously, and that handler reaches the chain through this pointer.
    m_client_model = model;
    if (!model) return;
    updateDisplayUnit();

    if (m_chooser->count() == 0) {
        m_chooser->addItem(tr("This node's preferred block template"), ENTRY_TEMPLATE);
        m_chooser->addItem(QString{}, ENTRY_NEWEST);
        // Adding the first entry to the empty box already selects it, so the handler runs once for
        // the template entry before setCurrentIndex(1) moves on to the newest block. The order of
        // these three also matters to updateBestBlock, which rewrites the text at position 1.
        m_chooser->addItem(tr("Specific block"), ENTRY_SPECIFIC);
        m_chooser->setCurrentIndex(1);
    }
    if (ChainstateManager* cm = chainman()) {
        const int height = WITH_LOCK(::cs_main, return cm->ActiveChain().Height());
        updateBestBlock(height);
    }
    node::NodeContext* context = model->node().context();
    // Registration comes last, when the chooser entries that the notifications update exist.
    if (context && context->validation_signals) context->validation_signals->RegisterValidationInterface(m_subscriber.get());
}

void GuiBlockView::updateBestBlock(int height)
{
    // The box is empty until a first model is attached, and there is no entry to rename before
    // that.
    if (m_chooser->count() > 1) m_chooser->setItemText(1, tr("Newest block (%1)").arg(height));
}

void GuiBlockView::updateDisplayUnit()
{
    CAmount fees;
    {
        // Copies the amount under the lock and updates the label after releasing it.
        LOCK(m_mutex);
        fees = m_fees;
    }
    updateFeesLabel(fees);
}

void GuiBlockView::updateFeesLabel(CAmount fees)
{
    // A negative amount stands for unknown fees and leaves the label blank; zero is shown as an
    // amount.
    if (fees < 0) {
        m_fees_label->clear();
        return;
    }
    m_fees_label->setFont(MoneyFont());
    m_fees_label->setText(VorlaneUnits::formatAmountWithUnit(DisplayUnit(), fees, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS));
}

void GuiBlockView::showBlock(std::shared_ptr<const CBlock> block, CAmount subsidy)
{
    // Changes guarded state and queues a layout but touches no widget, so a signal delivery may
    // call it directly. The labels are filled later by updateSceneInit.
    assert(block && !block->vtx.empty());
    CAmount claimed{0};
    for (const CTxOut& out : block->vtx[0]->vout) claimed += out.nValue;
    LOCK(m_mutex);
    // The coinbase may claim the subsidy plus the fees, so the difference is the fees: outputs of
    // 50.1 coins against a subsidy of 50 give 0.1.
    m_fees = claimed - subsidy;
    m_block = block;
    m_block_template.reset();
    requestLayout(std::move(block), /*immediate=*/true);
}

void GuiBlockView::showTemplate(std::shared_ptr<const node::CBlockTemplate> block_template)
{
    LOCK(m_mutex);
    const bool block_was_shown = m_block != nullptr;
    // The coinbase slot of the fee list holds the total fees negated, so -5000 becomes 5000. An
    // empty list gives -1, which blanks the label.
    m_fees = block_template->vTxFees.empty() ? -1 : -block_template->vTxFees[0];
    m_block.reset();
    // Replacing a block draws the template at once, as the two piles have little to do with each
    // other. One template following another is animated, so circles common to both move to their
    // new places.
    m_block_template = block_template;
    // Aliases the template's block: the layout keeps the template alive, not a copy.
    requestLayout(std::shared_ptr<const CBlock>{block_template, &block_template->block}, block_was_shown);
}

void GuiBlockView::clearScene()
{
    LOCK(m_mutex);
    // Outdates a layout still being computed: if request 7 is running, the number becomes 8 and
    // workerLoop drops the result for 7. A layout already handed over is discarded by the m_layout
    // reset below, and its queued updateSceneInit then finds nothing to do.
    ++m_generation;
    m_fees = -1;
    m_transactions_label->clear();
    m_fees_label->clear();
    m_block.reset();
    m_block_template.reset();
    m_layout.reset();
    m_timer.stop();
    for (auto& [wtxid, entry] : m_items) {
        if (entry.item) {
            // Removing an item from the scene hands its ownership to the caller, which is why the
            // delete follows.
            m_scene->removeItem(entry.item);
            delete entry.item;
        }
    }
    m_items.clear();
}

void GuiBlockView::requestLayout(std::shared_ptr<const CBlock> block, bool immediate)
{
    // The callers hold m_mutex here, which keeps the number in step with the block they have just
    // stored.
    const uint64_t generation = ++m_generation;
    {
        LOCK(m_worker_mutex);
        // There is a single slot: a request the worker has not yet picked up is overwritten, so
        // quick changes cost one layout and not a backlog.
        m_request = LayoutRequest{std::move(block), immediate, generation};
    }
    m_worker_cv.notify_all();
}

void GuiBlockView::waitForLayout()
{
    WAIT_LOCK(m_worker_mutex, lock);
    // Waits until no request is pending and none is being computed. The caller must not hold
    // m_mutex, which the worker needs to finish. The scene update itself is queued, so it may
    // still be outstanding on return.
    m_worker_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_worker_mutex) { return !m_request && !m_worker_busy; });
}

void GuiBlockView::workerLoop()
{
    WAIT_LOCK(m_worker_mutex, lock);
    while (true) {
        m_worker_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_worker_mutex) { return m_worker_stop || m_request; });
        // Stopping wins over a waiting request, so closing the window does not start another
        // layout.
        if (m_worker_stop) return;
        const LayoutRequest request = std::move(*m_request);
        m_request.reset();
        // Set before the lock is released; otherwise waitForLayout could see an empty slot and an
        // idle worker while the layout was still to be computed.
        m_worker_busy = true;
        // Released for the computation so that new requests can be queued meanwhile. It must also
        // be free before m_mutex is taken below: requestLayout takes the two in the opposite
        // order, and holding both here could deadlock.
        lock.unlock();
        std::unique_ptr<PendingLayout> layout;
        try {
            layout = computeLayout(request);
        } catch (const std::exception&) {
            // A block too large to count; nothing is drawn for it.
        }
        {
            LOCK(m_mutex);
            // Only the newest request's result is kept.
            if (layout && layout->generation == m_generation) {
                m_layout = std::move(layout);
                QMetaObject::invokeMethod(this, "updateSceneInit", Qt::QueuedConnection);
            }
        }
        lock.lock();
        m_worker_busy = false;
        m_worker_cv.notify_all();
    }
}

std::unique_ptr<GuiBlockView::PendingLayout> GuiBlockView::computeLayout(const LayoutRequest& request)
{
    const CBlock& block = *request.block;
    auto layout = std::make_unique<PendingLayout>();
    layout->generation = request.generation;
    // The coinbase is neither counted nor drawn, here and in the loop that starts at 1.
    layout->tx_count = block.vtx.empty() ? 0 : block.vtx.size() - 1;
    // The pile's width is 1.5 times the square root of the block size. A block of 1,000,000 bytes
    // gives a half width of 750, which is 1500 across.
    const double half_width = std::sqrt(static_cast<double>(BlockViewBlockSize(block))) * 1.5 * 0.5;

    std::vector<double> radii;
    radii.reserve(layout->tx_count);
    layout->circles.reserve(layout->tx_count);
    {
        // Circles that stay keep their size; a short copy under the lock.
        LOCK(m_mutex);
        // With no circles in the scene there is nothing to move from, so the layout is placed
        // directly even if an animation was allowed.
        layout->immediate = request.immediate || m_items.empty();
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            const CTransactionRef& tx = block.vtx[i];
            const uint64_t size = CheckedSerializeSize(*tx, TX_WITH_WITNESS);
            layout->total_size += size;
            PlacedCircle& circle = layout->circles.emplace_back();
            circle.tx = tx;
            circle.wtxid = tx->GetWitnessId().ToUint256();
            const auto it = m_items.find(circle.wtxid);
            // A new circle's area equals the transaction's size: 314 bytes give a radius of about
            // 10.
            circle.r = it != m_items.end() && it->second.item ? it->second.item_radius
                                                              : std::sqrt(static_cast<double>(size) / std::numbers::pi);
            radii.push_back(circle.r);
        }
    }
    // Packing is the long step and needs only the local radii, so it runs without m_mutex and does
    // not hold up the window.
    const std::vector<CirclePosition> centres = PackCircles(radii, half_width);
    for (size_t i = 0; i < centres.size(); ++i) {
        PlacedCircle& circle = layout->circles[i];
        circle.x = centres[i].x;
        circle.y = centres[i].y;
        // Collects the extent of the pile including the radii; updateSceneInit makes it the scene
        // rectangle.
        layout->left = std::min(layout->left, circle.x - circle.r);
        layout->right = std::max(layout->right, circle.x + circle.r);
        layout->top = std::min(layout->top, circle.y - circle.r);
    }
    return layout;
}

void GuiBlockView::updateSceneInit()
{
    LOCK(m_mutex);
    // Takes the layout out of the shared slot. Several calls may be queued for one remaining
    // layout, and the later ones return here.
    std::unique_ptr<PendingLayout> layout = std::move(m_layout);
    if (!layout) return;
    // Ends an animation in progress, whose targets are about to be replaced.
    m_timer.stop();

    // Marks every entry as absent first; the loop below gives those in the new layout a real
    // target, and what still has the mark afterwards is deleted.
    for (auto& [wtxid, entry] : m_items) entry.target_y = NOT_IN_LAYOUT;
    m_transactions_label->setText(QString("%1 (%2)").arg(layout->tx_count).arg(
        tr("%1 kB").arg(static_cast<double>(layout->total_size) / 1000, 0, 'f', 1)));
    updateFeesLabel(m_fees);

    std::vector<QGraphicsItem*> created;
    for (const PlacedCircle& circle : layout->circles) {
        CircleEntry& entry = m_items[circle.wtxid];
        entry.target_x = circle.x;
        entry.target_y = circle.y;
        entry.radius = circle.r;
        // A transaction already drawn keeps its circle and current position; only its target has
        // changed.
        if (entry.item) continue;
        QPen pen{palette().brush(QPalette::Window), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin};
        QGraphicsEllipseItem* item = m_scene->addEllipse(0, 0, 2 * circle.r, 2 * circle.r, pen, QBrush{});
        item->setData(0, QVariant::fromValue(circle.tx));
        item->setBrush(QBrush{m_fill_colour, Qt::SolidPattern});
        item->setPos(circle.x - circle.r, layout->immediate ? circle.y - circle.r : NOT_IN_LAYOUT);
        entry.item = item;
        // The bounding box includes the pen's outline, so this is slightly more than the packed
        // radius. Later layouts reuse it for a circle that stays.
        entry.item_radius = item->boundingRect().height() / 2;
        created.push_back(item);
    }
    for (auto it = m_items.begin(); it != m_items.end();) {
        CircleEntry& entry = it->second;
        if (entry.target_y == NOT_IN_LAYOUT) {
            if (entry.item) {
                m_scene->removeItem(entry.item);
                delete entry.item;
            }
            it = m_items.erase(it);
            continue;
        }
        if (layout->immediate) {
            // An item's position is its top left corner, so the radius is subtracted from the
            // centre: centre (50, -20) with radius 10 gives (40, -30).
            entry.item->setPos(entry.target_x - entry.radius, entry.target_y - entry.radius);
        } else if (entry.item->pos().y() == NOT_IN_LAYOUT) {
            // New circles wait just above the pile: with its top at -800 and a circle 22 high, y
            // becomes -822. They fall into place from there.
            entry.item->setY(layout->top - entry.item->boundingRect().height());
        }
        ++it;
    }
    // The pile stands on y = 0 and rises into negative values, so a top of -800 gives a rectangle
    // 800 high that ends at 0.
    m_scene->setSceneRect(layout->left, layout->top, layout->right - layout->left, -layout->top);
    if (!layout->immediate) {
        m_steps_left = ANIMATION_STEPS;
        // The first step is taken immediately and the timer supplies the rest. This call happens
        // with m_mutex held and updateScene locks it again, so the mutex has to be a recursive
        // one.
        updateScene();
        m_timer.start(ANIMATION_INTERVAL_MS);
    }
}

void GuiBlockView::updateScene()
{
    LOCK(m_mutex);
    if (m_items.empty()) {
        --m_steps_left;
        m_timer.stop();
        return;
    }
    const QRectF scene_rect = m_scene->sceneRect();
    bool all_arrived = true;
    const auto step = [&](double from, double to) {
        // Dividing by the steps left gives equal moves: a distance of 100 is covered as 25 of 100,
        // 25 of 75, 25 of 50 and then the last 25. The floor of 1 prevents a division by zero and
        // sends any straggler straight to its target.
        const double next = from + (to - from) / std::max(m_steps_left, 1);
        return std::abs(next - to) <= SNAP_DISTANCE ? to : next;
    };
    for (auto it = m_items.begin(); it != m_items.end();) {
        CircleEntry& entry = it->second;
        const double half = entry.item->boundingRect().width() / 2;
        QPointF ref = entry.item->pos() + QPointF{half, half};
        const QPointF target{entry.target_x, entry.target_y};
        if (ref != target) {
            ref = QPointF{step(ref.x(), target.x()), step(ref.y(), target.y())};
            entry.item->setPos(ref - QPointF{half, half});
        }
        if (ref != target) {
            // One circle still on its way keeps the timer running for all of them.
            all_arrived = false;
        } else if (entry.target_y + half < scene_rect.top() || entry.target_y - half > scene_rect.bottom()) {
            m_scene->removeItem(entry.item);
            delete entry.item;
            it = m_items.erase(it);
            continue;
        }
        ++it;
    }
    --m_steps_left;
    if (all_arrived) m_timer.stop();
}

void GuiBlockView::updateColors()
{
    const QColor colour = GUIUtil::IsDarkColor(palette().brush(backgroundRole()).color()) ? QColor(137, 170, 255)
                                                                                         : QColor(2, 61, 204);
    // Skips repainting when a palette change does not alter the fill colour. The constructor calls
    // this before the scene exists, which works because only the circle entries are visited.
    if (colour == m_fill_colour) return;
    m_fill_colour = colour;
    LOCK(m_mutex);
    for (auto& [wtxid, entry] : m_items) {
        if (auto* ellipse = dynamic_cast<QGraphicsEllipseItem*>(entry.item)) ellipse->setBrush(QBrush{colour, Qt::SolidPattern});
    }
}

void GuiBlockView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) updateColors();
    QWidget::changeEvent(event);
}

QGraphicsItem* GuiBlockView::itemFor(const uint256& wtxid)
{
    // The lock covers the lookup only. The returned item can be deleted by the next scene update
    // or clearScene, so it must not be kept.
    LOCK(m_mutex);
    const auto it = m_items.find(wtxid);
    return it == m_items.end() ? nullptr : it->second.item;
}

std::optional<QPointF> GuiBlockView::targetFor(const uint256& wtxid)
{
    LOCK(m_mutex);
    const auto it = m_items.find(wtxid);
    // An entry marked as absent from the layout has no meaningful target and is reported like an
    // unknown one.
    if (it == m_items.end() || it->second.target_y == NOT_IN_LAYOUT) return std::nullopt;
    return QPointF{it->second.target_x, it->second.target_y};
}

// ---- the chooser ------------------------------------------------------------------------------

void GuiBlockView::onChooserIndexChanged(int index)
{
    // Following is switched off for every choice and turned on again only by the newest-block
    // entry, so a new block cannot replace a drawing the user picked.
    m_follow_tip = false;
    if (index < 0) return;
    const int kind = m_chooser->itemData(index).toInt();
    if (kind == ENTRY_TEMPLATE) {
        m_chooser->setEditable(false);
        std::shared_ptr<const node::CBlockTemplate> last;
        {
            LOCK(m_mutex);
            last = m_block_template;
        }
        if (last) {
            showTemplate(std::move(last));
        } else {
            // Also forgets the block on display, which allows the next NewBlockTemplate to be
            // drawn as soon as it arrives. This is the usual case after a block was shown, since
            // showBlock drops the remembered template.
            clearScene();
        }
        return;
    }
    ChainstateManager* cm = chainman();
    if (!cm) {
        clearScene();
        return;
    }
    if (kind == ENTRY_NEWEST) {
        // Set before the tip is read, so blocks connected from now on are drawn through
        // BlockConnected.
        m_follow_tip = true;
        const CBlockIndex* tip = WITH_LOCK(::cs_main, return cm->ActiveChain().Tip());
        if (!tip) {
            clearScene();
            return;
        }
        showBlockAt(tip, index);
        return;
    }
    if (kind == ENTRY_SPECIFIC) {
        // Only opens the box for typing; the drawing stays as it is. Confirmed text becomes a new
        // entry, and its selection brings control back here with the lookup below.
        m_chooser->setEditable(true);
        m_chooser->clearEditText();
        return;
    }

    const QString typed = m_chooser->itemText(index);
    const std::string text = typed.toStdString();
    const CBlockIndex* entry = nullptr;
    // The hash test comes first, so 64 decimal digits are taken as a hash and not as a height. A
    // block found by hash is not required here to be on the active chain.
    if (text.size() == 64 && IsHexString(text)) {
        uint256 hash;
        hash.SetFromHex(text);
        entry = WITH_LOCK(::cs_main, return cm->m_blockman.LookupBlockIndex(hash));
    } else if (const std::optional<int32_t> height = ParseStrictInt32(text)) {
        LOCK(::cs_main);
        const CChain& chain = cm->ActiveChain();
        // With the tip at height 100, 0 to 100 are accepted and 101 is refused.
        if (*height >= 0 && *height < chain.Height() + 1) entry = chain[*height];
    }
    if (!entry) {
        clearScene();
        QMessageBox::critical(this, tr("Invalid block"), tr("\"%1\" is not a valid block height or hash!").arg(typed));
        m_chooser->removeItem(index);
        return;
    }
    showBlockAt(entry, index);
}

void GuiBlockView::showBlockAt(const CBlockIndex* entry, int chooser_index)
{
    ChainstateManager* cm = chainman();
    auto block = std::make_shared<CBlock>();
    // An empty block counts as not read, because showBlock requires a coinbase.
    const bool read = cm && cm->m_blockman.ReadBlock(*block, *entry) && !block->vtx.empty();
    std::string damage;
    if (read && HoldsCommittedTransactions(*cm, *block, *entry, &damage)) {
        // Typing ends once a block is found and intact; after a failure the box stays as it was.
        m_chooser->setEditable(false);
        showBlock(std::move(block), BlockSubsidyAtHeight(entry->nHeight, cm->GetConsensus()));
        return;
    }
    // Clears the old drawing before the modal box opens, so the message does not appear over a
    // different block.
    clearScene();
    // Asked only after a failed attempt, to choose between the messages; pruned data is an
    // expected reason and gets its own text.
    const bool pruned = cm && WITH_LOCK(::cs_main, return cm->m_blockman.IsBlockDataPruned(*entry));
    const QString height = QString::number(entry->nHeight);
    const QString hash = QString::fromStdString(entry->GetBlockHash().ToString());
    if (read) {
        // The record was read, and its transactions are not those its header commits to.
        QMessageBox::critical(
            this, tr("Damaged block"),
            tr("Block %1 (%2) stored on disk is damaged: %3").arg(height, hash, QString::fromStdString(damage)));
    } else if (pruned) {
        QMessageBox::critical(this, tr("Pruned block"), tr("Block %1 (%2) is pruned.").arg(height, hash));
    } else {
        QMessageBox::critical(this, tr("Error reading block"), tr("Block %1 (%2) could not be loaded.").arg(height, hash));
    }
    // The fixed entries must survive a failure, as other code relies on their positions; a typed
    // entry that cannot be shown is dropped.
    if (chooser_index >= FIRST_TYPED_ENTRY) m_chooser->removeItem(chooser_index);
}
