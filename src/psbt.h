#ifndef HALMIRET_PSBT_H
#define HALMIRET_PSBT_H

// Partially signed transactions (BIP 174 version 0 with the taproot fields of BIP 371): an
// unsigned transaction plus one map of signing data per input and per output, passed between
// creators, updaters, signers, finalizers and the extractor.
//
// - psbt.cpp: the data model, merging, appending and the small queries.
// - psbt_format.cpp: the byte form. The reader refuses malformed input with one exact message per
//   fault (a std::ios_base::failure); the writer emits every field in the order of its sorted
//   container, so one object always gives the same bytes.
// - psbt_combine.cpp: decoding raw bytes and base64 text, combining copies.
// - psbt_sign.cpp: moving data to and from SignatureData, signing, finalising and extraction.
//
// ML-DSA inputs need no field of their own: their signatures only ever appear inside a complete
// final_scriptwitness. Plain values; callers serialise access to one PSBT.

#include <primitives/transaction.h>
#include <script/extpubkey.h>
#include <script/keyorigin.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/taproot_builder.h>
#include <util/streams.h>
#include <util/uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class SigningProvider;
struct SignatureData;

static constexpr unsigned char PSBT_MAGIC_BYTES[5] = {'p', 's', 'b', 't', 0xff};

// Global keys
static constexpr uint8_t PSBT_GLOBAL_UNSIGNED_TX = 0x00;
static constexpr uint8_t PSBT_GLOBAL_XPUB = 0x01;
static constexpr uint8_t PSBT_GLOBAL_VERSION = 0xFB;
static constexpr uint8_t PSBT_GLOBAL_PROPRIETARY = 0xFC;
// Input keys
static constexpr uint8_t PSBT_IN_NON_WITNESS_UTXO = 0x00;
static constexpr uint8_t PSBT_IN_WITNESS_UTXO = 0x01;
static constexpr uint8_t PSBT_IN_PARTIAL_SIG = 0x02;
static constexpr uint8_t PSBT_IN_SIGHASH = 0x03;
static constexpr uint8_t PSBT_IN_REDEEMSCRIPT = 0x04;
static constexpr uint8_t PSBT_IN_WITNESSSCRIPT = 0x05;
static constexpr uint8_t PSBT_IN_BIP32_DERIVATION = 0x06;
static constexpr uint8_t PSBT_IN_SCRIPTSIG = 0x07;
static constexpr uint8_t PSBT_IN_SCRIPTWITNESS = 0x08;
static constexpr uint8_t PSBT_IN_RIPEMD160 = 0x0A;
static constexpr uint8_t PSBT_IN_SHA256 = 0x0B;
static constexpr uint8_t PSBT_IN_HASH160 = 0x0C;
static constexpr uint8_t PSBT_IN_HASH256 = 0x0D;
static constexpr uint8_t PSBT_IN_TAP_KEY_SIG = 0x13;
static constexpr uint8_t PSBT_IN_TAP_SCRIPT_SIG = 0x14;
static constexpr uint8_t PSBT_IN_TAP_LEAF_SCRIPT = 0x15;
static constexpr uint8_t PSBT_IN_TAP_BIP32_DERIVATION = 0x16;
static constexpr uint8_t PSBT_IN_TAP_INTERNAL_KEY = 0x17;
static constexpr uint8_t PSBT_IN_TAP_MERKLE_ROOT = 0x18;
static constexpr uint8_t PSBT_IN_PROPRIETARY = 0xFC;
// Output keys
static constexpr uint8_t PSBT_OUT_REDEEMSCRIPT = 0x00;
static constexpr uint8_t PSBT_OUT_WITNESSSCRIPT = 0x01;
static constexpr uint8_t PSBT_OUT_BIP32_DERIVATION = 0x02;
static constexpr uint8_t PSBT_OUT_TAP_INTERNAL_KEY = 0x05;
static constexpr uint8_t PSBT_OUT_TAP_TREE = 0x06;
static constexpr uint8_t PSBT_OUT_TAP_BIP32_DERIVATION = 0x07;
static constexpr uint8_t PSBT_OUT_PROPRIETARY = 0xFC;

/** The one version this system reads and writes. */
static constexpr uint32_t PSBT_HIGHEST_VERSION = 0;

/** The roles in numeric order: the next role of a PSBT is the smallest next role of its inputs. */
enum class PSBTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR,
};

/** One proprietary entry; entries are identified (and ordered) by their whole key alone. */
struct PSBTProprietary {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;

    friend bool operator<(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key < b.key; }
    friend bool operator==(const PSBTProprietary& a, const PSBTProprietary& b) { return a.key == b.key; }
};

using TaprootLeafScripts =
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>>;
using TaprootKeyOrigins = std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>>;

