// The wallet's flags: adopting a stored value, setting those of a new wallet, and changing bits
// together with the stored "flags" record.

#include <wallet/wallet.h>

#include <util/check.h>
#include <wallet/walletdb.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace wallet {

namespace {
/** Bits 32 to 63 are all known ones; the low half may carry anything. */
bool FlagsAcceptable(uint64_t flags) { return ((flags & KNOWN_WALLET_FLAGS) >> 32) == (flags >> 32); }
} // namespace

bool CWallet::AdoptWalletFlags(uint64_t flags)
{
    LOCK(m_wallet_mutex);
    if (!FlagsAcceptable(flags)) return false;
    m_wallet_flags = flags;
    return true;
}

void CWallet::InitWalletFlags(uint64_t flags, WalletBatch* batch)
{
    LOCK(m_wallet_mutex);
    Assert(FlagsAcceptable(flags));
    Assert(m_wallet_flags == 0);
    {
        std::optional<WalletBatch> own;
        if (!batch) batch = &own.emplace(GetDatabase());
        if (!batch->StoreWalletFlags(flags)) {
            throw std::runtime_error(GetDatabase().WriteFailureText());
        }
    }
    Assert(AdoptWalletFlags(flags));
}

void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    LOCK(m_wallet_mutex);
    const uint64_t before = m_wallet_flags.fetch_or(flags);
    if (!batch.StoreWalletFlags(before | flags)) {
        // Memory follows the file: a bit the file does not hold would be gone at the next load.
        m_wallet_flags.store(before);
        throw std::runtime_error(GetDatabase().WriteFailureText());
    }
}

void CWallet::RaiseWalletFlag(uint64_t flags)
{
    WalletBatch batch{GetDatabase()};
    SetWalletFlagWithDB(batch, flags);
}

void CWallet::ClearWalletFlag(uint64_t flag)
{
    WalletBatch batch{GetDatabase()};
    UnsetWalletFlagWithDB(batch, flag);
}

} // namespace wallet
