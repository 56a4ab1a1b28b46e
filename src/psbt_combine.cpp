// Decoding PSBTs from raw bytes and base64 text, encoding them as text, and combining copies.

#include <psbt.h>

#include <util/strencodings.h>

#include <exception>

bool DecodeRawPsbt(PartiallySignedTransaction& psbt, std::span<const std::byte> bytes, std::string& error)
{
    // The stream wipes its buffer when it goes, whatever the outcome.
    DataStream stream{bytes};
    try {
        stream >> psbt;
        if (!stream.empty()) {
            error = "extra data after PSBT";
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool DecodeBase64Psbt(PartiallySignedTransaction& psbt, const std::string& base64_text, std::string& error)
{
    const auto bytes = Base64Decode(base64_text);
    if (!bytes) {
        error = "invalid base64";
        return false;
    }
    return DecodeRawPsbt(psbt, std::as_bytes(std::span{*bytes}), error);
}

std::string EncodeBase64Psbt(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    stream << psbt;
    return Base64Encode(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
}

bool CombinePsbts(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbts)
{
    out = psbts.at(0);
    for (size_t i = 1; i < psbts.size(); ++i) {
        if (!out.Merge(psbts[i])) return false;
    }
    return true;
}
