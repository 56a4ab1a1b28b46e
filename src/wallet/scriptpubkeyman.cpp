// Base behaviour of the key-manager interface.

#include <wallet/scriptpubkeyman.h>

#include <common/signmessage.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <util/serialize.h>
#include <util/strencodings.h>
#include <util/streams.h>
#include <util/time.h>

#include <cassert>

namespace wallet {
namespace {
bilingual_str NotSupported() { return Untranslated("Not supported"); }
} // namespace

util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(const OutputType)
{
    return util::Error{NotSupported()};
}

util::Result<CTxDestination> ScriptPubKeyMan::GetReservedDestination(const OutputType, bool, int64_t&, CKeyPool&)
{
    return util::Error{NotSupported()};
}

std::optional<int64_t> ScriptPubKeyMan::OldestKeypoolTime() const { return GetTimeSeconds(); }

std::optional<std::string> ScriptPubKeyMan::InferredDescriptorText(const CScript& script) const
{
    const std::unique_ptr<SigningProvider> provider = SolvingProvider(script);
    if (!provider) return std::nullopt;
    return InferDescriptorFromScript(script, *provider)->ToString();
}

SigningResult ScriptPubKeyMan::SignMessageBIP322(MessageSignatureFormat format, const SigningProvider* provider,
                                                 const std::string& message, const CTxDestination& dest,
                                                 std::string& signature) const
{
    assert(format != MessageSignatureFormat::LEGACY);
    MessageVerificationResult unused{MessageVerificationResult::INVALID};
    auto txs = MakeBIP322Transactions(dest, message, unused);
    // A destination without an output script can reach here from a user's request (the legacy
    // manager checks no ownership first): it is a failure to sign, not a broken invariant.
    if (!txs) return SigningResult::SIGN_FAILED;
    const CTransaction& to_spend = txs->first;
    CMutableTransaction to_sign{txs->second};
    if (to_sign.vin.size() != 1 || to_spend.vout.empty()) return SigningResult::SIGN_FAILED;

    const std::map<COutPoint, Coin> coins{{to_sign.vin[0].prevout, Coin{to_spend.vout[0], 1, false}}};
    std::map<int, bilingual_str> input_errors;
    // The proof is always made under the unified rules, whatever the chain signs with.
    if (!SignTransactionInputs(to_sign, provider, coins, SIGHASH_ALL, input_errors, nullptr, SighashRules::UNIFIED)) {
        return SigningResult::SIGN_FAILED;
    }

    DataStream out;
    const CTxIn& input = to_sign.vin[0];
    if (format == MessageSignatureFormat::SIMPLE && input.scriptSig.empty() && !input.scriptWitness.IsNull()) {
        out << input.scriptWitness.stack;
    } else {
        ParamsStream{out, TX_WITH_WITNESS} << to_sign;
    }
    signature = Base64Encode(std::string_view{reinterpret_cast<const char*>(out.data()), out.size()});
    return SigningResult::OK;
}

} // namespace wallet
