// The history commands: the latest entries (listtransactions), the polling interface of wallet
// clients (listsinceblock), one transaction in detail (gettransaction) and giving up an
// unconfirmed transaction (abandontransaction).
//
// Each handler waits for the wallet to catch up with the chain without the wallet lock, then
// builds its answer under one holding of it, so an answer describes one wallet state.

#include <core_io.h>
#include <interfaces/chain.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <wallet/receive.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

const std::string EXAMPLE_TXID{"\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\""};
const std::string EXAMPLE_BLOCK{"\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\""};
const std::string CATEGORY_DOC{
    "The transaction category.\n"
    "\"send\"                  Transactions sent.\n"
    "\"receive\"               Non-coinbase transactions received.\n"
    "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
    "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
    "\"orphan\"                Orphaned coinbase transactions received."};
const std::string WATCHONLY_DOC{"Only returns true if imported addresses were involved in transaction."};
const std::string LISTED_ADDRESS_DOC{
    "The vorlane address of the transaction (not returned if the output does not have an address, e.g. OP_RETURN "
    "null data)."};
const std::string LISTED_AMOUNT_DOC{std::string{"The amount in "} + CURRENCY_UNIT +
                                    ". This is negative for the 'send' category, and is positive\nfor all other "
                                    "categories"};
const std::string FEE_DOC{std::string{"The amount of the fee in "} + CURRENCY_UNIT +
                          ". This is negative and only available for the\n'send' category of transactions."};
const std::string LABEL_DOC{"A comment for the address/transaction, if any"};
const std::string ABANDONED_DOC{"'true' if the transaction has been abandoned (inputs are respendable)."};
const std::string WATCHONLY_HINT{"true for watch-only wallets, otherwise false"};

[[noreturn]] void Refuse(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

isminefilter OwnershipFilter(const UniValue& include_watchonly, const CWallet& wallet)
{
    isminefilter filter = ISMINE_SPENDABLE;
    if (IncludeWatchOnlyArgument(include_watchonly, wallet)) filter |= ISMINE_WATCH_ONLY;
    return filter;
}

/** The documented entry of the two listing commands; listsinceblock documents "label" last. */
RPCResult ListedEntryDoc(bool label_last)
{
    std::vector<RPCResult> inner{
        {RPCResult::Type::BOOL, "involvesWatchonly", /*optional=*/true, WATCHONLY_DOC},
        {RPCResult::Type::STR, "address", /*optional=*/true, LISTED_ADDRESS_DOC},
        {RPCResult::Type::STR, "category", CATEGORY_DOC},
        {RPCResult::Type::AMOUNT, "amount", LISTED_AMOUNT_DOC},
    };
    const RPCResult label{RPCResult::Type::STR, "label", /*optional=*/true, LABEL_DOC};
    if (!label_last) inner.push_back(label);
    inner.push_back({RPCResult::Type::NUM, "vout", "the vout value"});
    inner.push_back({RPCResult::Type::AMOUNT, "fee", /*optional=*/true, FEE_DOC});
    for (RPCResult& node : WalletTxResultDoc()) inner.push_back(std::move(node));
    inner.push_back({RPCResult::Type::BOOL, "abandoned", ABANDONED_DOC});
    if (label_last) inner.push_back(label);
    return RPCResult{RPCResult::Type::OBJ, "", "", std::move(inner)};
}

} // namespace

