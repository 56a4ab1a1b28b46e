// Turning a legacy key store into migration data: descriptor managers with private keys for the
// loose keys, for both sides of every HD chain and for every other script the old wallet could
// spend, plus descriptor texts for a watch-only wallet and for a wallet of scripts it could only
// solve.
//
// The store comes from a file the user was given. Whatever inconsistency it holds (a listed key
// that cannot be given, a script that does not come out owned as it should), the run ends with an
// error line and no value, never with a crash; nothing it wrote is committed, and the managers it
// made are forgotten by the wallet before they go.

#include <wallet/scriptpubkeyman_legacy.h>

#include <script/descriptor.h>
#include <script/key_io.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wallet {

namespace {
/** "[fingerprint/path]" of a key origin, hardened steps written with "h". */
std::string OriginText(const KeyOriginInfo& origin)
{
    return "[" + HexStr(std::span<const unsigned char>{origin.fingerprint, 4}) +
           HDKeypathToString(origin.path, /*apostrophe=*/false) + "]";
}

/** Exactly one descriptor parsed from `text` (no checksum needed); the non-fatal check throws
 *  otherwise. */
std::unique_ptr<Descriptor> ParseOne(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> descs = ParseDescriptors(text, keys, error, /*require_checksum=*/false);
    CHECK_NONFATAL(descs.size() == 1);
    return std::move(descs.front());
}

/** The forms "combo(" adds for a compressed key that a legacy store never learned while implicit
 *  segwit is off: P2SH (the wrapped witness key hash) and the version-0 witness key hash. */
bool IsImplicitSegwitForm(const CScript& script)
{
    int version{-1};
    std::vector<unsigned char> program;
    if (script.IsP2SHScript()) return true;
    return script.MatchWitnessProgram(version, program) && version == 0 && program.size() == 20;
}
/** Why no migration data came, where no write failed. */
bilingual_str NotProduced()
{
    return TranslateLiteral("Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the "
                            "wallet's passphrase if it is encrypted.");
}
} // namespace

