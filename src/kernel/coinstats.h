#ifndef HALMIRET_KERNEL_COINSTATS_H
#define HALMIRET_KERNEL_COINSTATS_H

// Statistics of the whole unspent-output set of a coin view: counts, total amount, a size
// metric and one of three set hashes. HASH_SERIALIZED is the one snapshot creation and snapshot
// validation compare; MUHASH is independent of the order of the coins; NONE skips hashing.
//
// Coin serialization fed to both hashes (little-endian): txid (32), output index (u32),
// height * 2 + coinbase (u32), value (i64), CompactSize script length, script.
//
// The walk holds no lock; the caller keeps the block index still while the view's best block is
// looked up (cs_main). A view whose records cannot be read ends the walk with no record.

#include <coins/coin.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <util/uint256.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

class CBlockIndex;
class CCoinsView;
class HashWriter;
class MuHash3072;
namespace node {
class BlockManager;
}

namespace kernel {

enum class CoinStatsHashType {
    HASH_SERIALIZED = 0,
    MUHASH = 1,
    NONE = 2,
};

struct CCoinsStats {
    int nHeight{0};
    uint256 hashBlock;
    uint64_t transaction_count{0};
    uint64_t transaction_output_count{0};
    uint64_t bogo_size{0};
    uint256 hash_serialized;
    uint64_t disk_size{0};
    //! Empty for good once the sum no longer fits a CAmount.
    std::optional<CAmount> total_amount{0};
    uint64_t coins_count{0};
    bool from_index{false};

    // Cumulative per-block figures that only the coin statistics index fills.
    CAmount total_subsidy{0};
    CAmount total_unspendable_amount{0};
    CAmount total_prevout_spent_amount{0};
    CAmount total_new_outputs_ex_coinbase_amount{0};
    CAmount total_coinbase_amount{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_bip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    CCoinsStats() = default;
    CCoinsStats(int block_height, const uint256& block_hash) : nHeight{block_height}, hashBlock{block_hash} {}
};

/** The size metric of one output: 50 plus its script length. */
uint64_t CoinBogoSize(const Coin& coin);

/** One transaction's unspent outputs as (output index, coin), ordered by index. */
using TxOutputs = std::span<const std::pair<uint32_t, Coin>>;

/** Adds one transaction's unspent outputs to the counters. */
void ApplyStats(CCoinsStats& stats, const Txid& txid, TxOutputs outputs);

/** Adds one coin to a HASH_SERIALIZED hash. The set's hash takes the coins ordered by the bytes
 *  of their transaction id, then by output index. */
void AddCoinToSerializedHash(HashWriter& hasher, const COutPoint& outpoint, const Coin& coin);

void AddCoinToMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
void RemoveCoinFromMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

/** Walks every coin of `view` (a coins database) at its best block `pindex`. The interruption
 *  point runs once per coin and stops the walk by throwing. None when a record cannot be read. */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, const CBlockIndex* pindex,
                                            const std::function<void()>& interruption_point = {});
/** The same, looking the view's best block up in `blockman` (which must know it). */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

} // namespace kernel

#endif
