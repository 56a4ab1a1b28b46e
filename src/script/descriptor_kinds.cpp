// The classic descriptor kinds: addr, raw, pk, pkh, wpkh, combo, multi, sortedmulti, multi_a,
// sortedmulti_a, sh, wsh, tr and rawtr.

#include <script/descriptor_impl.h>

#include <script/key_io.h>
#include <script/scriptnum.h>
#include <script/solver.h>
#include <script/taproot_builder.h>
#include <util/check.h>
#include <util/hex.h>

#include <algorithm>

namespace {
// Uses the shortest form: one opcode for -1 and 0 to 16, otherwise a length byte and the number's
// bytes. 17 becomes the two bytes 0x01 0x11.
void PushNumber(CScript& s, int64_t n)
{
    if (n == 0) {
        s << OP_0;
    } else if (n == -1 || (n >= 1 && n <= 16)) {
        // OP_1 to OP_16 are consecutive and OP_1NEGATE lies two below OP_1, so one sum covers
        // both: 16 gives 0x60 (OP_16) and -1 gives 0x4f. The value 0 would land on the opcode
        // between them, hence its own branch.
        s.push_back(static_cast<unsigned char>(n + (OP_1 - 1)));
    } else {
        s << std::span<const unsigned char>{CScriptNum::serialize(n)};
    }
}

/** The bytes of `n` pushed as a script number. */
int64_t NumberSize(int64_t n)
{
    // Measured by really pushing the number, so size estimates follow PushNumber: 1 for 16, 2 for
    // 17.
    CScript s;
    PushNumber(s, n);
    return static_cast<int64_t>(s.size());
}

/** The length of a compact size. */
int64_t CompactSizeLength(uint64_t n)
{
    if (n < 253) return 1;
    if (n <= 0xffff) return 3;
    if (n <= 0xffffffff) return 5;
    return 9;
}

// A braced vector initializer would copy its elements, which unique_ptr forbids, so the single key
// is moved in.
std::vector<std::unique_ptr<PubkeyProvider>> One(std::unique_ptr<PubkeyProvider> prov)
{
    std::vector<std::unique_ptr<PubkeyProvider>> v;
    v.push_back(std::move(prov));
    return v;
}
} // namespace

// addr(), raw()

std::optional<OutputType> AddressDescriptor::GetOutputType() const { return OutputTypeOfDestination(m_destination); }
std::optional<int64_t> AddressDescriptor::ScriptSize() const { return ScriptForDestination(m_destination).size(); }
std::string AddressDescriptor::ToStringExtra() const { return DestinationToAddress(m_destination); }
std::vector<CScript> AddressDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const
{
    return {ScriptForDestination(m_destination)};
}

std::optional<OutputType> RawDescriptor::GetOutputType() const
{
    CTxDestination dest;
    // The return value is not used; the type comes from whatever destination is left in `dest`.
    ExtractDestination(m_script, dest);
    return OutputTypeOfDestination(dest);
}
std::string RawDescriptor::ToStringExtra() const { return HexStr(std::span<const unsigned char>{m_script.data(), m_script.size()}); }
std::vector<CScript> RawDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const
{
    return {m_script};
}

// pk()

PKDescriptor::PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly) : DescriptorImpl(One(std::move(prov)), "pk"), m_xonly(xonly) {}

std::optional<int64_t> PKDescriptor::ScriptSize() const
{
    // Push byte, key and OP_CHECKSIG: 35 for a compressed key, 34 for an x-only one.
    return 1 + (m_xonly ? 32 : static_cast<int64_t>(m_pubkey_args[0]->GetSize())) + 1;
}
std::optional<int64_t> PKDescriptor::MaxSatSize(bool use_max_sig) const
{
    // A Schnorr signature is 64 bytes plus an optional sighash byte, with one more for its length.
    // It does not vary as DER does, so `use_max_sig` plays no part.
    if (m_xonly) return 1 + 65;
    // The 71-byte figure holds for signatures whose R value is low; 72 also covers a high R. The
    // extra 1 is the push byte.
    return 1 + (use_max_sig ? 72 : 71);
}
// Bytes outside the witness weigh four units each, so 73 bytes count as 292.
std::optional<int64_t> PKDescriptor::MaxSatisfactionWeight(bool use_max_sig) const { return *MaxSatSize(use_max_sig) * 4; }
std::vector<CScript> PKDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    out.pubkey_by_id.emplace(keys[0].GetID(), keys[0]);
    if (m_xonly) {
        CScript script;
        // Skips the parity byte and pushes the 32-byte x coordinate, as tapscript expects.
        script << std::span<const unsigned char>{keys[0].begin() + 1, 32} << OP_CHECKSIG;
        return {script};
    }
    return {RawPubKeyScript(keys[0])};
}
std::unique_ptr<DescriptorImpl> PKDescriptor::Clone() const { return std::make_unique<PKDescriptor>(m_pubkey_args[0]->Clone(), m_xonly); }

