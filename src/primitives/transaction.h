#ifndef HALMIRET_PRIMITIVES_TRANSACTION_H
#define HALMIRET_PRIMITIVES_TRANSACTION_H

// Transactions: output references, inputs, outputs, the mutable transaction being built and the
// immutable CTransaction that the rest of the node shares as a CTransactionRef.
//
// Byte forms (all integers little-endian, counts and lengths CompactSize):
//   legacy:  version(4) | inputs | outputs | nLockTime(4)
//   witness: version(4) | 0x00 | 0x01 | inputs | outputs | one witness stack per input | nLockTime(4)
//   input:   prevout.hash(32) | prevout.n(4) | scriptSig (byte string) | nSequence(4)
//   output:  nValue(8, signed) | scriptPubKey (byte string)
//   witness stack: item count, then each item as a byte string
// The witness form is written only when the stream's TransactionSerParams allow it AND some input
// has a non-empty stack. Streams carry that flag through ParamsStream (util/serialize.h).
//
// Reading never validates: it fails only on malformed bytes, by throwing std::ios_base::failure
// ("Superfluous witness record", "Unknown transaction optional data", the stream's end-of-data
// failure, or the CompactSize failures), and it allocates only in bounded steps ahead of the bytes
// that actually arrived. A CTransaction computes its witness flag, txid and wtxid once in its
// constructor and never changes, so any number of threads may read one shared through
// CTransactionRef; CMutableTransaction is a plain value owned by one thread at a time.

#include <consensus/amount.h>
#include <primitives/transaction_identifier.h>
#include <script/script.h>
#include <util/serialize.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** Whether a stream may use the witness form of a transaction. */
struct TransactionSerParams {
    bool allow_witness;
};
static constexpr TransactionSerParams TX_WITH_WITNESS{true};
static constexpr TransactionSerParams TX_NO_WITNESS{false};

/** A reference to one output of a transaction. Null: zero hash and index 0xffffffff. */
class COutPoint
{
public:
    static constexpr uint32_t NULL_INDEX = 0xffffffff;

    Txid hash;
    uint32_t n{NULL_INDEX};

    COutPoint() = default;
    COutPoint(const Txid& hash_in, uint32_t n_in) : hash{hash_in}, n{n_in} {}

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    /** Hash bytes in memcmp order, then the index. */
    friend auto operator<=>(const COutPoint&, const COutPoint&) = default;
    friend bool operator==(const COutPoint&, const COutPoint&) = default;

    /** "COutPoint(<first 10 hex digits of the txid>, <n>)". */
    std::string ToString() const;
};

/** An input: the output it spends, the signature script, the sequence and the witness. */
class CTxIn
{
public:
    static constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;

    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence{SEQUENCE_FINAL};
    /** Not part of the input's own byte form: written after all outputs in the witness form. */
    CScriptWitness scriptWitness;

    CTxIn() = default;
    explicit CTxIn(COutPoint prevout_in, CScript script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL);
    CTxIn(Txid hash_prev_tx, uint32_t out_index, CScript script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL);

    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence &&
               a.scriptWitness == b.scriptWitness;
    }

    /** "CTxIn(<outpoint>, coinbase <script hex>)" for a null outpoint, else
     *  "CTxIn(<outpoint>, scriptSig=<first 24 hex digits>)"; ", nSequence=<n>" before the ")"
     *  unless the sequence is final. */
    std::string ToString() const;
};

/** An output: an amount and the script that locks it. Null: amount -1. */
class CTxOut
{
public:
    CAmount nValue{-1};
    CScript scriptPubKey;

    CTxOut() = default;
    CTxOut(CAmount value, CScript script) : nValue{value}, scriptPubKey{std::move(script)} {}

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b)
    {
        return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey;
    }

    /** "CTxOut(nValue=<coins>.<8 digits>, scriptPubKey=<first 30 hex digits>)". */
    std::string ToString() const;
};

/** Some input has a non-empty witness stack. */
inline bool AnyWitnessData(const std::vector<CTxIn>& vin)
{
    for (const CTxIn& in : vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}

class CTransaction;

/** A transaction under construction: every field may change; nothing is cached. */
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{2};
    uint32_t nLockTime{0};

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx);

    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);

    /** The txid of the current fields, computed on every call. */
    Txid GetHash() const;

    /** Some input has a non-empty witness stack. */
    bool HasWitnessData() const { return AnyWitnessData(vin); }
};

/** The immutable transaction, with its identifiers computed once. */
class CTransaction
{
public:
    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    const bool m_has_witness;
    const Txid m_hash;
    const Wtxid m_witness_hash;

    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;

public:
    /** Proof of calling from MakeTransactionRefs, the one place that computes identifiers apart
     *  from the transaction they belong to. */
    class IdsComputed
    {
        IdsComputed() = default;
        friend std::vector<std::shared_ptr<const CTransaction>>
        MakeTransactionRefs(std::vector<CMutableTransaction>&& txs, std::span<const std::span<const std::byte>> wire);
    };

