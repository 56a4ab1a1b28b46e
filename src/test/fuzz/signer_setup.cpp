// Fuzz target signer_setup: an external signer's getdescriptors answer imported into a new
// external-signer wallet, as wallet creation does it (SetupSignerDescriptorScriptPubKeyMans), over
// a database held in memory. No program is run.
//
// Input: a byte (bit 0: hand the answer to the import unchecked, as a caller of that function may;
// else check it first as GetDescriptors does, the path of a real signer), then the signer's output,
// whose first line is read as JSON.
//
// The import either refuses the answer with a std::runtime_error naming what is wrong, or takes
// it: then each type and side has the active manager the answer's order gives it (the last
// descriptor of that type named for the side, unless named for the other side after), one of the
// wallet's own, every manager is a signer's, and none of a checked answer holds a private key. A checked answer's descriptors all parse, so its refusal can only be the import's
// "Unexpected result" (an answer without both lists).
#include <test/fuzz/fuzz.h>

#include <external_signer.h>
#include <json/univalue.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/fuzz/memory_wallet_db.h>
#include <util/run_command.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using namespace fuzz_wallet;

constexpr uint64_t SIGNER_FLAGS{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER |
                                wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS};

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

FUZZ_TARGET_INIT(signer_setup, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const bool unchecked = in.Byte() & 1;
    UniValue answer;
    try {
        answer = ParseCommandOutputJSON(in.RestText());
        if (!unchecked) ExternalSigner::CheckDescriptorsAnswer(answer);
    } catch (const std::runtime_error&) {
        return;
    }

    auto w = std::make_unique<wallet::CWallet>(nullptr, "fuzz", std::make_unique<MemoryDatabase>(Records{}, "sqlite"));
    w->InitWalletFlags(SIGNER_FLAGS);
    w->m_keypool_size = 1;
    LOCK(w->m_wallet_mutex);
    wallet::WalletBatch batch{w->GetDatabase()};
    try {
        w->SetupSignerDescriptorScriptPubKeyMans(batch, answer);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        Check(StartsWith(what, "SetupDescriptorScriptPubKeyMans: Unexpected result") ||
              StartsWith(what, "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"") ||
              (unchecked && StartsWith(what, "JSON value of type ")));
        // A checked answer has lists of descriptors that parse: only what the import asks beyond
        // that (an object with both lists) may be refused.
        if (!unchecked) Check(StartsWith(what, "SetupDescriptorScriptPubKeyMans: Unexpected result"));
        return;
    }

    // Which manager each type and side should have: the last descriptor of that type named for
    // the side, unless that same descriptor was named for the other side later (a manager is
    // active on one side only).
    std::map<std::pair<OutputType, bool>, uint256> expected;
    for (const bool internal : {false, true}) {
        for (const UniValue& item : answer.FindValue(internal ? "internal" : "receive").Values()) {
            FlatSigningProvider keys;
            std::string error;
            const auto parsed = ParseDescriptors(item.GetValStr(), keys, error, /*require_checksum=*/false);
            const std::optional<OutputType> type = parsed.front()->GetOutputType();
            if (!type) continue;
            const uint256 id = DescriptorIdOf(*parsed.front());
            expected[{*type, internal}] = id;
            const auto other = expected.find({*type, !internal});
            if (other != expected.end() && other->second == id) expected.erase(other);
        }
    }
    const std::set<wallet::ScriptPubKeyMan*> all = w->AllKeyManagers();
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M,
                                  OutputType::MLDSA44, OutputType::MLDSA87}) {
        for (const bool internal : {false, true}) {
            wallet::ScriptPubKeyMan* active = w->ActiveKeyManager(type, internal);
            const auto it = expected.find({type, internal});
            Check((active != nullptr) == (it != expected.end()));
            if (!active) continue;
            Check(all.contains(active) && active->GetDescriptorId() == it->second);
        }
    }
    // A signer's wallet holds no private key, even where the answer named one unchecked.
    for (const wallet::ScriptPubKeyMan* spkm : all) {
        Check(dynamic_cast<const wallet::ExternalSignerScriptPubKeyMan*>(spkm) != nullptr);
        if (!unchecked) Check(!spkm->HasPrivateKeys());
    }
}
