// combinerawtransaction: the signatures of several signed copies of one transaction merged into
// one, ML-DSA witnesses slot by slot against the spent output's script.

#include <rpc/rawtransaction.h>

#include <coins/coins.h>
#include <core_io.h>
#include <node/context.h>
#include <rpc/mldsa_merge.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <util/sync.h>
#include <validation.h>

#include <string>
#include <vector>

namespace {

const std::string MERGE_FAILED{"Unable to combine Dilithium slot witnesses"};
//! The only hash type ML-DSA signatures are made under.
constexpr int32_t UNIFIED_ALL = SIGHASH_UNIFIED | SIGHASH_ALL;

/** Whether a copy spends the same outputs into the same outputs, so the merged transaction's
 *  precomputed hashes hold for it too. */
bool SameInputsAndOutputs(const CMutableTransaction& a, const CMutableTransaction& b)
{
    if (a.vin.size() != b.vin.size() || a.vout.size() != b.vout.size()) return false;
    for (size_t i = 0; i < a.vin.size(); ++i) {
        if (a.vin[i].prevout != b.vin[i].prevout || a.vin[i].nSequence != b.vin[i].nSequence) return false;
    }
    for (size_t i = 0; i < a.vout.size(); ++i) {
        if (a.vout[i] != b.vout[i]) return false;
    }
    return true;
}

/** The witness stacks copies carry for input `i`, in copy order; copies too short are skipped. */
std::vector<MlDsaWitnessStack> StacksOfInput(const std::vector<CMutableTransaction>& copies, size_t i)
{
    std::vector<MlDsaWitnessStack> stacks;
    for (const CMutableTransaction& copy : copies) {
        if (copy.vin.size() > i) stacks.push_back(copy.vin[i].scriptWitness.stack);
    }
    return stacks;
}

} // namespace

RPCHelpMan combinerawtransaction()
{
    return RPCHelpMan{
        "combinerawtransaction",
        "\nCombine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The hex strings of partially signed transactions",
             {
                 {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A hex-encoded raw transaction"},
             }},
        },
        RPCResult{RPCResult::Type::STR, "", "The hex-encoded raw transaction with signature(s)"},
        RPCHelpExamples{FormatCliHelpExample("combinerawtransaction", R"('["myhex1", "myhex2", "myhex3"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs = request.params[0].AsArray();
            std::vector<CMutableTransaction> copies(txs.size());
            for (size_t i = 0; i < txs.size(); ++i) {
                if (!DecodeHexTransaction(copies[i], txs[i].AsString(), /*allow_legacy=*/false, /*allow_extended=*/true)) {
                    throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                             "TX decode failed for tx " + std::to_string(i) + ". Make sure the tx has at least one input.");
                }
            }
            if (copies.empty()) throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Missing transactions");

            CMutableTransaction merged(copies[0]);

            // Copy the spent coins under the locks, then work on the copy without them.
            CCoinsView empty_view;
            CCoinsViewCache view(&empty_view);
            {
                const node::NodeContext& node = EnsureAnyNodeContext(request.context);
                const CTxMemPool& mempool = EnsureMempool(node);
                ChainstateManager& chainman = EnsureChainman(node);
                LOCK2(cs_main, mempool.cs);
                CCoinsViewCache& chain_view = chainman.ActiveChainstate().CoinsTip();
                CCoinsViewMemPool mempool_view(&chain_view, mempool);
                view.RebindBase(mempool_view);
                for (const CTxIn& txin : merged.vin) view.CoinAt(txin.prevout);
                view.RebindBase(empty_view);
            }

            const CTransaction frozen(merged);
            PrecomputedTransactionData txdata;
            {
                std::vector<CTxOut> spent_outputs;
                spent_outputs.reserve(frozen.vin.size());
                for (const CTxIn& txin : frozen.vin) {
                    const Coin& coin = view.CoinAt(txin.prevout);
                    if (coin.IsSpent()) break;
                    spent_outputs.push_back(coin.out);
                }
                if (spent_outputs.size() == frozen.vin.size()) txdata.Init(frozen, std::move(spent_outputs), /*force=*/true);
            }

            for (size_t i = 0; i < merged.vin.size(); ++i) {
                CTxIn& txin = merged.vin[i];
                const Coin& coin = view.CoinAt(txin.prevout);
                if (coin.IsSpent()) throw MakeRpcErrorObject(RPC_VERIFY_ERROR, "Input not found or already spent");
                const CScript& prev_script = coin.out.scriptPubKey;

                if (const auto policy = MatchMlDsaPolicyScript(prev_script)) {
                    uint256 sighash;
                    if (!txdata.m_spent_outputs_ready ||
                        !SignatureHashUnified(sighash, CScript(), frozen, static_cast<unsigned int>(i), UNIFIED_ALL,
                                              SigVersion::WITNESS_V0, txdata, nullptr, MissingDataBehavior::FAIL)) {
                        throw MakeRpcErrorObject(RPC_VERIFY_ERROR, MERGE_FAILED);
                    }
                    auto stack = MergeMlDsaPolicyWitnesses(*policy, StacksOfInput(copies, i), sighash);
                    if (!stack) throw MakeRpcErrorObject(RPC_VERIFY_ERROR, MERGE_FAILED);
                    txin.scriptSig.clear();
                    txin.scriptWitness.stack = std::move(*stack);
                    continue;
                }

                if (const auto key = MatchMlDsaKeyScript(prev_script)) {
                    // Only a witness that spends the output is worth taking; without the spent
                    // outputs nothing can be checked and copy 0's input stays as it is.
                    uint256 sighash;
                    if (txdata.m_spent_outputs_ready &&
                        SignatureHashUnified(sighash, CScript(), frozen, static_cast<unsigned int>(i), UNIFIED_ALL,
                                             SigVersion::WITNESS_V0, txdata, nullptr, MissingDataBehavior::FAIL)) {
                        const std::vector<MlDsaWitnessStack> stacks = StacksOfInput(copies, i);
                        if (const auto chosen = FirstValidMlDsaKeyWitness(*key, stacks, sighash)) {
                            txin.scriptSig.clear();
                            txin.scriptWitness.stack = stacks[*chosen];
                        }
                    }
                    continue;
                }

                SignatureData sigdata;
                for (const CMutableTransaction& copy : copies) {
                    if (copy.vin.size() <= i) continue;
                    const bool same = SameInputsAndOutputs(copy, merged);
                    sigdata.MergeFrom(DataFromTransaction(copy, static_cast<unsigned int>(i), coin.out,
                                                          same && txdata.m_spent_outputs_ready ? &txdata : nullptr));
                }
                ProduceInputSignature(EMPTY_SIGNING_PROVIDER,
                                      MutableTransactionSignatureCreator(merged, static_cast<unsigned int>(i), coin.out.nValue,
                                                                         /*hash_type=*/1),
                                      prev_script, sigdata);
                ApplySignatureToInput(txin, sigdata);
            }
            return EncodeHexTransaction(CTransaction(merged));
        },
    };
}
