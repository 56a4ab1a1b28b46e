#ifndef HALMIRET_TEST_UTIL_WALLET_SPEND_H
#define HALMIRET_TEST_UTIL_WALLET_SPEND_H

// What the spending tests and benchmarks share: descriptor key managers made from descriptor
// texts and registered with a wallet (so that the wallet knows their scripts), the scripts they
// derive, fixed extended keys, and transactions put straight into a wallet's store with a
// chosen state. Single-threaded; the wallet lock is taken inside.

#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

/** The extended key of the 16-byte seed {byte, 0, ...}. */
inline CExtKey FixedExtKey(unsigned char byte)
{
    CExtKey key;
    const std::byte seed[16]{std::byte{byte}};
    key.SetMasterSeed(seed);
    return key;
}

/** The extended private key of FixedExtKey(byte) as descriptor text. */
inline std::string FixedXprv(unsigned char byte) { return EncodeExtendedKey(FixedExtKey(byte)); }

/** A manager of `text` (its private keys loaded) topped up to `target`, registered with `w`. */
inline wallet::DescriptorScriptPubKeyMan& AddDescriptorManager(wallet::CWallet& w, const std::string& text,
                                                               int64_t target = 3)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptors(text, keys, error);
    if (descs.size() != 1) throw std::runtime_error(text + ": " + error);
    wallet::WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(descs[0])}, 1234, 0, 0, 0};
    auto spkm = std::make_unique<wallet::DescriptorScriptPubKeyMan>(w, wd, target);
    for (const auto& [id, key] : keys.key_by_id) spkm->LoadPlainKey(id, key);
    // The wallet's lock before the manager's, as in the wallet: the top-up calls back into it.
    LOCK(w.m_wallet_mutex);
    if (!spkm->TopUpKeypool()) throw std::runtime_error(text + ": top-up failed");
    wallet::DescriptorScriptPubKeyMan& ref = *spkm;
    w.RegisterKeyManager(ref.GetDescriptorId(), std::move(spkm));
    return ref;
}

/** The script `spkm` derives at index `i`. */
inline CScript ScriptAt(const wallet::DescriptorScriptPubKeyMan& spkm, int i)
{
    wallet::WalletDescriptor wd;
    {
        LOCK(spkm.m_lock);
        wd = spkm.CopyWalletDescriptor();
    }
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!wd.descriptor->ExpandFromCache(i, wd.cache, scripts, out) || scripts.empty()) {
        throw std::runtime_error("no script at that index");
    }
    return scripts.front();
}

/** Stores `tx` in `w` with `state`, with an order position and its spends indexed, as loading
 *  would. */
inline wallet::CWalletTx& PutWalletTx(wallet::CWallet& w, const CTransactionRef& tx, const wallet::TxState& state,
                                      unsigned int received = 0)
{
    LOCK(w.m_wallet_mutex);
    auto [it, inserted] = w.mapWallet.emplace(tx->GetHash().ToUint256(), wallet::CWalletTx{tx, state});
    wallet::CWalletTx& wtx = it->second;
    wtx.nTimeReceived = received;
    wtx.nOrderPos = w.m_order_pos_next++;
    w.m_tx_ordered.emplace(wtx.nOrderPos, &wtx);
    w.LinkSpends(wtx);
    w.AddTxSpends(wtx);
    return wtx;
}

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_SPEND_H
