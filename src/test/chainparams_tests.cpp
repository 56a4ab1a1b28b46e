/*
 * Pins the constants of five networks to a hand-written table and exercises the code that builds,
 * adjusts and selects them. The table rows feed two tests: one builds each network and compares it
 * field by field, the other looks each network up by its message start bytes. Further tests call
 * the factories directly with regtest and signet options, or run FillWorkMenu on chosen limits to
 * find where scaled targets are given up. The last group works on process-wide state, the selected
 * parameters and the forced settings in g_args, so its fixture clears those settings after each
 * test.
 */
#include <common/args.h>
#include <common/chain_selection.h>
#include <common/chainparamsbase.h>
#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <script/address_params.h>
#include <test/util/genesis.h>
#include <test/util/log_capture.h>
#include <util/arith_uint256.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Writes a 256-bit target as a short number and a bit shift. The value's bits plus the shift must
// stay within 256, or the top bits are lost: the largest use here, 0xb58c2ca88 << 192, takes 36 +
// 192 = 228 bits.
arith_uint256 Shifted(uint64_t value, unsigned shift) { return arith_uint256{value} << shift; }
arith_uint256 Arith(const uint256& blob) { return BlobToArithUint256(blob); }

/** Every per-network constant, one row per network. */
struct NetworkRow {
    ChainType chain;
    // A std::function, because the factories differ in signature: three take no argument and are
    // named directly, while signet and regtest take options and are wrapped in lambdas that pass
    // the defaults.
    std::function<std::unique_ptr<const CChainParams>()> make;
    size_t genesis_index; // into test_genesis::GENESIS_FIELDS
    MessageStartChars magic;
    uint16_t p2p_port;
    uint16_t rpc_port;
    std::string data_subdir;
    uint64_t min_prune_height;
    uint64_t blocks_size_gb;
    size_t dns_seed_count;
    // Picks which of two sets of Base58 prefixes is expected. Only main's row sets it; the four
    // others share the second set.
    bool main_prefixes;
    std::string hrp;
    // One flag for two expectations, DefaultConsistencyChecks() and IsMockableChain(), which are
    // on together for regtest and off together elsewhere.
    bool test_switches;
    int32_t halving_interval;
    int32_t unlock_height;
    // Signalling blocks needed out of `window`: 1512 of 1680 is 90%, 1260 of 1680 is 75%, and
    // regtest's 90 of 120 is 75%.
    uint32_t threshold;
    uint32_t window;
    int64_t testdummy_start;
    // Chooses between the two expected proof-of-work limits, regtest's and the one the other
    // networks share.
    bool regtest_limit;
    bool min_difficulty;
    bool bip94;
    int64_t timespan;
    bool signet;
};

const std::vector<NetworkRow>& Rows()
{
    // Built on the first call and kept, so the returned reference stays valid. The rows are
    // initialised by position: a new field in NetworkRow needs its value at the same place in each
    // row, and neighbouring integers that are swapped would still compile.
    static const std::vector<NetworkRow> rows{
        {ChainType::MAIN, MakeMainParams, 0, {0xfc, 0xe1, 0x1e, 0xc1}, 53333, 53332, "", 100000, 1, 1, true, "ghlm",
         false, 210000, 1787, 1512, 1680, -2, false, false, true, 1209600, false},
        {ChainType::TESTNET, MakeTestNetParams, 1, {0xfc, 0xe3, 0x1e, 0xc3}, 35333, 35332, "testnet3", 1000, 1, 1, false,
         "tghlm", false, 210000, 568, 1260, 1680, -2, false, true, false, 1209600, false},
        {ChainType::TESTNET4, MakeTestNet4Params, 2, {0xfc, 0xe4, 0x1e, 0xc4}, 45333, 45332, "testnet4", 1000, 1, 0,
         false, "tghlm", false, 210000, 0, 1260, 1680, -2, false, true, true, 1209600, false},
        {ChainType::SIGNET, [] { return MakeSigNetParams({}); }, 3, {0x54, 0xd2, 0x6f, 0xbd}, 26333, 26332, "signet",
         1000, 0, 0, false, "tghlm", false, 210000, 0, 1512, 1680, -2, false, false, false, 1209600, true},
        {ChainType::REGTEST, [] { return MakeRegTestParams({}); }, 4, {0xfc, 0xe7, 0x1e, 0xc7}, 25444, 25443, "regtest",
         1000, 0, 0, false, "ghlmrt", true, 160, 0, 90, 120, 0, true, true, false, 86400, false},
    };
    return rows;
}

