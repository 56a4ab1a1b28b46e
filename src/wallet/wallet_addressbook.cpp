// The wallet's address book: labels and purposes with their "name" and "purpose" records, the
// used (avoid-reuse) and paid-to marks, the search for transactions that paid to given scripts,
// and the receive requests of the interface.
//
// Address-book signals are raised after the wallet lock is released so that interface handlers
// may call back into the wallet from another thread without waiting on it.

#include <wallet/wallet.h>

#include <script/key_io.h>
#include <config/halmiret-config.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <variant>

namespace wallet {

namespace {

/** How many entries apart the stages of the outputs' prefetch run. Reaching a transaction's
 *  outputs takes three dependent reads (the entry's transaction pointer, the transaction's
 *  output array, the outputs), so each stage asks for the next read of an entry whose previous
 *  one was asked for a step before. */
constexpr std::ptrdiff_t OUTPUTS_PREFETCH_STEP{4};

/** Asks, for the entries ahead of `it`, for the lines a walk over their outputs will read. */
void PrefetchOutputs(WalletTxMap::const_iterator it, WalletTxMap::const_iterator end)
{
    // Entry 12 shows the stages: in the caller's loop its pointer slot is asked for at step 0, its
    // vout member at step 4 and its output array at step 8, and it is read at step 12. The
    // distance and the indexing need iterators with random access.
    const std::ptrdiff_t left = end - it;
    // The comparison is strict because the index must stay below `left`: with 13 entries left,
    // it[12] is the last one, while with 12 left it would be the end.
    if (left > 3 * OUTPUTS_PREFETCH_STEP) __builtin_prefetch(&it[3 * OUTPUTS_PREFETCH_STEP].second.tx);
    if (left > 2 * OUTPUTS_PREFETCH_STEP) {
        if (const CTransaction* tx = it[2 * OUTPUTS_PREFETCH_STEP].second.tx.get()) __builtin_prefetch(&tx->vout);
    }
    if (left > OUTPUTS_PREFETCH_STEP) {
        const CTransaction* tx = it[OUTPUTS_PREFETCH_STEP].second.tx.get();
        // This stage reads the vout member itself, which the stage before asked for, to learn
        // where the outputs lie. An empty vector has no output to fetch.
        if (tx && !tx->vout.empty()) __builtin_prefetch(tx->vout.data());
    }
}

} // namespace

// Takes no lock, while the setters below change the same map under m_wallet_mutex, so the caller
// has to hold it for the whole walk. `fn` runs inside the loop and must not add or erase entries.
void CWallet::VisitAddressBook(const std::function<void(const CTxDestination& dest, const std::string& label, bool is_change,
                                                        const std::optional<AddressPurpose>& purpose)>& fn) const
{
    for (const auto& [dest, entry] : m_address_book) fn(dest, entry.GetLabel(), entry.IsChange(), entry.m_purpose);
}

std::set<std::string> CWallet::ListAddrBookLabels(const std::optional<AddressPurpose>& purpose) const
{
    std::set<std::string> labels;
    VisitAddressBook([&](const CTxDestination&, const std::string& label, bool is_change,
                         const std::optional<AddressPurpose>& entry_purpose) {
        if (is_change) return;
        // Without a requested purpose every entry that is not change passes. With one, an entry
        // that has no purpose stored is left out too, because an empty optional differs from a set
        // one.
        if (purpose && entry_purpose != purpose) return;
        // The set merges equal labels, so two addresses labelled "rent" give one result.
        labels.insert(label);
    });
    return labels;
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    // The two branches give a temporary, a copy of the caller's filter or a default one, and
    // binding it to the reference keeps it alive until the function returns.
    const AddrBookFilter& f = filter ? *filter : AddrBookFilter{};
    std::vector<CTxDestination> out;
    VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                         const std::optional<AddressPurpose>&) {
        if (f.m_skip_change && is_change) return;
        // An unset label lets every label through, whereas a set but empty one selects just the
        // entries whose label is empty.
        if (f.m_label && *f.m_label != label) return;
        out.push_back(dest);
    });
    return out;
}

// The pointer leads into m_address_book itself, so it must not be used after the entry is erased.
// Null stands both for an unknown destination and for a change entry the caller did not allow.
const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    const auto it = m_address_book.find(dest);
    if (it == m_address_book.end()) return nullptr;
    if (!allow_change && it->second.IsChange()) return nullptr;
    return &it->second;
}

