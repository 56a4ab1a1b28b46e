// The header and block checks: which headers may enter the block index, which blocks may be
// stored, and how a block whose data does not match its header is told apart from a block that
// breaks a rule.

#include <validation.h>

#include <consensus/deployments.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <kernel/signet.h>
#include <kernel/tx_check.h>
#include <kernel/tx_verify.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

// Rejects headers and blocks in stages, from checks that need just the data and chain parameters
// to checks that need the parent's index entry. Each check that fails writes a result class and
// reject reason into the caller's state, and the first failure ends the call. BLOCK_MUTATED says
// the data does not fit the header, while BLOCK_CONSENSUS says the block itself breaks a rule.
// Passes are remembered in marks on the block, and later calls return early on them. The two
// ChainstateManager methods at the end produce the commitment and reserved value that
// CheckWitnessMalleation looks for.
constexpr unsigned char WITNESS_COMMITMENT_PREFIX[6] = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
// The 6 prefix bytes plus a 32-byte hash. A script of at least this size can be read for 32 bytes
// from offset 6 without passing its end.
constexpr size_t MINIMUM_WITNESS_COMMITMENT = 38;
// Covers the top two bits of the flags byte: 0x3f passes the header check, 0x40 fails it.
constexpr uint8_t HEADER_FLAGS_HIGH_BITS = 0xc0;
constexpr int EXPIRY_LOOKBACK = 144;
constexpr uint8_t SHA256D_WORK_KIND = 1;

/** 4 x the legacy sigop count, or nothing when it overflows. */
std::optional<uint64_t> ScaledLegacySigOps(const CBlock& block)
{
    uint64_t total = 0;
    for (const CTransactionRef& tx : block.vtx) {
        const uint64_t count = CountLegacySigOps(*tx);
        // Tests the room left before multiplying, so neither the product nor the sum can wrap.
        // With 7 left below the maximum, 7 / 4 is 1: a count of 1 adds 4 and fits, a count of 2
        // would add 8 and gives nothing.
        if (count > (std::numeric_limits<uint64_t>::max() - total) / WITNESS_SCALE_FACTOR) return std::nullopt;
        total += count * WITNESS_SCALE_FACTOR;
    }
    return total;
}

// A count that overflowed is treated as above whatever limit is asked about. A cost equal to
// max_cost is still within it.
bool SigOpsAbove(const CBlock& block, uint64_t max_cost)
{
    const std::optional<uint64_t> cost = ScaledLegacySigOps(block);
    return !cost || *cost > max_cost;
}

/** The double SHA-256 of the witness root followed by the reserved value. */
uint256 WitnessCommitmentHash(const uint256& witness_root, std::span<const unsigned char> reserved)
{
    // Holds two 32-byte halves, so `reserved` must be exactly 32 bytes: a longer span would write
    // past the buffer, and a shorter one would put uninitialised bytes into the hash.
    unsigned char buf[64];
    std::copy(witness_root.begin(), witness_root.end(), buf);
    std::copy(reserved.begin(), reserved.end(), buf + 32);
    uint256 once;
    uint256 twice;
    SHA256Hasher().Write(buf, sizeof(buf)).Finalize(once.data());
    SHA256Hasher().Write(once.data(), 32).Finalize(twice.data());
    return twice;
}

// No parent means the genesis block, height 0. The parent's height is widened before 1 is added,
// so the sum cannot overflow an int.
int64_t BlockHeight(const CBlockIndex* prev) { return prev ? int64_t{prev->nHeight} + 1 : 0; }

} // namespace

