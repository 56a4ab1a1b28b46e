// The UTXO snapshot file format: the bytes of the header and of a coin group, the variable-length
// integers and compressed amounts inside a coin, and the header checks in their order; the
// snapshot chain-state directory and its base block file.

#include <node/utxo_snapshot.h>

#include <coins/coin.h>
#include <kernel/chainparams.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/tempdir.h>
#include <util/amount.h>
#include <util/fs.h>
#include <util/hex.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

namespace {

const uint256 BASE{uint256::FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff").value()};
const MessageStartChars REGTEST_START{0xfc, 0xe7, 0x1e, 0xc7};
const MessageStartChars MAIN_START{0xfc, 0xe1, 0x1e, 0xc1};
const MessageStartChars TEST_START{0xfc, 0xe3, 0x1e, 0xc3};

template <typename T>
std::string Hex(const T& obj)
{
    DataStream stream;
    stream << obj;
    return HexStr(stream);
}

/** The storage order of BASE: its hex text reversed byte by byte. */
std::string BaseBytes() { return HexStr(BASE); }

TEST(SnapshotFormat, HeaderIsFiftyOneBytesInFieldOrder)
{
    const node::SnapshotMetadata header{REGTEST_START, BASE, 0x0102030405060708};
    const std::string hex = Hex(header);
    EXPECT_EQ(hex.size(), 2 * node::SNAPSHOT_HEADER_SIZE);
    EXPECT_EQ(hex, "7574786fff" "0200" "fce71ec7" + BaseBytes() + "0807060504030201");

    node::SnapshotMetadata read{REGTEST_START};
    DataStream stream;
    stream << header;
    stream >> read;
    EXPECT_EQ(read.m_base_block_hash, BASE);
    EXPECT_EQ(read.m_coin_count, 0x0102030405060708u);
    EXPECT_TRUE(stream.empty());
}

TEST(SnapshotFormat, VarIntIsBase128MostSignificantFirst)
{
    const std::vector<std::pair<uint64_t, std::string>> table{
        {0, "00"}, {127, "7f"}, {128, "8000"}, {255, "807f"}, {16511, "ff7f"}, {16512, "808000"},
    };
    for (const auto& [value, bytes] : table) {
        DataStream stream;
        WriteVarInt(stream, value);
        EXPECT_EQ(HexStr(stream), bytes) << value;
        EXPECT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint64_t>(stream)), value) << value;
    }
}

TEST(SnapshotFormat, CoinGroupHoldsCountIndexesAndCompressedCoins)
{
    const Txid txid = Txid::FromUint256(BASE);
    // A witness key-hash output is not one of the special scripts: length + 6, then the bytes.
    CScript witness;
    witness << OP_0 << std::vector<unsigned char>(20, 0xab);
    // A key-hash output is special kind 0 with its 20 bytes.
    CScript key_hash;
    key_hash << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 0xcd) << OP_EQUALVERIFY << OP_CHECKSIG;

    std::vector<std::pair<uint32_t, Coin>> coins;
    coins.emplace_back(0, Coin{CTxOut{COIN, witness}, 100, /*coinbase=*/false});
    coins.emplace_back(5, Coin{CTxOut{50 * COIN, key_hash}, 100, /*coinbase=*/true});
    uint64_t written = 3;
    DataStream stream;
    node::WriteCoinGroup(stream, txid, coins, written);

    EXPECT_EQ(written, 5u);
    const std::string expected = BaseBytes() + "02" +
                                 // index 0, code 200, one coin compresses to 9, raw script
                                 "00" "8048" "09" "1c" "0014" + HexStr(std::vector<unsigned char>(20, 0xab)) +
                                 // index 5, code 201, fifty coins compress to 50, special kind 0
                                 "05" "8049" "32" "00" + HexStr(std::vector<unsigned char>(20, 0xcd));
    EXPECT_EQ(HexStr(stream), expected);
}

/** A file holding `bytes`, and the outcome of reading a header from it as a node of `own`. */
std::string ReadHeader(const std::vector<unsigned char>& bytes, const MessageStartChars& own, node::SnapshotMetadata* out = nullptr)
{
    test::TempDir dir;
    const fs::path path = dir / "snapshot.dat";
    std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    AutoFile file{fsbridge::fopen(path, "rb")};
    node::SnapshotMetadata metadata{own};
    try {
        file >> metadata;
    } catch (const std::ios_base::failure& e) {
        if (out) *out = metadata;
        return e.what();
    }
    if (out) *out = metadata;
    return "ok";
}

