#ifndef HALMIRET_KERNEL_CHAINPARAMS_H
#define HALMIRET_KERNEL_CHAINPARAMS_H

// The complete description of one network: its consensus record, the message start that opens
// every peer message and block record, ports, pruning and disk hints, seeds, address prefixes and
// the genesis block.
//
// A CChainParams is built once by one of the factories below and is immutable afterwards, so any
// thread may read it without locks. Building cannot fail on the three fixed networks; regtest and
// signet throw std::runtime_error (with a user-facing text) for options that describe no usable
// network. A genesis block whose hash or merkle root differs from the built-in constant is a
// fatal assertion: it means the hashing code and the network definition disagree, and no chain
// could be validated.

#include <consensus/params.h>
#include <primitives/block.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/chaintype.h>
#include <util/uint256.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** The four bytes that open every peer message and every block record of a network. */
using MessageStartChars = std::array<uint8_t, 4>;

/** An assumed-UTXO snapshot the network vouches for. */
struct SnapshotPoint {
    int32_t snapshotHeight{0};
    /** Hash of the serialized UTXO set at that height. */
    uint256 utxoSetHash;
    uint64_t chainTxCount{0};
    uint256 blockHash;
};

/** A fixed estimate of the chain's transaction count, for progress display. */
struct TxCountEstimate {
    int64_t nEstimateTime{0};
    uint64_t nTxCount{0};
    double dTxRate{0};
};

class CChainParams
{
public:
    enum Base58PrefixKind {
        PREFIX_PUBKEY_HASH,
        PREFIX_SCRIPT_HASH,
        PREFIX_SECRET_KEY,
        PREFIX_EXT_PUBLIC_KEY,
        PREFIX_EXT_SECRET_KEY,

        MAX_BASE58_TYPES
    };

    /** A replacement of one version-bits deployment's schedule on regtest. */
    struct VbOverride {
        int64_t nStartTime{0};
        int64_t nTimeout{0};
        int32_t min_activation_height{0};
        int32_t max_activation_height{Consensus::VersionBitsDeployment::NO_LIMIT};
        int32_t active_duration{Consensus::VersionBitsDeployment::NO_LIMIT};
        int32_t threshold{0};
    };

    /** What the regtest options may change. */
    struct RegTestOptions {
        std::map<Consensus::VersionBitsDeploymentId, VbOverride> vbParameters{};
        std::map<Consensus::BuriedDeployment, int32_t> buriedHeights{};
        bool fastPrune{false};
        bool enforceBip94{false};
        bool noRetargeting{true};
    };

    /** What the signet options may change. */
    struct SigNetOptions {
        std::optional<std::vector<uint8_t>> challenge{};
        std::optional<std::vector<std::string>> seeds{};
        int64_t blockSpacing{720};
    };

    virtual ~CChainParams() = default;
    CChainParams& operator=(const CChainParams&) = delete;

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& MessageStart() const { return messageStart; }
    uint16_t GetDefaultPort() const { return nDefaultP2PPort; }
    /** Automatic pruning removes nothing while the active chain is at most this high. */
    uint64_t MinPruneHeight() const { return nMinPruneHeight; }
    uint64_t AssumedBlockchainSize() const { return nAssumedBlockchainSizeGB; }
    uint64_t AssumedChainStateSize() const { return nAssumedChainStateSizeGB; }
    const std::vector<std::string>& DNSSeeds() const { return dnsSeeds; }
    const std::vector<unsigned char>& Base58Prefix(Base58PrefixKind kind) const { return base58PrefixTable[kind]; }
    const std::string& Bech32HRP() const { return bech32Hrp; }
    ChainType GetChainType() const { return chainType; }
    std::string GetChainTypeString() const { return ChainTypeToString(chainType); }
    const CBlock& GenesisBlock() const { return genesis; }
    const std::vector<uint8_t>& FixedSeeds() const { return fixedSeedBytes; }
    bool DefaultConsistencyChecks() const { return fConsistencyChecksByDefault; }
    bool IsMockableChain() const { return fMockableChain; }
    const std::map<int32_t, uint256>& Checkpoints() const { return checkpointMap; }
    const std::vector<SnapshotPoint>& SnapshotPoints() const { return snapshotPoints; }
    /** The heights of SnapshotPoints, in their order. */
    std::vector<int32_t> SnapshotHeights() const;
    const TxCountEstimate& GetTxCountEstimate() const { return txCountEstimate; }

protected:
    CChainParams() = default;
    //! For a network built on another one's parameters (test networks of the test tree).
    CChainParams(const CChainParams&) = default;

    Consensus::Params consensus;
    MessageStartChars messageStart{};
    uint16_t nDefaultP2PPort{0};
    uint64_t nMinPruneHeight{0};
    uint64_t nAssumedBlockchainSizeGB{0};
    uint64_t nAssumedChainStateSizeGB{0};
    std::vector<std::string> dnsSeeds;
    std::array<std::vector<unsigned char>, MAX_BASE58_TYPES> base58PrefixTable;
    std::string bech32Hrp;
    ChainType chainType{ChainType::MAIN};
    CBlock genesis;
    std::vector<uint8_t> fixedSeedBytes;
    bool fConsistencyChecksByDefault{false};
    bool fMockableChain{false};
    std::map<int32_t, uint256> checkpointMap;
    std::vector<SnapshotPoint> snapshotPoints;
    TxCountEstimate txCountEstimate;
};

std::unique_ptr<const CChainParams> MakeMainParams();
std::unique_ptr<const CChainParams> MakeTestNetParams();
std::unique_ptr<const CChainParams> MakeTestNet4Params();
/** Throws std::runtime_error for an active_duration that is not a whole number of periods. */
std::unique_ptr<const CChainParams> MakeRegTestParams(const CChainParams::RegTestOptions& options);
/** Throws std::runtime_error for a block spacing outside 1..1209600 seconds. */
std::unique_ptr<const CChainParams> MakeSigNetParams(const CChainParams::SigNetOptions& options);

/** The longest signet block spacing: beyond it a retarget period would be shorter than one block. */
inline constexpr int64_t MAX_SIGNET_BLOCK_SPACING = 1209600;

/** Throws std::runtime_error "-signetblocktime must be greater than 0" or "-signetblocktime must
 *  be at most 1209600" for a spacing that would leave the network without retarget periods. */
void CheckSignetBlockSpacing(int64_t spacing);

/** The 35-byte output script of every genesis coinbase: a push of a 33-byte all-zero key, then
 *  OP_CHECKSIG. Nobody holds that key, so the genesis output is unspendable in practice. */
CScript GenesisOutputScript();

/** A version-2 genesis block of the blake2b kind whose one coinbase pays `reward` to
 *  `output_script`, with the merkle root computed over it. */
CBlock MakeGenesisBlock(const CScript& output_script, uint32_t nTime, uint32_t nNonce, uint32_t nonce2,
                        uint32_t nBits, CAmount reward);

/** Fills the three per-kind target arrays of `params` from compact `nBits` and
 *  params.commonPowLimit, which must already be set. A kind whose scaled target would reach the
 *  limit or overflow keeps the unscaled one. */
void FillWorkMenu(Consensus::Params& params, uint32_t nBits);

/** The network whose message start equals `message`, comparing main, testnet3, testnet4, regtest
 *  and the default signet in that order; no value when none matches. Builds each network, so it
 *  is meant for rare lookups such as naming the network of a snapshot file. */
std::optional<ChainType> ChainTypeForMagic(const MessageStartChars& message);

#endif
