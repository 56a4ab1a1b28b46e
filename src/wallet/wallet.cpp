/*
 * Sets up and tears down a wallet object, and tracks its last processed block, next resubmission
 * time and latest tip update.
 */
#include <wallet/wallet.h>

#include <init/notify_worker.h>
#include <util/check.h>
#include <util/random.h>
#include <wallet/shared_txn.h>

#include <chrono>

namespace wallet {

// The client id reads the moved-in database, so `m_database` must stay declared before
// `m_chain_client_id`.
CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_resend{NextResendTime()}, m_chain{chain}, m_name{name}, m_database{std::move(database)},
      m_chain_client_id{NewChainClientId(m_database ? m_database->Filename() : std::string{})}
{
}

CWallet::~CWallet()
{
    // A connected slot belongs to an interface model that would outlive its wallet.
    Assert(NotifyUnload.empty());
    // A hanging command must not hold up the unload for ever.
    if (m_walletnotify_worker) m_walletnotify_worker->Stop(WALLET_NOTIFY_STOP_WAIT);
}

interfaces::Chain& CWallet::chain() const { return *Assert(m_chain); }

int CWallet::GetLastBlockHeight() const
{
    LOCK(m_wallet_mutex);
    // The height starts at -1, so height 0 passes.
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

// A caller needing a matching height and hash must hold the recursive wallet lock across both
// getters.
uint256 CWallet::GetLastBlockHash() const
{
    LOCK(m_wallet_mutex);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_hash;
}

NodeClock::time_point CWallet::NextResendTime()
{
    using namespace std::chrono_literals;
    constexpr auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(24h);
    FastRandomContext rng;
    // `randrange` excludes its bound, so 36 hours is never quite reached.
    return NodeClock::now() + 12h + std::chrono::nanoseconds{rng.randrange(window.count())};
}

// An atomic store, made without the wallet lock.
void CWallet::tipUpdated() { m_best_block_time = GetTimeSeconds(); }

} // namespace wallet
