#ifndef HALMIRET_QT_TEST_WALLETTXFIXTURE_H
#define HALMIRET_QT_TEST_WALLETTXFIXTURE_H

// Small builders of wallet records for the history tests: a transaction with chosen inputs and
// outputs, the wallet's view of it (ownership per input and output, change marks, destinations)
// and its status, so each test states only what it is about.

#include <interfaces/wallet.h>
#include <primitives/transaction.h>
#include <script/addresstype.h>

#include <cstdint>
#include <vector>

namespace walletfixture {

using wallet::isminetype;

/** A destination that differs by `n`. */
inline CTxDestination Dest(unsigned char n)
{
    uint160 hash;
    hash.data()[0] = n;
    return WitnessV0KeyHash{hash};
}

struct OutputSpec {
    CAmount value;
    isminetype mine{wallet::ISMINE_NO};
    bool change{false};
    CTxDestination dest{CNoDestination{}};
    isminetype dest_mine{wallet::ISMINE_NO};
};

/** A wallet record: `inputs` gives each input's ownership; `debit` what the wallet's inputs
 *  spend; `salt` tells transactions apart. */
inline interfaces::WalletTx MakeTx(const std::vector<isminetype>& inputs, const std::vector<OutputSpec>& outputs, CAmount debit,
                                   bool coinbase = false, uint32_t salt = 0, int64_t time = 1'700'000'000)
{
    CMutableTransaction mtx;
    mtx.nLockTime = salt;
    if (coinbase) {
        mtx.vin.emplace_back(COutPoint{});
    } else {
        for (size_t i = 0; i < inputs.size(); ++i) {
            uint256 prev;
            prev.data()[0] = static_cast<unsigned char>(i + 1);
            prev.data()[1] = static_cast<unsigned char>(salt);
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), static_cast<uint32_t>(i)});
        }
    }
    interfaces::WalletTx wtx;
    for (const auto& out : outputs) {
        mtx.vout.emplace_back(out.value, ScriptForDestination(out.dest));
        wtx.output_mine.push_back(out.mine);
        wtx.output_is_change.push_back(out.change);
        wtx.output_destination.push_back(out.dest);
        wtx.output_destination_mine.push_back(out.dest_mine);
        if (out.mine != wallet::ISMINE_NO) wtx.credit += out.value;
        if (out.change) wtx.change += out.value;
    }
    wtx.tx = MakeTransactionRef(std::move(mtx));
    wtx.input_mine = coinbase ? std::vector<isminetype>{wallet::ISMINE_NO} : inputs;
    wtx.debit = debit;
    wtx.time = time;
    wtx.is_coinbase = coinbase;
    return wtx;
}

inline uint256 TxidOf(const interfaces::WalletTx& wtx) { return wtx.tx->GetHash().ToUint256(); }

/** A status at `depth` (positive: confirmed at height 100 - depth + 1 of a tip at 100). */
inline interfaces::WalletTxStatus Status(int depth, bool trusted = true)
{
    interfaces::WalletTxStatus status;
    status.depth = depth;
    status.is_confirmed = depth > 0;
    if (depth > 0) status.block_height = 100 - depth + 1;
    status.is_trusted = trusted;
    status.time_received = 1'700'000'000;
    return status;
}

} // namespace walletfixture

#endif