// pkh()

PKHDescriptor::PKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(One(std::move(prov)), "pkh") {}
std::optional<int64_t> PKHDescriptor::MaxSatSize(bool use_max_sig) const
{
    // Signature push, then public key push: 1 + 72 + 1 + 33 = 107 for a compressed key.
    return 1 + (use_max_sig ? 72 : 71) + 1 + static_cast<int64_t>(m_pubkey_args[0]->GetSize());
}
std::optional<int64_t> PKHDescriptor::MaxSatisfactionWeight(bool use_max_sig) const { return *MaxSatSize(use_max_sig) * 4; }
std::vector<CScript> PKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    const CKeyID id = keys[0].GetID();
    out.pubkey_by_id.emplace(id, keys[0]);
    return {ScriptForDestination(PKHash(id))};
}
std::unique_ptr<DescriptorImpl> PKHDescriptor::Clone() const { return std::make_unique<PKHDescriptor>(m_pubkey_args[0]->Clone()); }

// wpkh()

WPKHDescriptor::WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(One(std::move(prov)), "wpkh") {}
std::vector<CScript> WPKHDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    const CKeyID id = keys[0].GetID();
    out.pubkey_by_id.emplace(id, keys[0]);
    return {ScriptForDestination(WitnessV0KeyHash(id))};
}
std::unique_ptr<DescriptorImpl> WPKHDescriptor::Clone() const { return std::make_unique<WPKHDescriptor>(m_pubkey_args[0]->Clone()); }

// combo()

ComboDescriptor::ComboDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(One(std::move(prov)), "combo") {}
// Gives four scripts for a compressed key, in the order pk, pkh, wpkh, sh(wpkh), and just the
// first two for an uncompressed one, because witness v0 key hashes call for compressed keys.
std::vector<CScript> ComboDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const
{
    std::vector<CScript> ret;
    const CKeyID id = keys[0].GetID();
    out.pubkey_by_id.emplace(id, keys[0]);
    ret.push_back(RawPubKeyScript(keys[0]));
    ret.push_back(ScriptForDestination(PKHash(id)));
    if (keys[0].IsCompressed()) {
        const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(id));
        // The last script pays to the hash of this one, so a signer needs it as the redeem script
        // and looks it up by id.
        out.script_by_id.emplace(CScriptID(p2wpkh), p2wpkh);
        ret.push_back(p2wpkh);
        ret.push_back(ScriptForDestination(ScriptHash(p2wpkh)));
    }
    return ret;
}
std::unique_ptr<DescriptorImpl> ComboDescriptor::Clone() const { return std::make_unique<ComboDescriptor>(m_pubkey_args[0]->Clone()); }

// multi(), sortedmulti()

std::optional<int64_t> MultisigDescriptor::ScriptSize() const
{
    int64_t keys = 0;
    for (const auto& p : m_pubkey_args) keys += 1 + static_cast<int64_t>(p->GetSize());
    // The 1 is the closing opcode, and each key adds a push byte. 2-of-3 with compressed keys: 1 +
    // 1 + 1 + 3 * 34 = 105.
    return 1 + NumberSize(static_cast<int64_t>(m_pubkey_args.size())) + NumberSize(m_threshold) + keys;
}
std::optional<int64_t> MultisigDescriptor::MaxSatSize(bool use_max_sig) const
{
    // The leading byte is the empty element that OP_CHECKMULTISIG pops in addition to the
    // signatures. Each signature's 72 or 73 already includes its push byte, so 2-of-3 needs at
    // most 1 + 2 * 73 = 147.
    return 1 + static_cast<int64_t>(m_threshold) * (72 + (use_max_sig ? 1 : 0));
}
std::optional<int64_t> MultisigDescriptor::MaxSatisfactionWeight(bool use_max_sig) const { return *MaxSatSize(use_max_sig) * 4; }
std::vector<CScript> MultisigDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    return {MultisigScript(m_threshold, keys, m_sorted)};
}
std::unique_ptr<DescriptorImpl> MultisigDescriptor::Clone() const
{
    return std::make_unique<MultisigDescriptor>(m_threshold, CloneKeys(), m_sorted);
}

// multi_a(), sortedmulti_a()

