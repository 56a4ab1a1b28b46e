// Fuzz target for what an external signer program answers, read as the node and wallet read it:
// the first line of its output as JSON, then the reader of the exchange the first input byte
// picks (enumerate, getdescriptors, displayaddress, signtx). No program is run.
//
// A reader either takes the answer or refuses it with a std::runtime_error or an error value;
// what it takes must hold: enumerated signers have 8-digit hexadecimal fingerprints, an accepted
// descriptor list parses with checksums and no private keys, an accepted echo is the address
// shown, and a taken signed PSBT is of the transaction that was sent (a refused one leaves the
// PSBT as it was, with a reason unless the signer's own error text was empty).
#include <test/fuzz/fuzz.h>

#include <external_signer.h>
#include <json/univalue.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/run_command.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string COMMAND{"signer-helper"};
//! The address shown in the displayaddress exchange.
const std::string SHOWN{"bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"};

void CheckDescriptorList(const UniValue& list)
{
    if (!list.IsArray()) return;
    for (const UniValue& item : list.Values()) {
        FlatSigningProvider keys;
        std::string error;
        Check(item.IsStr() && !ParseDescriptors(item.GetValStr(), keys, error, /*require_checksum=*/true).empty());
        Check(keys.key_by_id.empty() && keys.mldsa_seeds.empty());
    }
}

void SignAnswer(const UniValue& answer, bool own_transaction)
{
    // The sent PSBT: the answer's own transaction unsigned (so that a well-formed answer is taken)
    // or a fixed one (so that it is refused as another transaction's).
    CMutableTransaction fixed;
    fixed.vin.emplace_back(COutPoint{Txid{}, 0});
    fixed.vout.emplace_back(1000, CScript() << OP_1);
    PartiallySignedTransaction sent{fixed};
    if (own_transaction && answer.FindValue("psbt").IsStr()) {
        PartiallySignedTransaction decoded;
        std::string error;
        if (DecodeBase64Psbt(decoded, answer.FindValue("psbt").GetValStr(), error)) {
            sent = PartiallySignedTransaction{*decoded.tx};
        }
    }
    const Txid sent_txid = sent.tx->GetHash();
    const std::string before = EncodeBase64Psbt(sent);
    std::string error;
    if (ExternalSigner::ReadSignAnswer(answer, sent, error)) {
        Check(sent.tx && sent.tx->GetHash() == sent_txid);
    } else {
        // The signer's own error text is passed on as it came, even empty.
        Check((!error.empty() || answer.FindValue("error").IsStr()) && EncodeBase64Psbt(sent) == before);
    }
}

} // namespace

FUZZ_TARGET_INIT(signer_answer, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    UniValue answer;
    try {
        answer = ParseCommandOutputJSON(in.RestText());
    } catch (const std::runtime_error&) {
        return;
    }
    switch (mode % 4) {
    case 0: {
        std::vector<ExternalSigner> signers;
        if (mode & 4) signers.emplace_back(COMMAND, "regtest", "00000000", "");
        try {
            ExternalSigner::ReadEnumerateAnswer(answer, COMMAND, "regtest", signers);
        } catch (const std::runtime_error&) {}
        for (const ExternalSigner& signer : signers) {
            Check(signer.m_fingerprint.size() == 8 && signer.m_command == COMMAND && signer.m_chain == "regtest");
            Check(signer.m_fingerprint.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
        }
        break;
    }
    case 1: {
        try {
            ExternalSigner::CheckDescriptorsAnswer(answer);
        } catch (const std::runtime_error&) {
            return;
        }
        CheckDescriptorList(answer.FindValue("receive"));
        CheckDescriptorList(answer.FindValue("internal"));
        break;
    }
    case 2: {
        const auto checked = wallet::CheckDisplayAddressAnswer(answer, SHOWN);
        if (checked) Check(answer.FindValue("address").GetValStr() == SHOWN && !answer.FindValue("error").IsStr());
        break;
    }
    default: SignAnswer(answer, mode & 4); break;
    }
}