TEST(ChainParams, EveryNetworkBuildsWithItsConstants)
{
    for (const NetworkRow& row : Rows()) {
        // All networks share the assertions below, so without the trace a failure would not say
        // which one it belongs to.
        SCOPED_TRACE(ChainTypeToString(row.chain));
        const std::unique_ptr<const CChainParams> params = row.make();
        const Consensus::Params& c = params->GetConsensus();

        EXPECT_EQ(params->GetChainType(), row.chain);
        EXPECT_EQ(params->MessageStart(), row.magic);
        EXPECT_EQ(params->GetDefaultPort(), row.p2p_port);
        EXPECT_EQ(params->MinPruneHeight(), row.min_prune_height);
        EXPECT_EQ(params->AssumedBlockchainSize(), row.blocks_size_gb);
        EXPECT_EQ(params->AssumedChainStateSize(), 0u);
        EXPECT_EQ(params->DNSSeeds().size(), row.dns_seed_count);

        const auto prefix = [&](CChainParams::Base58PrefixKind kind) { return params->Base58Prefix(kind); };
        using P = std::vector<unsigned char>;
        if (row.main_prefixes) {
            // With braces this is a vector holding the single byte 36, not a vector of 36
            // elements.
            EXPECT_EQ(prefix(CChainParams::PREFIX_PUBKEY_HASH), P{36});
            EXPECT_EQ(prefix(CChainParams::PREFIX_SCRIPT_HASH), P{16});
            EXPECT_EQ(prefix(CChainParams::PREFIX_SECRET_KEY), P{164});
            // The extra parentheses keep the preprocessor from splitting the braced list at its
            // commas into further macro arguments.
            EXPECT_EQ(prefix(CChainParams::PREFIX_EXT_PUBLIC_KEY), (P{0x04, 0x88, 0xfc, 0x1e}));
            EXPECT_EQ(prefix(CChainParams::PREFIX_EXT_SECRET_KEY), (P{0x04, 0x88, 0xfc, 0xe4}));
        } else {
            EXPECT_EQ(prefix(CChainParams::PREFIX_PUBKEY_HASH), P{95});
            EXPECT_EQ(prefix(CChainParams::PREFIX_SCRIPT_HASH), P{197});
            EXPECT_EQ(prefix(CChainParams::PREFIX_SECRET_KEY), P{223});
            EXPECT_EQ(prefix(CChainParams::PREFIX_EXT_PUBLIC_KEY), (P{0x04, 0x35, 0xfc, 0x1e}));
            EXPECT_EQ(prefix(CChainParams::PREFIX_EXT_SECRET_KEY), (P{0x04, 0x35, 0xfc, 0xe4}));
        }
        EXPECT_EQ(params->Bech32HRP(), row.hrp);
        EXPECT_EQ(params->DefaultConsistencyChecks(), row.test_switches);
        EXPECT_EQ(params->IsMockableChain(), row.test_switches);
        EXPECT_TRUE(params->FixedSeeds().empty());
        EXPECT_TRUE(params->Checkpoints().empty());
        EXPECT_TRUE(params->SnapshotPoints().empty());
        EXPECT_TRUE(params->SnapshotHeights().empty());
        EXPECT_EQ(params->GetTxCountEstimate().nTxCount, 0u);

        EXPECT_EQ(c.nHalvingInterval, row.halving_interval);
        for (Consensus::BuriedDeployment dep : {Consensus::BURIED_BIP34, Consensus::BURIED_BIP65, Consensus::BURIED_BIP66,
                                                Consensus::BURIED_CSV, Consensus::BURIED_SEGWIT}) {
            EXPECT_EQ(c.DeploymentHeight(dep), 1);
        }
        EXPECT_TRUE(c.hashBip34Block.IsNull());
        EXPECT_EQ(c.nUnknownBitsWarningHeight, 0);
        EXPECT_EQ(c.nVersionReservedUnlockHeight, row.unlock_height);
        EXPECT_EQ(c.nSignalThreshold, row.threshold);
        EXPECT_EQ(c.nMinerConfirmationWindow, row.window);
        // The interval is the timespan divided by the block spacing, and it has to agree with the
        // confirmation window: 1209600 / 720 = 1680, and on regtest 86400 / 720 = 120.
        EXPECT_EQ(c.RetargetInterval(), row.window);

        const auto& testdummy = c.vVersionBitsDeployments[Consensus::TESTDUMMY];
        EXPECT_EQ(testdummy.bit, 28);
        EXPECT_EQ(testdummy.nStartTime, row.testdummy_start);
        EXPECT_EQ(testdummy.nTimeout, Consensus::VersionBitsDeployment::NO_TIMEOUT);
        const auto& taproot = c.vVersionBitsDeployments[Consensus::TAPROOT];
        EXPECT_EQ(taproot.bit, 2);
        EXPECT_EQ(taproot.nStartTime, Consensus::VersionBitsDeployment::NEVER_ACTIVE_START);
        EXPECT_EQ(taproot.nTimeout, Consensus::VersionBitsDeployment::NO_TIMEOUT);
        for (const auto& dep : c.vVersionBitsDeployments) {
            EXPECT_EQ(dep.min_activation_height, 0);
            // The largest int32_t. RegtestActiveDurationMustBeWholePeriods shows that it is
            // accepted as a duration although it is no multiple of the window.
            EXPECT_EQ(dep.max_activation_height, 2147483647);
            EXPECT_EQ(dep.active_duration, 2147483647);
            EXPECT_EQ(dep.threshold, 0);
        }

        // Both strings have 64 hex digits. Regtest's is 2^255 - 1; the others' is 0x7fff << 240.
        EXPECT_EQ(c.commonPowLimit.GetHex(), row.regtest_limit ? "7" + std::string(63, 'f') : "7fff" + std::string(60, '0'));
        for (const uint256& limit : c.kindPowLimits) EXPECT_EQ(limit, c.commonPowLimit);
        EXPECT_EQ(c.kindMinDifficultyTargets, c.kindUnitTargets);
        EXPECT_EQ(c.fMinDifficultyBlocks, row.min_difficulty);
        EXPECT_EQ(c.fEnforceBip94, row.bip94);
        EXPECT_EQ(c.fNoRetargeting, row.chain == ChainType::REGTEST);
        EXPECT_EQ(c.nTargetBlockSpacing, 720);
        EXPECT_EQ(c.nRetargetTimespan, row.timespan);
        EXPECT_TRUE(c.nMinimumChainWork.IsNull());
        EXPECT_TRUE(c.hashAssumedValidBlock.IsNull());
        EXPECT_EQ(c.fSignetBlocks, row.signet);
        EXPECT_EQ(c.signet_challenge, row.signet ? std::vector<uint8_t>{0x51} : std::vector<uint8_t>{});

        // The genesis block equals the one the fixture builds field by field, and the
        // proof-of-work check accepts it (main's only through the genesis exemption).
        const auto& fields = test_genesis::GENESIS_FIELDS[row.genesis_index];
        const CBlock expected = test_genesis::GenesisBlock(fields);
        const CBlock& genesis = params->GenesisBlock();
        // The casts to the base class compare the header fields only. The transactions are
        // compared below by hash.
        EXPECT_EQ(static_cast<const CBlockHeader&>(genesis), static_cast<const CBlockHeader&>(expected));
        // Fatal, because vtx[0] is read next. It leaves the whole test, so the networks after this
        // row go unchecked when it fails.
        ASSERT_EQ(genesis.vtx.size(), 1u);
        EXPECT_EQ(genesis.vtx[0]->GetHash(), expected.vtx[0]->GetHash());
        EXPECT_EQ(genesis.hashMerkleRoot.GetHex(), test_genesis::GENESIS_MERKLE_ROOT);
        EXPECT_EQ(c.hashGenesisBlock.GetHex(), fields.hash);
        EXPECT_TRUE(CheckProofOfWorkForKind(genesis, c));

        const std::unique_ptr<const CBaseChainParams> base = CreateBaseChainParams(row.chain);
        EXPECT_EQ(base->RPCPort(), row.rpc_port);
        EXPECT_EQ(base->DataDir(), row.data_subdir);
        EXPECT_EQ(base->GetChainType(), row.chain);
    }
}

