/*
 * Judges a transaction by its own fields and computes the weight, virtual size and dust figures.
 * IsStandardTransaction walks the version, weight, lock time, inputs and outputs, and passes a
 * broken rule to MaybeReject, which either ends the check or, when the rule is waived, lets it go
 * on. Counts gathered in the output loop then decide the rules on the transaction as a whole.
 * Weights go through checked helpers that throw on overflow, so the comparisons never see a
 * wrapped value.
 */
#include <policy/policy.h>

#include <kernel/mempool_options.h>
#include <policy/settings.h>
#include <script/datacarrier.h>
#include <util/check.h>
#include <util/serialize.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {
/** a + b, or the size failure when the sum leaves the signed 64-bit range. */
int64_t CheckedAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) ThrowSizeOverflow();
    return sum;
}

int64_t CheckedMul(int64_t a, int64_t b)
{
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) ThrowSizeOverflow();
    return product;
}

// Sizes above 2^63 − 1 throw here, because the cast would turn them negative and they would then
// pass any upper limit.
int64_t ToSignedSize(uint64_t size)
{
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ThrowSizeOverflow();
    return static_cast<int64_t>(size);
}

/** The first 8 bytes of the RC4 keystream for `key`. */
std::array<unsigned char, 8> Rc4Keystream8(std::span<const unsigned char> key)
{
    // The key must not be empty, since its size is the divisor that repeats it over the 256 setup
    // steps. The unsigned char casts supply the modulo-256 wrap that the cipher needs and keep
    // each index inside the table.
    std::array<unsigned char, 256> s;
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    unsigned char j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<unsigned char>(j + s[i] + key[i % key.size()]);
        std::swap(s[i], s[j]);
    }
    std::array<unsigned char, 8> out;
    unsigned char a = 0;
    j = 0;
    for (unsigned char& byte : out) {
        // Incremented before use, so the first output byte is drawn with s[1], not s[0].
        ++a;
        j = static_cast<unsigned char>(j + s[a]);
        std::swap(s[a], s[j]);
        byte = s[static_cast<unsigned char>(s[a] + s[j])];
    }
    return out;
}

/**
 * A data-carrier script whose second step pushes at least 8 bytes that, XORed with the keystream,
 * read "CNTRPRTY". Scripts that cannot be read that far do not match.
 */
bool IsCounterpartyData(const CScript& script, const std::array<unsigned char, 8>& keystream)
{
    static constexpr unsigned char MARKER[8] = {'C', 'N', 'T', 'R', 'P', 'R', 'T', 'Y'};
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(pc, opcode)) return false;
    // The first read only steps over the leading opcode. The opcode test here depends on the
    // second read having succeeded, so the order of the conditions matters. Bytes after the eighth
    // are ignored.
    if (!script.GetOp(pc, opcode, data) || opcode > OP_PUSHDATA4 || data.size() < 8) return false;
    for (size_t i = 0; i < 8; ++i) {
        if ((data[i] ^ keystream[i]) != MARKER[i]) return false;
    }
    return true;
}

/** The keystream of the marker test, keyed by the first input's spent txid in text byte order. */
std::array<unsigned char, 8> CounterpartyKeystream(const CTransaction& tx)
{
    // Needs at least one input; IsStandardTransaction tests for that before calling.
    const uint256& txid = tx.vin[0].prevout.hash.ToUint256();
    std::array<unsigned char, 32> key;
    // The last stored byte becomes the first key byte, as a txid's text shows it.
    std::reverse_copy(txid.begin(), txid.end(), key.begin());
    return Rc4Keystream8(key);
}
} // namespace

bool MaybeReject(std::string& out_reason, const std::string& reason, const std::string& prefix,
                 const ignore_rejects_type& ignore_rejects)
{
    std::string full = prefix + reason;
    // The whole string has to match. IsStandardTransaction passes an empty prefix, so there a
    // waiver is the bare reason, such as "dust".
    if (ignore_rejects.contains(full)) return false;
    out_reason = std::move(full);
    return true;
}

uint64_t StandardTxWeightLimit(uint64_t weight_cap)
{
    // Without this the unsigned subtraction could wrap to a huge limit. A cap of 2,400,000 gives
    // 2,392,000.
    Assert(weight_cap > DEFAULT_BLOCK_RESERVED_WEIGHT);
    return weight_cap - DEFAULT_BLOCK_RESERVED_WEIGHT;
}

int64_t CheckedTransactionWeight(const CTransaction& tx)
{
    const int64_t legacy = ToSignedSize(CheckedSerializeSize(tx, TX_NO_WITNESS));
    const int64_t full = ToSignedSize(CheckedSerializeSize(tx, TX_WITH_WITNESS));
    // The full size already contains the non-witness bytes once, so three more copies bring them
    // to a weight of four. With 200 bytes without witness and 300 with it, the weight is 3 × 200 +
    // 300 = 900.
    return CheckedAdd(CheckedMul(legacy, 3), full);
}

