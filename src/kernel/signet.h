#ifndef HALMIRET_KERNEL_SIGNET_H
#define HALMIRET_KERNEL_SIGNET_H

// Signet block solutions (BIP 325): a block is committed to in a virtual transaction `to_spend`
// locked by the network's challenge, and the solution carried in the coinbase's witness
// commitment output must spend it in a second virtual transaction `to_sign`. The block data
// committed to is 72 bytes: the stored 31-bit version, the previous hash, the merkle root of the
// coinbase with the solution cut out, and the true block time.
//
// Blocks are untrusted: a malformed solution is a false return (with a debug line under the
// "validation" category), never an exception. No shared state; any thread may call.

#include <consensus/params.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <array>
#include <optional>

/** Marks the push that carries the solution inside the witness commitment output. */
static constexpr std::array<unsigned char, 4> SIGNET_HEADER{0xec, 0xc7, 0xda, 0xa2};

/** P2SH, DERSIG, NULLDUMMY, WITNESS and UNIFIED_SIGHASH. */
static constexpr unsigned int SIGNET_SCRIPT_VERIFY_FLAGS = 0x00400815;

struct SignetTransactionPair {
    CTransaction to_spend;
    CTransaction to_sign;
};

/** Nothing for a block without transactions, without a commitment output, or whose solution does
 *  not read exactly. */
std::optional<SignetTransactionPair> BuildSignetTransactions(const CBlock& block, const CScript& challenge);

[[nodiscard]] bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params);

#endif // HALMIRET_KERNEL_SIGNET_H
