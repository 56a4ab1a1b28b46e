// Attaching a loaded wallet to the node's chain: the cross-chain check, the subscription to the
// chain's notifications, and the catch-up rescan of the blocks the wallet has not seen.

#include <wallet/wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/chain_tip.h>
#include <wallet/scan.h>
#include <wallet/walletdb.h>

#include <optional>
#include <utility>

namespace wallet {

namespace {

/** The blocks a load's catch-up rescan reads: from `rescan_height` up to the tip; none when the
 *  wallet's best block forks off at the tip (`fork_height`). */
struct CatchUp {
    int tip_height;
    uint256 tip_hash;
    int fork_height;
    int rescan_height;
};

/** The catch-up of a wallet whose stored best block is `locator` (none: every block) and whose
 *  first key is from `birth_time`: from the fork point of its best block, raised to the first
 *  block its keys can be in. None while the chain is empty. */
std::optional<CatchUp> CatchUpOf(interfaces::Chain& chain, const std::optional<CBlockLocator>& locator,
                                 int64_t birth_time)
{
    int rescan_height = 0;
    if (locator) {
        if (const std::optional<int> fork_height = chain.locatorForkHeight(*locator)) rescan_height = *fork_height;
    }
    const std::optional<std::pair<int, uint256>> tip = ActiveTip(chain);
    if (!tip) return std::nullopt;
    const int tip_height = tip->first;
    const int fork_height = rescan_height;
    if (tip_height == fork_height) return CatchUp{tip_height, tip->second, fork_height, rescan_height};
    // Blocks older than the wallet's first key cannot hold its transactions.
    int first_height = 0;
    if (chain.findFirstBlockAfter(birth_time - BLOCK_TIME_WINDOW, rescan_height,
                                  interfaces::FoundBlock{}.height(first_height))) {
        rescan_height = first_height;
    } else {
        rescan_height = tip_height;
    }
    return CatchUp{tip_height, tip->second, fork_height, rescan_height};
}

/** The refusal of a catch-up that needs a block whose data the node does not have. */
std::optional<bilingual_str> MissingBlocksError(interfaces::Chain& chain, const CatchUp& catch_up)
{
    if (catch_up.tip_height == catch_up.fork_height) return std::nullopt;
    if (!chain.havePrunedBlocks() && !chain.hasSnapshotChain()) return std::nullopt;
    int block_height = catch_up.tip_height;
    while (block_height > 0 && chain.hasBlockData(block_height - 1) && block_height != catch_up.rescan_height) {
        --block_height;
    }
    if (block_height == catch_up.rescan_height) return std::nullopt;
    if (chain.havePrunedBlocks()) {
        return TranslateLiteral("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
                                "(download the whole blockchain again in case of a pruned node)");
    }
    return tinyformat::FormatBilingual(
        TranslateLiteral("Error loading wallet. Wallet requires blocks to be downloaded, and software does not "
                         "currently support loading wallets while blocks are being downloaded out of order when "
                         "using assumeutxo snapshots. Wallet should be able to load successfully after node sync "
                         "reaches height %s"),
        block_height);
}

/** Everything but the release of a replaced subscription, which waits for a running delivery
 *  and so must happen without the wallet lock (`previous` takes it out). */
bool AttachLocked(CWallet& wallet, const std::shared_ptr<CWallet>& shared, interfaces::Chain& chain,
                  bool rescan_required, bilingual_str& error, std::unique_ptr<interfaces::Handler>& previous)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    Assert(!wallet.m_chain || wallet.m_chain == &chain);
    wallet.m_chain = &chain;

    {
        WalletBatch batch{wallet.GetDatabase()};
        std::optional<CBlockLocator> stored;
        if (CBlockLocator locator; batch.FetchBestBlock(locator)) stored = std::move(locator);
        if (std::optional<bilingual_str> refusal = CWallet::LoadRefusalForOtherChain(chain, stored)) {
            error = std::move(*refusal);
            return false;
        }
    }

    // Before the rescan: a block connected meanwhile is delivered once the wallet lock is free.
    previous = std::move(wallet.m_chain_notifications_handler);
    wallet.m_chain_notifications_handler = chain.subscribeNotifications(shared);

    std::optional<CBlockLocator> locator;
    if (!rescan_required) {
        WalletBatch batch{wallet.GetDatabase()};
        if (CBlockLocator stored; batch.FetchBestBlock(stored)) locator = std::move(stored);
    }
    const std::optional<CatchUp> catch_up = CatchUpOf(chain, locator, wallet.m_birth_time.load());
    if (!catch_up) {
        wallet.SetLastBlockProcessedInMem(-1, uint256{});
        return true;
    }
    const int tip_height = catch_up->tip_height;
    const int rescan_height = catch_up->rescan_height;
    wallet.SetLastBlockProcessedInMem(tip_height, catch_up->tip_hash);
    if (tip_height == catch_up->fork_height) return true;
    if (std::optional<bilingual_str> missing = MissingBlocksError(chain, *catch_up)) {
        error = std::move(*missing);
        return false;
    }

    chain.showInitMessage(TranslateLiteral("Rescanning…").translated);
    wallet.WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", tip_height - rescan_height, rescan_height);

    WalletRescanReserver reserver{wallet};
    if (!reserver.reserve()) {
        error = TranslateLiteral("Failed to acquire rescan reserver during wallet initialization");
        return false;
    }
    const std::optional<uint256> start = ActiveHashAt(chain, rescan_height);
    // Blocks disconnected since the tip was read reach the wallet through its subscription;
    // with no block left at the start there is nothing to scan.
    if (!start) return true;
    const CWallet::ScanResult result =
        wallet.ScanForWalletTransactions(*start, rescan_height, /*max_height=*/std::nullopt,
                                         reserver, /*update=*/true, /*save_progress=*/true);
    // Blocks had to be scanned: a result that names none would leave the unscanned tip as the
    // wallet's best block.
    if (result.status != CWallet::ScanResult::SUCCESS || !result.last_scanned_height) {
        error = TranslateLiteral("Failed to rescan the wallet during initialization");
        return false;
    }
    wallet.SetLastBlockProcessed(*result.last_scanned_height, result.last_scanned_block);
    return true;
}

} // namespace

std::optional<bilingual_str> CWallet::LoadRefusalForOtherChain(interfaces::Chain& chain,
                                                               const std::optional<CBlockLocator>& locator)
{
    if (g_args.GetBoolValue("-walletcrosschain", false)) return std::nullopt;
    if (!locator || locator->vHave.empty() || !chain.getTipHeight()) return std::nullopt;
    if (chain.getBlockHash(0) == locator->vHave.back()) return std::nullopt;
    return Untranslated("Wallet files should not be reused across chains. Restart halmiretd with -walletcrosschain "
                        "to override.");
}

std::optional<bilingual_str> CWallet::LoadRefusalForMissingBlocks(interfaces::Chain& chain,
                                                                  const std::optional<CBlockLocator>& locator,
                                                                  int64_t birth_time)
{
    const std::optional<CatchUp> catch_up = CatchUpOf(chain, locator, birth_time);
    return catch_up ? MissingBlocksError(chain, *catch_up) : std::nullopt;
}

bool CWallet::AttachChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                          bilingual_str& error, std::vector<bilingual_str>& /*warnings*/)
{
    std::unique_ptr<interfaces::Handler> previous;
    bool attached;
    {
        LOCK(wallet->m_wallet_mutex);
        attached = AttachLocked(*wallet, wallet, chain, rescan_required, error, previous);
    }
    previous.reset();
    return attached;
}

} // namespace wallet