// Works in three steps: it reads the old state under the lock, writes the records without it, then
// locks again to change the map. The signal goes out before the caller's transaction commits,
// which is why SetAddressBookEntry and MoveAddressBookEntry call RestoreAddressBookEntry when the
// commit fails.
bool CWallet::SetAddressBookEntryWithBatch(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                                           const std::optional<AddressPurpose>& purpose)
{
    bool updated;
    bool is_mine;
    std::optional<AddressPurpose> noted_purpose;
    {
        LOCK(m_wallet_mutex);
        const auto it = m_address_book.find(dest);
        // A change entry counts as new when it gets its label, so the interface hears CT_NEW
        // although the map already held the destination.
        updated = it != m_address_book.end() && !it->second.IsChange();
        is_mine = IsMineDestination(dest) != ISMINE_NO;
        // The purpose for the signal is the given one, else the stored one. If both are absent,
        // the signal below falls back to RECEIVE for an own address and SEND for a foreign one,
        // and that fallback is not stored.
        noted_purpose = purpose ? purpose : (it != m_address_book.end() ? it->second.m_purpose : std::nullopt);
    }
    // The records first: an entry the file did not take is not shown either.
    const std::string address = DestinationToAddress(dest);
    if (purpose && !batch.StorePurpose(address, PurposeToString(*purpose))) {
        WalletLogPrintf("Error: fail to write address book 'purpose' entry\n");
        return false;
    }
    if (!batch.StoreLabel(address, label)) {
        WalletLogPrintf("Error: fail to write address book 'name' entry\n");
        return false;
    }
    {
        LOCK(m_wallet_mutex);
        // Creates the entry if there is none. An existing one keeps its used and paid-to marks and
        // its receive requests, since just the label and a given purpose are replaced.
        AddressBookEntry& entry = m_address_book[dest];
        entry.m_label = label;
        if (purpose) entry.m_purpose = purpose;
    }
    NotifyAddressBookChanged(dest, label, is_mine,
                             noted_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND),
                             updated ? CT_UPDATED : CT_NEW);
    return true;
}

// Puts one destination back to a snapshot taken by AddressBookEntryOf before a failed transaction;
// an empty snapshot means there was no entry. For example, a new label whose commit failed is
// found in the map with an empty snapshot, so it is erased and signalled as CT_DELETED. Only
// memory changes here, as the database has dropped its own part.
void CWallet::RestoreAddressBookEntry(const CTxDestination& dest, const std::optional<AddressBookEntry>& entry)
{
    bool is_mine;
    {
        LOCK(m_wallet_mutex);
        const auto it = m_address_book.find(dest);
        // A call refused before it changed anything has nothing to take back.
        if (it == m_address_book.end() ? !entry : entry && it->second == *entry) return;
        if (entry) {
            m_address_book.insert_or_assign(dest, *entry);
        } else {
            m_address_book.erase(dest);
        }
        is_mine = IsMineDestination(dest) != ISMINE_NO;
    }
    if (!entry) {
        NotifyAddressBookChanged(dest, "", is_mine, AddressPurpose::SEND, CT_DELETED);
        return;
    }
    NotifyAddressBookChanged(dest, entry->GetLabel(), is_mine,
                             entry->m_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND),
                             CT_UPDATED);
}

// Returns a copy rather than a pointer, so the snapshot keeps the old values while the transaction
// changes or erases the entry.
std::optional<AddressBookEntry> CWallet::AddressBookEntryOf(const CTxDestination& dest) const
{
    LOCK(m_wallet_mutex);
    const auto it = m_address_book.find(dest);
    if (it == m_address_book.end()) return std::nullopt;
    return it->second;
}

bool CWallet::SetAddressBookEntry(const CTxDestination& dest, const std::string& label,
                                  const std::optional<AddressPurpose>& purpose)
{
    // Must be taken before the transaction starts, because the batch function changes the map
    // before the commit is known to succeed.
    const std::optional<AddressBookEntry> before = AddressBookEntryOf(dest);
    // The purpose and the label reach the file together or not at all; an entry whose commit
    // failed is shown as the file holds it.
    if (RunWithinTxn(GetDatabase(), "address book entry",
                     [&](WalletBatch& batch) { return SetAddressBookEntryWithBatch(batch, dest, label, purpose); })) {
        return true;
    }
    RestoreAddressBookEntry(dest, before);
    return false;
}

// Holds the lock from the ownership check to the erasure, so the answer still applies when the
// records go. Own addresses are refused before a record is touched. A failed step returns false
// with the map unchanged, and it is for the caller's transaction to undo the records already
// deleted.
bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest)
{
    {
        LOCK(m_wallet_mutex);
        if (IsMineDestination(dest) != ISMINE_NO) {
            WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n",
                            "DelAddressBookWithDB", PACKAGE_BUGREPORT);
            return false;
        }
        if (!batch.DeleteAddressData(dest)) {
            WalletLogPrintf("Error: cannot erase address book entry data\n");
            return false;
        }
        const std::string address = DestinationToAddress(dest);
        if (!batch.DeletePurpose(address)) {
            WalletLogPrintf("Error: cannot erase address book entry purpose\n");
            return false;
        }
        if (!batch.DeleteLabel(address)) {
            WalletLogPrintf("Error: cannot erase address book entry name\n");
            return false;
        }
        // Last, after the three deletions went through, so that a refused one leaves the entry in
        // memory.
        m_address_book.erase(dest);
    }
    NotifyAddressBookChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
    return true;
}

