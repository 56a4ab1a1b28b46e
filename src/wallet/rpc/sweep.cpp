// sweepprivkeys: moves what a set of WIF keys controls into a fresh receiving address.
//
// The keys live only in the call's signing provider (locked memory, wiped with it). The coins
// are found through the chain interface, in the memory pool and by one walk of the coin
// database; outputs a pool transaction already spends and immature coinbases are left out (the
// node would refuse the whole sweep for one of them), and since the reply is the bare
// transaction id, the wallet's log says what was left out. The transaction pays the
// wallet's minimum fee for its signed size, found by signing again until the fee paid covers the
// fee the last size needs (each pass needs a larger fee, so the loop ends). The receiving
// address's label is written only once the node accepted the transaction: the address is one
// of the wallet's own, and an owned address-book entry cannot be erased again, so writing it
// first would leave a label behind a refused sweep.

#include <wallet/rpc/sweep.h>

#include <coins/coin.h>
#include <common/messages.h>
#include <common/signing_rules.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/taproot_builder.h>
#include <util/check.h>
#include <util/tinyformat.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

/** Adds `key` to `provider` and the standard scripts of its public key to `scripts`. */
void AddSweptKey(const CKey& key, FlatSigningProvider& provider, std::set<CScript>& scripts)
{
    const CPubKey pubkey = key.GetPubKey();
    CHECK_NONFATAL(key.VerifyPubKey(pubkey));
    const CKeyID id = pubkey.GetID();
    provider.key_by_id[id] = key;
    provider.pubkey_by_id[id] = pubkey;

    std::vector<CScript> derived{ScriptForDestination(PKHash{id}), RawPubKeyScript(pubkey)};
    if (pubkey.IsCompressed()) {
        const CScript wpkh = ScriptForDestination(WitnessV0KeyHash{pubkey});
        derived.push_back(wpkh);
        provider.script_by_id[CScriptID{wpkh}] = wpkh;
        derived.push_back(ScriptForDestination(ScriptHash{wpkh}));
        const XOnlyPubKey internal{pubkey};
        if (internal.CreateTapTweak(nullptr)) {
            TaprootBuilder builder;
            builder.Finalize(internal);
            derived.push_back(ScriptForDestination(WitnessV1Taproot{builder.OutputKey()}));
            provider.taproot_builders.emplace(builder.OutputKey(), builder);
        }
    }
    for (CScript& script : derived) {
        if (!script.empty()) scripts.insert(std::move(script));
    }
}

} // namespace