// Uses nothing from the chain, so it can run before the parent is known. The work is tested only
// when check_pow is set; CheckBlock passes false here even when its own check_pow is true.
bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow)
{
    if (!header.header_v2) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b",
                             "Blocks require header v2 / Blake2b PoW");
    }
    if ((header.header_flags & HEADER_FLAGS_HIGH_BITS) != 0) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-flags-highbits", "High flag bits are set");
    }
    if (check_pow && !CheckProofOfWork(header, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

// Needs a parent, so the genesis block cannot go through here. The checks that BeginConnect
// repeats when the block is connected are kept apart in ContextualCheckBlockHeaderVolatile, which
// runs last.
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state,
                                node::BlockManager& blockman, ChainstateManager& chainman, const CBlockIndex* prev)
{
    Assert(prev);
    const Consensus::Params& params = chainman.GetConsensus();
    const int height = prev->nHeight + 1;

    // The claimed target must equal the computed one exactly; a harder target than required is
    // refused too.
    if (header.nBits != NextBitsForHeader(prev, header, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-diffbits", "incorrect proof of work");
    }

    if (chainman.UseCheckpoints()) {
        const auto& checkpoints = chainman.GetParams().Checkpoints();
        const CBlockIndex* last = blockman.LastCheckpointIndex(checkpoints);
        // A header below the last checkpoint's entry would start a branch beneath it. With that
        // entry at height 1000, a header for 999 is refused here, while one for 1000 goes on to
        // the identity comparison.
        if (last && last->nHeight > height) {
            LogInfo("ERROR: %s: forked chain older than last checkpoint (height %d)\n", "ContextualCheckBlockHeader",
                    height);
            return state.Invalid(BlockValidationResult::BLOCK_CHECKPOINT, "bad-fork-prior-to-checkpoint");
        }
        if (auto it = checkpoints.find(height); it != checkpoints.end() && it->second != GetBlockIdentity(header)) {
            LogInfo("ERROR: %s: rejected by checkpoint lock-in at %d\n", "ContextualCheckBlockHeader", height);
            return state.Invalid(BlockValidationResult::BLOCK_CHECKPOINT, "checkpoint-mismatch");
        }
    }

    const int64_t median_time_past = MedianTimePastOf(*prev);
    // The time must be strictly later than the parent's median time past: with a median of 1000, a
    // time of 1000 is refused and 1001 passes.
    if (int64_t{header.nTime} <= median_time_past) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-too-old",
                             "block's timestamp is too early");
    }

    // Applies to the first block of a retarget period, which may be at most MAX_TIMEWARP seconds
    // earlier than its parent; exactly that much still passes. Both times are widened to signed 64
    // bits first, so the subtraction cannot wrap for a small parent time.
    if (params.fEnforceBip94 && height % params.RetargetInterval() == 0 &&
        int64_t{header.nTime} < int64_t{prev->nTime} - MAX_TIMEWARP) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-timewarp-attack",
                             "block's timestamp is too early on diff adjustment block");
    }

    // This verdict depends on the local clock, so the same header can pass later. That is why it
    // gets BLOCK_TIME_FUTURE and not BLOCK_INVALID_HEADER.
    const auto block_time = std::chrono::time_point<NodeClock>{std::chrono::seconds{header.nTime}};
    if (block_time > NodeClock::now() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
        return state.Invalid(BlockValidationResult::BLOCK_TIME_FUTURE, "time-too-new",
                             "block timestamp too far in the future");
    }

    // Each deployment raises the lowest version allowed from its height on. Version 3, for
    // example, passes until the BURIED_BIP65 height and is refused from that height onward.
    if ((header.nVersion < 2 && height >= params.DeploymentHeight(Consensus::BURIED_BIP34)) ||
        (header.nVersion < 3 && height >= params.DeploymentHeight(Consensus::BURIED_BIP66)) ||
        (header.nVersion < 4 && height >= params.DeploymentHeight(Consensus::BURIED_BIP65))) {
        const auto version = static_cast<uint32_t>(header.nVersion);
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, tinyformat::format("bad-version(0x%08x)", version),
                             tinyformat::format("rejected nVersion=0x%08x block", version));
    }

    // A late header time alone does not trigger expiry: the median time past of an earlier block
    // must have expired as well. The lookback starts at the parent and stops at genesis, so a
    // parent at height 500 looks at 356 and a parent at 100 looks at 0.
    if (IsSoftwareExpired(header.nTime)) {
        const CBlockIndex* back = prev->GetAncestor(std::max(0, prev->nHeight - EXPIRY_LOOKBACK));
        if (back && IsSoftwareExpired(MedianTimePastOf(*back))) {
            return state.Invalid(BlockValidationResult::BLOCK_TIME_FUTURE, "node-expired", "node software has expired");
        }
    }

    return ContextualCheckBlockHeaderVolatile(header, state, chainman, prev);
}

