/*
 * Turns wallet names into file keys and holds one list of reservations, shared by all threads,
 * that those keys are compared against. A reservation's constructor computes its keys, waits out a
 * rival creation if it is a creation itself, checks each name for a conflict and enters itself in
 * the list; its destructor takes the entry out by id and wakes waiting creations. The last check
 * and the entry happen under one hold of g_loading_mutex, so two threads cannot both find a wallet
 * free and both reserve it.
 */
#include <wallet/wallet_reservations.h>

#include <util/result.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace wallet {
namespace {

/** One reservation: the names as the reserving call gave them, with their keys. */
struct Reservation {
    uint64_t id;
    WalletWork work;
    // Compared with the calling thread in FindOthers, which is how a migration's own loads get
    // past its reservation.
    std::thread::id owner;
    // The order counts: entry 0 is the one that `main_only` searches look at.
    std::vector<std::pair<std::string, std::optional<WalletFileKey>>> wallets;
};

std::vector<Reservation> g_reservations GUARDED_BY(g_loading_mutex);
// Starts at 1, so the 0 that a WalletReservation holds before it is entered matches no entry.
uint64_t g_next_reservation GUARDED_BY(g_loading_mutex) = 1;
/** Signalled when a creation's reservation ends. */
std::condition_variable g_creation_ended;

// With two keys the spelling is ignored, so "x" and "x/" can match. The names are compared as text
// only when one of them resolved to no path.
bool SameWallet(const std::string& a, const std::optional<WalletFileKey>& key_a, const std::string& b,
                const std::optional<WalletFileKey>& key_b)
{
    if (key_a && key_b) return key_a->Meets(*key_b);
    return a == b;
}

/** The first reservation of another thread for `work` (any work when none) that holds the
 *  wallet `name`; with `main_only`, only as the wallet it is about. */
const Reservation* FindOthers(const std::string& name, const std::optional<WalletFileKey>& key,
                              std::optional<WalletWork> work, bool main_only) EXCLUSIVE_LOCKS_REQUIRED(g_loading_mutex)
{
    const std::thread::id self = std::this_thread::get_id();
    for (const Reservation& reservation : g_reservations) {
        if (reservation.owner == self || (work && reservation.work != *work)) continue;
        const size_t count = main_only ? std::min<size_t>(1, reservation.wallets.size()) : reservation.wallets.size();
        for (size_t i = 0; i < count; ++i) {
            const auto& [held_name, held_key] = reservation.wallets[i];
            if (SameWallet(name, key, held_name, held_key)) return &reservation;
        }
    }
    // A result found above points into g_reservations, so it holds only while the mutex is held
    // and the list is unchanged.
    return nullptr;
}

// Everything but RESTORING reads as "migrated", so this is for those two kinds of work only; a
// creation makes others wait instead.
bilingual_str RefusalText(WalletWork work, const std::string& name)
{
    return Untranslated("Wallet \"" + name + "\" is being " +
                        (work == WalletWork::RESTORING ? "restored" : "migrated"));
}

} // namespace

bool WalletFileKey::Meets(const WalletFileKey& other) const
{
    // Two absent identities do not count as equal, or any two wallets not made yet would meet.
    if (canonical == other.canonical || (identity && identity == other.identity)) return true;
    return parent && parent == other.parent && canonical.filename() == other.canonical.filename();
}

namespace {
Mutex g_identity_mutex;
std::function<std::optional<FileIdentity>(const fs::path&)> g_identity GUARDED_BY(g_identity_mutex);
} // namespace

void SetWalletKeyIdentityForTesting(std::function<std::optional<FileIdentity>(const fs::path&)> identity)
{
    LOCK(g_identity_mutex);
    g_identity = std::move(identity);
}

