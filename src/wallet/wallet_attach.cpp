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

/** Everything but the release of a replaced subscription, which waits for a running delivery
 *  and so must happen without the wallet lock (`previous` takes it out). */
bool AttachLocked(CWallet& wallet, const std::shared_ptr<CWallet>& shared, interfaces::Chain& chain,
                  bool rescan_required, bilingual_str& error, std::unique_ptr<interfaces::Handler>& previous)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    Assert(!wallet.m_chain || wallet.m_chain == &chain);
    wallet.m_chain = &chain;

    if (!g_args.GetBoolValue("-walletcrosschain", false)) {
        WalletBatch batch{wallet.GetDatabase()};
        CBlockLocator locator;
        if (batch.FetchBestBlock(locator) && !locator.vHave.empty() && chain.getTipHeight()) {
            if (chain.getBlockHash(0) != locator.vHave.back()) {
                error = Untranslated("Wallet files should not be reused across chains. Restart halmiretd with "
                                     "-walletcrosschain to override.");
                return false;
            }
        }
    }

    // Before the rescan: a block connected meanwhile is delivered once the wallet lock is free.
    previous = std::move(wallet.m_chain_notifications_handler);
    wallet.m_chain_notifications_handler = chain.subscribeNotifications(shared);

    int rescan_height = 0;
    if (!rescan_required) {
        WalletBatch batch{wallet.GetDatabase()};
        CBlockLocator locator;
        if (batch.FetchBestBlock(locator)) {
            if (const std::optional<int> fork_height = chain.locatorForkHeight(locator)) rescan_height = *fork_height;
        }
    }

    const std::optional<std::pair<int, uint256>> tip = ActiveTip(chain);
    if (!tip) {
        wallet.SetLastBlockProcessedInMem(-1, uint256{});
        return true;
    }
    const int tip_height = tip->first;
    wallet.SetLastBlockProcessedInMem(tip_height, tip->second);
    if (tip_height == rescan_height) return true;

    // Blocks older than the wallet's first key cannot hold its transactions.
    int first_height = 0;
    if (chain.findFirstBlockAfter(wallet.m_birth_time.load() - BLOCK_TIME_WINDOW, rescan_height,
                                  interfaces::FoundBlock{}.height(first_height))) {
        rescan_height = first_height;
    } else {
        rescan_height = tip_height;
    }

    if (chain.havePrunedBlocks() || chain.hasSnapshotChain()) {
        int block_height = tip_height;
        while (block_height > 0 && chain.hasBlockData(block_height - 1) && block_height != rescan_height) --block_height;
        if (block_height != rescan_height) {
            if (chain.havePrunedBlocks()) {
                error = TranslateLiteral("Prune: last wallet synchronisation goes beyond pruned data. You need to "
                                         "-reindex (download the whole blockchain again in case of a pruned node)");
            } else {
                error = tinyformat::FormatBilingual(TranslateLiteral(
                                      "Error loading wallet. Wallet requires blocks to be downloaded, and software does "
                                      "not currently support loading wallets while blocks are being downloaded out of "
                                      "order when using assumeutxo snapshots. Wallet should be able to load "
                                      "successfully after node sync reaches height %s"),
                                  block_height);
            }
            return false;
        }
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