// Accepts a null prev, unlike ContextualCheckBlockHeader: BeginConnect calls it with the entry's
// parent before it has told the genesis block apart.
bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state,
                                        ChainstateManager& chainman, const CBlockIndex* prev)
{
    const Consensus::Params& params = chainman.GetConsensus();
    const int64_t height = BlockHeight(prev);

    // ContextualCheckBlockHeader does not go through CheckBlockHeader, so the header version is
    // tested here too, before the height field is relied on.
    if (!header.header_v2) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b",
                             "New blocks require header v2 / Blake2b PoW");
    }
    if (int64_t{header.height} != height) {
        // The sha256d identity covers only the classic 80 bytes: a wrong height there may be a
        // copy of a good block altered in transit, which must not get the good block's identity
        // marked as failed.
        const auto result = HeaderWorkKind(header, params) == SHA256D_WORK_KIND ? BlockValidationResult::BLOCK_MUTATED
                                                                               : BlockValidationResult::BLOCK_CONSENSUS;
        return state.Invalid(result, "bad-header-height", "Height in block header does not match prevblock height+1");
    }
    // The unlock height itself is already free: with it at 500, a header at 499 must keep these
    // bits 0 and one at 500 need not.
    if (height < params.nVersionReservedUnlockHeight &&
        (static_cast<uint32_t>(header.nVersion) & VERSION_RESERVED_MASK) != 0) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-reserved",
                             "Reserved version bits must stay 0 before nVersionReservedUnlockHeight");
    }

    // A deployment with a maximum activation height makes signalling compulsory for one window
    // while it is still in the STARTED state. Deployments without such a limit are never forced.
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto id = static_cast<Consensus::VersionBitsDeploymentId>(i);
        const Consensus::VersionBitsDeployment& dep = params.vVersionBitsDeployments[id];
        if (dep.max_activation_height == Consensus::VersionBitsDeployment::NO_LIMIT) continue;
        if (chainman.m_versionbitscache.DeploymentState(prev, params, id) != ThresholdState::STARTED) continue;
        const int64_t window = params.nMinerConfirmationWindow;
        const int64_t max_height = dep.max_activation_height;
        // Leaves one whole window between the last compulsory height and max_height. With
        // max_height 10000 and a window of 1000, heights 8000 to 8999 must signal, and 7999 and
        // 9000 need not.
        if (height < max_height - 2 * window || height >= max_height - window) continue;
        const auto version = static_cast<uint32_t>(header.nVersion);
        // The deployment's bit counts only when the top three version bits are 001. For bit 4,
        // 0x20000010 signals, but 0x00000010 and 0x60000010 do not.
        const bool signals = (version & DeploymentBitMask(params, id)) != 0 && (version & 0xe0000000) == 0x20000000;
        if (!signals) {
            const std::string_view name = VersionBitsDeploymentNames[id].name;
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-" + std::string{name},
                                 tinyformat::format("Block must signal for %s approaching max_activation_height=%d", name,
                                             dep.max_activation_height));
        }
    }
    return true;
}

