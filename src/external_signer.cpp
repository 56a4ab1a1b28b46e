// The external signer protocol.

#include <external_signer.h>

#include <psbt.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/hex.h>
#include <util/run_command.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace {

// Runs a signer program as a child process, one run per exchange, and turns its JSON answers into
// signers, descriptors or a signed PSBT. Enumerate runs the bare command and builds the signer
// objects; the other exchanges start from BaseArguments, which selects one signer by fingerprint
// and chain, and then append their subcommand or send it over standard input. Enumerate,
// GetDescriptors and SignTransaction pass the answer to a static reader that does the checking
// without starting a process, while DisplayAddress returns it unread. Malformed enumerate and
// descriptor answers throw, whereas signing reports a bad answer through its error string and a
// false return.
bool IsFingerprintText(const std::string& text)
{
    if (text.size() != 8) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

/** Whether any input names the key with this master fingerprint in its (taproot) derivations. */
bool InputsNameFingerprint(const PartiallySignedTransaction& psbt, const std::vector<unsigned char>& fingerprint)
{
    // Eight hex digits decode to four bytes, the size of an origin's fingerprint. Any other length
    // matches nothing, which also keeps the comparison below from running past the origin's array.
    if (fingerprint.size() != 4) return false;
    const auto matches = [&](const KeyOriginInfo& origin) {
        return std::equal(fingerprint.begin(), fingerprint.end(), std::begin(origin.fingerprint));
    };
    for (const PSBTInput& input : psbt.inputs) {
        for (const auto& [pubkey, origin] : input.bip32_derivs) {
            if (matches(origin)) return true;
        }
        // A taproot entry pairs the leaf hashes with the key origin, so the origin is the second
        // member.
        for (const auto& [xonly, leaves_origin] : input.taproot_bip32_derivs) {
            if (matches(leaves_origin.second)) return true;
        }
    }
    return false;
}

/** Descriptors from a signer: checksum required, no private keys. The text itself is never put in
 *  a message: a bad one could be a private key. */
void CheckSignerDescriptors(const UniValue& list)
{
    // A value that is not an array, such as the null of an absent key, passes without a check.
    if (!list.IsArray()) return;
    for (const UniValue& item : list.Values()) {
        if (!item.IsStr()) throw std::runtime_error("Signer returned a descriptor that is not a string");
        FlatSigningProvider keys;
        std::string error;
        const auto descriptors = ParseDescriptors(item.AsString(), keys, error, /*require_checksum=*/true);
        if (descriptors.empty()) throw std::runtime_error("Signer returned an invalid descriptor");
        // The parser puts private keys it meets into the provider, so a non-empty key map here is
        // what reveals them.
        if (!keys.key_by_id.empty() || !keys.mldsa_seeds.empty()) {
            throw std::runtime_error("Signer returned a descriptor with private keys");
        }
    }
}

} // namespace

// Stores the values unchecked. The eight-digit form of the fingerprint is enforced by
// ReadEnumerateAnswer before it constructs a signer.
ExternalSigner::ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name)
    : m_command{std::move(command)}, m_chain{std::move(chain)}, m_fingerprint{std::move(fingerprint)}, m_name{std::move(name)}
{
}

std::string ExternalSigner::ChainArgument() const { return " --chain " + m_chain; }

// Callers append the subcommand after these options. For the command "tool --opt", fingerprint
// "0a1b2c3d" and chain "main", the result is: tool, --opt, --fingerprint, 0a1b2c3d, --chain, main;
// --stdin would come right after --opt.
std::vector<std::string> ExternalSigner::BaseArguments(bool with_stdin) const
{
    std::vector<std::string> args = SplitCommandLine(m_command);
    if (with_stdin) args.emplace_back("--stdin");
    args.emplace_back("--fingerprint");
    args.push_back(m_fingerprint);
    args.emplace_back("--chain");
    args.push_back(m_chain);
    return args;
}

bool ExternalSigner::Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain,
                               std::optional<std::chrono::milliseconds> timeout)
{
    std::vector<std::string> args = SplitCommandLine(command);
    args.emplace_back("enumerate");
    const UniValue result = timeout ? RunCommandParseJSON(args, "", *timeout) : RunCommandParseJSON(args);
    ReadEnumerateAnswer(result, command, chain, signers);
    return true;
}