std::optional<WalletFileKey> WalletFileKeyOf(const std::string& name)
{
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (!path) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(*path, ec);
    if (ec) canonical = path->lexically_normal();
    // A path such as "/w/x/" has an empty last part and becomes "/w/x". The root has no relative
    // path, which ends the loop there.
    while (canonical.has_relative_path() && (canonical.filename().empty() || canonical.filename() == ".")) {
        canonical = canonical.parent_path();
    }
    // Copied out so that the function runs without g_identity_mutex held.
    const std::function<std::optional<FileIdentity>(const fs::path&)> injected =
        WITH_LOCK(g_identity_mutex, return g_identity);
    const auto identity = [&](const fs::path& at) { return injected ? injected(at) : IdentityOf(at); };
    return WalletFileKey{canonical, identity(canonical),
                         canonical.has_relative_path() ? identity(canonical.parent_path()) : std::nullopt};
}

std::string WalletNameStem(const std::string& name)
{
    // "c/./" loses its slash, then its "/.", and gives "c". A lone "/" is kept.
    std::string stem = name;
    while (stem.size() > 1) {
        if (stem.back() == '/') {
            stem.pop_back();
        } else if (stem.ends_with("/.")) {
            stem.resize(stem.size() - 2);
        } else {
            break;
        }
    }
    return stem;
}

std::optional<bilingual_str> ReservedWalletRefusal(const std::string& name, const std::optional<WalletFileKey>& key)
{
    for (const WalletWork work : {WalletWork::MIGRATING, WalletWork::RESTORING}) {
        if (FindOthers(name, key, work, /*main_only=*/false)) return RefusalText(work, name);
    }
    return std::nullopt;
}

bool IsBeingMigrated(const std::string& name)
{
    const std::optional<WalletFileKey> key = WalletFileKeyOf(name);
    LOCK(g_loading_mutex);
    return FindOthers(name, key, WalletWork::MIGRATING, /*main_only=*/true) != nullptr;
}

WalletReservation::WalletReservation(WalletWork work, const std::vector<std::string>& names)
{
    Reservation reservation{0, work, std::this_thread::get_id(), {}};
    for (const std::string& name : names) reservation.wallets.emplace_back(name, WalletFileKeyOf(name));
    UniqueLock<Mutex> lock{g_loading_mutex};
    if (work == WalletWork::CREATING) {
        // The wait gives up the mutex while it sleeps, and each wake-up tests all the names again
        // in one go.
        g_creation_ended.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(g_loading_mutex) {
            for (const auto& [name, key] : reservation.wallets) {
                if (FindOthers(name, key, WalletWork::CREATING, /*main_only=*/false)) return false;
            }
            return true;
        });
    }
    for (size_t i = 0; i < reservation.wallets.size(); ++i) {
        const auto& [name, key] = reservation.wallets[i];
        // Only a clash of main wallet with main wallet gets this text; an overlap through a
        // companion falls to the general refusal below.
        if (work == WalletWork::MIGRATING && i == 0 &&
            FindOthers(name, key, WalletWork::MIGRATING, /*main_only=*/true)) {
            m_refusal = Untranslated("Error: This wallet is already being migrated");
            return;
        }
        if (std::optional<bilingual_str> refusal = ReservedWalletRefusal(name, key)) {
            m_refusal = std::move(refusal);
            return;
        }
    }
    reservation.id = m_id = g_next_reservation++;
    g_reservations.push_back(std::move(reservation));
}

WalletReservation::~WalletReservation()
{
    if (m_refusal) return;
    bool creation = false;
    {
        LOCK(g_loading_mutex);
        const auto it = std::find_if(g_reservations.begin(), g_reservations.end(),
                                     [&](const Reservation& reservation) { return reservation.id == m_id; });
        if (it == g_reservations.end()) return;
        // Read before the erase, which makes `it` invalid.
        creation = it->work == WalletWork::CREATING;
        g_reservations.erase(it);
    }
    // All waiters are woken, since they may be waiting for different wallets and a single wake-up
    // could reach one that is still blocked.
    if (creation) g_creation_ended.notify_all();
}

} // namespace wallet