TEST(ChainParams, OnlyTheGenesisIdentityIsExemptFromProofOfWork)
{
    // Main's genesis does not meet its own target; a header that differs from it in any field
    // must not inherit the exemption.
    const auto main = MakeMainParams();
    // Copying into the base type drops the transactions and gives a header that can be changed
    // without touching main's own block.
    CBlockHeader other = main->GenesisBlock();
    other.nonce2 += 1;
    EXPECT_FALSE(CheckProofOfWorkForKind(other, main->GetConsensus()));
    // Another network's genesis identity means nothing here.
    const auto testnet = MakeTestNetParams();
    EXPECT_TRUE(CheckProofOfWorkForKind(testnet->GenesisBlock(), testnet->GetConsensus()));
    // A copy of main's parameters in which only the genesis hash is replaced. The targets stay
    // main's, so a rejection can come only from the lost match between the block and the genesis
    // hash.
    Consensus::Params foreign = main->GetConsensus();
    foreign.hashGenesisBlock = testnet->GetConsensus().hashGenesisBlock;
    EXPECT_FALSE(CheckProofOfWorkForKind(main->GenesisBlock(), foreign));
}

TEST(ChainParams, GenesisOutputScriptIsAZeroKeyCheckSig)
{
    // 0x21 pushes 33 bytes, the 66 digits are those bytes, and 0xac is OP_CHECKSIG: 35 bytes in
    // all.
    EXPECT_EQ(HexStr(GenesisOutputScript()), "21" + std::string(66, '0') + "ac");
    const CBlock block = MakeGenesisBlock(GenesisOutputScript(), 1, 2, 3, 0x207fffff, 7);
    ASSERT_EQ(block.vtx.size(), 1u);
    // The amount is the last argument given to MakeGenesisBlock above.
    EXPECT_EQ(block.vtx[0]->vout.at(0).nValue, 7);
    EXPECT_TRUE(block.header_v2);
    EXPECT_EQ(block.nVersion, 1);
    EXPECT_EQ(block.txcount, 1u);
    // With a single transaction the merkle root is that transaction's hash, with no further
    // hashing.
    EXPECT_EQ(block.hashMerkleRoot.GetHex(), block.vtx[0]->GetHash().GetHex());
}

