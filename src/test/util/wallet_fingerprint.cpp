/*
 * Turns a wallet into a sorted map of named text fields and compares two such maps, so that a test
 * can hold a wallet in memory against what its database files give when loaded again. FreshLoad
 * copies the files, opens the copy as a second wallet, takes its fingerprint and unloads it. The
 * caller passes that map with the live wallet's own to FingerprintDifferences, after WithoutRanges
 * on both if pool sizes may differ. The scripted set-up and tear-down fix the chain, the clock and
 * the process-wide settings around these steps.
 */
#include <test/util/wallet_fingerprint.h>

#include <test/util/sqlite_fault_vfs.h>

#include <crypto/hash.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/transaction_state.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <set>
#include <system_error>

namespace test {

namespace {

// A std::set iterates in ascending order, so equal sets give equal text whatever the order of
// insertion: 7 then 3 gives "3,7". An empty set gives an empty string.
std::string Joined(const std::set<int64_t>& values)
{
    std::string out;
    for (const int64_t v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

/** Opens wallet files through the sound VFS for its life: a copy loaded meanwhile is on a sound
 *  disk while the fault stays on the wallet it was copied from. Its syncs do not wait for the
 *  disk: the copy is thrown away, and what it reads is the same. */
class SoundDisk
{
public:
    // The previous factory is saved rather than assumed, so whatever fault VFS a test installed
    // comes back at the end of the scope. Copying is deleted because a second destructor would
    // write the saved pointer again, at another time.
    SoundDisk() : m_saved{wallet::g_sqlite_vfs_for_testing} { wallet::g_sqlite_vfs_for_testing = SoundVfs; }
    ~SoundDisk() { wallet::g_sqlite_vfs_for_testing = m_saved; }
    SoundDisk(const SoundDisk&) = delete;
    SoundDisk& operator=(const SoundDisk&) = delete;

private:
    sqlite3_vfs* (*m_saved)();
};

void AddDescriptor(WalletFingerprint& out, const wallet::DescriptorScriptPubKeyMan& spkm)
{
    const std::string id = spkm.GetDescriptorId().ToString();
    std::string text;
    std::string priv;
    if (!spkm.DescriptorText(text, /*priv=*/false)) text = "unreadable";
    // Watch-only descriptors and a locked wallet give no private form, in memory as in the file.
    if (!spkm.DescriptorText(priv, /*priv=*/true)) priv = "unavailable";
    out["descriptor " + id] = text + " private " + priv;
    LOCK(spkm.m_lock);
    const wallet::WalletDescriptor wd = spkm.CopyWalletDescriptor();
    // The pool size sits with the range, apart from the next index below, so that WithoutRanges
    // can drop what a top-up changes while the next index is still compared.
    out["range " + id] =
        tinyformat::format("start %d end %d pool %u", wd.range_start, wd.range_end, spkm.KeypoolSize());
    out["next " + id] = tinyformat::format("next %d created %d", wd.next_index, wd.creation_time);
}

void AddLegacy(WalletFingerprint& out, const wallet::LegacyScriptPubKeyMan& legacy)
{
    LOCK(legacy.StoreLock());
    // A null key means that the manager holds it encrypted. The field records which form is held,
    // so a key left plain on one side and encrypted on the other shows up as a difference.
    legacy.ForEachKeyWhileLocked(
        [&](const CKeyID& id, const CKey* key) { out["legacy key " + id.ToString()] = key ? "plain" : "encrypted"; });
    // A witness script is what makes a handed-out key's segwit addresses the wallet's.
    for (const CScriptID& id : legacy.ListScriptIds()) out["legacy script " + id.ToString()] = "held";
    out["legacy pools"] =
        tinyformat::format("internal %s external %s pre-split %s max %d", Joined(legacy.InternalPool()),
                           Joined(legacy.ExternalPool()), Joined(legacy.PreSplitPool()), legacy.MaxKeypoolIndex());
    std::string chains;
    const auto chain_text = [](const wallet::CHDChain& c) {
        return tinyformat::format("%s external %u internal %u; ", c.seed_id.ToString(), c.nExternalChainCounter,
                                  c.nInternalChainCounter);
    };
    chains += "active " + chain_text(legacy.ActiveHDChain());
    for (const wallet::CHDChain& c : legacy.InactiveHDChains()) chains += "inactive " + chain_text(c);
    out["legacy chains"] = chains;
}

} // namespace

WalletFingerprint Fingerprint(const wallet::CWallet& w)
{
    WalletFingerprint out;
    LOCK(w.m_wallet_mutex);
    // A load raises this flag once it has cached the last hardened keys, which a new wallet's
    // keys already are: the file may lack it while memory has it.
    out["flags"] =
        tinyformat::format("%x", w.m_wallet_flags.load() & ~uint64_t{wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED});
    out["encryption"] = tinyformat::format("encrypted %d locked %d", w.IsCrypted(), w.IsWalletLocked());
    // Where the wallet's scans start (getwalletinfo shows it): what a load takes from the
    // creation times of the descriptors and the times of the transactions it reads.
    out["birth time"] = tinyformat::format("%d", w.m_birth_time.load());
    // Which passphrase opens the wallet: the master key under it, as the file holds it.
    for (const auto& [id, key] : w.m_master_keys) {
        out["master key " + std::to_string(id)] = (HashWriter{} << key).GetHash().ToString();
    }
    for (const wallet::ScriptPubKeyMan* spkm : w.AllKeyManagers()) {
        if (const auto* desc = dynamic_cast<const wallet::DescriptorScriptPubKeyMan*>(spkm)) AddDescriptor(out, *desc);
    }
    if (const wallet::LegacyScriptPubKeyMan* legacy = w.LegacyKeyManager()) AddLegacy(out, *legacy);
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M,
                                  OutputType::MLDSA87, OutputType::MLDSA44}) {
        for (const bool internal : {false, true}) {
            // A type and side with no active manager gets no field, so a manager active on one
            // side alone is reported as "absent" on the other.
            const wallet::ScriptPubKeyMan* spkm = w.ActiveKeyManager(type, internal);
            if (!spkm) continue;
            out[tinyformat::format("active %s %s", FormatOutputType(type), internal ? "internal" : "external")] =
                spkm->GetDescriptorId().ToString();
        }
    }
    for (const auto& [hash, wtx] : w.mapWallet) {
        std::string values;
        for (const auto& [key, value] : wtx.mapValue) values += " " + key + "=" + value;
        out["tx " + hash.ToString()] =
            tinyformat::format("%s order %d received %u smart %u from-me %d%s", wallet::TxStateString(wtx.m_state),
                               wtx.nOrderPos, wtx.nTimeReceived, wtx.nTimeSmart, wtx.fFromMe, values);
    }
    const wallet::Balance b = wallet::TallyBalance(w);
    out["balance"] = tinyformat::format("trusted %d pending %d immature %d watch %d/%d/%d", b.m_mine_trusted,
                                        b.m_mine_untrusted_pending, b.m_mine_immature, b.m_watchonly_trusted,
                                        b.m_watchonly_untrusted_pending, b.m_watchonly_immature);
    out["confirmed balance"] = tinyformat::format("%d", wallet::TallyBalance(w, /*min_depth=*/1).m_mine_trusted);
    for (const auto& [dest, entry] : w.m_address_book) {
        std::string requests;
        for (const auto& [id, request] : entry.m_receive_requests) requests += " " + id + "=" + request;
        // A real label is put in quotes and a missing one is the bare word change, so an entry
        // labelled "change" reads 'change' and stays distinct from an entry without a label. An
        // empty label reads as two quotes.
        out["address " + DestinationToAddress(dest)] = tinyformat::format(
            "label %s purpose %s paid %d used %d%s", entry.m_label ? "'" + *entry.m_label + "'" : "change",
            entry.m_purpose ? wallet::PurposeToString(*entry.m_purpose) : "none", entry.m_paid_to, entry.m_used,
            requests);
    }
    std::vector<COutPoint> locked;
    w.ListLockedOutputs(locked);
    for (const COutPoint& o : locked) out["locked " + o.ToString()] = "locked";
    return out;
}

std::vector<std::string> FingerprintDifferences(const WalletFingerprint& memory, const WalletFingerprint& file)
{
    // The union of both name sets is walked, since going through one map alone would miss fields
    // that exist just in the other. With "flags" 4 in memory and 0 in the file, the line is
    // "flags: memory 4, file 0".
    std::set<std::string> names;
    for (const auto& [name, value] : memory) names.insert(name);
    for (const auto& [name, value] : file) names.insert(name);
    std::vector<std::string> out;
    for (const std::string& name : names) {
        const auto m = memory.find(name);
        const auto f = file.find(name);
        const std::string in_memory = m == memory.end() ? "absent" : m->second;
        const std::string in_file = f == file.end() ? "absent" : f->second;
        if (in_memory != in_file) out.push_back(name + ": memory " + in_memory + ", file " + in_file);
    }
    return out;
}

WalletFingerprint WithoutRanges(WalletFingerprint print)
{
    std::erase_if(print, [](const auto& field) { return field.first.starts_with("range "); });
    return print;
}

void CopyDatabaseFiles(wallet::WalletDatabase& database, const fs::path& directory)
{
    for (const fs::path& file : database.Files()) {
        std::error_code ec;
        // With an error code the check does not throw, and a file that is missing or cannot be
        // examined is passed over. The copy below has no error code, so a failure there throws and
        // ends the test.
        if (!fs::exists(file, ec)) continue;
        fs::copy_file(file, directory / file.filename(), fs::copy_options::overwrite_existing);
    }
}

WalletFingerprint WalletFreshLoadFixture::FreshLoad(wallet::CWallet& w, const std::vector<SecureString>& passphrases)
{
    // The counter rises before use, so the first copy is "fresh load 1" and repeated calls in one
    // test never share a directory.
    const std::string copy = "fresh load " + std::to_string(++m_copies);
    fs::create_directories(m_dir.path() / copy);
    CopyDatabaseFiles(w.GetDatabase(), m_dir.path() / copy);
    // Declared before the loaded wallet, so it is destroyed after it: the copy is opened, read and
    // closed while the sound VFS is in place.
    SoundDisk sound;
    std::string error;
    std::shared_ptr<wallet::CWallet> loaded = LoadExisting(copy, error);
    // The failure is recorded without stopping the test, and the empty map makes a later
    // comparison list the live wallet's fields as absent from the file.
    if (!loaded) {
        ADD_FAILURE() << "the copy does not load: " << error;
        return {};
    }
    // A locked wallet gives no private descriptor text, so the copy has to match the live wallet's
    // lock state. If no passphrase opens it, the copy stays locked and the "encryption" field
    // differs.
    if (w.IsCrypted() && !w.IsWalletLocked()) {
        for (const SecureString& passphrase : passphrases) {
            if (loaded->UnlockWithPassphrase(passphrase)) break;
        }
    }
    WalletFingerprint print = Fingerprint(*loaded);
    // The fixture's own pointer goes first, while there is still one to compare with. The wait at
    // the end is for the wallet's release, which a pointer left in the list would hold up.
    std::erase(m_wallets, loaded);
    wallet::RemoveWallet(m_context, loaded, std::nullopt);
    wallet::WaitForWalletRelease(std::move(loaded));
    return print;
}

void WalletFreshLoadFixture::SetUpScripted(ScriptedChain& chain)
{
    g_args.ForceSetValue("-keypool", "1");
    wallet::g_fewest_derive_iterations_for_testing = true;
    SetMockTimeSeconds(SCRIPTED_TIME);
    m_context.chain = &chain;
    chain.Grow(3);
    // This has to follow Grow, as the loop reaches just the blocks already in the map.
    for (auto& [hash, block] : chain.blocks) block.time = block.max_time = block.mtp_time = SCRIPTED_TIME;
}

void WalletFreshLoadFixture::TearDownScripted()
{
    // The mock clock and the derivation switch are process-wide and would otherwise carry over
    // into later tests.
    SetMockTimeSeconds(0);
    wallet::g_fewest_derive_iterations_for_testing = false;
}

} // namespace test