RPCHelpMan sweepprivkeys()
{
    return RPCHelpMan{
        "sweepprivkeys",
        "\nSends vorlanes controlled by private key to specified destinations.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::REQUIRED, "",
             {
                 {"privkeys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "An array of WIF private key(s)",
                  {
                      {"privkey", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""},
                  }},
                 {"label", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Label for received vorlanes"},
             },
             RPCArgDisplayOptions{.oneline_description = "options"}},
        },
        RPCResult{RPCResult::Type::STR_HEX, "", "The transaction id."},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CHECK_NONFATAL(node.wallet_loader && node.wallet_loader->walletContext());
            // The copy addresses the wallet; the request itself keeps the node context.
            JSONRPCRequest wallet_request = request;
            node.wallet_loader->fillContext(wallet_request.context);
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(wallet_request);
            if (!pwallet) return UniValue::VNULL;

            FlatSigningProvider provider;
            std::set<CScript> needles;
            std::string label;
            const UniValue& options = request.params[0].AsObject();
            for (size_t i = 0; i < options.size(); ++i) {
                const std::string& key = options.Keys()[i];
                const UniValue& value = options.Values()[i];
                if (key == "privkeys") {
                    for (const UniValue& text : value.AsArray().Values()) {
                        const CKey secret = DecodeSecret(text.AsString());
                        if (!secret.IsValid()) {
                            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
                        }
                        AddSweptKey(secret, provider, needles);
                    }
                } else if (key == "label") {
                    value.RequireType(UniValue::VSTR);
                    label = LabelFromRpcValue(value);
                } else {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Unrecognised option '%s'", key));
                }
            }

            // Given back to the key pool on every failure below, when it goes out of scope.
            std::unique_ptr<ReservedDestination> reservation;
            CTxDestination destination;
            {
                LOCK(pwallet->m_wallet_mutex);
                const OutputType type = pwallet->ChooseChangeType(pwallet->m_default_change_type, {});
                reservation = std::make_unique<ReservedDestination>(pwallet.get(), type);
                const util::Result<CTxDestination> dest = reservation->Reserve(/*internal=*/false);
                if (!dest) throw MakeRpcErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(dest).original);
                destination = *dest;
            }

            // Only to report a node without a chain state the way the chain commands do.
            EnsureAnyChainman(request.context);
            std::map<COutPoint, Coin> coins;
            interfaces::Chain::ScriptCoinsLeftOut left_out;
            if (!pwallet->chain().findScriptCoins({needles.begin(), needles.end()}, coins, left_out)) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "UTXO FindScriptPubKey failed");
            }
            // The reply is the bare transaction id, so what was left out goes to the wallet's log.
            if (left_out.spent_in_pool > 0 || left_out.immature > 0) {
                pwallet->WalletLogPrintf("sweepprivkeys: left out %d output(s) a pool transaction already spends "
                                         "and %d immature coinbase output(s)\n",
                                         left_out.spent_in_pool, left_out.immature);
            }

            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.nLockTime = 0;
            std::vector<CTxOut> spent_outputs;
            CAmount total{0};
            for (const auto& [outpoint, coin] : coins) {
                mtx.vin.emplace_back(outpoint, CScript{}, CTxIn::SEQUENCE_FINAL);
                spent_outputs.push_back(coin.out);
                total += coin.out.nValue;
            }
            if (total == 0) throw MakeRpcErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS, "No value to sweep");
            mtx.vout.emplace_back(total, ScriptForDestination(destination));

            const CCoinControl coin_control;
            const CFeeRate dust_relay_fee = pwallet->chain().dustRelayFeeRate();
            const SighashRules rules = CurrentSigningRules();
            while (true) {
                if (IsDustOutput(mtx.vout[0], dust_relay_fee)) {
                    throw MakeRpcErrorObject(RPC_VERIFY_REJECTED, "Swept value would be dust");
                }
                PrecomputedTransactionData txdata;
                txdata.Init(mtx, std::vector<CTxOut>{spent_outputs}, /*force=*/true);
                for (size_t i = 0; i < mtx.vin.size(); ++i) {
                    MutableTransactionSignatureCreator creator{mtx, static_cast<unsigned int>(i),
                                                               spent_outputs[i].nValue, &txdata, SIGHASH_ALL};
                    creator.m_sighash_rules = rules;
                    SignatureData sigdata;
                    if (!ProduceInputSignature(provider, creator, spent_outputs[i].scriptPubKey, sigdata)) {
                        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Failed to sign");
                    }
                    ApplySignatureToInput(mtx.vin[i], sigdata);
                }
                const int64_t vsize = GetTransactionVirtualSize(CTransaction{mtx}, 0, 0);
                const CAmount required = MinimumTxFee(*pwallet, static_cast<uint32_t>(vsize), coin_control, nullptr);
                if (total - mtx.vout[0].nValue >= required) break;
                mtx.vout[0].nValue = total - required;
            }

            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            std::string err_string;
            const node::TransactionError error = pwallet->chain().broadcastTransactionAndWait(
                tx, pwallet->m_default_max_tx_fee, /*relay=*/true, err_string);
            if (error != node::TransactionError::OK) throw MakeTransactionRpcError(error, err_string);

            reservation->KeepInUse();
            pwallet->SetAddressBookEntry(destination, label, AddressPurpose::RECEIVE);
            return tx->GetHash().GetHex();
        }};
}

void RegisterSweepRpcCommand(CRPCCommandTable& table)
{
    static const CRPCCommand command{"wallet", &sweepprivkeys};
    table.appendCommand(command.name, &command);
}

} // namespace wallet