std::optional<int64_t> MultiADescriptor::ScriptSize() const
{
    // Each key takes 34 bytes: push byte, x coordinate and its OP_CHECKSIG or OP_CHECKSIGADD. The
    // final 1 is OP_NUMEQUAL, so 2-of-3 comes to 102 + 1 + 1 = 104.
    return 34 * static_cast<int64_t>(m_pubkey_args.size()) + NumberSize(m_threshold) + 1;
}
std::optional<int64_t> MultiADescriptor::MaxSatSize(bool) const
{
    // Every key needs a stack element. A signer's takes 66 bytes with its length, a non-signer's
    // is empty and takes one: 2-of-3 gives 132 + 1 = 133.
    return 66 * static_cast<int64_t>(m_threshold) + (static_cast<int64_t>(m_pubkey_args.size()) - m_threshold);
}
std::vector<CScript> MultiADescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    std::vector<XOnlyPubKey> xkeys;
    xkeys.reserve(keys.size());
    for (const auto& key : keys) xkeys.emplace_back(key);
    // Sorts after the conversion to x-only, so the parity byte has no influence on the order.
    if (m_sorted) std::sort(xkeys.begin(), xkeys.end());
    CScript script;
    // The first key starts the count with OP_CHECKSIG, and each later one adds its result through
    // OP_CHECKSIGADD. The total must then equal the threshold exactly, so extra signatures make
    // the script fail. At least one key is required, as xkeys[0] is read unconditionally.
    script << std::span<const unsigned char>{xkeys[0].begin(), 32} << OP_CHECKSIG;
    for (size_t i = 1; i < xkeys.size(); ++i) script << std::span<const unsigned char>{xkeys[i].begin(), 32} << OP_CHECKSIGADD;
    PushNumber(script, m_threshold);
    script << OP_NUMEQUAL;
    return {script};
}
std::unique_ptr<DescriptorImpl> MultiADescriptor::Clone() const
{
    return std::make_unique<MultiADescriptor>(m_threshold, CloneKeys(), m_sorted);
}

// sh()

std::optional<OutputType> SHDescriptor::GetOutputType() const
{
    Assert(m_subdescriptor_args.size() == 1);
    // A segwit v0 script inside sh() is the nested form; whatever else is inside makes the output
    // legacy.
    if (m_subdescriptor_args[0]->GetOutputType() == OutputType::BECH32) return OutputType::P2SH_SEGWIT;
    return OutputType::LEGACY;
}
// Gives nothing when the inner descriptor cannot tell its script size or its satisfaction size.
std::optional<int64_t> SHDescriptor::MaxSatisfactionWeight(bool use_max_sig) const
{
    const auto sat = m_subdescriptor_args[0]->MaxSatSize(use_max_sig);
    const auto script_size = m_subdescriptor_args[0]->ScriptSize();
    if (!sat || !script_size) return std::nullopt;
    // The redeem-script push counts as one byte whatever its length.
    const int64_t redeem = 4 * (1 + *script_size);
    // The redeem script sits in the input script and weighs four units a byte, but a segwit inner
    // satisfaction goes in the witness at one unit. For a legacy 2-of-3 multisig everything is
    // multiplied: 4 * (1 + 105) + 4 * 147 = 1012.
    if (m_subdescriptor_args[0]->GetOutputType() == OutputType::BECH32) return redeem + *sat;
    return redeem + 4 * *sat;
}
std::optional<int64_t> SHDescriptor::MaxSatisfactionElems() const
{
    const auto elems = m_subdescriptor_args[0]->MaxSatisfactionElems();
    if (!elems) return std::nullopt;
    // The added element is the redeem script itself.
    return 1 + *elems;
}
std::vector<CScript> SHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    std::vector<CScript> ret{ScriptForDestination(ScriptHash(scripts[0]))};
    // The output shows only a hash, so the script has to be kept for whoever spends it.
    out.script_by_id.emplace(CScriptID(scripts[0]), scripts[0]);
    return ret;
}

// wsh()

std::optional<int64_t> WSHDescriptor::MaxSatSize(bool use_max_sig) const
{
    const auto sat = m_subdescriptor_args[0]->MaxSatSize(use_max_sig);
    const auto script_size = m_subdescriptor_args[0]->ScriptSize();
    if (!sat || !script_size) return std::nullopt;
    // Counts the witness script with its length prefix as part of the satisfaction, in witness
    // bytes. For a 2-of-3 multisig that is 1 + 105 + 147 = 253; from 253 script bytes on, the
    // prefix grows to 3. sh() adds this figure unscaled when it wraps wsh().
    return CompactSizeLength(static_cast<uint64_t>(*script_size)) + *script_size + *sat;
}
std::optional<int64_t> WSHDescriptor::MaxSatisfactionElems() const
{
    const auto elems = m_subdescriptor_args[0]->MaxSatisfactionElems();
    if (!elems) return std::nullopt;
    return 1 + *elems;
}
std::vector<CScript> WSHDescriptor::MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    std::vector<CScript> ret{ScriptForDestination(WitnessV0ScriptHash(scripts[0]))};
    // Filed under the CScriptID, the same key sh() uses, although the output itself commits to the
    // WitnessV0ScriptHash.
    out.script_by_id.emplace(CScriptID(scripts[0]), scripts[0]);
    return ret;
}