RPCHelpMan listtransactions()
{
    return RPCHelpMan{
        "listtransactions",
        "\nIf a label name is provided, this will return only incoming transactions paying to addresses with the "
        "specified label.\n\nReturns up to 'count' most recent transactions skipping the first 'from' transactions.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "If set, should be a valid label name to return only incoming transactions\nwith the specified label, or "
             "\"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", RPCArg::Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT},
             "Include transactions to watch-only addresses (see 'importaddress')"},
        },
        RPCResult{RPCResult::Type::ARR, "", "", {ListedEntryDoc(/*label_last=*/false)}},
        RPCHelpExamples{"\nList the most recent 10 transactions in the systems\n" +
                        FormatCliHelpExample("listtransactions", "") + "\nList transactions 100 to 120\n" +
                        FormatCliHelpExample("listtransactions", "\"*\" 20 100") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("listtransactions", "\"*\", 20, 100")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            const CWallet& wallet = *pwallet;
            pwallet->WaitForChainSync();

            std::optional<std::string> label;
            if (!request.params[0].IsNull() && request.params[0].AsString() != "*") {
                label = LabelFromRpcValue(request.params[0]);
                if (label->empty()) {
                    Refuse(RPC_INVALID_PARAMETER, "Label argument must be a valid label name or \"*\".");
                }
            }
            const int count = request.params[1].IsNull() ? 10 : request.params[1].getInt<int>();
            const int skip = request.params[2].IsNull() ? 0 : request.params[2].getInt<int>();
            const isminefilter filter = OwnershipFilter(request.params[3], wallet);
            if (count < 0) Refuse(RPC_INVALID_PARAMETER, "Negative count");
            if (skip < 0) Refuse(RPC_INVALID_PARAMETER, "Negative from");

            // Newest first; only as many transactions as the window needs are read.
            std::vector<UniValue> entries;
            const size_t wanted = size_t(int64_t{count} + int64_t{skip});
            {
                LOCK(wallet.m_wallet_mutex);
                for (auto it = wallet.m_tx_ordered.rbegin(); it != wallet.m_tx_ordered.rend(); ++it) {
                    AppendWalletTxEntries(wallet, *it->second, /*min_depth=*/0, /*long_form=*/true, entries, filter,
                                          label, /*include_change=*/false);
                    if (entries.size() >= wanted) break;
                }
            }
            const size_t from = std::min(size_t(skip), entries.size());
            const size_t n = std::min(size_t(count), entries.size() - from);
            std::vector<UniValue> window{std::make_move_iterator(entries.begin() + from),
                                         std::make_move_iterator(entries.begin() + from + n)};
            std::reverse(window.begin(), window.end());
            UniValue result{UniValue::VARR};
            result.Append(std::move(window));
            return result;
        }};
}

