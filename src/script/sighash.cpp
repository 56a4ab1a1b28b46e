/*
 * Builds the messages that signatures commit to, under four schemes: legacy, BIP 143, Taproot (BIP
 * 341) and unified. PrecomputedTransactionData::Init hashes the parts that inputs share once, and
 * the hash functions then only read them. The BIP 143 path recomputes whatever is not ready and
 * the legacy path uses no cache, but the Schnorr and unified paths cannot work without the spent
 * outputs and hand that case to HandleMissingData. Every scheme covers the hash type itself, so a
 * signature cannot be moved to another type.
 */
#include <script/sighash.h>

#include <util/check.h>
#include <util/serialize.h>

// Starting states that have already absorbed their tag. A hash function copies one and writes to
// the copy, so the shared constant never changes.
const HashWriter HASHER_TAPSIGHASH = MakeTaggedHashWriter("TapSighash");
const HashWriter HASHER_TAPLEAF = MakeTaggedHashWriter("TapLeaf");
const HashWriter HASHER_TAPBRANCH = MakeTaggedHashWriter("TapBranch");
const HashWriter HASHER_UNIFIEDSIGHASH = MakeTaggedHashWriter("UnifiedSighash");

// The hash functions return this result directly, before writing hash_out, so under FAIL the
// caller gets false and must not use the output.
bool HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ASSERT_FAIL:
        ReportAssertionFailure(__FILE__, __LINE__, __func__, "!\"Missing data\"");
    case MissingDataBehavior::FAIL:
        return false;
    }
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "!\"Unknown MissingDataBehavior value\"");
}

namespace {

// The helpers here return a single SHA-256. Taproot and unified messages take that value as it is,
// while BIP 143 hashes it once more, so one pass over the transaction serves all three.
template <class T>
uint256 GetPrevoutsSHA256(const T& tx)
{
    HashWriter ss;
    for (const CTxIn& in : tx.vin) ss << in.prevout;
    return ss.GetSHA256();
}

template <class T>
uint256 GetSequencesSHA256(const T& tx)
{
    HashWriter ss;
    for (const CTxIn& in : tx.vin) ss << in.nSequence;
    return ss.GetSHA256();
}

template <class T>
uint256 GetOutputsSHA256(const T& tx)
{
    HashWriter ss;
    for (const CTxOut& out : tx.vout) ss << out;
    return ss.GetSHA256();
}

uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs)
{
    HashWriter ss;
    for (const CTxOut& out : outputs) ss << out.nValue;
    return ss.GetSHA256();
}

uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs)
{
    HashWriter ss;
    for (const CTxOut& out : outputs) ss << out.scriptPubKey;
    return ss.GetSHA256();
}

uint256 SingleOutputSHA256(const CTxOut& out)
{
    HashWriter ss;
    ss << out;
    return ss.GetSHA256();
}

// The size is compared first, so script[0] is never read from an empty script.
bool IsTaprootSpentScript(const CScript& script) { return script.size() == 34 && script[0] == OP_1; }

/** Writes the legacy script code: the script with every OP_CODESEPARATOR removed. Bytes after an
 *  unreadable step are kept as they are. */
template <typename S>
void WriteScriptCodeWithoutSeparators(S& s, const CScript& script_code)
{
    // Two passes are needed because the length prefix goes out before the bytes. GetOp steps over
    // push data, so a byte inside a push that equals the separator is neither counted nor removed.
    CScript::const_iterator it = script_code.begin();
    opcodetype opcode;
    unsigned int separators = 0;
    while (script_code.GetOp(it, opcode)) {
        if (opcode == OP_CODESEPARATOR) separators++;
    }
    WriteCompactSize(s, script_code.size() - separators);
    it = script_code.begin();
    CScript::const_iterator chunk_begin = it;
    while (script_code.GetOp(it, opcode)) {
        if (opcode == OP_CODESEPARATOR) {
            // The iterator stands just past the separator, hence the minus one. For 51 ab 52 the
            // prefix is 2, this writes 51, and the tail write below adds 52.
            s.write(std::as_bytes(std::span{&*chunk_begin, static_cast<size_t>(it - chunk_begin - 1)}));
            chunk_begin = it;
        }
    }
    // Writes what follows the last separator; a script that ends in one has nothing left.
    if (chunk_begin != script_code.end()) {
        s.write(std::as_bytes(std::span{&*chunk_begin, static_cast<size_t>(script_code.end() - chunk_begin)}));
    }
}

