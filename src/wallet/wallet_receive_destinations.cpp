// Handing out labelled receive destinations, labelling imported watch scripts of a legacy wallet,
// and adding or updating a descriptor of a descriptor wallet.

#include <wallet/wallet.h>

#include <script/descriptor.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>


namespace wallet {

util::Result<CTxDestination> CWallet::NewReceiveDestination(OutputType type, const std::string& label)
{
    LOCK(m_wallet_mutex);
    if (!IsSupportedAddressType(type)) {
        const std::string text{"Address type is not valid on this chain."};
        return util::Error{Untranslated(text)};
    }
    ScriptPubKeyMan* spkm = ActiveKeyManager(type, /*internal=*/false);
    if (!spkm) {
        return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Error: No %s addresses available."),
                                                       FormatOutputType(type))};
    }
    util::Result<CTxDestination> dest = spkm->GetNewDestination(type);
    // An address the address book does not hold would be shown nowhere after a restart, with its
    // label lost: it is not handed out. Its index has moved on, so it is never handed out later.
    if (dest && !SetAddressBookEntry(*dest, label, AddressPurpose::RECEIVE)) {
        const std::string text{"Error: the new address could not be written to the wallet file"};
        return util::Error{Untranslated(text)};
    }
    return dest;
}

bool CWallet::ImportScriptPubKeyList(const std::string& label, const std::set<CScript>& scripts, bool have_solving_data,
                                     bool apply_label, int64_t timestamp)
{
    LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
    if (!legacy) return false;
    // The manager takes its store lock itself.
    if (!legacy->ImportScriptPubKeyList(scripts, have_solving_data, timestamp)) return false;
    if (!apply_label) return true;
    std::vector<std::pair<CTxDestination, std::optional<AddressBookEntry>>> before;
    const auto store = [&](WalletBatch& batch) {
        for (const CScript& script : scripts) {
            CTxDestination dest;
            if (!ExtractDestination(script, dest) || !IsValidDestination(dest)) continue;
            before.emplace_back(dest, AddressBookEntryOf(dest));
            if (!SetAddressBookEntryWithBatch(batch, dest, label, AddressPurpose::RECEIVE)) return false;
        }
        return true;
    };
    // The labels go to the file together; when it does not take them, none is shown either.
    if (RunWithinTxn(GetDatabase(), "labelling imported scripts", store)) return true;
    WalletLogPrintf("Error: the labels of the imported scripts could not be written\n");
    for (const auto& [dest, entry] : before) RestoreAddressBookEntry(dest, entry);
    return false;
}

util::Result<DescriptorScriptPubKeyMan*> CWallet::AddWalletDescriptor(WalletDescriptor& desc,
                                                                      const FlatSigningProvider& signing_provider,
                                                                      const std::string& label, bool internal,
                                                                      std::optional<bool> active)
{
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        WalletLogPrintf("Cannot add WalletDescriptor to a non-descriptor wallet\n");
        return util::Error{Untranslated("the wallet is not a descriptor wallet")};
    }

    // What an import that does not commit must leave: an updated manager as it was, a new one
    // not there at all, and the birth time that both lower to the descriptor's creation time.
    const int64_t birth_time = m_birth_time.load();
    DescriptorScriptPubKeyMan* spkm = FindDescriptorKeyManager(desc);
    std::optional<DescriptorScriptPubKeyMan::UpdateImage> previous;
    if (spkm) {
        WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToString());
        previous = WITH_LOCK(spkm->m_lock, return spkm->ImageForUpdate());
        spkm->UpdateWalletDescriptor(desc);
    } else {
        auto created = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_keypool_size);
        spkm = created.get();
        const uint256 id = created->GetDescriptorId();
        RegisterKeyManager(id, std::move(created));
    }
    const std::optional<OutputType> type = desc.descriptor->GetOutputType();
    if (!type) active.reset();
    // A manager made inactive only when it is the active one of its type and side.
    const bool deactivates = active == false && ActiveKeyManager(*type, internal) == spkm;

    // The keys, the range, the labels and the descriptor record reach the file in one database
    // transaction: a descriptor stored without its keys or its label, or a label without its
    // descriptor, would be what neither a failed nor a successful import leaves.
    std::vector<std::pair<CTxDestination, std::optional<AddressBookEntry>>> labelled;
    // Why the import did not reach the file, read where it failed (the abort writes too).
    std::string failure;
    const auto fail = [&](const char* what) {
        failure = GetDatabase().WriteFailureText();
        WalletLogPrintf("Error: %s: %s\n", what, failure);
        return false;
    };
    const auto store = [&](WalletBatch& batch) {
        {
            LOCK(spkm->m_lock);
            for (const auto& [key_id, key] : signing_provider.key_by_id) {
                if (!spkm->AddDescriptorKeyWithDB(batch, key, key.GetPubKey())) {
                    return fail("a private key of the descriptor could not be written to the wallet file");
                }
            }
        }
        try {
            if (!spkm->TopUpWithDB(batch)) return fail("could not top up scriptPubKeys");
        } catch (const std::runtime_error& e) {
            // Thrown at a write the file refused.
            failure = GetDatabase().WriteFailureText();
            WalletLogPrintf("Could not top up scriptPubKeys: %s (%s)\n", e.what(), failure);
            return false;
        }
        if (!desc.descriptor->IsRange()) {
            const ScriptSet scripts = spkm->ScriptPubKeySet();
            if (scripts.empty()) {
                failure = "could not generate scriptPubKeys (cache is empty)";
                WalletLogPrintf("Could not generate scriptPubKeys (cache is empty)\n");
                return false;
            }
            if (!internal) {
                for (const CScript& script : scripts) {
                    CTxDestination dest;
                    if (!ExtractDestination(script, dest)) continue;
                    labelled.emplace_back(dest, AddressBookEntryOf(dest));
                    if (!SetAddressBookEntryWithBatch(batch, dest, label, AddressPurpose::RECEIVE)) {
                        return fail("the label could not be written to the wallet file");
                    }
                }
            }
        }
        if (!spkm->WriteDescriptorWithDB(batch)) return fail("the descriptor could not be written to the wallet file");
        // Whether it is active goes with it: a descriptor stored but not made active, as asked,
        // would be what neither a failed nor a successful import leaves.
        const auto kind = type ? static_cast<uint8_t>(*type) : uint8_t{0};
        if (active == true && !batch.StoreActiveKeyManager(kind, spkm->GetDescriptorId(), internal)) {
            return fail("the descriptor could not be made active in the wallet file");
        }
        if (deactivates && !batch.DeleteActiveKeyManager(kind, internal)) {
            return fail("the descriptor could not be made inactive in the wallet file");
        }
        return true;
    };
    if (!RunWithinTxn(GetDatabase(), "adding a descriptor", store)) {
        if (failure.empty()) failure = GetDatabase().WriteFailureText();
        for (const auto& [dest, entry] : labelled) RestoreAddressBookEntry(dest, entry);
        if (previous) {
            spkm->RevertUpdate(std::move(*previous));
        } else {
            ForgetScriptsOf(spkm);
            m_spk_managers.erase(spkm->GetDescriptorId());
        }
        RestoreBirthTime(birth_time);
        return util::Error{Untranslated(failure)};
    }
    if (active == true) LoadActiveScriptPubKeyMan(spkm->GetDescriptorId(), *type, internal);
    if (deactivates) UnloadActiveScriptPubKeyMan(*type, internal);
    return spkm;
}

} // namespace wallet
