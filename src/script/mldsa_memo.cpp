#include <script/mldsa_memo.h>

#include <script/modernsig.h>

#include <cstring>

namespace {
bool SameBytes(const unsigned char* stored, std::span<const unsigned char> bytes)
{
    return bytes.empty() || std::memcmp(stored, bytes.data(), bytes.size()) == 0;
}
} // namespace

bool MlDsaVerificationMemo::Contains(const ModernSigKind& kind, const uint256& key_hash,
                                     std::span<const unsigned char> pubkey, std::span<const unsigned char> sig,
                                     std::span<const unsigned char> msg) const
{
    const size_t total = msg.size() + pubkey.size() + sig.size();
    for (const Entry& entry : m_entries) {
        if (entry.kind != &kind || entry.msg_size != msg.size() || entry.pubkey_size != pubkey.size() ||
            entry.bytes.size() != total || entry.key_hash != key_hash) {
            continue;
        }
        // The message first: within one transaction each input has its own, so most entries
        // differ there.
        const unsigned char* p = entry.bytes.data();
        if (SameBytes(p, msg) && SameBytes(p + msg.size(), pubkey) && SameBytes(p + msg.size() + pubkey.size(), sig)) {
            return true;
        }
    }
    return false;
}

bool MlDsaVerificationMemo::Verify(const ModernSigKind& kind, const uint256& key_hash,
                                   std::span<const unsigned char> pubkey, std::span<const unsigned char> sig,
                                   std::span<const unsigned char> msg)
{
    if (Contains(kind, key_hash, pubkey, sig, msg)) return true;
    if (!kind.VerifyKeyed(key_hash, pubkey, sig, msg)) return false;
    Entry entry{&kind, key_hash, msg.size(), pubkey.size(), {}};
    entry.bytes.reserve(msg.size() + pubkey.size() + sig.size());
    entry.bytes.insert(entry.bytes.end(), msg.begin(), msg.end());
    entry.bytes.insert(entry.bytes.end(), pubkey.begin(), pubkey.end());
    entry.bytes.insert(entry.bytes.end(), sig.begin(), sig.end());
    m_entries.push_back(std::move(entry));
    return true;
}