TEST(FillWorkMenu, MainAndRegtestTargets)
{
    const auto main = MakeMainParams();
    const auto& m = main->GetConsensus();
    // The expected numbers are multiples of one base, 0x961eb << 192. BLAKE2B and SHA256D keep it,
    // POSEIDON2 takes it times 32 (0x961eb * 32 = 0x12c3d60), and FP8GYM times 79256 (0x961eb *
    // 79256 = 0xb58c2ca88).
    EXPECT_EQ(Arith(m.kindUnitTargets[Consensus::WORK_KIND_BLAKE2B]), Shifted(0x961eb, 192));
    EXPECT_EQ(Arith(m.kindUnitTargets[Consensus::WORK_KIND_SHA256D]), Shifted(0x961eb, 192));
    EXPECT_EQ(Arith(m.kindUnitTargets[Consensus::WORK_KIND_FP8GYM]), Shifted(0xb58c2ca88, 192));
    EXPECT_EQ(Arith(m.kindUnitTargets[Consensus::WORK_KIND_POSEIDON2]), Shifted(0x12c3d60, 192));

    // On regtest the scaled products pass 2^256 or the limit, so every kind keeps the genesis target.
    const auto regtest = MakeRegTestParams({});
    for (const uint256& target : regtest->GetConsensus().kindUnitTargets) {
        // This is 0x7fffff << 232, a number of 255 bits. Times 32 it would need 260 bits and times
        // 79256 it would need 272, so neither product fits in a uint256.
        EXPECT_EQ(target.GetHex(), "7fffff" + std::string(58, '0'));
    }
}

