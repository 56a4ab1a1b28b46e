/*
 * Hashes, signs and verifies text messages in two schemes: the compact one, whose signature lets
 * the public key be recovered, and BIP 322, whose proof is a script run over two virtual
 * transactions. VerifyMessage is the entry for text input: it decodes address and signature, tries
 * key recovery where the address type allows it, and otherwise passes the same bytes to
 * VerifyMessageBIP322 with the result to report if they prove unreadable there. That function has
 * MakeBIP322Transactions build the pair and then runs the script interpreter over it.
 */
#include <common/signmessage.h>

#include <crypto/hash.h>
#include <primitives/transaction_decode.h>
#include <script/interpreter.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/verify_flags.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/strencodings.h>

#include <ios>

// Part of every LEGACY hash, newline included, so changing one byte makes existing compact
// signatures fail. The BIP 322 hash does not use it.
const std::string MESSAGE_MAGIC = "Vorlane Signed Message:\n";

namespace {

const HashWriter HASHER_BIP322 = MakeTaggedHashWriter("BIP0322-signed-message");

// The required checks of BIP 322.
constexpr unsigned int BIP322_REQUIRED_FLAGS =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_MINIMALDATA |
    SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_MINIMALIF | SCRIPT_VERIFY_NULLFAIL |
    SCRIPT_VERIFY_CONST_SCRIPTCODE | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_UNIFIED_SIGHASH;
// Pins the combined value, so adding, dropping or renumbering a flag stops the build instead of
// silently changing which proofs pass.
static_assert(BIP322_REQUIRED_FLAGS == 0x43694b);

// The upgradability rules come on top of the required checks: with the discouragement flags
// alone the witness and pay-to-script-hash roads would be switched off, so a modern script
// would run outside witness evaluation and every valid ML-DSA proof would end inconclusive.
constexpr unsigned int BIP322_STRICT_FLAGS =
    BIP322_REQUIRED_FLAGS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE;
static_assert(BIP322_STRICT_FLAGS == 0x5f79cb);

// The script signature holds the message hash and the only output holds the address's script, so
// this transaction's id commits to both. A second transaction spending that id is thereby bound to
// one message and one address.
CMutableTransaction ToSpend(const CScript& challenge, const uint256& message_hash)
{
    CMutableTransaction tx;
    tx.version = 0;
    tx.nLockTime = 0;
    CScript script_sig;
    script_sig << OP_0 << std::span<const unsigned char>{message_hash.begin(), 32};
    tx.vin.emplace_back(COutPoint(Txid(), 0xFFFFFFFF), script_sig, 0);
    tx.vout.emplace_back(0, challenge);
    return tx;
}

CScript ReturnOnly()
{
    CScript s;
    s << OP_RETURN;
    return s;
}

} // namespace

// SIMPLE and FULL give the same hash; they differ from LEGACY in prefix, framing and finaliser, so
// a signature over one does not carry over to the other.
uint256 MessageHash(const std::string& message, MessageSignatureFormat format)
{
    switch (format) {
    case MessageSignatureFormat::LEGACY: {
        HashWriter hasher;
        hasher << MESSAGE_MAGIC << message;
        return hasher.GetHash();
    }
    case MessageSignatureFormat::SIMPLE:
    case MessageSignatureFormat::FULL: {
        // Works on a copy, since the shared writer must stay at the state just after the tag. The
        // message goes in as raw bytes, without the length prefix that `<<` adds in the legacy
        // branch.
        HashWriter hasher = HASHER_BIP322;
        hasher.write(std::as_bytes(std::span{message.data(), message.size()}));
        return hasher.GetSHA256();
    }
    }
    Assert(false);
    return {};
}

// On failure `signature` keeps its old content.
bool SignMessageCompact(const CKey& privkey, const std::string& message, std::string& signature)
{
    std::vector<unsigned char> sig;
    if (!privkey.SignCompact(MessageHash(message, MessageSignatureFormat::LEGACY), sig)) return false;
    signature = Base64Encode(sig);
    return true;
}

std::string SigningResultString(SigningResult res)
{
    switch (res) {
    case SigningResult::OK: return "No error";
    case SigningResult::KEY_NOT_AVAILABLE: return "Private key not available";
    case SigningResult::SIGN_FAILED: return "Sign failed";
    }
    Assert(false);
    return {};
}

// Without a signature, the second transaction comes back with an empty witness. With one, the
// bytes are tried first as a whole transaction, then as a bare witness stack. `result` is written
// only for specific faults; an empty challenge or an unreadable stack leaves the caller's value in
// place.
std::optional<std::pair<CTransaction, CTransaction>> MakeBIP322Transactions(const CTxDestination& dest, const std::string& message,
                                                                           MessageVerificationResult& result,
                                                                           const std::optional<std::vector<unsigned char>>& signature)
{
    const CScript challenge = ScriptForDestination(dest);
    if (challenge.empty()) return std::nullopt;
    const CMutableTransaction to_spend = ToSpend(challenge, MessageHash(message, MessageSignatureFormat::SIMPLE));
    const Txid to_spend_id = to_spend.GetHash();

    CMutableTransaction to_sign;
    if (signature && DecodeTransactionBytes(to_sign, *signature, /*try_no_witness=*/true, /*try_witness=*/true)) {
        if (to_sign.vin.size() > 1) {
            result = MessageVerificationResult::MULTIPLE_INPUTS;
            return std::nullopt;
        }
        // The emptiness test must come first, as the next one reads vin[0]. Version, lock time and
        // sequence are not compared here; VerifyMessageBIP322 looks at the version later.
        if (to_sign.vin.empty() || to_sign.vin[0].prevout != COutPoint(to_spend_id, 0) || to_sign.vout.size() != 1 ||
            to_sign.vout[0].nValue != 0 || to_sign.vout[0].scriptPubKey != ReturnOnly()) {
            result = MessageVerificationResult::INVALID;
            return std::nullopt;
        }
    } else {
        // Starts afresh, dropping whatever a failed decode left behind.
        to_sign = CMutableTransaction();
        to_sign.version = 0;
        to_sign.nLockTime = 0;
        to_sign.vin.emplace_back(COutPoint(to_spend_id, 0), CScript(), 0);
        to_sign.vout.emplace_back(0, ReturnOnly());
        if (signature) {
            SpanReader reader(std::as_bytes(std::span{*signature}));
            try {
                reader >> to_sign.vin[0].scriptWitness.stack;
            } catch (const std::ios_base::failure&) {
                return std::nullopt;
            }
            // The stack must use up all the bytes. For example, 01 01 aa is one item of one byte;
            // a further byte after it gives INVALID, not the caller's fallback.
            if (!reader.empty()) {
                result = MessageVerificationResult::INVALID;
                return std::nullopt;
            }
        }
    }
    return std::pair{CTransaction(to_spend), CTransaction(std::move(to_sign))};
}