bool CWallet::DelAddressBook(const CTxDestination& dest)
{
    const std::optional<AddressBookEntry> before = AddressBookEntryOf(dest);
    if (RunWithinTxn(GetDatabase(), "address book entry removal",
                     [&](WalletBatch& batch) { return DelAddressBookWithDB(batch, dest); })) {
        return true;
    }
    // The records stay when the erasure did not commit: so does the entry.
    RestoreAddressBookEntry(dest, before);
    return false;
}

// Both changes share one transaction, so the label cannot be lost between the two addresses. If
// `from` is an own address its removal is refused, and `to` is then never touched.
bool CWallet::MoveAddressBookEntry(const CTxDestination& from, const CTxDestination& to, const std::string& label,
                                   AddressPurpose purpose)
{
    const std::optional<AddressBookEntry> from_before = AddressBookEntryOf(from);
    const std::optional<AddressBookEntry> to_before = AddressBookEntryOf(to);
    if (RunWithinTxn(GetDatabase(), "address book entry move", [&](WalletBatch& batch) {
            return DelAddressBookWithDB(batch, from) && SetAddressBookEntryWithBatch(batch, to, label, purpose);
        })) {
        return true;
    }
    // Undone in the reverse order of the changes. The call for a side that was not changed finds
    // the entry equal to its snapshot and returns without a signal.
    RestoreAddressBookEntry(to, to_before);
    RestoreAddressBookEntry(from, from_before);
    return false;
}

// The ids are dropped: the result is a flat list of values in the order of the map, with the
// requests of one destination side by side.
std::vector<std::string> CWallet::GetAddressReceiveRequests() const
{
    std::vector<std::string> values;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, value] : entry.m_receive_requests) values.push_back(value);
    }
    return values;
}

bool CWallet::SetReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                const std::string& value)
{
    if (!batch.StoreReceiveRequest(dest, id, value)) return false;
    // Only after the record was accepted. The lookup creates an entry if the destination has none,
    // and a request with the same id is overwritten.
    m_address_book[dest].m_receive_requests[id] = value;
    return true;
}

bool CWallet::EraseReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
{
    if (!batch.DeleteReceiveRequest(dest, id)) return false;
    m_address_book[dest].m_receive_requests.erase(id);
    return true;
}

// For a record read from the file: it fills memory and writes nothing back.
void CWallet::LoadReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value)
{
    m_address_book[dest].m_receive_requests[id] = value;
}

bool CWallet::IsUsedDestination(const CTxDestination& dest) const
{
    const auto it = m_address_book.find(dest);
    return it != m_address_book.end() && it->second.m_used;
}

// Looks beyond the script's own destination: with a legacy key manager, the keys behind the script
// are tried in their other address forms as well. A key marked through its P2PKH address thus
// makes its P2WPKH script count as used too.
bool CWallet::IsUsedScript(const CScript& script) const
{
    CTxDestination dest;
    if (!ExtractDestination(script, dest)) return false;
    if (IsUsedDestination(dest)) return true;
    if (const LegacyScriptPubKeyMan* legacy = LegacyKeyManager()) {
        // The store's lookups take its own lock.
        for (const CKeyID& key_id : KeyIdsOfScript(script, *legacy)) {
            const WitnessV0KeyHash wpkh{key_id};
            if (IsUsedDestination(wpkh)) return true;
            // The P2SH form of the same key: the hash is taken over the witness script of `wpkh`,
            // not over the key.
            if (IsUsedDestination(ScriptHash{ScriptForDestination(wpkh)})) return true;
            if (IsUsedDestination(PKHash{key_id})) return true;
        }
    }
    return false;
}

bool CWallet::SetUsedMark(WalletBatch& batch, const CTxDestination& dest, bool used)
{
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    // Marking creates a missing entry, while clearing looks it up with find(), so taking a mark
    // away never adds an empty entry to the book.
    if (used) {
        m_address_book[dest].m_used = true;
    } else if (const auto it = m_address_book.find(dest); it != m_address_book.end()) {
        it->second.m_used = false;
    }
    return batch.StoreAddressUsed(dest, used);
}

void CWallet::LoadUsedMark(const CTxDestination& dest) { m_address_book[dest].m_used = true; }