TEST(FillWorkMenu, ScaledTargetAtTheLimitFallsBackToTheBase)
{
    // nBits 0x1d00ffff: base 0xffff << 208. Poseidon2 scales it by 32.
    const arith_uint256 base = Shifted(0xffff, 208);
    struct Case {
        arith_uint256 limit;
        arith_uint256 poseidon2;
        arith_uint256 fp8gym;
    };
    // A scaled target is used only when it is strictly below the limit, and each kind is decided
    // by itself. The rows stand on both sides of the two borders: base * 32 + 1 lets the factor 32
    // through, and base * 79256 + 1 lets the larger one through as well. The largest value here
    // takes 241 bits, so the table itself does not overflow.
    const Case cases[] = {
        {base * 32, base, base}, // equal to the limit: not used
        {base * 32 + 1, base * 32, base},
        {base * 79256, base * 32, base},
        {base * 79256 + 1, base * 32, base * 79256},
    };
    for (const Case& c : cases) {
        Consensus::Params p;
        // The limit has to be set before the call, since FillWorkMenu compares the scaled targets
        // with it and copies it into kindPowLimits. The remaining fields keep their defaults.
        p.commonPowLimit = ArithUint256ToBlob(c.limit);
        FillWorkMenu(p, 0x1d00ffff);
        EXPECT_EQ(Arith(p.kindUnitTargets[Consensus::WORK_KIND_POSEIDON2]), c.poseidon2);
        EXPECT_EQ(Arith(p.kindUnitTargets[Consensus::WORK_KIND_FP8GYM]), c.fp8gym);
        EXPECT_EQ(Arith(p.kindUnitTargets[Consensus::WORK_KIND_BLAKE2B]), base);
        EXPECT_EQ(Arith(p.kindUnitTargets[Consensus::WORK_KIND_SHA256D]), base);
        EXPECT_EQ(p.kindMinDifficultyTargets, p.kindUnitTargets);
        for (const uint256& limit : p.kindPowLimits) EXPECT_EQ(limit, p.commonPowLimit);
    }

    // A zero compact target scales to nothing: every kind keeps the zero base.
    Consensus::Params zero;
    zero.commonPowLimit = ArithUint256ToBlob(base);
    FillWorkMenu(zero, 0);
    for (const uint256& target : zero.kindUnitTargets) EXPECT_TRUE(target.IsNull());
}

TEST(ChainParams, RegtestOptionsShapeTheNetwork)
{
    CChainParams::RegTestOptions options;
    options.fastPrune = true;
    options.enforceBip94 = true;
    // Regtest does not retarget by default, so false is the value that shows the option being
    // applied.
    options.noRetargeting = false;
    // Height 0 differs from the default of 1, so this also shows that a zero override is not taken
    // for an absent one. Deployments left out of the map keep height 1, as the BIP34 check below
    // confirms.
    options.buriedHeights[Consensus::BURIED_SEGWIT] = 0;
    options.buriedHeights[Consensus::BURIED_BIP65] = 17;
    CChainParams::VbOverride vb;
    // The numbers all differ, so two fields copied into each other's place would be noticed. The
    // duration cannot be arbitrary: 240 is two windows of 120, and a value such as 100 would make
    // the factory throw.
    vb.nStartTime = 5;
    vb.nTimeout = 6;
    vb.min_activation_height = 7;
    vb.max_activation_height = 8;
    vb.active_duration = 240;
    vb.threshold = 9;
    options.vbParameters[Consensus::TAPROOT] = vb;

    const auto params = MakeRegTestParams(options);
    const Consensus::Params& c = params->GetConsensus();
    // fastPrune lowers this from the 1000 that the table expects of a default regtest.
    EXPECT_EQ(params->MinPruneHeight(), 100u);
    EXPECT_TRUE(c.fEnforceBip94);
    EXPECT_FALSE(c.fNoRetargeting);
    EXPECT_EQ(c.nSegwitActivationHeight, 0);
    EXPECT_EQ(c.nBip65ActivationHeight, 17);
    EXPECT_EQ(c.nBip34ActivationHeight, 1);
    const auto& taproot = c.vVersionBitsDeployments[Consensus::TAPROOT];
    // The override sets no bit, so the deployment keeps its own.
    EXPECT_EQ(taproot.bit, 2);
    EXPECT_EQ(taproot.nStartTime, 5);
    EXPECT_EQ(taproot.nTimeout, 6);
    EXPECT_EQ(taproot.min_activation_height, 7);
    EXPECT_EQ(taproot.max_activation_height, 8);
    EXPECT_EQ(taproot.active_duration, 240);
    EXPECT_EQ(taproot.threshold, 9);
}

