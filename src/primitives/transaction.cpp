#include <primitives/transaction.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <crypto/hash.h>
#include <crypto/sha256.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

std::string COutPoint::ToString() const
{
    return tinyformat::format("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

CTxIn::CTxIn(COutPoint prevout_in, CScript script_sig, uint32_t sequence)
    : prevout{std::move(prevout_in)}, scriptSig{std::move(script_sig)}, nSequence{sequence}
{
}

CTxIn::CTxIn(Txid hash_prev_tx, uint32_t out_index, CScript script_sig, uint32_t sequence)
    : prevout{hash_prev_tx, out_index}, scriptSig{std::move(script_sig)}, nSequence{sequence}
{
}

std::string CTxIn::ToString() const
{
    std::string str = "CTxIn(" + prevout.ToString();
    if (prevout.IsNull()) {
        str += tinyformat::format(", coinbase %s", HexStr(scriptSig));
    } else {
        str += tinyformat::format(", scriptSig=%s", HexStr(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += tinyformat::format(", nSequence=%u", nSequence);
    return str + ")";
}

std::string CTxOut::ToString() const
{
    return tinyformat::format("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN,
                              HexStr(scriptPubKey).substr(0, 30));
}

CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime}
{
}

namespace {
template <typename Tx>
Txid TxidOf(const Tx& tx)
{
    HashWriter writer;
    SerializeTransaction(tx, writer, TX_NO_WITNESS);
    return Txid::FromUint256(writer.GetHash());
}
} // namespace

Txid CMutableTransaction::GetHash() const { return TxidOf(*this); }

Txid CTransaction::ComputeHash() const { return TxidOf(*this); }

Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both forms are the same bytes: skip the second hash.
    if (!m_has_witness) return Wtxid::FromUint256(m_hash.ToUint256());
    HashWriter writer;
    SerializeTransaction(*this, writer, TX_WITH_WITNESS);
    return Wtxid::FromUint256(writer.GetHash());
}

// Member initialisers run in declaration order: the flag, then the txid, then the wtxid that may
// reuse it.
CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{AnyWitnessData(vin)}, m_hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
}

CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin{std::move(tx.vin)}, vout{std::move(tx.vout)}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{AnyWitnessData(vin)}, m_hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()}
{
}

CTransaction::CTransaction(CMutableTransaction&& tx, const Txid& hash, const Wtxid& witness_hash, IdsComputed)
    : vin{std::move(tx.vin)}, vout{std::move(tx.vout)}, version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{AnyWitnessData(vin)}, m_hash{hash}, m_witness_hash{witness_hash}
{}

namespace {
/** The witness-form bytes of `tx`, into `out` (its storage reused from pair to pair). */
void WitnessBytes(const CMutableTransaction& tx, std::vector<unsigned char>& out)
{
    out.clear();
    VectorWriter writer{out, 0};
    SerializeTransaction(tx, writer, TX_WITH_WITNESS);
}

/** Double SHA-256 from the first hash's hasher. */
Wtxid FinishWitnessHash(SHA256Hasher& first)
{
    uint256 hash;
    first.Finalize(hash.data());
    SHA256Hasher().Write(hash.data(), hash.size()).Finalize(hash.data());
    return Wtxid::FromUint256(hash);
}
} // namespace

std::vector<CTransactionRef> MakeTransactionRefs(std::vector<CMutableTransaction>&& txs,
                                                 std::span<const std::span<const std::byte>> wire)
{
    // Transactions with a kilobyte or more of witness form, longest first, are hashed in pairs of
    // neighbours: a pair shares the hashing of its common length, so like lengths go together (a
    // block's small coinbase would otherwise leave most of its partner's bytes to one stream). The
    // last of an odd count and the rest of the longer of a pair are hashed alone. Shorter ones gain
    // less than copying them out for the pair costs, and are hashed as they are written.
    constexpr uint64_t MIN_PAIRED_BYTES{1024};
    std::vector<std::pair<uint64_t, size_t>> witness; // (bytes, index)
    for (size_t i = 0; i < txs.size(); ++i) {
        if (!txs[i].HasWitnessData()) continue;
        const uint64_t size = CheckedSerializeSize(txs[i], TX_WITH_WITNESS);
        if (size >= MIN_PAIRED_BYTES) witness.emplace_back(size, i);
    }
    std::stable_sort(witness.begin(), witness.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::optional<Wtxid>> witness_ids(txs.size());
    std::vector<unsigned char> scratch[2];
    // A transaction read in the witness form was read from exactly the bytes it writes: the
    // reader takes no other encoding of it. Its size, counted above, confirms the span.
    const auto witness_form = [&](const std::pair<uint64_t, size_t>& entry, std::vector<unsigned char>& out) {
        const auto [size, index] = entry;
        if (index < wire.size() && wire[index].size() == size) return UCharSpanCast(wire[index]);
        WitnessBytes(txs[index], out);
        return std::span<const unsigned char>{out};
    };
    for (size_t p = 0; p + 1 < witness.size(); p += 2) {
        const size_t i = witness[p].second, j = witness[p + 1].second;
        const std::span<const unsigned char> bytes[2] = {witness_form(witness[p], scratch[0]),
                                                         witness_form(witness[p + 1], scratch[1])};
        const size_t common = std::min(bytes[0].size(), bytes[1].size());
        SHA256Hasher first[2];
        SHA256Hasher::WritePair(first[0], bytes[0].data(), first[1], bytes[1].data(), common);
        first[0].Write(bytes[0].data() + common, bytes[0].size() - common);
        first[1].Write(bytes[1].data() + common, bytes[1].size() - common);
        witness_ids[i] = FinishWitnessHash(first[0]);
        witness_ids[j] = FinishWitnessHash(first[1]);
    }
    std::vector<CTransactionRef> refs;
    refs.reserve(txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
        if (!witness_ids[i]) {
            refs.push_back(std::make_shared<const CTransaction>(std::move(txs[i])));
            continue;
        }
        const Txid hash = TxidOf(txs[i]);
        refs.push_back(std::make_shared<const CTransaction>(std::move(txs[i]), hash, *witness_ids[i],
                                                            CTransaction::IdsComputed{}));
    }
    return refs;
}

CAmount CTransaction::GetValueOut() const
{
    CAmount total = 0;
    for (const CTxOut& out : vout) {
        // Both terms are within [0, MAX_MONEY] before the addition, so it cannot overflow.
        if (!MoneyRange(out.nValue) || !MoneyRange(total + out.nValue)) {
            throw std::runtime_error(std::string(__func__) + ": value out of range");
        }
        total += out.nValue;
    }
    return total;
}

std::string CTransaction::ToString() const
{
    std::string str = tinyformat::format("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                                         GetHash().ToString().substr(0, 10), version, vin.size(), vout.size(),
                                         nLockTime);
    for (const CTxIn& in : vin) str += "    " + in.ToString() + "\n";
    for (const CTxIn& in : vin) str += "    " + in.scriptWitness.ToString() + "\n";
    for (const CTxOut& out : vout) str += "    " + out.ToString() + "\n";
    return str;
}

uint32_t CheckedSerializeSize(const CTransaction& tx)
{
    CheckedSizeCounter counter;
    SerializeTransaction(tx, counter, TX_WITH_WITNESS);
    return static_cast<uint32_t>(counter.size());
}

int64_t GetTransactionWeight(const CTransaction& tx)
{
    CheckedSizeCounter legacy;
    SerializeTransaction(tx, legacy, TX_NO_WITNESS);
    CheckedSizeCounter full;
    SerializeTransaction(tx, full, TX_WITH_WITNESS);
    return static_cast<int64_t>(legacy.size()) * (WITNESS_SCALE_FACTOR - 1) + static_cast<int64_t>(full.size());
}
