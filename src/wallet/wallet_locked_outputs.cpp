// Outputs the user locked against spending. Coin selection leaves them alone; balances still
// count them. A lock taken with a batch is stored and comes back when the wallet loads.

#include <wallet/wallet.h>

#include <wallet/walletdb.h>

namespace wallet {

bool CWallet::LockOutput(const COutPoint& output, WalletBatch* batch)
{
    if (!batch) {
        m_locked_coins.try_emplace(output, false);
        return true;
    }
    // A lock whose record the file did not take is not shown as kept: the output is as it was.
    if (!batch->StoreLockedOutput(output)) return false;
    m_locked_coins.insert_or_assign(output, true);
    return true;
}

bool CWallet::UnlockOutput(const COutPoint& output, WalletBatch* batch)
{
    const auto it = m_locked_coins.find(output);
    if (it == m_locked_coins.end()) return true;
    // A record that stays locks the output again at the next load: so does its lock now.
    if (batch && !batch->DeleteLockedOutput(output)) return false;
    m_locked_coins.erase(it);
    return true;
}

bool CWallet::UnlockAllOutputs()
{
    // A lock taken without a batch has no record; erasing one that is absent is harmless, and
    // asking every outpoint keeps a record written by another path from outliving its lock.
    // All in one database transaction: when a record stays, every lock stays, as after a load.
    if (!RunWithinTxn(GetDatabase(), "unlocking every output", [&](WalletBatch& batch) {
            AssertLockHeld(m_wallet_mutex);
            for (const auto& [output, stored] : m_locked_coins) {
                if (!batch.DeleteLockedOutput(output)) return false;
            }
            return true;
        })) {
        return false;
    }
    m_locked_coins.clear();
    return true;
}

bool CWallet::IsOutputLocked(const COutPoint& output) const { return m_locked_coins.contains(output); }

void CWallet::ListLockedOutputs(std::vector<COutPoint>& outputs) const
{
    for (const auto& [output, stored] : m_locked_coins) outputs.push_back(output);
}

} // namespace wallet