// `txid` and `n` name the output being spent. An unknown transaction, an index past its outputs, a
// script without a destination or a foreign address is passed over.
void CWallet::UpdatePreviouslySpentMark(WalletBatch& batch, const uint256& txid, unsigned int n, bool used,
                                        std::set<CTxDestination>& tx_destinations)
{
    const CWalletTx* wtx = FindWalletTx(txid);
    if (!wtx || n >= wtx->tx->vout.size()) return;
    CTxDestination dest;
    if (!ExtractDestination(wtx->tx->vout[n].scriptPubKey, dest)) return;
    // A mark that already has the wanted value is not written again, and its destination is not
    // reported in `tx_destinations`.
    if (IsMineDestination(dest) == ISMINE_NO || IsUsedDestination(dest) == used) return;
    if (used) tx_destinations.insert(dest);
    if (!SetUsedMark(batch, dest, used)) WalletLogPrintf("%s: the used mark could not be written\n", __func__);
}

void CWallet::MarkDestinationsDirty(const std::set<CTxDestination>& destinations)
{
    for (auto& [hash, wtx] : mapWallet) {
        // With nothing cached there is nothing to reset, which spares decoding the outputs.
        if (wtx.m_caches_empty) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest) && destinations.contains(dest)) {
                wtx.MarkDirty();
                // MarkDirty() is called on the whole transaction, so one matching output is
                // enough.
                break;
            }
        }
    }
}

void CWallet::MarkPaidDestinations(const CWalletTx& wtx)
{
    for (const CTxOut& txout : wtx.tx->vout) {
        CTxDestination dest;
        // Creates an entry for any destination paid, also one without a label.
        // UnmarkPaidDestinations removes such bare entries again.
        if (ExtractDestination(txout.scriptPubKey, dest)) m_address_book[dest].m_paid_to = true;
    }
}

// The transaction must already be out of mapWallet, or the search below would find its own outputs
// and keep every mark. Say it paid A and B and another transaction also pays A: the walk strikes A
// from `unpaid`, and B alone loses its mark.
void CWallet::UnmarkPaidDestinations(const CTransaction& tx)
{
    std::set<CTxDestination> unpaid;
    for (const CTxOut& txout : tx.vout) {
        CTxDestination dest;
        if (ExtractDestination(txout.scriptPubKey, dest)) unpaid.insert(dest);
    }
    // Stops as soon as every destination has been found paid elsewhere.
    for (auto it = mapWallet.begin(); it != mapWallet.end() && !unpaid.empty(); ++it) {
        for (const CTxOut& txout : it->second.tx->vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest)) unpaid.erase(dest);
        }
    }
    for (const CTxDestination& dest : unpaid) {
        const auto entry = m_address_book.find(dest);
        if (entry == m_address_book.end()) continue;
        AddressBookEntry& book = entry->second;
        book.m_paid_to = false;
        // An entry that held nothing but the payment is one no record of the file makes.
        if (!book.m_label && !book.m_purpose && !book.m_used && book.m_receive_requests.empty()) {
            m_address_book.erase(entry);
        }
    }
}

// The paid-to marks answer first, so scripts that were never paid cost a few lookups instead of a
// walk over all transactions. This relies on MarkPaidDestinations having run for what mapWallet
// holds.
bool CWallet::FindAddressUsage(const std::set<CScript>& scripts, const AddressUsageVisitor& visitor) const
{
    const bool paid = std::any_of(scripts.begin(), scripts.end(),
                                  [&](const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
                                      CTxDestination dest;
                                      if (!ExtractDestination(script, dest)) return false;
                                      const auto it = m_address_book.find(dest);
                                      return it != m_address_book.end() && it->second.m_paid_to;
                                  });
    if (!paid) return false;
    // An empty visitor asks only whether there was a payment, and the mark has settled that.
    if (std::holds_alternative<std::monostate>(visitor)) return true;

    const auto* per_tx = std::get_if<std::function<void(const CWalletTx&)>>(&visitor);
    const auto* per_output = std::get_if<std::function<void(const CWalletTx&, uint32_t)>>(&visitor);
    const auto end = mapWallet.end();
    for (auto it = mapWallet.begin(); it != end; ++it) {
        PrefetchOutputs(it, end);
        const CWalletTx& wtx = it->second;
        const std::vector<CTxOut>& outs = wtx.tx->vout;
        for (uint32_t i = 0; i < outs.size(); ++i) {
            if (!scripts.contains(outs[i].scriptPubKey)) continue;
            if (per_tx) {
                (*per_tx)(wtx);
                // The transaction visitor is called once per transaction, however many outputs
                // match; the output visitor gets each matching index.
                break;
            }
            (*per_output)(wtx, i);
        }
    }
    return true;
}

} // namespace wallet