template <class T>
uint256 LegacySignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType)
{
    const int output_kind = nHashType & SIGHASH_OUTPUT_MASK;
    const bool anyone_can_pay = (nHashType & SIGHASH_ANYONECANPAY) != 0;
    const bool hash_single = output_kind == SIGHASH_SINGLE;
    const bool hash_none = output_kind == SIGHASH_NONE;

    // Returning here also keeps the nIn + 1 outputs counted further down within vout.
    if (hash_single && nIn >= txTo.vout.size()) {
        // The historical "one" of SIGHASH_SINGLE without a matching output: a fixed value that
        // anyone can sign for, kept because old signatures commit to it.
        uint256 one;
        one.data()[0] = 1;
        return one;
    }

    HashWriter ss;
    ss << txTo.version;
    // With ANYONECANPAY the loop runs once and idx maps to nIn, so the other inputs leave no trace
    // in the message, not even in the count.
    const unsigned int inputs = anyone_can_pay ? 1 : txTo.vin.size();
    WriteCompactSize(ss, inputs);
    for (unsigned int i = 0; i < inputs; ++i) {
        const unsigned int idx = anyone_can_pay ? nIn : i;
        const CTxIn& in = txTo.vin[idx];
        ss << in.prevout;
        if (idx == nIn) {
            WriteScriptCodeWithoutSeparators(ss, scriptCode);
        } else {
            ss << CScript();
        }
        // Under SINGLE and NONE the other inputs' sequences are written as zero, so changing them
        // does not invalidate this signature.
        if (idx != nIn && (hash_single || hash_none)) {
            ss << uint32_t{0};
        } else {
            ss << in.nSequence;
        }
    }
    // SINGLE at input 2 writes three outputs: two blank ones to hold the positions, then vout[2].
    const unsigned int outputs = hash_none ? 0 : (hash_single ? nIn + 1 : txTo.vout.size());
    WriteCompactSize(ss, outputs);
    for (unsigned int o = 0; o < outputs; ++o) {
        if (hash_single && o != nIn) {
            ss << CTxOut();
        } else {
            ss << txTo.vout[o];
        }
    }
    ss << txTo.nLockTime;
    // The type goes in as a full 32-bit integer, with any bits that the masks above ignored.
    ss << nHashType;
    return ss.GetHash();
}

template <class T>
uint256 Bip143SignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType,
                            const CAmount& amount, const PrecomputedTransactionData* cache)
{
    const int output_kind = nHashType & SIGHASH_OUTPUT_MASK;
    const bool anyone_can_pay = (nHashType & SIGHASH_ANYONECANPAY) != 0;
    const bool cache_ready = cache && cache->m_bip143_segwit_ready;
    // A part that the hash type leaves out stays zero and is still written, so the message keeps
    // its layout.
    uint256 hash_prevouts, hash_sequence, hash_outputs;

    if (!anyone_can_pay) {
        hash_prevouts = cache_ready ? cache->hashPrevouts : Sha256Of32Bytes(GetPrevoutsSHA256(txTo));
    }
    if (!anyone_can_pay && output_kind != SIGHASH_SINGLE && output_kind != SIGHASH_NONE) {
        hash_sequence = cache_ready ? cache->hashSequence : Sha256Of32Bytes(GetSequencesSHA256(txTo));
    }
    if (output_kind != SIGHASH_SINGLE && output_kind != SIGHASH_NONE) {
        hash_outputs = cache_ready ? cache->hashOutputs : Sha256Of32Bytes(GetOutputsSHA256(txTo));
    } else if (output_kind == SIGHASH_SINGLE && nIn < txTo.vout.size()) {
        HashWriter ss;
        ss << txTo.vout[nIn];
        hash_outputs = ss.GetHash();
    }

    HashWriter ss;
    ss << txTo.version << hash_prevouts << hash_sequence << txTo.vin[nIn].prevout << scriptCode << amount
       << txTo.vin[nIn].nSequence << hash_outputs << txTo.nLockTime << nHashType;
    return ss.GetHash();
}

} // namespace

