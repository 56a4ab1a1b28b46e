#ifndef HALMIRET_KERNEL_CHAINSTATEMANAGER_OPTS_H
#define HALMIRET_KERNEL_CHAINSTATEMANAGER_OPTS_H

// The settings a chain-state manager is built from. Absent optional values are filled from the
// chain parameters by the manager's constructor; the chain parameters and the notifications are
// borrowed and must outlive the manager.

#include <dbwrapper.h>
#include <txdb.h>
#include <util/arith_uint256.h>
#include <util/fs.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

class CBlockIndex;
class CChainParams;
class ValidationSignals;
namespace kernel {
class Notifications;
}

namespace kernel {

/** Script-execution cache budget without an option (32 MiB). */
static constexpr size_t DEFAULT_SCRIPT_EXECUTION_CACHE_BYTES{32 << 20};
/** Signature cache budget without an option (32 MiB). */
static constexpr size_t DEFAULT_SIGNATURE_CACHE_BYTES{32 << 20};
/** The most script-check worker threads the manager starts. */
static constexpr int MAX_SCRIPTCHECK_THREADS{15};

/** Where a block's connection in a chain activation stands when the connect hook is called. */
enum class ConnectPoint {
    //! Its serial part is about to run, cs_main held: first, or beside its parent's checks.
    BEGIN,
    BEGIN_BESIDE,
    //! Its checks are queued and the locks let go (a connection on top of the tip), before the
    //! wait for them.
    CHECKING,
    //! Its checks have ended; the locks are still let go.
    CHECKED,
};
/** Called on the activating thread at each ConnectPoint of a block (its entry). A test aid that
 *  orders other work against a connection: a node runs without one. */
using ConnectHook = std::function<void(ConnectPoint point, const CBlockIndex& entry)>;

struct ChainstateManagerOpts {
    const CChainParams& chainparams;
    fs::path datadir{};
    //! Run the block-index consistency checks (1 in every n calls; 0 never).
    std::optional<int32_t> check_block_index{};
    //! Enforce the network's checkpoints ("-checkpoints").
    bool use_checkpoints{true};
    std::optional<arith_uint256> minimum_chain_work{};
    std::optional<uint256> assumed_valid_block{};
    int64_t max_tip_age_seconds{24 * 60 * 60};
    //! Tuning of the coins database's files (-forcecompactdb, -dbfilesize).
    DBTuning coins_db_file_options{};
    //! How the coins cache is written out (-dbbatchsize, -dbcrashratio).
    CoinsDBOptions coins_write_options{};
    //! Test aid: the LevelDB environment of the coins database (not owned); null: the default.
    leveldb::Env* coins_db_env{nullptr};
    kernel::Notifications& notifications;
    ValidationSignals* signals{nullptr};
    //! Script-check workers besides the connecting thread; clamped into 0..15.
    int script_check_workers{0};
    size_t script_cache_bytes{DEFAULT_SCRIPT_EXECUTION_CACHE_BYTES};
    size_t sig_cache_bytes{DEFAULT_SIGNATURE_CACHE_BYTES};
    //! Test aid (see ConnectHook); empty in a node.
    ConnectHook connect_hook{};
};

} // namespace kernel

#endif
