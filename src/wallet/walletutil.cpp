/*
 * Maps version numbers to wallet features, finds the wallet directory, and turns descriptor text
 * into descriptors. Stored text and freshly built text go through the same parser, but only stored
 * text must carry a checksum. In both cases the id is computed from the parsed descriptor.
 */
#include <wallet/walletutil.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/time.h>

#include <array>
#include <system_error>

namespace wallet {

namespace {
// Must stay sorted from newest to oldest, because ClosestWalletFeature returns the first entry
// that fits; the repeated FEATURE_CURRENT doesn't alter the result.
constexpr std::array<WalletFeature, 8> WALLET_FEATURE_TABLE{FEATURE_CURRENT,  FEATURE_CURRENT,   FEATURE_PREVIOUS,
                                                           FEATURE_HD_SPLIT, FEATURE_HD_CHAIN,  FEATURE_COMPRESSED_KEYS,
                                                           FEATURE_ENCRYPTION, FEATURE_BASELINE};

bool IsDirectory(const fs::path& path)
{
    // With an error code passed in, a missing or unreadable path gives false instead of an
    // exception.
    std::error_code ec;
    return fs::is_directory(path, ec); // follows symbolic links
}
} // namespace

bool FeatureSupported(int32_t wallet_version, int32_t feature_version)
{
    return wallet_version >= feature_version;
}

WalletFeature ClosestWalletFeature(int32_t version)
{
    for (const WalletFeature feature : WALLET_FEATURE_TABLE) {
        // For 150000, the entries 169900 and 159900 are too high, so FEATURE_HD_SPLIT (139900) is
        // returned.
        if (feature <= version) return feature;
    }
    return static_cast<WalletFeature>(0);
}

fs::path WalletDirectory()
{
    if (g_args.IsArgSpecified("-walletdir")) {
        const fs::path path = g_args.GetPathValue("-walletdir");
        return IsDirectory(path) ? path : fs::path{};
    }
    const fs::path datadir = g_args.ResolveDataDir(/*net_specific=*/true);
    const fs::path wallets = datadir / "wallets";
    return IsDirectory(wallets) ? wallets : datadir;
}

void WalletDescriptor::ParseStoredDescriptor(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptors(text, keys, error, /*require_checksum=*/true);
    if (parsed.empty()) ThrowStreamFailure(("Invalid descriptor: " + error).c_str());
    if (parsed.size() > 1) ThrowStreamFailure("Can't load a multipath descriptor from databases");
    // Reached only after both checks, so a throw leaves the previous descriptor and id in place.
    descriptor = std::move(parsed.front());
    id = DescriptorIdOf(*descriptor);
}

WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& master_key, const OutputType& type, bool internal)
{
    const int64_t creation_time = GetTimeSeconds();
    const std::string key = EncodeExtendedPubKey(master_key);

    std::string prefix;
    std::string suffix = "/*)";
    switch (type) {
    case OutputType::LEGACY: prefix = "pkh(" + key + "/44h"; break;
    case OutputType::P2SH_SEGWIT:
        prefix = "sh(wpkh(" + key + "/49h";
        // Closes the outer sh( after the suffix has closed wpkh(.
        suffix += ")";
        break;
    case OutputType::BECH32: prefix = "wpkh(" + key + "/84h"; break;
    case OutputType::BECH32M: prefix = "tr(" + key + "/86h"; break;
    case OutputType::MLDSA87: prefix = "mldsa87(" + key + "/87h"; break;
    case OutputType::MLDSA44: prefix = "mldsa(" + key + "/44h"; break;
    case OutputType::UNKNOWN: break;
    }
    // Has to run before the coin type is appended, since after that the prefix is never empty and
    // UNKNOWN would slip through.
    Assert(!prefix.empty());

    prefix += Params().GetChainType() == ChainType::MAIN ? "/0h" : "/1h";
    const std::string text = prefix + "/0h" + (internal ? "/1" : "/0") + suffix;

    FlatSigningProvider keys;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed = ParseDescriptors(text, keys, error, /*require_checksum=*/false);
    // at() throws if parsing gave nothing; the text has no multipath step, so the first element is
    // the whole result.
    std::shared_ptr<Descriptor> desc = std::move(parsed.at(0));
    return WalletDescriptor{std::move(desc), creation_time, /*start=*/0, /*end=*/0, /*next=*/0};
}

} // namespace wallet