bool IsStandardOutputScript(const CScript& script, const std::optional<uint32_t>& max_datacarrier_bytes,
                            TxoutType& out_type)
{
    std::vector<std::vector<unsigned char>> solutions;
    out_type = SolveScriptTemplate(script, solutions);
    switch (out_type) {
    case TxoutType::ANCHOR:
    case TxoutType::WITNESS_V0_SCRIPTHASH:
    case TxoutType::WITNESS_V0_KEYHASH:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        return true;
    case TxoutType::NULL_DATA:
        // The limit covers the whole script, opcodes included, and is inclusive: at a limit of 38,
        // a 38-byte script passes and a 39-byte one fails.
        return max_datacarrier_bytes && script.size() <= *max_datacarrier_bytes;
    case TxoutType::NONSTANDARD:
    case TxoutType::PUBKEY:
    case TxoutType::PUBKEYHASH:
    case TxoutType::SCRIPTHASH:
    case TxoutType::MULTISIG:
    case TxoutType::WITNESS_V1_TAPROOT:
        return false;
    }
    return false;
}

bool IsStandardTransaction(const CTransaction& tx, const kernel::MemPoolOptions& opts, uint64_t weight_cap,
                           std::string& out_reason, const ignore_rejects_type& ignore_rejects)
{
    const std::string prefix;
    const auto reject = [&](const char* reason) { return MaybeReject(out_reason, reason, prefix, ignore_rejects); };

    if (tx.version < 1 || tx.version > 3) {
        if (reject("version")) return false;
    }
    if (static_cast<uint64_t>(CheckedTransactionWeight(tx)) > StandardTxWeightLimit(weight_cap)) {
        if (reject("tx-size")) return false;
    }
    if (tx.nLockTime == PARASITE_CAT21_LOCKTIME && opts.reject_parasites) {
        if (reject("parasite-cat21")) return false;
    }

    // Read once, so a setting changed meanwhile cannot make the inputs and outputs of one
    // transaction face different limits.
    const uint32_t max_script_size = g_max_script_size.load(std::memory_order_relaxed);
    const size_t max_scriptsig_size = std::min(max_script_size, MAX_STANDARD_SCRIPTSIG_SIZE);
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > max_scriptsig_size) {
            if (reject("scriptsig-size")) return false;
        }
        if (!txin.scriptSig.IsPushOnlyScript()) {
            if (reject("scriptsig-not-pushonly")) return false;
        }
    }

    // Outputs run from the last, so that among several failing outputs the highest-numbered one
    // reports; the stamp test counts outputs from the current one to the end.
    std::optional<std::array<unsigned char, 8>> counterparty_keystream;
    unsigned int dust_count = 0;
    unsigned int datacarrier_count = 0;
    unsigned int regular_count = 0;
    // The test runs before the decrement, so the body sees size − 1 down to 0 and the unsigned
    // index is never used after wrapping. With no outputs the body does not run.
    for (size_t i = tx.vout.size(); i-- > 0;) {
        const CTxOut& txout = tx.vout[i];
        const CScript& script = txout.scriptPubKey;
        const size_t outputs_left = tx.vout.size() - i;

        if (script.size() > max_script_size) {
            if (reject("scriptpubkey-size")) return false;
        }
        TxoutType type;
        // The type is filled in even when the script is refused, so the tests below still have a
        // valid kind after a waiver.
        if (!IsStandardOutputScript(script, opts.max_datacarrier_bytes, type)) {
            if (reject("scriptpubkey")) return false;
        }
        if (type == TxoutType::WITNESS_UNKNOWN && !opts.accept_unknown_witness) {
            if (reject("scriptpubkey-unknown-witnessversion")) return false;
        }
        if (type == TxoutType::ANCHOR && !opts.permit_ephemeral_anchor) {
            if (reject("anchor")) return false;
        }

        bool dust = false;
        if (IsDustOutput(txout, opts.dust_relay_feerate)) {
            dust = true;
            if (type != TxoutType::ANCHOR && !opts.permit_ephemeral_send) {
                if (reject("dust-nonanchor")) return false;
            }
            if (txout.nValue != 0 && !opts.permit_ephemeral_dust) {
                if (reject("dust-nonzero")) return false;
            }
            // Counts permitted and waived dust as well, so two dust outputs still meet the "dust"
            // rule after the loop.
            ++dust_count;
        }

        if (type == TxoutType::NULL_DATA) {
            if (opts.reject_tokens) {
                // The size test comes first because it guards the index.
                if (script.size() >= 3 && script[1] == 0x5d) {
                    if (reject("tokens-runes")) return false;
                }
                if (!tx.vin.empty()) {
                    // The keystream depends on the first input alone, so it is computed at most
                    // once per transaction, and only when a data carrier needs it.
                    if (!counterparty_keystream) counterparty_keystream = CounterpartyKeystream(tx);
                    if (IsCounterpartyData(script, *counterparty_keystream)) {
                        if (reject("tokens-counterparty")) return false;
                    }
                }
            }
            ++datacarrier_count;
            // A data carrier is never a regular output, so a transaction made only of these
            // reaches the "bare-datacarrier" rule.
            continue;
        }
        if (!dust) ++regular_count;
        if (type == TxoutType::WITNESS_V0_SCRIPTHASH && opts.reject_tokens && MatchStampScript(script, outputs_left) != 0) {
            if (reject("tokens-olga")) return false;
        }
    }

    if (dust_count > 1) {
        if (reject("dust")) return false;
    }
    if (datacarrier_count > 1) {
        if (reject("multi-op-return")) return false;
    }
    // One regular output that is not dust settles the matter. Otherwise a data carrier selects the
    // first rule below, and only a transaction with neither, including one with no outputs,
    // reaches "bare-anchor". A dust anchor beside one data carrier is thus judged as a bare data
    // carrier.
    if (regular_count > 0) return true;
    if (datacarrier_count > 0) {
        if (!opts.permit_bare_datacarrier && reject("bare-datacarrier")) return false;
        return true;
    }
    if (!opts.permit_bare_anchor && reject("bare-anchor")) return false;
    return true;
}

CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    const CScript& script = txout.scriptPubKey;
    if ((!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_DUST_SCRIPT_SIZE) return 0;
    // Counts the output itself (8 value bytes, length prefix, script) plus the cost of spending
    // it. A 22-byte witness program gives 8 + 1 + 22 + 67 = 98 bytes.
    uint64_t size = 8 + GetSizeOfCompactSize(script.size()) + script.size();
    int version;
    std::vector<unsigned char> program;
    size += script.MatchWitnessProgram(version, program) ? DUST_SPEND_SIZE_WITNESS : DUST_SPEND_SIZE_LEGACY;
    // At most 8 + 3 + 10,000 + 148 bytes, far inside 32 bits.
    return dust_relay_fee.FeeForSize(static_cast<uint32_t>(size));
}

bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    // The comparison is strict: a value equal to the threshold is not dust, and with a threshold
    // of 0 neither is a zero value.
    return txout.nValue < DustThreshold(txout, dust_relay_fee);
}

std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_relay_fee)
{
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsDustOutput(tx.vout[i], dust_relay_fee)) indices.push_back(i);
    }
    return indices;
}

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    // Has to precede the unsigned casts below, which would turn a negative argument into a huge
    // size.
    if (weight < 0 || sigop_cost < 0) ThrowSizeOverflow();
    uint64_t sigop_size;
    if (__builtin_mul_overflow(static_cast<uint64_t>(sigop_cost), uint64_t{bytes_per_sigop}, &sigop_size)) {
        ThrowSizeOverflow();
    }
    uint64_t size = static_cast<uint64_t>(weight);
    if (sigop_size > size) {
        // Only this branch needs the guard for the + 3 below, since a weight is at most 2^63 − 1.
        // With weight 400 and 30 signature operations at 20 bytes each, 600 wins and the result is
        // 603 / 4 = 150.
        if (sigop_size > std::numeric_limits<uint64_t>::max() - 3) ThrowSizeOverflow();
        size = sigop_size;
    }
    return static_cast<int64_t>((size + 3) / 4);
}

int64_t GetTransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return VirtualSizeFromWeight(CheckedTransactionWeight(tx), sigop_cost, bytes_per_sigop);
}

int64_t GetInputVirtualSize(const CTxIn& txin, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    CheckedSizeCounter base;
    // The 36 bytes are the outpoint, a 32-byte txid and a 4-byte index; the last 4 are the
    // sequence.
    base.add(36);
    base.addCompactSize(txin.scriptSig.size());
    base.add(txin.scriptSig.size());
    base.add(4);
    CheckedSizeCounter witness;
    witness << txin.scriptWitness.stack;
    // The factor is 4 here, not 3 as in CheckedTransactionWeight, because the witness is counted
    // separately and does not include the base bytes. An empty signature script gives 36 + 1 + 0 +
    // 4 = 41 bytes, which weigh 164.
    const int64_t weight = CheckedAdd(CheckedMul(ToSignedSize(base.size()), 4), ToSignedSize(witness.size()));
    return VirtualSizeFromWeight(weight, sigop_cost, bytes_per_sigop);
}