    explicit CTransaction(const CMutableTransaction& tx);
    explicit CTransaction(CMutableTransaction&& tx);
    //! With the identifiers of exactly these fields.
    CTransaction(CMutableTransaction&& tx, const Txid& hash, const Wtxid& witness_hash, IdsComputed);
    CTransaction(const CTransaction&) = default;
    CTransaction& operator=(const CTransaction&) = delete;

    template <typename Stream>
    void Serialize(Stream& s) const;

    const Txid& GetHash() const { return m_hash; }
    const Wtxid& GetWitnessId() const { return m_witness_hash; }
    bool HasWitnessData() const { return m_has_witness; }

    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    /** Sum of the output values. Throws std::runtime_error "GetValueOut: value out of range" when
     *  a value or a running sum leaves the money range. */
    CAmount GetValueOut() const;

    /** Multi-line debugging text: a summary line, the inputs, their witnesses, the outputs. */
    std::string ToString() const;

    friend bool operator==(const CTransaction& a, const CTransaction& b) { return a.m_witness_hash == b.m_witness_hash; }
};

using CTransactionRef = std::shared_ptr<const CTransaction>;

template <typename Tx>
CTransactionRef MakeTransactionRef(Tx&& tx)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(tx));
}

/** The same as making each transaction on its own, faster for many with witnesses (a block's):
 *  their witness ids, which hash every witness byte, are computed two at a time. `wire`, when not
 *  empty, holds for each transaction the bytes it was read from with witnesses allowed (empty
 *  where unknown): a witness id is then hashed from those bytes, which are its witness form,
 *  instead of from a copy written out again. */
std::vector<CTransactionRef> MakeTransactionRefs(std::vector<CMutableTransaction>&& txs,
                                                 std::span<const std::span<const std::byte>> wire = {});

/** Writes `tx` in the witness form when `params` allow it and `tx` has witness data, else in the
 *  legacy form. */
template <typename Stream, typename Tx>
void SerializeTransaction(const Tx& tx, Stream& s, const TransactionSerParams& params)
{
    s << tx.version;
    const bool witness = params.allow_witness && tx.HasWitnessData();
    if (witness) {
        // An empty input vector followed by the flag byte marks the witness form.
        const unsigned char marker_and_flag[2] = {0x00, 0x01};
        s.write(std::as_bytes(std::span{marker_and_flag}));
    }
    s << tx.vin;
    s << tx.vout;
    if (witness) {
        for (const CTxIn& in : tx.vin) s << in.scriptWitness.stack;
    }
    s << tx.nLockTime;
}

/** Reads either form into `tx`. Throws std::ios_base::failure on malformed bytes; `tx` is then
 *  left valid with unspecified contents. */
template <typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TransactionSerParams& params)
{
    s >> tx.version;
    tx.vin.clear();
    tx.vout.clear();
    unsigned char flags = 0;
    s >> tx.vin;
    if (tx.vin.empty() && params.allow_witness) {
        // An empty input vector is the witness marker; a zero flag after it means a transaction
        // with no inputs and no outputs.
        s >> flags;
        if (flags != 0) {
            s >> tx.vin;
            s >> tx.vout;
        }
    } else {
        s >> tx.vout;
    }
    if ((flags & 1) && params.allow_witness) {
        flags ^= 1;
        for (CTxIn& in : tx.vin) s >> in.scriptWitness.stack;
        // The witness form of a transaction without witnesses would give it a second encoding.
        if (!tx.HasWitnessData()) ThrowStreamFailure("Superfluous witness record");
    }
    if (flags) ThrowStreamFailure("Unknown transaction optional data");
    s >> tx.nLockTime;
}

template <typename Stream>
void CMutableTransaction::Serialize(Stream& s) const
{
    SerializeTransaction(*this, s, s.GetParams());
}

template <typename Stream>
void CMutableTransaction::Unserialize(Stream& s)
{
    UnserializeTransaction(*this, s, s.GetParams());
}

template <typename Stream>
void CTransaction::Serialize(Stream& s) const
{
    SerializeTransaction(*this, s, s.GetParams());
}

template <typename Stream>
void Serialize(Stream& s, const CTransactionRef& tx)
{
    tx->Serialize(s);
}

/** Reads a CMutableTransaction and moves it into a new shared CTransaction. */
template <typename Stream>
void Unserialize(Stream& s, CTransactionRef& tx)
{
    CMutableTransaction mtx;
    UnserializeTransaction(mtx, s, s.GetParams());
    tx = std::make_shared<const CTransaction>(std::move(mtx));
}

/** Bytes of the form written with witnesses allowed, counted without building them. Throws the
 *  size counter's overflow failure. */
uint32_t CheckedSerializeSize(const CTransaction& tx);

/** 3 x legacy size + full size: WITNESS_SCALE_FACTOR per legacy byte, one per witness byte. */
int64_t GetTransactionWeight(const CTransaction& tx);

#endif
