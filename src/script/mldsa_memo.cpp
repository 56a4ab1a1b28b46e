/*
 * Remembers signer checks that passed and answers an identical later call without running the
 * check again. Verify first asks Contains, then runs the given check or the kind's own, and on
 * success appends an entry. An entry points into the caller's held byte strings where FindHeld
 * located the key or the signature, and copies the rest into one buffer. Contains reads that
 * buffer back in the order Verify wrote it, so the two must change together.
 */
#include <script/mldsa_memo.h>

#include <script/modernsig.h>

#include <cstring>

namespace {

using Bytes = std::span<const unsigned char>;

bool SameBytes(const unsigned char* stored, Bytes bytes)
{
    // An empty span may carry a null pointer, which memcmp must not be given even for zero bytes,
    // so the empty case is settled first.
    return bytes.empty() || std::memcmp(stored, bytes.data(), bytes.size()) == 0;
}

/** The first place in `held` with exactly the bytes of `bytes`, looked for as a whole item or the
 *  head or tail of one (where the witness forms put a key or a signature); null if none. */
const unsigned char* FindHeld(std::span<const std::vector<unsigned char>> held, Bytes bytes)
{
    // An empty key or signature has no place to point to. Null sends it down the copy path, where
    // it adds zero bytes and still compares equal later.
    if (bytes.empty()) return nullptr;
    for (const std::vector<unsigned char>& item : held) {
        // Skipping shorter items also keeps the subtraction for the tail from wrapping around.
        if (item.size() < bytes.size()) continue;
        if (SameBytes(item.data(), bytes)) return item.data();
        // For a set 44 policy item of 3732 bytes, the 1312-byte key is found at offset 0 and the
        // 2420-byte signature as the tail at offset 1312. When the item is exactly as long as the
        // bytes sought, head and tail coincide and the second comparison is skipped.
        const unsigned char* tail = item.data() + (item.size() - bytes.size());
        if (tail != item.data() && SameBytes(tail, bytes)) return tail;
    }
    return nullptr;
}

} // namespace

bool MlDsaVerificationMemo::Contains(const ModernSigKind& kind, const uint256& key_hash, Bytes pubkey, Bytes sig,
                                     Bytes msg) const
{
    for (const Entry& entry : m_entries) {
        // Kinds are compared by address, so a hit needs the same kind object, not an equal one.
        // The sizes must match before any bytes are compared, because SameBytes takes its length
        // from the call and would otherwise read past a shorter stored string.
        if (entry.kind != &kind || entry.msg_size != msg.size() || entry.pubkey_size != pubkey.size() ||
            entry.sig_size != sig.size() || entry.key_hash != key_hash) {
            continue;
        }
        // The message first: within one transaction each input has its own, so most entries
        // differ there.
        const unsigned char* owned = entry.owned.data();
        if (!SameBytes(owned, msg)) continue;
        // From here `owned` moves past each part that was copied: the message is there in each
        // entry, the key only if it is not held.
        owned += msg.size();
        const unsigned char* stored_pubkey = entry.held_pubkey;
        if (!stored_pubkey) {
            stored_pubkey = owned;
            owned += pubkey.size();
        }
        // A copied signature starts right after the message when the key is held, and after
        // message and key when both were copied. The step over the key above makes `owned` right
        // in both cases.
        const unsigned char* stored_sig = entry.held_sig ? entry.held_sig : owned;
        if (SameBytes(stored_pubkey, pubkey) && SameBytes(stored_sig, sig)) return true;
    }
    return false;
}

bool MlDsaVerificationMemo::Verify(const ModernSigKind& kind, const uint256& key_hash, Bytes pubkey, Bytes sig,
                                   Bytes msg, std::span<const std::vector<unsigned char>> held, Check check,
                                   const void* context)
{
    if (Contains(kind, key_hash, pubkey, sig, msg)) return true;
    const bool valid = check ? check(context, kind, key_hash, pubkey, sig, msg)
                             : kind.VerifyKeyed(key_hash, pubkey, sig, msg);
    if (!valid) return false;
    // Key and signature are looked up separately, so one may be held while the other is copied.
    // The stored pointers lead into the buffers of the vectors in `held`, so reallocating or
    // freeing one of those would leave the entry dangling.
    Entry entry{&kind, key_hash, msg.size(), pubkey.size(), sig.size(), FindHeld(held, pubkey), FindHeld(held, sig), {}};
    // The sum is exactly what the three inserts below append, so the buffer is allocated once.
    entry.owned.reserve(msg.size() + (entry.held_pubkey ? 0 : pubkey.size()) + (entry.held_sig ? 0 : sig.size()));
    entry.owned.insert(entry.owned.end(), msg.begin(), msg.end());
    if (!entry.held_pubkey) entry.owned.insert(entry.owned.end(), pubkey.begin(), pubkey.end());
    if (!entry.held_sig) entry.owned.insert(entry.owned.end(), sig.begin(), sig.end());
    m_entries.push_back(std::move(entry));
    return true;
}

size_t MlDsaVerificationMemo::CopiedCount() const
{
    size_t copied = 0;
    // An entry counts once if its key or its signature was copied, also when the other one is
    // held.
    for (const Entry& entry : m_entries) copied += (!entry.held_pubkey || !entry.held_sig) ? 1 : 0;
    return copied;
}
