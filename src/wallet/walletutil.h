#ifndef HALMIRET_WALLET_WALLETUTIL_H
#define HALMIRET_WALLET_WALLETUTIL_H

// Small services of the wallet's storage layer: the wallet directory, the wallet feature
// versions, and the default descriptor of each output type (`WalletDescriptor`, the value of the
// "walletdescriptor" record).

#include <script/descriptor.h>
#include <script/descriptor_cache.h>
#include <script/extpubkey.h>
#include <script/outputtype.h>
#include <util/fs.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

namespace wallet {

/** Wallet version numbers at which features arrived. */
enum WalletFeature : int32_t {
    FEATURE_BASELINE = 10500,
    FEATURE_ENCRYPTION = 40000,
    FEATURE_COMPRESSED_KEYS = 60000,
    FEATURE_HD_CHAIN = 130000,
    FEATURE_HD_SPLIT = 139900,
    FEATURE_PREVIOUS = 159900,
    FEATURE_CURRENT = 169900,
};

/** Whether a wallet of `wallet_version` has the feature of `feature_version`. */
bool FeatureSupported(int32_t wallet_version, int32_t feature_version);
/** The highest feature version not above `version`, or 0 below the baseline. */
WalletFeature ClosestWalletFeature(int32_t version);

/**
 * The directory that holds wallets. With -walletdir given (negated or not): its path when that
 * is a directory (symbolic links followed), else the empty path, which callers report. Without
 * it: the network's data directory joined with "wallets" when that is a directory, else the data
 * directory itself. Reads the process-wide option store.
 */
fs::path WalletDirectory();

/** The most positions a stored descriptor range may cover. Loading derives every position of the
 *  range again, so a larger one (ten million positions is hours of derivation and gigabytes of
 *  scripts) is damage, not a wallet's history. */
inline constexpr int64_t MAX_STORED_DESCRIPTOR_RANGE{10'000'000};

/** A descriptor as the wallet keeps it. Stored as: descriptor text with checksum, creation time
 *  (int64), next index, range start, range end (int32 each); the cache lives in its own records. */
class WalletDescriptor
{
public:
    std::shared_ptr<Descriptor> descriptor;
    uint256 id;
    int64_t creation_time{0};
    int32_t range_start{0}; //!< first index of the derived range, inclusive
    int32_t range_end{0};   //!< end of the derived range, exclusive
    int32_t next_index{0};
    DescriptorCache cache;

    WalletDescriptor() = default;
    WalletDescriptor(std::shared_ptr<Descriptor> desc, int64_t creation, int32_t start, int32_t end, int32_t next)
        : descriptor{std::move(desc)}, id{DescriptorIdOf(*descriptor)}, creation_time{creation},
          range_start{start}, range_end{end}, next_index{next}
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << descriptor->ToString() << creation_time << next_index << range_start << range_end;
    }
    /** Throws std::ios_base::failure when the text is not a descriptor with a valid checksum. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::string text;
        s >> text >> creation_time >> next_index >> range_start >> range_end;
        ParseStoredDescriptor(text);
    }

    /** Sets the descriptor and its id from stored text. Throws std::ios_base::failure "Invalid
     *  descriptor: <reason>" unless the text parses with its checksum, and "Can't load a multipath
     *  descriptor from databases" when it stands for more than one descriptor. */
    void ParseStoredDescriptor(const std::string& text);
};

/**
 * The default descriptor of `type` over the master key's public part: pkh (44h), sh(wpkh) (49h),
 * wpkh (84h), tr (86h), mldsa87 (87h) or mldsa (44h); then coin type 0h on main and 1h on every
 * other network, account 0h, "/1" for change or "/0" for receiving, and the wildcard step. Range [0, 0), next
 * index 0, created now. UNKNOWN is a programming error (assertion).
 */
WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& master_key, const OutputType& type, bool internal);

} // namespace wallet

#endif // HALMIRET_WALLET_WALLETUTIL_H