TEST(ChainParams, RegtestActiveDurationMustBeWholePeriods)
{
    // Accepted are positive multiples of 120, such as 2147483520 = 120 * 17895696, and the int32_t
    // maximum, which leaves a remainder of 7. Refused are 100, which is no multiple, and -120,
    // which is one but is negative.
    struct Case {
        int32_t duration;
        bool ok;
    };
    // -16 read as unsigned is a multiple of 120; it is refused all the same.
    for (const Case& c : {Case{240, true}, Case{2147483647, true}, Case{2147483520, true}, Case{100, false},
                          Case{-16, false}, Case{-120, false}}) {
        SCOPED_TRACE(c.duration);
        CChainParams::RegTestOptions options;
        CChainParams::VbOverride vb;
        vb.active_duration = c.duration;
        options.vbParameters[Consensus::TESTDUMMY] = vb;
        if (c.ok) {
            EXPECT_EQ(MakeRegTestParams(options)->GetConsensus().vVersionBitsDeployments[0].active_duration, c.duration);
        } else {
            // Caught by hand rather than with EXPECT_THROW so that the message can be compared.
            // ADD_FAILURE reports the case where nothing is thrown.
            try {
                MakeRegTestParams(options);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string{e.what()}, "active_duration (" + std::to_string(c.duration) +
                                                     ") must be a multiple of nMinerConfirmationWindow (120)");
            }
        }
    }
}

TEST(ChainParams, SignetMessageStartFollowsTheChallenge)
{
    const MessageStartChars op_true{0x54, 0xd2, 0x6f, 0xbd};
    EXPECT_EQ(MakeSigNetParams({})->MessageStart(), op_true);

    CChainParams::SigNetOptions explicit_true;
    // The same challenge that the default signet carries, so naming it explicitly must not change
    // the message start.
    explicit_true.challenge = std::vector<uint8_t>{0x51};
    EXPECT_EQ(MakeSigNetParams(explicit_true)->MessageStart(), op_true);

    test::LogCapture log;
    CChainParams::SigNetOptions custom;
    custom.challenge = std::vector<uint8_t>{0x51, 0x51};
    custom.seeds = std::vector<std::string>{"a.example.com", "b.example.com:1234"};
    custom.blockSpacing = 30;
    const auto params = MakeSigNetParams(custom);
    EXPECT_NE(params->MessageStart(), op_true);
    EXPECT_EQ(params->GetConsensus().signet_challenge, *custom.challenge);
    EXPECT_EQ(params->DNSSeeds(), *custom.seeds);
    EXPECT_EQ(params->GetConsensus().nTargetBlockSpacing, 30);
    // 1209600 / 30 = 40320 blocks: a shorter spacing leaves the timespan alone and puts more
    // blocks in a period.
    EXPECT_EQ(params->GetConsensus().RetargetInterval(), 1209600 / 30);
    // The genesis block is the same whatever the challenge.
    EXPECT_EQ(params->GetConsensus().hashGenesisBlock, MakeSigNetParams({})->GetConsensus().hashGenesisBlock);

    const std::string text = log.Text();
    EXPECT_NE(text.find("Signet with challenge 5151"), std::string::npos) << text;
    EXPECT_NE(text.find("Signet challenge 5151 is not OP_TRUE (51)"), std::string::npos) << text;
    // The default signet built for the genesis comparison ran while the log was being captured, so
    // this shows that challenge 51 draws no such message. The text for 5151 cannot match by
    // accident, because there "51" is followed by another "51" and not by a space.
    EXPECT_EQ(text.find("Signet challenge 51 is not"), std::string::npos) << text;
}