struct PSBTInput {
    CTransactionRef non_witness_utxo;
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_scriptSig;
    CScriptWitness final_scriptwitness;
    std::map<CPubKey, KeyOriginInfo> bip32_derivs;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_signatures;
    std::map<uint160, std::vector<unsigned char>> ripemd160_preimages;
    std::map<uint256, std::vector<unsigned char>> sha256_preimages;
    std::map<uint160, std::vector<unsigned char>> hash160_preimages;
    std::map<uint256, std::vector<unsigned char>> hash256_preimages;
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    TaprootLeafScripts taproot_scripts;
    TaprootKeyOrigins taproot_bip32_derivs;
    XOnlyPubKey taproot_internal_key;
    uint256 taproot_merkle_root;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSBTProprietary> proprietary;
    std::optional<int> sighash;

    bool IsNull() const;
    void FillSignatureData(SignatureData& sigdata) const;
    void FromSignatureData(const SignatureData& sigdata);
    /** Fills what this map lacks from `other`; present values and keys win. `sighash` stays. */
    void Merge(const PSBTInput& other);

    void Serialize(DataStream& s) const;
    void Unserialize(DataStream& s);
};

struct PSBTOutput {
    CScript redeem_script;
    CScript witness_script;
    std::map<CPubKey, KeyOriginInfo> bip32_derivs;
    XOnlyPubKey taproot_internal_key;
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> taproot_tree;
    TaprootKeyOrigins taproot_bip32_derivs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSBTProprietary> proprietary;

    bool IsNull() const;
    void FillSignatureData(SignatureData& sigdata) const;
    void FromSignatureData(const SignatureData& sigdata);
    void Merge(const PSBTOutput& other);

    void Serialize(DataStream& s) const;
    void Unserialize(DataStream& s);
};

struct PartiallySignedTransaction {
    std::optional<CMutableTransaction> tx;
    std::map<KeyOriginInfo, std::set<CExtPubKey>> global_xpubs;
    std::vector<PSBTInput> inputs;
    std::vector<PSBTOutput> outputs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::optional<uint32_t> psbt_version;
    std::set<PSBTProprietary> proprietary;

    PartiallySignedTransaction() = default;
    explicit PartiallySignedTransaction(const CMutableTransaction& tx);

    bool IsNull() const;
    uint32_t GetVersionNumber() const;
    /** False, changing nothing, when the unsigned transactions differ; `tx` and the version stay. */
    [[nodiscard]] bool Merge(const PartiallySignedTransaction& psbt);
    /** False, changing nothing, when an equal input exists; clears the signatures of `psbtin`. */
    [[nodiscard]] bool AppendInput(const CTxIn& txin, PSBTInput& psbtin);
    bool AppendOutput(const CTxOut& txout, const PSBTOutput& psbtout);
    /** The output input `input_index` spends, from a matching non_witness_utxo or the witness_utxo. */
    [[nodiscard]] bool InputUtxo(CTxOut& utxo, int input_index) const;

    void Serialize(DataStream& s) const;
    void Unserialize(DataStream& s);
};

std::string PSBTRoleName(PSBTRole role);

bool PSBTInputIsSigned(const PSBTInput& input);
size_t CountUnsignedPsbtInputs(const PartiallySignedTransaction& psbt);
/** Drops every previous transaction when all inputs are witness spends of version 1 or above with
 *  a known witness_utxo; does nothing under ANYONECANPAY. */
void RemoveUnneededNonWitnessUtxos(PartiallySignedTransaction& psbt, const int& sighash_type);

// Signing, finalising and extraction

/** Fills output `index`'s map with the scripts and key origins the provider knows (no private
 *  keys needed). Throws std::out_of_range for a bad index. */
void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index);
/** Whether the input's final scripts verify against the output it spends. Takes the PSBT by
 *  reference: finalising n inputs must not copy it n times. */
bool PSBTInputSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                const PrecomputedTransactionData* txdata);
PrecomputedTransactionData PrecomputePsbtData(const PartiallySignedTransaction& psbt);
/**
 * Signs (and with `finalize` completes) input `index`. Without `txdata` placeholder signatures are
 * made (size estimation). An input that gains signatures under the unified rules records the
 * unified form of `sighash` in its sighash type. Throws std::out_of_range for a bad index.
 */
bool SignPsbtInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                   const PrecomputedTransactionData* txdata, int sighash = 1, SignatureData* out_sigdata = nullptr,
                   bool finalize = true);
/** Completes every input it can from the data already present; true when all are complete. */
bool FinalizePsbt(PartiallySignedTransaction& psbt);
/** Finalises and, when every input is complete, fills `result` with the network transaction. */
[[nodiscard]] bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result);

// Decoding and combining

/** Raw bytes to a PSBT; trailing bytes give "extra data after PSBT". */
[[nodiscard]] bool DecodeRawPsbt(PartiallySignedTransaction& psbt, std::span<const std::byte> bytes, std::string& error);
/** Base64 text to a PSBT; text that is not base64 gives "invalid base64". */
[[nodiscard]] bool DecodeBase64Psbt(PartiallySignedTransaction& psbt, const std::string& base64_text, std::string& error);
/** The base64 text of a PSBT. */
std::string EncodeBase64Psbt(const PartiallySignedTransaction& psbt);
/** Merges a non-empty list into a copy of its first element; false at the first PSBT of another
 *  transaction. */
[[nodiscard]] bool CombinePsbts(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbts);

#endif // HALMIRET_PSBT_H
