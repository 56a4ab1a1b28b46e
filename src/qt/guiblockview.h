#ifndef HALMIRET_QT_GUIBLOCKVIEW_H
#define HALMIRET_QT_GUIBLOCKVIEW_H

// The "Block View" window: a block, or the block template this node last assembled, drawn as a
// pile of circles (one per transaction after the coinbase, its area the transaction's serialized
// size with witness data in scene units). A chooser selects the node's preferred template, the
// newest block (followed as blocks connect) or a block typed by height or hash. Hovering a circle
// shows the transaction's id, size and outputs.
//
// Threads. The window listens to the node's validation signals through its subscriber; those
// callbacks only record the block or template (shared, never copied) and queue a layout request.
// The packing runs on the window's own worker thread, where the newest request replaces any not
// yet started; its result is applied to the scene on the interface thread. m_mutex guards the
// displayed block and template, the fees, the circle map and the pending layout; it is held only
// for short steps and never while cs_main is taken.
//
// Lifetime. The window does not own the client model. attachClientModel(nullptr) unregisters the
// subscriber (waiting for deliveries in progress) and stops following the tip, so a window that
// outlives its client model must be detached before the model goes; the destructor detaches too.

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/amount.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <QColor>
#include <QDialog>
#include <QGraphicsView>
#include <QMetaType>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class BlockViewValidationInterface;
class CBlockIndex;
class ChainstateManager;
class ClientModel;
class GuiBlockView;
class NetworkStyle;
class PlatformStyle;
class QComboBox;
class QGraphicsItem;
class QGraphicsScene;
class QLabel;
namespace node {
struct CBlockTemplate;
}

Q_DECLARE_METATYPE(CTransactionRef)

/** The serialized size of `block` with witness data: the 80- or 166-byte header, the transaction
 *  count and every transaction. Counted without building the bytes; an overflow throws. */
uint64_t BlockViewBlockSize(const CBlock& block);

/** The drawing area: keeps the scene fitted to its size and shows the transaction tool tips. */
class ScalingGraphicsView : public QGraphicsView
{
    Q_OBJECT

public:
    ScalingGraphicsView(QGraphicsScene* scene, GuiBlockView* parent);

    /** The rich text of a transaction's tool tip. */
    static QString TransactionToolTip(const CTransaction& tx);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    GuiBlockView* m_block_view;
};

class GuiBlockView : public QDialog
{
    Q_OBJECT

public:
    /** `platform_style` is not used; `network_style` gives the title suffix and the icon. */
    GuiBlockView(const PlatformStyle* platform_style, const NetworkStyle* network_style, QWidget* parent = nullptr);
    ~GuiBlockView() override;

    /** Attaches `model`, or detaches with null; see the header comment. */
    void attachClientModel(ClientModel* model);

    /** Shows `block` (at least one transaction) without animation; any thread. */
    void showBlock(std::shared_ptr<const CBlock> block, CAmount subsidy);
    /** Shows `block_template`, animated when a template was shown before; any thread. */
    void showTemplate(std::shared_ptr<const node::CBlockTemplate> block_template);
    /** Empties the drawing and the labels and drops what was displayed. Interface thread. */
    void clearScene();

    // For the main window and the tests.
    QComboBox* chooser() const { return m_chooser; }
    QGraphicsScene* scene() const { return m_scene; }
    QLabel* transactionsLabel() const { return m_transactions_label; }
    QLabel* feesLabel() const { return m_fees_label; }
    QColor fillColour() const { return m_fill_colour; }
    bool followsTip() const { return m_follow_tip.load(); }
    bool animating() const { return m_timer.isActive(); }
    /** The scene item of the transaction with witness hash `wtxid`, or null. */
    QGraphicsItem* itemFor(const uint256& wtxid);
    /** The circle's centre target for `wtxid`, when it is in the current layout. */
    std::optional<QPointF> targetFor(const uint256& wtxid);
    /** Blocks until every layout requested so far has been computed and handed over. */
    void waitForLayout();

public Q_SLOTS:
    void updateBestBlock(int height);

protected Q_SLOTS:
    void updateDisplayUnit();
    void updateSceneInit();
    void updateScene();

protected:
    void changeEvent(QEvent* event) override;

private:
    friend class BlockViewValidationInterface;
    friend class ScalingGraphicsView;

    /** A circle on the scene, keyed by witness hash in m_items. */
    struct CircleEntry {
        QGraphicsItem* item{nullptr};
        //! Half the height of the item's bounding rectangle (outline included), once it exists.
        double item_radius{0};
        double target_x{0};
        double target_y{0};
        //! The radius the current layout gave it.
        double radius{0};
    };
    struct PlacedCircle {
        CTransactionRef tx;
        uint256 wtxid;
        double x{0}, y{0}, r{0};
    };
    struct PendingLayout {
        std::vector<PlacedCircle> circles;
        double left{0}, right{0}, top{0};
        bool immediate{false};
        uint64_t tx_count{0};
        uint64_t total_size{0};
        uint64_t generation{0};
    };
    struct LayoutRequest {
        std::shared_ptr<const CBlock> block;
        bool immediate{false};
        uint64_t generation{0};
    };

    void onChooserIndexChanged(int index);
    /** Queues a layout of `block`; a request not yet started is replaced. */
    void requestLayout(std::shared_ptr<const CBlock> block, bool immediate) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void workerLoop() LOCKS_EXCLUDED(m_worker_mutex);
    std::unique_ptr<PendingLayout> computeLayout(const LayoutRequest& request);
    void updateFeesLabel(CAmount fees);
    void updateColors();
    /** The chain-state manager of the attached node, or null. */
    ChainstateManager* chainman() const;
    /** Shows the block of `entry` read from disk, or reports why it cannot. */
    void showBlockAt(const CBlockIndex* entry, int chooser_index);

    RecursiveMutex m_mutex;
    std::map<uint256, CircleEntry> m_items GUARDED_BY(m_mutex);
    std::unique_ptr<PendingLayout> m_layout GUARDED_BY(m_mutex);
    QGraphicsScene* m_scene{nullptr};
    QTimer m_timer;
    int m_steps_left{0};
    QComboBox* m_chooser{nullptr};
    QLabel* m_transactions_label{nullptr};
    QLabel* m_fees_label{nullptr};
    QColor m_fill_colour;
    std::unique_ptr<BlockViewValidationInterface> m_subscriber;
    std::atomic<ClientModel*> m_client_model{nullptr};
    CAmount m_fees GUARDED_BY(m_mutex){-1};
    std::shared_ptr<const node::CBlockTemplate> m_block_template GUARDED_BY(m_mutex);
    std::shared_ptr<const CBlock> m_block GUARDED_BY(m_mutex);
    std::atomic<bool> m_follow_tip{false};

    // The layout worker: requests go in under m_worker_mutex; m_generation (under m_mutex) rises
    // with every request and every clear, so a result computed for an older state is dropped.
    Mutex m_worker_mutex;
    std::condition_variable m_worker_cv;
    std::optional<LayoutRequest> m_request GUARDED_BY(m_worker_mutex);
    bool m_worker_busy GUARDED_BY(m_worker_mutex){false};
    bool m_worker_stop GUARDED_BY(m_worker_mutex){false};
    uint64_t m_generation GUARDED_BY(m_mutex){0};
    std::thread m_worker;
};

#endif
