#include <wallet/rpc/rescan.h>

#include <interfaces/chain.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/uint256.h>
#include <util/check.h>
#include <util/heap_return.h>
#include <util/sync.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <string>

namespace wallet {

namespace {

[[noreturn]] void Refuse(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

} // namespace

RPCHelpMan rescanblockchain()
{
    return RPCHelpMan{
        "rescanblockchain",
        "\nRescan the local blockchain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster when used on a descriptor wallet\n"
        "and block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
             "the last block height that should be scanned. If none is provided it will rescan up to the tip at return "
             "time of this call."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "start_height", "The block height where the rescan started (the requested height or 0)"},
                      {RPCResult::Type::NUM, "stop_height",
                       "The height of the last rescanned block. May be null in rare cases if there was a reorg and the "
                       "call didn't scan any blocks because they were already scanned in the background."},
                  }},
        RPCHelpExamples{FormatCliHelpExample("rescanblockchain", "100000 120000") +
                        FormatRpcHelpExample("rescanblockchain", "100000, 120000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            // The last processed block must be the node's tip before the heights are judged.
            wallet.WaitForChainSync();

            // A long scan leaves the blocks it read with the allocator; given back once the
            // scan's slot and locks are let go (declared first, so destroyed last).
            const ReturnFreedHeapMemoryAtExit return_heap;
            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                Refuse(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            // Kept for the whole scan: the wallet must stay unlocked while it looks at keys.
            LOCK(wallet.m_relock_mutex);
            int start_height{0};
            std::optional<int> stop_height;
            uint256 start_block;
            {
                LOCK(wallet.m_wallet_mutex);
                EnsureWalletIsUnlockedForRpc(wallet);
                const int tip_height = wallet.GetLastBlockHeight();

                if (!request.params[0].IsNull()) {
                    start_height = request.params[0].getInt<int>();
                    if (start_height < 0 || start_height > tip_height) Refuse(RPC_INVALID_PARAMETER, "Invalid start_height");
                }
                if (!request.params[1].IsNull()) {
                    stop_height = request.params[1].getInt<int>();
                    if (*stop_height < 0 || *stop_height > tip_height) {
                        Refuse(RPC_INVALID_PARAMETER, "Invalid stop_height");
                    } else if (*stop_height < start_height) {
                        Refuse(RPC_INVALID_PARAMETER, "stop_height must be greater than start_height");
                    }
                }

                interfaces::Chain& chain = wallet.chain();
                if (!chain.hasBlocksInRange(wallet.GetLastBlockHash(), start_height, stop_height)) {
                    const std::optional<int> prune_height = chain.havePrunedBlocks() ? chain.getPruneHeight() : std::nullopt;
                    if (prune_height && *prune_height >= start_height) {
                        Refuse(RPC_MISC_ERROR, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to "
                                               "determine your pruned height.");
                    }
                    if (chain.hasSnapshotChain()) {
                        Refuse(RPC_MISC_ERROR,
                               "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background "
                               "sync. Check logs or getchainstates RPC for assumeutxo background sync progress and try "
                               "again later.");
                    }
                    Refuse(RPC_MISC_ERROR, "Failed to rescan unavailable blocks, potentially caused by data corruption. "
                                           "If the issue persists you may want to reindex (see -reindex option).");
                }
                if (!chain.findAncestorByHeight(wallet.GetLastBlockHash(), start_height,
                                                interfaces::FoundBlock().hash(start_block))) {
                    throw NonFatalCheckError(
                        "pwallet->chain().findAncestorByHeight(pwallet->GetLastBlockHash(), start_height, "
                        "FoundBlock().hash(start_block))",
                        "wallet/rpc/transactions", __LINE__, "operator()");
                }
            }

            const CWallet::ScanResult result = wallet.ScanForWalletTransactions(
                start_block, start_height, stop_height, reserver, /*update=*/true, /*save_progress=*/true);
            switch (result.status) {
            case CWallet::ScanResult::SUCCESS:
                break;
            case CWallet::ScanResult::FAILURE:
                Refuse(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::USER_ABORT:
                Refuse(RPC_MISC_ERROR, "Rescan aborted.");
            }
            UniValue answer{UniValue::VOBJ};
            answer.AppendField("start_height", start_height);
            answer.AppendField("stop_height", result.last_scanned_height ? UniValue{*result.last_scanned_height} : UniValue{});
            return answer;
        }};
}

RPCHelpMan abortrescan()
{
    return RPCHelpMan{
        "abortrescan",
        "\nStops current wallet rescan triggered by an RPC call, e.g. by an importprivkey call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        RPCResult{RPCResult::Type::BOOL, "", "Whether the abort was successful"},
        RPCHelpExamples{"\nImport a private key\n" + FormatCliHelpExample("importprivkey", "\"mykey\"") +
                        "\nAbort the running wallet rescan\n" + FormatCliHelpExample("abortrescan", "") +
                        "\nAs a JSON-RPC call\n" + FormatRpcHelpExample("abortrescan", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet->m_scanning) return false;
            // Of two aborts arriving together only one is the one that stopped the scan.
            bool already{false};
            return wallet->m_abort_rescan.compare_exchange_strong(already, true);
        }};
}

} // namespace wallet