util::Result<MigrationData> LegacyDataSPKM::MigrateToDescriptor()
{
    LOCK(key_store_lock);
    if (m_storage.IsWalletLocked()) return util::Error{NotProduced()};

    const std::string label = m_storage.GetDisplayLabel();
    // A record the new file did not take: the user must hear of the disk, not of a passphrase.
    const auto unwritten = [&](std::string_view what) -> util::Result<MigrationData> {
        LogWarning("%s Error generating descriptors for migration, %s", label, std::string{what});
        return util::Error{Untranslated("Error: " + m_storage.GetDatabase().WriteFailureText())};
    };
    const auto internal_bug = [&](std::string_view what, int line) {
        LogError("%s %s", label, FormatInternalBugMessage(what, __FILE__, line, "MigrateToDescriptor"));
    };

    ScriptSet spks = ScriptPubKeySet();

    std::set<CKeyID> keyids;
    for (const auto& [id, key] : key_by_id) keyids.insert(id);
    for (const auto& [id, entry] : m_crypted_keys) keyids.insert(id);
    // Keys derived along a known chain come back through the chain's own descriptors.
    for (const auto& [id, meta] : m_key_metadata) {
        if (meta.hdKeypath == "s" || meta.hdKeypath == "m" || meta.hd_seed_id.IsNull()) continue;
        const CKeyID seed{meta.hd_seed_id};
        if (seed == CKeyID{m_active_hd_chain.seed_id} || m_inactive_chains.contains(seed)) keyids.erase(id);
    }

    WalletBatch batch{m_storage.GetDatabase()};
    if (!batch.TxnBeginRaw()) {
        return unwritten("cannot initialize db transaction");
    }

    MigrationData out;
    // Until the data is handed over, the wallet must not keep the scripts the new managers told
    // it about: on every early return those managers are destroyed.
    struct Discard {
        WalletStorage& storage;
        MigrationData& data;
        bool keep{false};
        ~Discard()
        {
            if (keep) return;
            for (const auto& spkm : data.descriptor_managers) storage.ForgetScriptsOf(spkm.get());
        }
    } discard{m_storage, out};

    // A new manager over `desc`, kept in `out` at once (the order of creation is the order of the
    // list); its keys and first top-up are written through the batch.
    const auto new_manager = [&](std::unique_ptr<Descriptor> desc, int64_t creation_time, int32_t range_end,
                                 const std::vector<CKey>& keys) -> DescriptorScriptPubKeyMan* {
        WalletDescriptor w_desc{std::move(desc), creation_time, 0, range_end, 0};
        out.descriptor_managers.push_back(std::make_unique<DescriptorScriptPubKeyMan>(m_storage, w_desc, 0));
        DescriptorScriptPubKeyMan* spkm = out.descriptor_managers.back().get();
        try {
            LOCK(spkm->m_lock);
            for (const CKey& key : keys) {
                if (!spkm->AddDescriptorKeyWithDB(batch, key, key.GetPubKey())) return nullptr;
            }
            if (!spkm->TopUpWithDB(batch, 0)) return nullptr;
        } catch (const std::runtime_error&) {
            // A record that cannot be written throws from the top-up.
            return nullptr;
        }
        return spkm;
    };

    // The scripts of a new loose-key or chain manager: each must be the store's own, except the
    // witness forms of a compressed key that the store never learned.
    const auto check_scripts = [&](const DescriptorScriptPubKeyMan& spkm, bool key_compressed) -> bool {
        for (const CScript& script : spkm.ScriptPubKeySet()) {
            const bool erased = spks.erase(script) > 0;
            if (spkm.IsMine(script) != ISMINE_SPENDABLE) {
                internal_bug("desc_spk_man.IsMine(spk) == ISMINE_SPENDABLE", __LINE__);
                return false;
            }
            if (erased && IsMine(script) != ISMINE_SPENDABLE) {
                internal_bug("self.IsMine(spk) == ISMINE_SPENDABLE", __LINE__);
                return false;
            }
            if (!erased && !(key_compressed && !g_wallet_implicit_segwit && IsImplicitSegwitForm(script))) {
                internal_bug("erased", __LINE__);
                return false;
            }
        }
        return true;
    };

    // Loose keys.
    for (const CKeyID& keyid : keyids) {
        CKey key;
        if (!GetKey(keyid, key)) {
            internal_bug("Error: Private key of a legacy key could not be read", __LINE__);
            return util::Error{NotProduced()};
        }
        KeyOriginInfo origin;
        const std::string origin_text = GetKeyOrigin(keyid, origin) ? OriginText(origin) : "";
        const CPubKey pubkey = key.GetPubKey();
        const std::string text = "combo(" + origin_text + HexStr(std::span<const unsigned char>{pubkey.data(), pubkey.size()}) + ")";
        const auto meta = m_key_metadata.find(keyid);
        const int64_t creation_time = meta == m_key_metadata.end() ? 0 : meta->second.nCreateTime;
        DescriptorScriptPubKeyMan* spkm = new_manager(ParseOne(text), creation_time, 0, {key});
        if (!spkm) {
            return unwritten("cannot write descriptor data");
        }
        if (!check_scripts(*spkm, key.IsCompressed())) return util::Error{NotProduced()};
    }

    // HD chains: the active one first, then the retired ones.
    std::vector<CHDChain> chains{m_active_hd_chain};
    for (const auto& [seed_id, chain] : m_inactive_chains) chains.push_back(chain);
    const auto master_of = [&](const CHDChain& chain, CExtKey& master) {
        CKey seed;
        if (!GetKey(CKeyID{chain.seed_id}, seed)) {
            internal_bug("Error: HD seed of a legacy chain could not be read", __LINE__);
            return false;
        }
        master.SetMasterSeed(std::span<const std::byte>{seed.data(), seed.size()});
        return true;
    };
    for (const CHDChain& chain : chains) {
        for (int i = 0; i < 2; ++i) {
            if (chain.seed_id.IsNull()) continue;
            if (i == 1 && !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) continue;
            CExtKey master;
            if (!master_of(chain, master)) return util::Error{NotProduced()};
            const std::string text = "combo(" + EncodeExtendedPubKey(master.ToExtPubKey()) + "/0h/" + std::to_string(i) + "h/*h)";
            const uint32_t counter = i == 0 ? chain.nExternalChainCounter : chain.nInternalChainCounter;
            // A counter past the index range cannot be a real chain's.
            if (counter > uint32_t{std::numeric_limits<int32_t>::max()}) {
                internal_bug("Error: HD chain counter out of range", __LINE__);
                return util::Error{NotProduced()};
            }
            DescriptorScriptPubKeyMan* spkm = new_manager(ParseOne(text), 0, static_cast<int32_t>(counter), {master.key});
            if (!spkm) {
                return unwritten("cannot write descriptor data");
            }
            if (!check_scripts(*spkm, /*key_compressed=*/true)) return util::Error{NotProduced()};
        }
    }
    if (!m_active_hd_chain.seed_id.IsNull() && !master_of(m_active_hd_chain, out.hd_master_key))
        return util::Error{NotProduced()};

    const auto creation_time_of = [&](const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) -> int64_t {
        const auto it = m_watch_script_metadata.find(CScriptID{script});
        return it == m_watch_script_metadata.end() ? 0 : it->second.nCreateTime;
    };

    // Every other script the store owns or watches. The walk goes over a snapshot: each step
    // removes the scripts its descriptor covers.
    const std::vector<CScript> remaining(spks.begin(), spks.end());
    for (const CScript& spk : remaining) {
        if (!spks.contains(spk)) continue;
        const int64_t creation_time = creation_time_of(spk);
        std::unique_ptr<Descriptor> desc = InferDescriptorFromScript(spk, *SolvingProvider(spk));
        {
            FlatSigningProvider keys;
            std::string error;
            if (ParseDescriptors(desc->ToString(), keys, error, /*require_checksum=*/false).empty()) {
                spks.erase(spk);
                continue;
            }
        }
        std::vector<CScript> scripts;
        FlatSigningProvider expansion;
        if (!desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, expansion)) {
            internal_bug("Error: The descriptor of a legacy script could not be expanded", __LINE__);
            return util::Error{NotProduced()};
        }
        std::set<CKeyID> privkeyids;
        for (const auto& [id, origin] : expansion.origin_by_id) privkeyids.insert(id);

        std::vector<CScript> desc_spks;
        std::string private_text;
        if (!desc->ToPrivateString(*this, private_text) && !m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            out.watchonly_descriptors.emplace_back(desc->ToString(), creation_time);
            desc_spks = scripts;
        } else {
            std::vector<CKey> keys;
            for (const CKeyID& id : privkeyids) {
                CKey key;
                if (GetKey(id, key)) keys.push_back(key);
            }
            DescriptorScriptPubKeyMan* spkm = new_manager(std::move(desc), creation_time, 0, keys);
            if (!spkm) {
                return unwritten("cannot write descriptor data");
            }
            const ScriptSet owned = spkm->ScriptPubKeySet();
            desc_spks.assign(owned.begin(), owned.end());
        }
        for (const CScript& script : desc_spks) {
            if (!spks.contains(script) || IsMine(script) == ISMINE_NO) {
                internal_bug("Error: A migrated script is not one the legacy wallet owned", __LINE__);
                return util::Error{NotProduced()};
            }
            spks.erase(script);
        }
    }

    if (!spks.empty()) {
        internal_bug("Error: Some output scripts were not migrated.", __LINE__);
        return util::Error{NotProduced()};
    }

    // Scripts the old wallet neither owned nor watched but could solve.
    for (const CScript& script : CandidateScriptPubKeys()) {
        int version{-1};
        std::vector<unsigned char> program;
        const bool script_hash = script.IsP2SHScript() ||
                                 (script.MatchWitnessProgram(version, program) && version == 0 && program.size() == 32);
        if (!script_hash || IsMine(script) != ISMINE_NO) continue;
        SignatureData sigdata;
        if (!CanProvideSolvingData(script, sigdata)) continue;
        const int64_t creation_time = creation_time_of(script);
        const std::unique_ptr<Descriptor> desc = InferDescriptorFromScript(script, *SolvingProvider(script));
        if (!desc->IsSolvable()) continue;
        FlatSigningProvider keys;
        std::string error;
        if (ParseDescriptors(desc->ToString(), keys, error, /*require_checksum=*/false).empty()) continue;
        out.solvable_descriptors.emplace_back(desc->ToString(), creation_time);
    }

    if (!batch.TxnCommitRaw()) {
        return unwritten("cannot commit db transaction");
    }
    discard.keep = true;
    return out;
}

} // namespace wallet