// tr()

TRDescriptor::TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs,
                           std::vector<int> depths)
    : DescriptorImpl(One(std::move(internal_key)), std::move(descs), "tr"), m_depths(std::move(depths))
{
    // m_depths[i] is the depth of leaf i in the script tree, with leaves listed left to right. The
    // two lists must stay parallel, because the tree has no other record.
    Assert(m_subdescriptor_args.size() == m_depths.size());
}

bool TRDescriptor::IsSolvable() const
{
    // With no leaves the loop does not run, so a key-only tr() is solvable.
    for (const auto& leaf : m_subdescriptor_args) {
        if (!leaf->IsSolvable()) return false;
    }
    return true;
}

// Rebuilds the tree from leaf scripts and depths, then commits it to the internal key. An empty
// result means failure: the depths do not form a complete tree, or the internal key is not a valid
// point. Both are checked before Finalize.
std::vector<CScript> TRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const
{
    Assert(m_depths.size() == scripts.size());
    TaprootBuilder builder;
    for (size_t pos = 0; pos < m_depths.size(); ++pos) {
        builder.Add(m_depths[pos], std::span<const unsigned char>{scripts[pos].data(), scripts[pos].size()}, TAPROOT_LEAF_TAPSCRIPT);
    }
    if (!builder.IsComplete()) return {};
    Assert(keys.size() == 1);
    const XOnlyPubKey xpk(keys[0]);
    if (!xpk.IsFullyValid()) return {};
    builder.Finalize(xpk);
    const XOnlyPubKey output = builder.OutputKey();
    // Kept under the output key so that a spender can get from the output back to the leaves and
    // their proofs. insert_or_assign replaces an earlier builder for the same output, while the
    // emplace below keeps an existing entry.
    out.taproot_builders.insert_or_assign(output, builder);
    out.pubkey_by_id.emplace(keys[0].GetID(), keys[0]);
    return {ScriptForDestination(WitnessV1Taproot(output))};
}

// Writes the tree back as nested braces. `path` has one entry per level from the root to the
// current leaf, true once the left branch there is done. Depths {1,2,2} with leaves A, B, C give
// "{A,{B,C}}". On failure `ret` may already hold part of the text.
bool TRDescriptor::ToStringSubScriptHelper(const SigningProvider* arg, std::string& ret, StringType type,
                                           const DescriptorCache* cache) const
{
    if (m_depths.empty()) return true;
    std::vector<bool> path;
    for (size_t pos = 0; pos < m_depths.size(); ++pos) {
        if (pos) ret += ',';
        // Goes down to the leaf's depth, opening a brace per level. The root entry gets none, so a
        // single leaf at depth 0 is written bare.
        while (static_cast<int>(path.size()) <= m_depths[pos]) {
            if (!path.empty()) ret += '{';
            path.push_back(false);
        }
        std::string tmp;
        if (!m_subdescriptor_args[pos]->ToStringHelper(arg, tmp, type, cache)) return false;
        ret += tmp;
        // A true entry means the leaf just written ends a right branch, so that level closes, and
        // perhaps its parents too. The level where this stops has only its left branch done and is
        // marked so.
        while (!path.empty() && path.back()) {
            if (path.size() > 1) ret += '}';
            path.pop_back();
        }
        if (!path.empty()) path.back() = true;
    }
    return true;
}

std::unique_ptr<DescriptorImpl> TRDescriptor::Clone() const
{
    // The depths are copied as they are, so CloneSubs() has to return the leaves in the same
    // order.
    return std::make_unique<TRDescriptor>(m_pubkey_args[0]->Clone(), CloneSubs(), m_depths);
}

// rawtr()

RawTRDescriptor::RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key) : DescriptorImpl(One(std::move(output_key)), "rawtr") {}

// The key is used as the output key directly, with no tweak and no tree, so there is no builder to
// hand to the provider. An invalid key gives an empty result, as in tr().
std::vector<CScript> RawTRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const
{
    Assert(keys.size() == 1);
    const XOnlyPubKey xpk(keys[0]);
    if (!xpk.IsFullyValid()) return {};
    return {ScriptForDestination(WitnessV1Taproot(xpk))};
}

std::unique_ptr<DescriptorImpl> RawTRDescriptor::Clone() const { return std::make_unique<RawTRDescriptor>(m_pubkey_args[0]->Clone()); }
