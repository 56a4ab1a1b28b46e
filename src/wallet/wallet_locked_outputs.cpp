// Outputs the user locked against spending. Coin selection leaves them alone; balances still
// count them. A lock taken with a batch is stored and comes back when the wallet loads.

#include <wallet/wallet.h>

#include <wallet/walletdb.h>

namespace wallet {

bool CWallet::LockOutput(const COutPoint& output, WalletBatch* batch)
{
    bool& stored = m_locked_coins[output];
    if (!batch) return true;
    stored = true;
    return batch->StoreLockedOutput(output);
}

bool CWallet::UnlockOutput(const COutPoint& output, WalletBatch* batch)
{
    const bool was_locked = m_locked_coins.erase(output) > 0;
    if (batch && was_locked) return batch->DeleteLockedOutput(output);
    return true;
}

bool CWallet::UnlockAllOutputs()
{
    WalletBatch batch(GetDatabase());
    bool ok{true};
    // A lock taken without a batch has no record; erasing one that is absent is harmless, and
    // asking every outpoint keeps a record written by another path from outliving its lock.
    for (const auto& [output, stored] : m_locked_coins) ok &= batch.DeleteLockedOutput(output);
    m_locked_coins.clear();
    return ok;
}

bool CWallet::IsOutputLocked(const COutPoint& output) const { return m_locked_coins.contains(output); }

void CWallet::ListLockedOutputs(std::vector<COutPoint>& outputs) const
{
    for (const auto& [output, stored] : m_locked_coins) outputs.push_back(output);
}

} // namespace wallet