void ExternalSigner::ReadEnumerateAnswer(const UniValue& result, const std::string& command, const std::string& chain,
                                         std::vector<ExternalSigner>& signers)
{
    if (!result.IsArray()) {
        throw std::runtime_error(tinyformat::format("'%s' received invalid response, expected array of signers", command));
    }
    for (const UniValue& entry : result.Values()) {
        // An error in one entry aborts the whole enumeration, so entries behind it are not read.
        const UniValue& error = entry.FindValue("error");
        if (!error.IsNull()) {
            if (error.IsStr()) throw std::runtime_error(tinyformat::format("'%s' error: %s", command, error.AsString()));
            throw std::runtime_error(tinyformat::format("'%s' error", command));
        }
        const UniValue& fingerprint_value = entry.FindValue("fingerprint");
        if (fingerprint_value.IsNull()) {
            throw std::runtime_error(tinyformat::format("'%s' received invalid response, missing signer fingerprint", command));
        }
        const std::string fingerprint = fingerprint_value.AsString();
        if (!IsFingerprintText(fingerprint)) {
            throw std::runtime_error(tinyformat::format("'%s' received invalid fingerprint: must be exactly 8 hex characters", command));
        }
        // The list may already hold signers from an earlier call, and those count as well. With an
        // empty list and answer entries A, B, A, C, the result is A and B: the second A ends the
        // reading before C.
        for (const ExternalSigner& signer : signers) {
            if (signer.m_fingerprint == fingerprint) return;
        }
        const UniValue& model = entry.FindValue("model");
        // The name stays empty when the model is missing, not a string or blank text; that is no
        // error.
        std::string name;
        if (model.IsStr() && !model.AsString().empty()) name = model.AsString();
        signers.emplace_back(command, chain, fingerprint, name);
    }
}

UniValue ExternalSigner::DisplayAddress(const std::string& descriptor, std::optional<std::chrono::milliseconds> timeout) const
{
    std::vector<std::string> args = BaseArguments(/*with_stdin=*/false);
    args.emplace_back("displayaddress");
    args.emplace_back("--desc");
    // One element of the argument vector, so blanks or quotes in the descriptor cannot split it.
    args.push_back(descriptor);
    return timeout ? RunCommandParseJSON(args, "", *timeout) : RunCommandParseJSON(args);
}

UniValue ExternalSigner::GetDescriptors(int account) const
{
    std::vector<std::string> args = BaseArguments(/*with_stdin=*/false);
    args.emplace_back("getdescriptors");
    args.emplace_back("--account");
    args.push_back(tinyformat::format("%d", account));
    UniValue result = RunCommandParseJSON(args);
    // Checked before returning, so a caller gets either an answer that passed or an exception.
    CheckDescriptorsAnswer(result);
    return result;
}

void ExternalSigner::CheckDescriptorsAnswer(const UniValue& answer)
{
    CheckSignerDescriptors(answer.FindValue("receive"));
    CheckSignerDescriptors(answer.FindValue("internal"));
}

bool ExternalSigner::SignTransaction(PartiallySignedTransaction& psbt, std::string& error) const
{
    // Encoded before the fingerprint check because both the refusal message and the signing
    // request carry it.
    const std::string base64 = EncodeBase64Psbt(psbt);
    const std::vector<unsigned char> fingerprint = ParseHex(m_fingerprint);
    // Without a matching input the signer program is not started at all.
    if (!InputsNameFingerprint(psbt, fingerprint)) {
        // A whole PSBT: returned to the caller, never logged.
        error = "Signer fingerprint " + m_fingerprint + " does not match any of the inputs:\n" + base64;
        return false;
    }

    // The request goes over standard input, as --stdin announces, because a PSBT can outgrow the
    // length a system allows for arguments.
    const UniValue answer = RunCommandParseJSON(BaseArguments(/*with_stdin=*/true), "signtx " + base64);
    return ReadSignAnswer(answer, psbt, error);
}

bool ExternalSigner::ReadSignAnswer(const UniValue& answer, PartiallySignedTransaction& psbt, std::string& error)
{
    const UniValue& error_value = answer.FindValue("error");
    if (error_value.IsStr()) {
        error = error_value.AsString();
        return false;
    }
    const UniValue& psbt_value = answer.FindValue("psbt");
    if (!psbt_value.IsStr()) {
        error = "Unexpected result from signer";
        return false;
    }
    // Decoded into a local, so every false return leaves the caller's PSBT as it was.
    PartiallySignedTransaction signed_psbt;
    std::string decode_error;
    if (!DecodeBase64Psbt(signed_psbt, psbt_value.AsString(), decode_error)) {
        error = tinyformat::format("TX decode failed %s", decode_error);
        return false;
    }
    // The signer only adds signatures; a different transaction would be a swap behind our back.
    if (signed_psbt.tx->GetHash() != psbt.tx->GetHash()) {
        error = "Signer returned a PSBT for a different transaction";
        return false;
    }
    // The answer replaces the caller's PSBT whole; nothing is merged from the old one.
    psbt = std::move(signed_psbt);
    return true;
}
