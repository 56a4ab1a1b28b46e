/*
 * Checks that a block satisfies the network's challenge by turning it into two virtual
 * transactions and running the script interpreter on them. BuildSignetTransactions cuts the
 * solution out of a copy of the coinbase, hashes that copy into a merkle root and commits to the
 * root in to_spend, which to_sign then spends with the solution. CheckSignetBlockSolution verifies
 * that single input. The cut has to come before the hashing, since a signature cannot cover data
 * that contains itself.
 */
#include <kernel/signet.h>

#include <consensus/merkle.h>
#include <kernel/tx_check.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/sigchecker.h>
#include <script/verify_flags.h>
#include <util/endian.h>
#include <util/logging.h>
#include <util/streams.h>

#include <algorithm>
#include <exception>
#include <vector>

static_assert(SIGNET_SCRIPT_VERIFY_FLAGS == (SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                             SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_UNIFIED_SIGHASH));

namespace {

/** Replaces the first signet push by the bare header and returns the bytes after it. The walk
 *  stops at the first unparsable operation, dropping the rest, as the commitment is re-encoded
 *  only from what parses. */
std::optional<std::vector<unsigned char>> CutSolution(CScript& script)
{
    CScript replacement;
    std::optional<std::vector<unsigned char>> solution;
    std::vector<unsigned char> data;
    opcodetype op;
    for (CScript::const_iterator pc = script.begin(); pc < script.end() && script.GetOp(pc, op, data);) {
        if (data.empty()) {
            replacement << op;
        } else if (!solution && data.size() > SIGNET_HEADER.size() &&
                   std::equal(SIGNET_HEADER.begin(), SIGNET_HEADER.end(), data.begin())) {
            solution.emplace(data.begin() + SIGNET_HEADER.size(), data.end());
            replacement << std::span<const unsigned char>(SIGNET_HEADER);
        } else {
            // A push of exactly the four header bytes carries no solution and lands here as
            // ordinary data, as does a second marked push after the first.
            replacement << std::span<const unsigned char>(data);
        }
    }
    // Without a solution the script keeps its original bytes, including a tail that does not
    // parse.
    if (solution) script = std::move(replacement);
    return solution;
}

} // namespace

std::optional<SignetTransactionPair> BuildSignetTransactions(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction to_spend, to_sign;
    to_spend.version = to_sign.version = 0;
    to_spend.nLockTime = to_sign.nLockTime = 0;
    to_spend.vin.emplace_back(COutPoint{}, CScript{} << OP_0, 0);
    to_spend.vout.emplace_back(0, challenge);
    to_sign.vin.emplace_back(COutPoint{}, CScript{}, 0);
    to_sign.vout.emplace_back(0, CScript{} << OP_RETURN);

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction coinbase(*block.vtx[0]);

    // Searching from the back picks the last matching output when the coinbase has several.
    auto commitment = std::find_if(coinbase.vout.rbegin(), coinbase.vout.rend(),
                                   [](const CTxOut& o) { return HasWitnessCommitmentPrefix(o.scriptPubKey); });
    if (commitment == coinbase.vout.rend()) return std::nullopt;

    CScript script = commitment->scriptPubKey;
    // With no solution, to_sign keeps an empty scriptSig and witness and is still returned, so a
    // challenge that needs no signature can pass.
    if (auto solution = CutSolution(script)) {
        commitment->scriptPubKey = std::move(script);
        try {
            SpanReader reader{std::as_bytes(std::span<const unsigned char>(*solution))};
            reader >> to_sign.vin[0].scriptSig >> to_sign.vin[0].scriptWitness.stack;
            if (!reader.empty()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    leaves.push_back(coinbase.GetHash().ToUint256());
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 root = ComputeMerkleRootFromLeaves(std::move(leaves));

    // Version fills bytes 0 to 3, the previous hash 4 to 35, the root 36 to 67 and the time 68 to
    // 71. The nonce is not covered, so it can be searched after signing without invalidating the
    // solution.
    std::array<unsigned char, 72> data;
    WriteLE32(data.data(), static_cast<uint32_t>(block.nVersion));
    std::copy(block.hashPrevBlock.begin(), block.hashPrevBlock.end(), data.begin() + 4);
    std::copy(root.begin(), root.end(), data.begin() + 36);
    WriteLE32(data.data() + 68, block.nTime);
    to_spend.vin[0].scriptSig << std::span<const unsigned char>(data);

    // The hash covers the scriptSig filled just above; taken any earlier, it would name a
    // different transaction.
    to_sign.vin[0].prevout = COutPoint{to_spend.GetHash(), 0};
    return SignetTransactionPair{CTransaction{std::move(to_spend)}, CTransaction{std::move(to_sign)}};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params)
{
    if (block.GetHash() == params.hashGenesisBlock) return true;
    const CScript challenge(params.signet_challenge.begin(), params.signet_challenge.end());
    const std::optional<SignetTransactionPair> txs = BuildSignetTransactions(block, challenge);
    if (!txs) {
        LogDebug(VLLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }
    const CTxOut& spent = txs->to_spend.vout[0];
    PrecomputedTransactionData txdata;
    txdata.Init(txs->to_sign, std::vector<CTxOut>{spent}, /*force=*/true);
    // The checker refers to to_sign and txdata, so both must outlive VerifyScript. ASSERT_FAIL
    // treats missing precomputed data as a programming error, which is why Init runs first.
    const TransactionSignatureChecker checker(&txs->to_sign, 0, spent.nValue, txdata, MissingDataBehavior::ASSERT_FAIL);
    const CTxIn& in = txs->to_sign.vin[0];
    if (!VerifyScript(in.scriptSig, spent.scriptPubKey, &in.scriptWitness, SIGNET_SCRIPT_VERIFY_FLAGS, checker)) {
        LogDebug(VLLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
