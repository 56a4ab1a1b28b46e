#ifndef HALMIRET_TEST_UTIL_WALLET_FINGERPRINT_H
#define HALMIRET_TEST_UTIL_WALLET_FINGERPRINT_H

// What a loaded wallet holds, field by field, so that the wallet in memory after a failed write
// can be compared with a fresh load of its file: every descriptor with its private form (while
// the wallet can give it) and its derived range, the active managers, each legacy key and script
// and the legacy key pools, every transaction with its state, the balances, the address book, the
// locked coins, the flags, the master keys, the encryption and lock state and the birth time.
//
// Only what the file holds or a load rebuilds from it is taken: never a key made at random by
// the run, nor the flag a load raises once it has cached the last hardened keys. Takes the
// wallet's lock; the wallet may be attached to a chain or not.

#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_scripted_chain.h>
#include <util/fs.h>
#include <util/secure.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wallet {
class CWallet;
class WalletDatabase;
} // namespace wallet

namespace test {

/** Field name to the field's value as text. The names: "flags", "encryption", "birth time",
 *  "master key <id>" (a digest of the encrypted master key, its salt and rounds), "balance",
 *  "confirmed balance", "descriptor <id>" (its texts), "range <id>" (the derived range and the
 *  pool's size: what a top-up grows) and "next <id>" (the next index and the creation time),
 *  "active <output type> <external|internal>", "legacy key <key id>", "legacy script <script id>",
 *  "legacy pools",
 *  "legacy chains", "tx <txid>", "address <address>", "locked <outpoint>". */
using WalletFingerprint = std::map<std::string, std::string>;

/** The time of every block of a chain WalletFreshLoadFixture::SetUpScripted set up, and the
 *  clock's. */
inline constexpr int64_t SCRIPTED_TIME{1'700'000'000};

WalletFingerprint Fingerprint(const wallet::CWallet& wallet);

/** One line per field where `memory` and `file` differ ("<name>: memory <value>, file
 *  <value>", "absent" for a field one of them lacks); empty when they are equal. */
std::vector<std::string> FingerprintDifferences(const WalletFingerprint& memory, const WalletFingerprint& file);

/** `print` without the derived ranges: a top-up that a failing disk refused leaves a shorter
 *  pool than a load on a sound disk makes, the addresses handed out being the same. */
WalletFingerprint WithoutRanges(WalletFingerprint print);

/** Copies every file of `database` that exists (the data file, a journal left beside it) into
 *  `directory`, which must exist, under the same names: opened there, the copy is what a
 *  restart would find, a journal left hot taken back first. */
void CopyDatabaseFiles(wallet::WalletDatabase& database, const fs::path& directory);

/** The loader fixture with a fresh load of a wallet's files beside the wallet in memory. */
class WalletFreshLoadFixture : public WalletRpcLoaderFixture
{
protected:
    /** The fingerprint of a fresh load of `w`'s files as they are now, as a restart finds them:
     *  a copy opened through the sound VFS (test/util/sqlite_fault_vfs.h), whatever the fault does to
     *  `w`'s file, and unloaded again. While `w` is unlocked the copy is unlocked with the first
     *  of `passphrases` that opens it. */
    WalletFingerprint FreshLoad(wallet::CWallet& w, const std::vector<SecureString>& passphrases = {});

    /** After SetUp: the wallets follow `chain`, grown to three blocks of SCRIPTED_TIME with the
     *  clock set there; pools of one key and the fewest passphrase derivations keep a fault's
     *  every position quick. TearDownScripted, after TearDown, undoes the globals. */
    void SetUpScripted(ScriptedChain& chain);
    void TearDownScripted();

private:
    int m_copies{0};
};

/** A WalletFreshLoadFixture whose wallets follow `m_scripted`, set up by SetUpScripted. */
template <typename Chain = ScriptedChain>
class ScriptedFreshLoadFixture : public WalletFreshLoadFixture
{
protected:
    void SetUp() override
    {
        WalletFreshLoadFixture::SetUp();
        SetUpScripted(m_scripted);
    }
    void TearDown() override
    {
        WalletFreshLoadFixture::TearDown();
        TearDownScripted();
    }

    Chain m_scripted;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_FINGERPRINT_H