RPCHelpMan listsinceblock()
{
    return RPCHelpMan{
        "listsinceblock",
        "\nGet all transactions in blocks since block [blockhash], or all transactions if omitted.\nIf \"blockhash\" "
        "is no longer a part of the main chain, transactions from the fork point onward are included.\nAdditionally, "
        "if include_removed is set, transactions affecting the wallet which were removed are returned in the "
        "\"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", RPCArg::Type::NUM, RPCArg::Default{1},
             "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: this is not "
             "used as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT},
             "Include transactions to watch-only addresses (see 'importaddress')"},
            {"include_removed", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Show transactions that were removed due to a reorg in the \"removed\" array\n(not guaranteed to work on "
             "pruned nodes)"},
            {"include_change", RPCArg::Type::BOOL, RPCArg::Default{false}, "Also add entries for change outputs.\n"},
            {"label", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Return only incoming transactions paying to addresses with the specified label.\n"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "transactions", "", {ListedEntryDoc(/*label_last=*/true)}},
                      {RPCResult::Type::ARR, "removed", /*optional=*/true,
                       "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                       "Note: transactions that were re-added in the active chain will appear as-is in this array, "
                       "and may thus have a positive confirmation count.",
                       {{RPCResult::Type::ELLIPSIS, "", ""}}},
                      {RPCResult::Type::STR_HEX, "lastblock",
                       "The hash of the block (target_confirmations-1) from the best block on the main chain, or the "
                       "genesis hash if the referenced block does not exist yet. This is typically used to feed back "
                       "into listsinceblock the next time you call it. So you would generally use a "
                       "target_confirmations of say 6, so you will be continually re-notified of transactions until "
                       "they've reached 6 confirmations plus any new ones"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("listsinceblock", "") +
                        FormatCliHelpExample("listsinceblock", EXAMPLE_BLOCK + " 6") +
                        FormatRpcHelpExample("listsinceblock", EXAMPLE_BLOCK + ", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            const CWallet& wallet = *pwallet;
            pwallet->WaitForChainSync();
            LOCK(wallet.m_wallet_mutex);

            std::optional<int> fork_height;
            int branch_height{-1};
            uint256 block_hash;
            const UniValue& hash_arg = request.params[0];
            if (!hash_arg.IsNull() && !hash_arg.AsString().empty()) {
                block_hash = ParseHashArg(hash_arg, "blockhash");
                int ancestor_height{-1};
                if (!wallet.chain().commonAncestorOf(block_hash, wallet.GetLastBlockHash(),
                                                     interfaces::FoundBlock().height(ancestor_height),
                                                     interfaces::FoundBlock().height(branch_height),
                                                     interfaces::FoundBlock())) {
                    Refuse(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                fork_height = ancestor_height;
            }
            int target_confirms{1};
            if (!request.params[1].IsNull()) {
                target_confirms = request.params[1].getInt<int>();
                if (target_confirms < 1) Refuse(RPC_INVALID_PARAMETER, "Invalid parameter");
            }
            const isminefilter filter = OwnershipFilter(request.params[2], wallet);
            const bool include_removed = request.params[3].IsNull() || request.params[3].AsBool();
            const bool include_change = !request.params[4].IsNull() && request.params[4].AsBool();
            std::optional<std::string> label;
            if (!request.params[5].IsNull()) label = LabelFromRpcValue(request.params[5]);

            // Blocks from the fork point up to the wallet's tip, counted inclusively.
            const std::optional<int64_t> bound =
                fork_height ? std::optional<int64_t>{int64_t{wallet.GetLastBlockHeight()} + 1 - *fork_height}
                            : std::nullopt;
            std::vector<UniValue> transactions;
            for (const auto& [txid, wtx] : wallet.mapWallet) {
                const int64_t depth = wallet.GetTxDepthInMainChain(wtx);
                if (bound && std::abs(depth) >= *bound) continue;
                AppendWalletTxEntries(wallet, wtx, /*min_depth=*/0, /*long_form=*/true, transactions, filter, label,
                                      include_change);
            }

            std::vector<UniValue> removed;
            if (include_removed && fork_height) {
                uint256 hash = block_hash;
                for (int height = branch_height; height > *fork_height; --height) {
                    CBlock block;
                    if (!wallet.chain().findBlock(hash, interfaces::FoundBlock().data(block)) || block.vtx.empty()) {
                        Refuse(RPC_INTERNAL_ERROR, "Can't read block from disk");
                    }
                    for (const CTransactionRef& tx : block.vtx) {
                        const auto it = wallet.mapWallet.find(tx->GetHash().ToUint256());
                        if (it == wallet.mapWallet.end()) continue;
                        AppendWalletTxEntries(wallet, it->second, /*min_depth=*/-100000000, /*long_form=*/true,
                                              removed, filter, label, include_change);
                    }
                    hash = block.hashPrevBlock;
                }
            }

            const int last_height = wallet.GetLastBlockHeight();
            target_confirms = std::min(target_confirms, last_height + 1);
            uint256 lastblock;
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), wallet.GetLastBlockHeight() + 1 - target_confirms, interfaces::FoundBlock().hash(lastblock)));

            UniValue result{UniValue::VOBJ};
            UniValue transactions_array{UniValue::VARR};
            transactions_array.Append(std::move(transactions));
            result.AppendField("transactions", std::move(transactions_array));
            if (include_removed) {
                UniValue removed_array{UniValue::VARR};
                removed_array.Append(std::move(removed));
                result.AppendField("removed", std::move(removed_array));
            }
            result.AppendField("lastblock", lastblock.GetHex());
            return result;
        }};
}

