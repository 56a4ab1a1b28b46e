/*
 * Decodes a transaction by trying up to two readings of the same bytes and ranking them by their
 * scripts. DecodeCandidate makes one strict attempt per form, and HasPlausibleScripts judges what
 * it yields. DecodeTransactionBytes holds on to a parsed but implausible result until the other
 * form has been tried.
 */
#include <primitives/transaction_decode.h>

#include <util/serialize.h>
#include <util/streams.h>

#include <exception>
#include <optional>

namespace {

constexpr size_t MAX_PLAUSIBLE_SCRIPT_SIZE = 10000;

bool IsPlausibleScript(const CScript& script)
{
    return script.size() <= MAX_PLAUSIBLE_SCRIPT_SIZE && script.HasOnlyValidOps();
}

bool IsCoinbase(const CMutableTransaction& tx) { return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull(); }

std::optional<CMutableTransaction> DecodeCandidate(std::span<const unsigned char> bytes, const TransactionSerParams& params)
{
    try {
        DataStream stream{bytes};
        ParamsStream ps{stream, params};
        CMutableTransaction tx;
        ps >> tx;
        // Leftover bytes reject the reading, since a wrong form can parse cleanly and stop early.
        if (!stream.empty()) return std::nullopt;
        return tx;
    } catch (const std::exception&) {
        // Any read failure just means this reading of the bytes is not a transaction.
        return std::nullopt;
    }
}

} // namespace

bool HasPlausibleScripts(const CMutableTransaction& tx)
{
    // A coinbase input spends no output, so its scriptSig may hold arbitrary data that would fail
    // the opcode check.
    if (!IsCoinbase(tx)) {
        for (const CTxIn& in : tx.vin) {
            if (!IsPlausibleScript(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!IsPlausibleScript(out.scriptPubKey)) return false;
    }
    return true;
}

bool DecodeTransactionBytes(CMutableTransaction& tx, std::span<const unsigned char> bytes, bool try_no_witness,
                            bool try_witness)
{
    std::optional<CMutableTransaction> extended;
    if (try_witness) {
        extended = DecodeCandidate(bytes, TX_WITH_WITNESS);
        if (extended && HasPlausibleScripts(*extended)) {
            tx = std::move(*extended);
            return true;
        }
    }
    // After the version, bytes 00 01 are marker and flag in the witness form, but zero inputs and
    // one output here.
    std::optional<CMutableTransaction> legacy;
    if (try_no_witness) {
        legacy = DecodeCandidate(bytes, TX_NO_WITNESS);
        if (legacy && HasPlausibleScripts(*legacy)) {
            tx = std::move(*legacy);
            return true;
        }
    }
    // Neither reading was plausible, so any complete parse is accepted, the extended one first.
    if (extended) {
        tx = std::move(*extended);
        return true;
    }
    if (legacy) {
        tx = std::move(*legacy);
        return true;
    }
    return false;
}
