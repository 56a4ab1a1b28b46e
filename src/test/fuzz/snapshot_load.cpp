// Fuzz target for loading a UTXO snapshot into a node:
//   snapshot_load  the input is a whole snapshot file (metadata, then coin groups), handed to the
//                  chain-state manager's activation as loadtxoutset hands it over: the coins are
//                  read into a new chain state (straight into its database while they come in
//                  database order, through the cache and its flushes after the first one out of
//                  order), the file must end with the last counted coin, and the content hash
//                  (taken while reading, or by a walk of the database) is compared with the
//                  network's record. The node's network records one snapshot at the height of
//                  its third header, whose content is the single coin of FuzzSnapshotCoin; a file
//                  that matches it is activated, and the node then made afresh. A refusal leaves
//                  nothing behind: the next input meets the same node.
#include <test/fuzz/fuzz.h>

#include <coins/coin.h>
#include <consensus/validation.h>
#include <crypto/hash.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/coinstats.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <util/logging.h>
#include <util/streams.h>
#include <validation.h>

#include <algorithm>

#include <ios>
#include <memory>
#include <optional>
#include <vector>

namespace {

/** The regression-test network with one snapshot record. */
class SnapshotParams : public CChainParams
{
public:
    SnapshotParams(const CChainParams& base, const SnapshotPoint& point) : CChainParams{base}
    {
        snapshotPoints = {point};
    }
};

/** The one coin of the snapshot the network records: output 0 of transaction 01..01, a coinbase
 *  at height 1 of 50 coins paying to OP_TRUE. */
std::pair<COutPoint, Coin> FuzzSnapshotCoin()
{
    uint256 id;
    std::fill(id.begin(), id.end(), 1);
    return {COutPoint{Txid::FromUint256(id), 0}, Coin{CTxOut{50 * COIN, CScript{} << OP_TRUE}, 1, /*fCoinBase=*/true}};
}

struct SnapshotFixture {
    std::vector<CBlockHeader> headers;
    std::unique_ptr<SnapshotParams> params;
    std::unique_ptr<test_chain::ChainDriver> node;

    SnapshotFixture()
    {
        test_chain::ChainBuilder builder;
        for (const CBlock& block : builder.Grow(3)) headers.push_back(block.GetBlockHeader());
        HashWriter hasher;
        const auto [outpoint, coin] = FuzzSnapshotCoin();
        kernel::AddCoinToSerializedHash(hasher, outpoint, coin);
        params = std::make_unique<SnapshotParams>(
            Params(), SnapshotPoint{3, hasher.GetHash(), 4, GetBlockIdentity(headers.back())});
        MakeNode();
    }

    /** A node with the genesis block and the three headers. */
    void MakeNode()
    {
        node.reset();
        node = std::make_unique<test_chain::ChainDriver>(*params);
        BlockValidationState state;
        Check(node->Chainman().ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state));
    }
};

SnapshotFixture& Fixture()
{
    static SnapshotFixture fixture;
    return fixture;
}

void InitSnapshotLoad()
{
    FuzzInitRegtest();
    // Logging goes nowhere here, but every line of an activation (a dozen, with their formatting)
    // would still be built for the early buffer, which never ends in this process.
    Check(LoggerInstance().StartLogging());
    (void)Fixture();
}

} // namespace

FUZZ_TARGET_INIT(snapshot_load, InitSnapshotLoad)
{
    SnapshotFixture& fixture = Fixture();
    AutoFile file{fsbridge::fopen(FuzzWriteFile(buffer, "_utxo.dat"), "rb")};
    Check(!file.IsNull());
    node::SnapshotMetadata metadata{fixture.params->MessageStart()};
    try {
        file >> metadata;
    } catch (const std::ios_base::failure&) {
        return;
    }
    ChainstateManager& chainman = fixture.node->Chainman();
    const util::Result<CBlockIndex*> activated = chainman.ActivateSnapshot(file, metadata, /*in_memory=*/true);
    if (!activated) {
        // Nothing of a refused snapshot stays.
        Check(!chainman.IsSnapshotActive() && chainman.GetAll().size() == 1);
        return;
    }
    Check(chainman.IsSnapshotActive() && (*activated)->GetBlockHash() == fixture.params->SnapshotPoints()[0].blockHash);
    fixture.MakeNode();
}