RPCHelpMan gettransaction()
{
    const std::string amount_doc{std::string{"The amount in "} + CURRENCY_UNIT};
    std::vector<RPCResult> fields{
        {RPCResult::Type::AMOUNT, "amount", amount_doc},
        {RPCResult::Type::AMOUNT, "fee", /*optional=*/true, FEE_DOC},
    };
    for (RPCResult& node : WalletTxResultDoc()) fields.push_back(std::move(node));
    fields.push_back(
        {RPCResult::Type::ARR, "details", "",
         {{RPCResult::Type::OBJ, "", "",
           {
               {RPCResult::Type::BOOL, "involvesWatchonly", /*optional=*/true, WATCHONLY_DOC},
               {RPCResult::Type::STR, "address", /*optional=*/true, "The vorlane address involved in the transaction."},
               {RPCResult::Type::STR, "category", CATEGORY_DOC},
               {RPCResult::Type::AMOUNT, "amount", amount_doc},
               {RPCResult::Type::STR, "label", /*optional=*/true, LABEL_DOC},
               {RPCResult::Type::NUM, "vout", "the vout value"},
               {RPCResult::Type::AMOUNT, "fee", /*optional=*/true,
                std::string{"The amount of the fee in "} + CURRENCY_UNIT +
                    ". This is negative and only available for the \n'send' category of transactions."},
               {RPCResult::Type::BOOL, "abandoned", ABANDONED_DOC},
               {RPCResult::Type::ARR, "parent_descs", /*optional=*/true,
                "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
                {{RPCResult::Type::STR, "desc", "The descriptor string."}}},
           }}}});
    fields.push_back({RPCResult::Type::STR_HEX, "hex", "Raw data for transaction"});
    fields.push_back({RPCResult::Type::OBJ, "decoded", /*optional=*/true,
                      "The decoded transaction (only present when `verbose` is passed)",
                      {{RPCResult::Type::ELLIPSIS, "",
                        "Equivalent to the RPC decoderawtransaction method, or the RPC getrawtransaction method when "
                        "`verbose` is passed."}}});
    fields.push_back(LastProcessedBlockResultDoc());

    return RPCHelpMan{
        "gettransaction",
        "\nGet detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT},
             "Whether to include watch-only addresses in balance calculation and details[]"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC "
             "decoderawtransaction)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::move(fields)},
        RPCHelpExamples{FormatCliHelpExample("gettransaction", EXAMPLE_TXID) +
                        FormatCliHelpExample("gettransaction", EXAMPLE_TXID + " true") +
                        FormatCliHelpExample("gettransaction", EXAMPLE_TXID + " false true") +
                        FormatRpcHelpExample("gettransaction", EXAMPLE_TXID)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            const CWallet& wallet = *pwallet;
            pwallet->WaitForChainSync();
            LOCK(wallet.m_wallet_mutex);

            const uint256 hash = ParseHashArg(request.params[0], "txid");
            const isminefilter filter = OwnershipFilter(request.params[1], wallet);
            const bool verbose = !request.params[2].IsNull() && request.params[2].AsBool();
            const auto it = wallet.mapWallet.find(hash);
            if (it == wallet.mapWallet.end()) Refuse(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            const CWalletTx& wtx = it->second;

            const CAmount credit = CachedTxGetCredit(wallet, wtx, filter);
            const CAmount debit = CachedTxGetDebit(wallet, wtx, filter);
            const bool from_me = CachedTxIsFromMe(wallet, wtx, filter);
            const CAmount out_sum = from_me ? wtx.tx->GetValueOut() : 0;
            const CAmount fee = from_me ? out_sum - debit : 0;
            const CAmount amount = from_me ? credit - out_sum : credit - debit;

            UniValue entry{UniValue::VOBJ};
            entry.AppendField("amount", AmountToUniValue(amount));
            if (from_me) entry.AppendField("fee", AmountToUniValue(fee));
            WalletTxToJSON(wallet, wtx, entry);
            std::vector<UniValue> details;
            AppendWalletTxEntries(wallet, wtx, /*min_depth=*/0, /*long_form=*/false, details, filter, std::nullopt,
                                  /*include_change=*/false);
            UniValue details_array{UniValue::VARR};
            details_array.Append(std::move(details));
            entry.AppendField("details", std::move(details_array));
            entry.AppendField("hex", EncodeHexTransaction(*wtx.tx));
            if (verbose) {
                UniValue decoded{UniValue::VOBJ};
                TxToUniv(*wtx.tx, uint256{}, decoded, /*with_hex=*/false, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
                entry.AppendField("decoded", std::move(decoded));
            }
            AppendLastProcessedBlock(entry, wallet);
            return entry;
        }};
}

RPCHelpMan abandontransaction()
{
    return RPCHelpMan{
        "abandontransaction",
        "\nMark in-wallet transaction <txid> as abandoned\nThis will mark this transaction and all its in-wallet "
        "descendants as abandoned which will allow\nfor their inputs to be respent.  It can be used to replace "
        "\"stuck\" or evicted transactions.\nIt only works on transactions which are not included in a block and are "
        "not currently in the mempool.\nIt has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("abandontransaction", EXAMPLE_TXID) +
                        FormatRpcHelpExample("abandontransaction", EXAMPLE_TXID)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();
            LOCK(pwallet->m_wallet_mutex);
            const uint256 hash = ParseHashArg(request.params[0], "txid");
            if (!pwallet->mapWallet.count(hash)) {
                Refuse(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            switch (pwallet->AbandonTransaction(hash)) {
            case AbandonResult::ABANDONED: break;
            case AbandonResult::NOT_ELIGIBLE:
                Refuse(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not eligible for abandonment");
            case AbandonResult::NOT_WRITTEN:
                Refuse(RPC_WALLET_ERROR, "Error: the abandoned state could not be written to the wallet file");
            }
            return UniValue::VNULL;
        }};
}

} // namespace wallet
