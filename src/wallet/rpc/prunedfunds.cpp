// Funds from pruned blocks: a wallet on a pruned node cannot rescan old blocks, so the user hands
// in the transaction with its merkle proof instead. The proof is checked against its own header
// and the header against the wallet's chain; nothing about the transaction's inputs is checked.

#include <wallet/rpc/backup.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <json/univalue.h>
#include <kernel/merkleblock.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/result.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/uint256.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction_state.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wallet {

namespace {

[[noreturn]] void Fail(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

} // namespace

RPCHelpMan importprunedfunds()
{
    return RPCHelpMan{
        "importprunedfunds",
        "\nImports funds without rescan. Corresponding address or script must previously be included in wallet. Aimed "
        "towards pruned wallets. The end-user is responsible to import additional transactions that subsequently "
        "spend the imported outputs or rescan after the point in the blockchain the transaction is included.\n",
        {
            {"rawtransaction", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;

            CMutableTransaction tx;
            if (!DecodeHexTransaction(tx, request.params[0].AsString(), /*allow_legacy=*/false, /*allow_extended=*/true)) {
                Fail(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            const uint256 txid = tx.GetHash().ToUint256();

            // The proof's header is read with the version-2 extension when its version says so,
            // and its identity below follows its proof-of-work kind.
            const std::vector<unsigned char> proof = ParseHexArg(request.params[1], "proof");
            DataStream stream{proof};
            CMerkleBlock merkle_block;
            stream >> merkle_block;

            std::vector<uint256> matched;
            std::vector<uint32_t> positions;
            // A malformed tree gives the null root, which no header's root may stand in for.
            const uint256 root = merkle_block.m_txn.ExtractMatchedTxids(matched, positions);
            if (root.IsNull() || root != merkle_block.m_header.hashMerkleRoot) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }
            const uint256 block_id = GetBlockIdentity(merkle_block.m_header);

            LOCK(wallet.m_wallet_mutex);
            int height;
            if (!wallet.chain().lookupAncestorOfHash(wallet.GetLastBlockHash(), block_id,
                                                     interfaces::FoundBlock().height(height))) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            const auto match = std::find(matched.begin(), matched.end(), txid);
            if (match == matched.end()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
            const int position = static_cast<int>(positions[match - matched.begin()]);

            const CTransactionRef tx_ref = MakeTransactionRef(std::move(tx));
            if (!wallet.TxHasMineOutput(*tx_ref)) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "No addresses in wallet correspond to included transaction");
            }
            // Nothing but this call brings a transaction of a pruned block: one the file does
            // not take is an error, not a payment that a restart loses.
            if (!wallet.AddOwnTxToWallet(tx_ref, TxStateConfirmed{block_id, height, position},
                                         /*update_wtx=*/nullptr)) {
                Fail(RPC_WALLET_ERROR, "Error: the transaction could not be written to the wallet file");
            }
            return UniValue{};
        }};
}

RPCHelpMan removeprunedfunds()
{
    return RPCHelpMan{
        "removeprunedfunds",
        "\nDeletes the specified transaction from the wallet. Meant for use with pruned wallets and as a companion to "
        "importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{
            FormatCliHelpExample("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"") +
            "\nAs a JSON-RPC call\n" +
            FormatRpcHelpExample("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            LOCK(wallet.m_wallet_mutex);
            std::vector<uint256> txids{ParseHashArg(request.params[0], "txid")};
            if (const util::Result<void> removed = wallet.RemoveTxs(txids); !removed) {
                Fail(RPC_WALLET_ERROR, util::ErrorString(removed).original);
            }
            return UniValue{};
        }};
}

} // namespace wallet