// Each failure here is BLOCK_MUTATED: the header may belong to a good block whose transaction list
// was changed on the way, so the header's identity is not to blame.
bool CheckMerkleCommitment(const CBlock& block, BlockValidationState& state)
{
    if (block.m_merkle_valid) return true;
    // Only a v2 header states a transaction count; for others the field must be 0.
    const uint64_t expected_count = block.header_v2 ? block.vtx.size() : 0;
    if (block.txcount != expected_count) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnlist-size",
                             "Transaction list size doesn't match header");
    }
    bool mutated = false;
    if (ComputeBlockMerkleRoot(block, &mutated) != block.hashMerkleRoot) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // Has to follow the root comparison, because a matching root is not enough. Where an odd last
    // hash is paired with itself, the lists a, b, c and a, b, c, c give the same root, and this
    // flag is what tells them apart.
    if (mutated) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    }
    block.m_merkle_valid = true;
    return true;
}

// Looks at the first transaction's outputs without checking that it is a coinbase. When several
// outputs match, the last one wins: matches at 1 and 3 give 3.
std::optional<size_t> GetWitnessCommitmentIndex(const CBlock& block)
{
    if (block.vtx.empty()) return std::nullopt;
    std::optional<size_t> index;
    const std::vector<CTxOut>& outs = block.vtx[0]->vout;
    for (size_t o = 0; o < outs.size(); ++o) {
        const CScript& script = outs[o].scriptPubKey;
        // The size test comes first so that the comparison cannot read past a short script. Longer
        // scripts also match, and their bytes after the first 38 are ignored.
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(std::begin(WITNESS_COMMITMENT_PREFIX), std::end(WITNESS_COMMITMENT_PREFIX), script.begin())) {
            index = o;
        }
    }
    return index;
}

// Witness data is accepted only when a commitment is expected, found and matched. Otherwise
// control falls through to the loop at the end, which refuses a block with witness data in any
// transaction.
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.m_witness_commitment_valid || block.vtx.empty()) return true;
        if (const std::optional<size_t> index = GetWitnessCommitmentIndex(block)) {
            const CTransaction& coinbase = *block.vtx[0];
            Assert(!coinbase.vin.empty());
            const std::vector<std::vector<unsigned char>>& stack = coinbase.vin[0].scriptWitness.stack;
            // The coinbase must carry exactly one acceptable item, tested before it is hashed
            // because WitnessCommitmentHash copies it into a fixed buffer.
            // FillCoinbaseWitnessNonce writes 32 zero bytes for this purpose.
            if (stack.size() != 1 || !IsNullWitnessReservedValue(stack[0])) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                     tinyformat::format("%s : invalid witness reserved value size", "CheckWitnessMalleation"));
            }
            const uint256 commitment = WitnessCommitmentHash(ComputeBlockWitnessRoot(block), stack[0]);
            const CScript& script = coinbase.vout[*index].scriptPubKey;
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + 6)) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                     tinyformat::format("%s : witness merkle commitment mismatch", "CheckWitnessMalleation"));
            }
            block.m_witness_commitment_valid = true;
            return true;
        }
    }
    // Transaction ids leave witness data out, so without a commitment nothing in the header would
    // cover it, and it could be changed without the merkle root showing it.
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->HasWitnessData()) {
            return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                                 tinyformat::format("%s : unexpected witness data found", "CheckWitnessMalleation"));
        }
    }
    return true;
}