// `fallback` is returned only when the bytes cannot be read as a BIP 322 proof; once the pair is
// built, the script checks decide.
MessageVerificationResult VerifyMessageBIP322(const CTxDestination& dest, const std::vector<unsigned char>& signature,
                                              const std::string& message, MessageVerificationResult fallback)
{
    MessageVerificationResult result = fallback;
    const auto txs = MakeBIP322Transactions(dest, message, result, signature);
    if (!txs) return result;
    const CTransaction& to_spend = txs->first;
    const CTransaction& to_sign = txs->second;

    PrecomputedTransactionData txdata;
    txdata.Init(to_sign, std::vector<CTxOut>{to_spend.vout[0]}, /*force=*/true);
    GenericTransactionSignatureChecker<CTransaction> checker(&to_sign, 0, to_spend.vout[0].nValue, txdata,
                                                             MissingDataBehavior::ASSERT_FAIL);
    checker.m_require_sighash_all = true;

    const CTxIn& in = to_sign.vin[0];
    const CScript& challenge = to_spend.vout[0].scriptPubKey;
    if (!VerifyScript(in.scriptSig, challenge, &in.scriptWitness, BIP322_REQUIRED_FLAGS, checker)) {
        return MessageVerificationResult::INVALID;
    }
    // Reached only after the required checks pass. A witness-only signature always has version 0
    // here, while a full transaction brings its own: version 1 ends as INCONCLUSIVE.
    if (to_sign.version != 0 && to_sign.version != 2) return MessageVerificationResult::INCONCLUSIVE;
    // Failing only under the stricter flags means the script uses something reserved for upgrades,
    // such as an unknown witness version, so the proof is neither accepted nor called invalid.
    if (!VerifyScript(in.scriptSig, challenge, &in.scriptWitness, BIP322_STRICT_FLAGS, checker)) {
        return MessageVerificationResult::INCONCLUSIVE;
    }
    return MessageVerificationResult::VERIFIED;
}

MessageVerificationResult VerifyMessage(const std::string& address, const std::string& signature, const std::string& message)
{
    auto decoded = Base64Decode(signature);
    // Tested before the address, so when both are bad the signature is reported. Rejecting empty
    // input also guarantees that bytes[0] exists below.
    if (!decoded || decoded->empty()) return MessageVerificationResult::MALFORMED_SIGNATURE;
    std::vector<unsigned char> bytes = std::move(*decoded);

    const CTxDestination dest = AddressToDestination(address);
    if (!IsValidDestination(dest)) return MessageVerificationResult::INVALID_ADDRESS;

    OutputType type;
    if (std::holds_alternative<PKHash>(dest)) {
        type = OutputType::LEGACY;
    } else if (std::holds_alternative<ScriptHash>(dest)) {
        type = OutputType::P2SH_SEGWIT;
    } else if (std::holds_alternative<WitnessV0KeyHash>(dest)) {
        type = OutputType::BECH32;
    } else {
        return VerifyMessageBIP322(dest, bytes, message, MessageVerificationResult::ADDRESS_NOT_KEY);
    }

    const unsigned char header = bytes[0];
    // Compact signatures start with 27 to 42. A witness stack starts with its item count, so a
    // two-item proof begins with 2 and goes to BIP 322.
    if (header < 27 || header > 42) return VerifyMessageBIP322(dest, bytes, message, MessageVerificationResult::MALFORMED_SIGNATURE);
    std::vector<unsigned char> compact = bytes;
    // Headers 35 to 42 also name the address type and are shifted back to the 27 to 34 range
    // before recovery: 36 becomes 32 with P2SH_SEGWIT, 40 becomes 32 with BECH32. Headers 27 to 34
    // keep the type taken from the address.
    if (header >= 35 && header <= 38) {
        compact[0] = static_cast<unsigned char>(header - 4);
        type = OutputType::P2SH_SEGWIT;
    } else if (header >= 39) {
        compact[0] = static_cast<unsigned char>(header - 8);
        type = OutputType::BECH32;
    }
    CPubKey pubkey;
    if (!pubkey.RecoverCompact(MessageHash(message, MessageSignatureFormat::LEGACY), compact)) {
        return VerifyMessageBIP322(dest, bytes, message, MessageVerificationResult::KEY_NOT_RECOVERED);
    }
    // Recovery alone proves nothing, as a signature over another message can still yield some key.
    // Only a match with the address verifies it.
    if (GetDestinationForKey(pubkey, type) == dest) return MessageVerificationResult::VERIFIED;
    return VerifyMessageBIP322(dest, bytes, message, MessageVerificationResult::NOT_SIGNED);
}