template <class T>
void PrecomputedTransactionData::Init(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force)
{
    // Init may not run again once spent outputs are stored, since the cached hashes describe that
    // one set.
    Assert(!m_spent_outputs_ready);

    m_spent_outputs = std::move(spent_outputs);
    // An empty vector means the spent outputs are unknown. Otherwise there must be one per input,
    // in input order, because they are later indexed by input position.
    if (!m_spent_outputs.empty()) {
        Assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    // The scan below looks only at inputs with a witness, and a version 0 input asks only for the
    // BIP 143 part. A unified signature needs the Taproot part on those inputs too, hence force.
    bool uses_bip143 = force;
    bool uses_bip341 = force;
    for (size_t i = 0; i < txTo.vin.size() && !(uses_bip143 && uses_bip341); ++i) {
        if (txTo.vin[i].scriptWitness.IsNull()) continue;
        if (m_spent_outputs_ready && IsTaprootSpentScript(m_spent_outputs[i].scriptPubKey)) {
            uses_bip341 = true;
        } else {
            // Any witness input not recognised as Taproot lands here, including every one whose
            // spent outputs are unknown.
            uses_bip143 = true;
        }
    }

    if (uses_bip143 || uses_bip341) {
        m_prevouts_single_hash = GetPrevoutsSHA256(txTo);
        m_sequences_single_hash = GetSequencesSHA256(txTo);
        m_outputs_single_hash = GetOutputsSHA256(txTo);
    }
    if (uses_bip143) {
        hashPrevouts = Sha256Of32Bytes(m_prevouts_single_hash);
        hashSequence = Sha256Of32Bytes(m_sequences_single_hash);
        hashOutputs = Sha256Of32Bytes(m_outputs_single_hash);
        m_bip143_segwit_ready = true;
    }
    // Even force cannot make this part ready without spent outputs, since amounts and scripts come
    // from them.
    if (uses_bip341 && m_spent_outputs_ready) {
        m_spent_amounts_single_hash = GetSpentAmountsSHA256(m_spent_outputs);
        m_spent_scripts_single_hash = GetSpentScriptsSHA256(m_spent_outputs);
        m_bip341_taproot_ready = true;
    }
}

template <class T>
PrecomputedTransactionData::PrecomputedTransactionData(const T& txTo)
{
    // Built this way, the object can serve BIP 143 hashes, but the Schnorr and unified functions
    // will treat it as missing data.
    Init(txTo, {});
}

template <class T>
uint256 SignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType,
                      const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache)
{
    Assert(nIn < txTo.vin.size());
    // Only WITNESS_V0 uses the amount and the cache; any other version takes the legacy path.
    if (sigversion == SigVersion::WITNESS_V0) return Bip143SignatureHash(scriptCode, txTo, nIn, nHashType, amount, cache);
    return LegacySignatureHash(scriptCode, txTo, nIn, nHashType);
}

template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb)
{
    uint8_t ext_flag;
    switch (sigversion) {
    case SigVersion::TAPROOT: ext_flag = 0; break;
    case SigVersion::TAPSCRIPT: ext_flag = 1; break;
    default: Assert(false); return false;
    }
    Assert(in_pos < tx_to.vin.size());
    if (!(cache.m_bip341_taproot_ready && cache.m_spent_outputs_ready)) return HandleMissingData(mdb);

    // Accepts 0 to 3 and 0x81 to 0x83. 0x80 alone is refused, as are types with the unified bit,
    // such as 0x21.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;
    // The caller must have settled the annex, and for tapscript the leaf hash and separator
    // position, before asking for a hash.
    Assert(execdata.m_annex_init);
    if (sigversion == SigVersion::TAPSCRIPT) {
        Assert(execdata.m_tapleaf_hash_init);
        Assert(execdata.m_codeseparator_pos_init);
    }

    // Type 0 selects the same parts as ALL, but the byte written below remains 0, so types 0 and 1
    // give different messages.
    const uint8_t output_type = (hash_type == SIGHASH_DEFAULT) ? SIGHASH_ALL : (hash_type & SIGHASH_TAPROOT_OUTPUT_MASK);
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;
    if (output_type == SIGHASH_SINGLE && in_pos >= tx_to.vout.size()) return false;

    HashWriter ss = HASHER_TAPSIGHASH;
    const uint8_t epoch = 0;
    ss << epoch << hash_type << tx_to.version << tx_to.nLockTime;
    if (!anyone_can_pay) {
        ss << cache.m_prevouts_single_hash << cache.m_spent_amounts_single_hash << cache.m_spent_scripts_single_hash
           << cache.m_sequences_single_hash;
    }
    if (output_type == SIGHASH_ALL) ss << cache.m_outputs_single_hash;

    // A tapscript spend with an annex gives (1 << 1) + 1 = 3; a key spend without one gives 0.
    const uint8_t spend_type = (ext_flag << 1) + (execdata.m_annex_present ? 1 : 0);
    ss << spend_type;
    // With ANYONECANPAY the input is described by its own data rather than its index, so it may
    // move to another position.
    if (anyone_can_pay) {
        ss << tx_to.vin[in_pos].prevout << cache.m_spent_outputs[in_pos] << tx_to.vin[in_pos].nSequence;
    } else {
        ss << in_pos;
    }
    if (execdata.m_annex_present) ss << execdata.m_annex_hash;

    if (output_type == SIGHASH_SINGLE) {
        // Kept in execdata so that further signatures of the same input reuse it; execdata must
        // therefore not be shared between inputs.
        if (!execdata.m_output_hash) execdata.m_output_hash = SingleOutputSHA256(tx_to.vout[in_pos]);
        ss << *execdata.m_output_hash;
    }
    if (sigversion == SigVersion::TAPSCRIPT) {
        const uint8_t key_version = 0;
        ss << execdata.m_tapleaf_hash << key_version << execdata.m_codeseparator_pos;
    }
    hash_out = ss.GetSHA256();
    return true;
}

