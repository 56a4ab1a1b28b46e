#ifndef HALMIRET_WALLET_WALLET_RESERVATIONS_H
#define HALMIRET_WALLET_WALLET_RESERVATIONS_H

// The wallets that a running migration, restore or creation has reserved, and the key that
// tells whether two names lead to one wallet.
//
// A wallet is its file, whatever the spelling of its name: "x", "x/", "./x", "x/.", a link to
// its folder, its absolute path and its path through a second mount of a folder above it all
// lead to one folder. So every set that stands for a wallet is keyed by `WalletFileKey`, the
// canonical path of the wallet's folder (or bare file), the identity of what is there when
// something is, and the identity of the folder holding it with its name, which stays one while
// the wallet is not made yet.
//
// A migration reserves its wallet and both companions it may make, a restore its wallet, from
// its first step to its last: between its steps the files are not held open, and a load of one
// of them by another caller would take them from under it, and its clean-up would then remove
// them under that caller's wallet. Another load, creation, restore or migration of a reserved
// wallet is refused; the reserving call's own loads and restores (those made on the thread that
// holds the reservation) pass. A creation waits for another creation of its wallet to end, so
// that the one that loses finds the winner's files there and leaves them alone.
//
// Locking: the reservations are guarded by g_loading_mutex, so that a load checks them and
// enters its name into g_loading_names at one moment. Keys are computed before it is taken.

#include <util/fs.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/held_files.h>
#include <wallet/wallet_registry.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

/** A wallet's file as every spelling of its name leads to it. */
struct WalletFileKey {
    /** The wallet's absolute path with links and dot segments resolved as far as it exists,
     *  without a trailing separator or ".". */
    fs::path canonical;
    /** The identity of what is at `canonical`, when something is. */
    std::optional<FileIdentity> identity;
    /** The identity of the folder holding `canonical`, when it is there: a second mount of the
     *  folder is one folder, whether or not the wallet is made yet. */
    std::optional<FileIdentity> parent;
    /** Whether both lead to one wallet: one canonical path, one folder or file there, or one
     *  name in one folder. */
    bool Meets(const WalletFileKey& other) const;
};

/** The key of the wallet `name`; none when the name resolves to no wallet path. */
std::optional<WalletFileKey> WalletFileKeyOf(const std::string& name);

/** Tests only: the identities of WalletFileKeyOf come from `identity` instead of the file
 *  system (a second mount of a folder where none can be made). Empty to remove. */
void SetWalletKeyIdentityForTesting(std::function<std::optional<FileIdentity>(const fs::path&)> identity);

/** `name` without trailing separators and a trailing "/." (repeatedly): "c/", "c/." and "c"
 *  give "c"; the stem a companion's name is made of. */
std::string WalletNameStem(const std::string& name);

/** What a reservation is for. */
enum class WalletWork {
    MIGRATING,
    RESTORING,
    CREATING,
};

/** The refusal for another caller's `name` while a migration or restore that is not the calling
 *  thread's has its wallet reserved: "Wallet \"<name>\" is being migrated" (or "... is being
 *  restored"), `name` as given. None when it is free. */
std::optional<bilingual_str> ReservedWalletRefusal(const std::string& name, const std::optional<WalletFileKey>& key)
    EXCLUSIVE_LOCKS_REQUIRED(g_loading_mutex);

/** Whether another thread's migration has reserved the wallet `name` as the one it migrates (the
 *  migration's own thread settles what a migration cut short left before it starts). */
bool IsBeingMigrated(const std::string& name) LOCKS_EXCLUDED(g_loading_mutex);

/**
 * Reserves the wallets `names` (the first is the wallet the work is about; a migration adds its
 * companions) for `work` while it lives, for the calling thread. Refused, reserving nothing, while
 * another thread's migration or restore has one of them reserved (`Refusal()` gives the text; a
 * second migration of a wallet being migrated gets "Error: This wallet is already being
 * migrated"). A creation first waits while another thread creates the same wallet.
 */
class WalletReservation
{
public:
    WalletReservation(WalletWork work, const std::vector<std::string>& names) LOCKS_EXCLUDED(g_loading_mutex);
    ~WalletReservation() LOCKS_EXCLUDED(g_loading_mutex);
    WalletReservation(const WalletReservation&) = delete;
    WalletReservation& operator=(const WalletReservation&) = delete;

    bool Acquired() const { return !m_refusal; }
    const bilingual_str& Refusal() const { return *m_refusal; }

private:
    uint64_t m_id{0};
    std::optional<bilingual_str> m_refusal;
};

} // namespace wallet

#endif // HALMIRET_WALLET_WALLET_RESERVATIONS_H