std::vector<unsigned char> HeaderBytes(const MessageStartChars& start, uint64_t count = 7)
{
    DataStream stream;
    stream << node::SnapshotMetadata{start, BASE, count};
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    return {p, p + stream.size()};
}

TEST(SnapshotFormat, HeaderRefusalsNameTheFirstFieldThatFails)
{
    std::vector<unsigned char> bad_magic = HeaderBytes(REGTEST_START);
    bad_magic[4] = 0xfe;
    // A wrong magic is reported before the version is looked at.
    bad_magic[5] = 0x01;
    std::vector<unsigned char> version1 = HeaderBytes(REGTEST_START);
    version1[5] = 0x01;
    // The network bytes of a wrong version are never looked at.
    version1[7] = 0x00;
    std::vector<unsigned char> unknown = HeaderBytes({0x01, 0x02, 0x03, 0x04});
    std::vector<unsigned char> short_file = HeaderBytes(REGTEST_START);
    short_file.resize(30);
    const MessageStartChars custom_signet{0x12, 0x34, 0x56, 0x78};

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        MessageStartChars own;
        std::string message;
    };
    const std::vector<Case> cases{
        {"valid", HeaderBytes(REGTEST_START), REGTEST_START, "ok"},
        {"magic", bad_magic, REGTEST_START, node::SNAPSHOT_MAGIC_ERROR},
        {"version 1", version1, REGTEST_START, "Version of snapshot 1 does not match any of the supported versions."},
        {"other network", HeaderBytes(MAIN_START), TEST_START,
         "The network of the snapshot (main) does not match the network of this node (test)."},
        {"custom signet node", HeaderBytes(MAIN_START), custom_signet,
         "The network of the snapshot (main) does not match the network of this node (custom)."},
        {"unknown network", unknown, REGTEST_START,
         "This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or "
         "possibly caused by data corruption."},
        {"30-byte file", short_file, REGTEST_START, "AutoFile::read: end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node::SnapshotMetadata read{c.own};
        const std::string outcome = ReadHeader(c.bytes, c.own, &read);
        // The standard library may append its own category text to a stream failure.
        EXPECT_EQ(outcome.substr(0, c.message.size()), c.message) << outcome;
        if (c.message != "ok") {
            EXPECT_EQ(read.m_base_block_hash, uint256{});
            EXPECT_EQ(read.m_coin_count, 0u);
        } else {
            EXPECT_EQ(read.m_base_block_hash, BASE);
            EXPECT_EQ(read.m_coin_count, 7u);
        }
    }
}

TEST(SnapshotFormat, EmptyCoinSetIsTheHeaderAlone)
{
    DataStream stream;
    stream << node::SnapshotMetadata{REGTEST_START, BASE, 0};
    EXPECT_EQ(stream.size(), node::SNAPSHOT_HEADER_SIZE);
}

uint256 SomeId()
{
    uint256 id;
    for (size_t i = 0; i < id.size(); ++i) id.data()[i] = static_cast<unsigned char>(i + 1);
    return id;
}

TEST(SnapshotDir, FoundOnlyWhenPresent)
{
    test::TempDir dir;
    EXPECT_FALSE(node::FindSnapshotChainstateDir(dir.path()).has_value());
    // Anything of that name counts, a plain file included.
    test::WriteTextFile(dir / "chainstate_snapshot", "x");
    EXPECT_EQ(node::FindSnapshotChainstateDir(dir.path()), dir / "chainstate_snapshot");
}

TEST(SnapshotBaseBlockhash, RoundTripAndDamagedFiles)
{
    test::TempDir dir;
    const fs::path cs = dir / "chainstate_snapshot";
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(cs).has_value()); // no directory
    fs::create_directories(cs);
    EXPECT_FALSE(node::ReadSnapshotBaseBlockhash(cs).has_value()); // no file

    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(cs, SomeId()));
    const std::string stored = test::ReadTextFile(cs / "base_blockhash");
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(stored[0]), 1); // internal byte order, no header
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(cs), SomeId());

    // Trailing bytes only warn; a short file is damage reported as none, not an exception.
    test::WriteTextFile(cs / "base_blockhash", stored + "z");
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(cs), SomeId());
    test::WriteTextFile(cs / "base_blockhash", stored.substr(0, 31));
    std::optional<uint256> read;
    EXPECT_NO_THROW(read = node::ReadSnapshotBaseBlockhash(cs));
    EXPECT_FALSE(read.has_value());

    EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(dir / "missing", SomeId()));
}

} // namespace