// Runs the checks that need no parent or coins. A full pass is remembered on the block;
// Chainstate::ReadAheadChecks calls this just for that mark, so that the later call from
// BeginConnect can return at once.
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow,
                bool check_merkle_root)
{
    if (block.m_context_free_valid) return true;
    if (!CheckBlockHeader(block, state, params, /*check_pow=*/false)) return false;

    if (params.fSignetBlocks && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig",
                             "signet block signature validation failure");
    }
    // Comes before the transaction rules below, so that a list that does not fit the header is
    // reported as BLOCK_MUTATED and not as a broken rule.
    if (check_merkle_root && !CheckMerkleCommitment(block, state)) return false;

    if (block.vtx.empty()) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    // The parent is unknown here, so the height is the header's own claim and the limit is a bound
    // derived from that height. ContextualCheckBlock applies the limit that follows from the
    // parent.
    const int64_t bound_height = block.header_v2 ? block.height : 0;
    const BlockWeightLimits bound{MaxBlockWeightBound(bound_height, params.nHalvingInterval)};
    if (GetBlockStrippedSize(block) > bound.max_block_serialized_size) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    if (!block.vtx[0]->IsCoinBase()) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple", "more than one coinbase");
        }
    }
    if (!IsValidCoinbaseScriptSigSize(block.vtx[0]->vin[0].scriptSig.size())) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-length", "coinbase scriptsig too long");
    }

    // Read from the header, not from the index. The genesis block's output scripts are exempt from
    // CheckTxOutputScripts, but its other transaction checks still run.
    const bool genesis = block.hashPrevBlock.IsNull();
    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTxStructure(*tx, tx_state) || !CheckNoTaprootOutputs(*tx, params, tx_state) ||
            (!genesis && !CheckTxOutputScripts(*tx, tx_state))) {
            // The block is reported as BLOCK_CONSENSUS, so a transaction check added above must
            // fail with TX_CONSENSUS too, or this aborts.
            Assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                 tinyformat::format("Transaction check failed (tx hash %s) %s", tx->GetHash().ToString(),
                                             tx_state.GetDebugMessage()));
        }
    }
    // Counts legacy operations only, since the spent coins are not at hand. ConnectTransactions
    // counts again with the coin view.
    if (SigOpsAbove(block, bound.max_block_sigops_cost)) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    // A pass that left out either optional check must not set the mark, because a later full call
    // would then return early without ever making that check.
    if (check_pow && check_merkle_root) block.m_context_free_valid = true;
    return true;
}

// Expects a block that has passed CheckBlock: the first transaction and its first input are read
// without testing that they exist. TestBlockValidity calls the two in that order.
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, ChainstateManager& chainman,
                          const CBlockIndex* prev)
{
    const Consensus::Params& params = chainman.GetConsensus();
    const int64_t height = BlockHeight(prev);

    int64_t lock_time_cutoff;
    if (prev == nullptr) {
        // Genesis has no parent to take a median time from, so the rule that needs one must not be
        // active at height 0.
        Assert(params.DeploymentHeight(Consensus::BURIED_CSV) >= 1);
        lock_time_cutoff = block.nTime;
    } else {
        // From the BURIED_CSV height on, lock times are measured against the parent's median time
        // past instead of the time the block claims for itself.
        lock_time_cutoff = height >= params.DeploymentHeight(Consensus::BURIED_CSV) ? MedianTimePastOf(*prev)
                                                                                    : int64_t{block.nTime};
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsTxFinal(*tx, static_cast<int32_t>(height), lock_time_cutoff)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal", "non-final transaction");
        }
    }

    if (height >= params.DeploymentHeight(Consensus::BURIED_BIP34)) {
        const CScript expect = CoinbaseHeightScript(height);
        const CScript& script_sig = block.vtx[0]->vin[0].scriptSig;
        // The height push must open the coinbase script, and other bytes may follow it. The size
        // test keeps the comparison inside a short script.
        if (script_sig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), script_sig.begin())) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height",
                                 "block height mismatch in coinbase");
        }
    }

    if (!CheckWitnessMalleation(block, height >= params.DeploymentHeight(Consensus::BURIED_SEGWIT), state)) {
        return false;
    }

    const uint64_t weight = GetBlockWeight(block);

    // A parent not yet connected has no limit of its own: block connection checks these then.
    if (prev && ((prev->nStatus & BLOCK_FAILED_MASK) != 0 || !prev->IsValid(BLOCK_VALID_SCRIPTS))) return true;

    // These parent fields are meaningful only once the parent is connected, since EndConnect
    // records them before it raises the entry to BLOCK_VALID_SCRIPTS. Hence the early return
    // above.
    const uint64_t limit = prev ? NextBlockWeightLimit(prev->m_weight_limit, prev->m_full_blocks, prev->m_empty_blocks,
                                                       height, params.nHalvingInterval)
                                      .limit
                                : FLEX_WEIGHT_START;
    const BlockWeightLimits limits{limit};
    // Repeats the size and sigop tests of CheckBlock with the limit for this exact position in the
    // chain, under the same reject reasons.
    if (GetBlockStrippedSize(block) > limits.max_block_serialized_size) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    if (SigOpsAbove(block, limits.max_block_sigops_cost)) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    if (weight > limit) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight",
                             tinyformat::format("%s : flex weight limit failed", "ContextualCheckBlock"));
    }
    return true;
}