template <class T>
bool SignatureHashUnified(uint256& hash_out, const CScript& scriptCode, const T& txTo, unsigned int nIn,
                          int32_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          const ScriptExecutionData* execdata, MissingDataBehavior mdb)
{
    const bool taproot = sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT;
    Assert(nIn < txTo.vin.size());
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || taproot);

    // Only Taproot kinds need execdata; for BASE and WITNESS_V0 it is never read and may be null.
    if (taproot && !(execdata && execdata->m_annex_init)) return HandleMissingData(mdb);
    if (!(cache.m_bip341_taproot_ready && cache.m_spent_outputs_ready)) return HandleMissingData(mdb);

    if (!(hash_type & SIGHASH_UNIFIED)) return false;
    const int output_kind = hash_type & SIGHASH_OUTPUT_MASK;
    if (taproot) {
        // 0xbf leaves out bit 0x40 and everything above the low byte, so a Taproot type with any
        // of those is refused. The kind must then be ALL, NONE or SINGLE, which rules out a bare
        // 0x20.
        if (hash_type & ~0xbf) return false;
        if (output_kind < SIGHASH_ALL || output_kind > SIGHASH_SINGLE) return false;
    }
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;
    if (output_kind == SIGHASH_SINGLE && nIn >= txTo.vout.size()) return false;
    if (sigversion == SigVersion::TAPSCRIPT && !(execdata->m_tapleaf_hash_init && execdata->m_codeseparator_pos_init)) {
        return HandleMissingData(mdb);
    }

    HashWriter ss = HASHER_UNIFIEDSIGHASH;
    const uint8_t epoch = 0;
    const uint8_t hash_type_byte = static_cast<uint8_t>(hash_type & 0xff);
    const uint8_t zero = 0;
    ss << epoch << hash_type_byte << txTo.version << txTo.nLockTime << zero;
    if (!anyone_can_pay) {
        ss << cache.m_prevouts_single_hash << cache.m_spent_amounts_single_hash << cache.m_spent_scripts_single_hash
           << cache.m_sequences_single_hash;
    }
    // Outside Taproot an undefined kind is hashed like ALL, yet the type byte already written
    // keeps its message distinct.
    if (output_kind != SIGHASH_NONE && output_kind != SIGHASH_SINGLE) ss << cache.m_outputs_single_hash;

    // The enum's numeric value is part of the message, so a signature for one kind of spend does
    // not fit another. Renumbering SigVersion would change these hashes.
    const uint8_t spend_byte = static_cast<uint8_t>(sigversion);
    ss << spend_byte;
    if (anyone_can_pay) {
        ss << txTo.vin[nIn].prevout << cache.m_spent_outputs[nIn] << txTo.vin[nIn].nSequence;
    } else {
        // The cast fixes the width of the index at four bytes.
        ss << static_cast<uint32_t>(nIn);
    }
    // The script code is written whole, without the separator removal of the legacy scheme.
    // Taproot spends commit to a script through the leaf hash below instead.
    if (!taproot) ss << scriptCode;
    if (taproot) {
        const uint8_t annex_flag = execdata->m_annex_present ? 1 : 0;
        ss << annex_flag;
        if (execdata->m_annex_present) ss << execdata->m_annex_hash;
    }
    // Hashed anew on each call, because execdata is const here and cannot keep the result.
    if (output_kind == SIGHASH_SINGLE) ss << SingleOutputSHA256(txTo.vout[nIn]);
    if (sigversion == SigVersion::TAPSCRIPT) {
        const uint8_t key_version = 0;
        ss << execdata->m_tapleaf_hash << key_version << execdata->m_codeseparator_pos;
    }
    hash_out = ss.GetSHA256();
    return true;
}

// The templates are defined in this source file, so each transaction type must be instantiated
// here. A further type, or a changed signature, has to be matched in this list or callers
// elsewhere will not link.
#define INSTANTIATE_SIGHASH(T)                                                                                     \
    template PrecomputedTransactionData::PrecomputedTransactionData(const T&);                                     \
    template void PrecomputedTransactionData::Init(const T&, std::vector<CTxOut>&&, bool);                         \
    template uint256 SignatureHash(const CScript&, const T&, unsigned int, int32_t, const CAmount&, SigVersion,    \
                                   const PrecomputedTransactionData*);                                             \
    template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const T&, uint32_t, uint8_t, SigVersion,    \
                                       const PrecomputedTransactionData&, MissingDataBehavior);                    \
    template bool SignatureHashUnified(uint256&, const CScript&, const T&, unsigned int, int32_t, SigVersion,      \
                                       const PrecomputedTransactionData&, const ScriptExecutionData*,              \
                                       MissingDataBehavior);

INSTANTIATE_SIGHASH(CTransaction)
INSTANTIATE_SIGHASH(CMutableTransaction)