TEST(ChainParams, SignetSpacingMustLeaveRetargetPeriods)
{
    struct Case {
        int64_t spacing;
        const char* error; // null: accepted
    };
    // The bounds follow from the integer division 1209600 / spacing: at 1209600 a period is still
    // one block, while at 1209601 it would be zero blocks. Zero and negative spacings share one
    // message.
    const Case cases[] = {
        {1, nullptr},
        {1209600, nullptr},
        {1209601, "-signetblocktime must be at most 1209600"},
        {0, "-signetblocktime must be greater than 0"},
        {-720, "-signetblocktime must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spacing);
        CChainParams::SigNetOptions options;
        options.challenge = std::vector<uint8_t>{0x51};
        options.blockSpacing = c.spacing;
        if (!c.error) {
            EXPECT_GE(MakeSigNetParams(options)->GetConsensus().RetargetInterval(), 1);
            continue;
        }
        try {
            MakeSigNetParams(options);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(ChainTypeForMagic, FindsEachNetworkAndNothingElse)
{
    for (const NetworkRow& row : Rows()) {
        EXPECT_EQ(ChainTypeForMagic(row.magic), row.chain) << ChainTypeToString(row.chain);
    }
    // Main's bytes with the last one raised by one: a near match must yield an empty optional, not
    // the closest network.
    EXPECT_EQ(ChainTypeForMagic({0xfc, 0xe1, 0x1e, 0xc2}), std::nullopt);
    EXPECT_EQ(ChainTypeForMagic({0, 0, 0, 0}), std::nullopt);
}

/** Restores the process-wide option store's forced values after a selection test. */
class SelectionTest : public ::testing::Test
{
protected:
    // Runs even after a fatal assertion, so forced signet options cannot leak into a later test.
    // The selected network is not put back, which is why each test of this fixture makes its own
    // selection before it reads Params().
    void TearDown() override
    {
        g_args.WithSettingsLocked([](common::Settings& s) { s.forced_settings.clear(); });
    }
};

TEST_F(SelectionTest, FailedSelectionKeepsThePreviousPair)
{
    // A valid pair has to be in place first, or there would be nothing for the failed selection to
    // keep.
    ChooseChainParams(ChainType::MAIN);
    ASSERT_EQ(Params().GetChainType(), ChainType::MAIN);
    ASSERT_EQ(BaseParams().RPCPort(), 53332);

    // ChooseChainParams is given only the chain type and finds the signet options in g_args, so
    // they must be forced before the call.
    g_args.ForceSetValue("-signetchallenge", "51");
    g_args.ForceSetValue("-signetblocktime", "1209601");
    EXPECT_THROW(ChooseChainParams(ChainType::SIGNET), std::runtime_error);
    // Both halves are checked. Had the base parameters been replaced before the chain parameters
    // threw, the RPC port would already read signet's 26332.
    EXPECT_EQ(Params().GetChainType(), ChainType::MAIN);
    EXPECT_EQ(BaseParams().RPCPort(), 53332);
    EXPECT_EQ(BaseParams().DataDir(), "");

    // Replaces the refused value; the challenge forced above still stands, so the same selection
    // now succeeds.
    g_args.ForceSetValue("-signetblocktime", "60");
    ChooseChainParams(ChainType::SIGNET);
    EXPECT_EQ(Params().GetChainType(), ChainType::SIGNET);
    EXPECT_EQ(Params().GetConsensus().nTargetBlockSpacing, 60);
    EXPECT_EQ(BaseParams().RPCPort(), 26332);
    EXPECT_EQ(BaseParams().DataDir(), "signet");
}

TEST_F(SelectionTest, SelectionSwitchesAddressText)
{
    ChooseChainParams(ChainType::REGTEST);
    // Fetched again after each selection instead of being held in a reference, so that each check
    // sees the network chosen last.
    EXPECT_EQ(SelectedAddressParams().bech32_hrp, "ghlmrt");
    EXPECT_EQ(SelectedAddressParams().secret_key_prefix, Params().Base58Prefix(CChainParams::PREFIX_SECRET_KEY));
    ChooseChainParams(ChainType::MAIN);
    EXPECT_EQ(SelectedAddressParams().bech32_hrp, "ghlm");
    EXPECT_EQ(SelectedAddressParams().pubkey_address_prefix, std::vector<unsigned char>{36});
}

TEST_F(SelectionTest, InstalledSelectorsServeTheConfigurationStep)
{
    // The selectors must be installed before the two common:: calls below, which reach the chain
    // parameters through them.
    InstallChainParamsSelectors();
    ArgsManager args;
    common::SelectChainParams(args, ChainType::REGTEST);
    EXPECT_EQ(Params().GetChainType(), ChainType::REGTEST);
    EXPECT_EQ(BaseParams().DataDir(), "regtest");
    common::SelectBaseParams(args, ChainType::TESTNET4);
    EXPECT_EQ(BaseParams().RPCPort(), 45332);
    // The selectors are process-wide and TearDown does not reset them, so the test removes them
    // itself. The checks above are EXPECT and not ASSERT, so a failed one does not skip this line.
    common::SetChainParamsSelectors(nullptr, nullptr);
}

} // namespace