// The witness check runs only behind a real coinbase, as it asserts that the first transaction has
// an input. A block without a coinbase passes on its merkle root alone, which IsBlockMutated makes
// up for with a test of its own.
bool CheckBlockCommitments(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    return CheckMerkleCommitment(block, state) && (block.vtx.empty() || !block.vtx[0]->IsCoinBase() ||
                                                   CheckWitnessMalleation(block, expect_witness_commitment, state));
}

// The reason for a failure goes only to the debug log; the caller learns just yes or no. With
// check_witness_root false, witness data behind a coinbase counts as a mutation.
bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!CheckBlockCommitments(block, check_witness_root, state)) {
        LogDebug(VLLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    if (!block.vtx.empty() && block.vtx[0]->IsCoinBase()) return false;
    // Without a coinbase, a 64-byte transaction could pass as an inner node of the merkle tree.
    return std::any_of(block.vtx.begin(), block.vtx.end(),
                       [](const CTransactionRef& tx) { return CheckedSerializeSize(*tx, TX_NO_WITNESS) == 64; });
}

// Leaves the block alone unless a commitment exists, segwit is active at this height and the
// coinbase has no witness yet, so a second call changes nothing.
void ChainstateManager::FillCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* prev) const
{
    if (block.vtx.empty()) return;
    if (!GetWitnessCommitmentIndex(block)) return;
    // Before this height CheckWitnessMalleation expects no commitment and would refuse the added
    // value as unexpected witness data.
    if (BlockHeight(prev) < GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT)) return;
    if (block.vtx[0]->HasWitnessData()) return;
    // The transaction is shared and constant, so it is copied, changed and put back as a new one.
    // Its id stays the same because the witness is not part of it.
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(32, 0));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}

// Returns the new output's script bytes, or an empty vector when the block already had a
// commitment. Adding the output changes the coinbase's id, so the header's merkle root has to be
// computed after this call.
std::vector<unsigned char> ChainstateManager::BuildCoinbaseWitnessCommitment(CBlock& block,
                                                                             const CBlockIndex* prev) const
{
    Assert(!block.vtx.empty());
    std::vector<unsigned char> result;
    if (!GetWitnessCommitmentIndex(block)) {
        const unsigned char zero[32] = {};
        // The root can be taken before the output is added because BIP 141 counts the coinbase as
        // a zero leaf. The zero reserved value hashed here is the same one
        // FillCoinbaseWitnessNonce stores.
        const uint256 hash = WitnessCommitmentHash(ComputeBlockWitnessRoot(block), zero);
        result.assign(std::begin(WITNESS_COMMITMENT_PREFIX), std::end(WITNESS_COMMITMENT_PREFIX));
        result.insert(result.end(), hash.begin(), hash.end());
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.emplace_back(0, CScript(result.begin(), result.end()));
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    // Must come after the output is in place, since the fill does nothing for a block without a
    // commitment.
    FillCoinbaseWitnessNonce(block, prev);
    return result;
}
