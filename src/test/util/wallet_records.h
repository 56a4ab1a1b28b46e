#ifndef HALMIRET_TEST_UTIL_WALLET_RECORDS_H
#define HALMIRET_TEST_UTIL_WALLET_RECORDS_H

// Helpers for tests of wallet records: a fresh SQLite wallet database in a temporary directory,
// raw record access by byte strings, and little hex builders for expected layouts.

#include <kernel/chainparams_select.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace test {

class WalletDbFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        m_db = wallet::CreateSQLiteDatabase(m_dir / "w", wallet::DatabaseOptions{}, status, error);
        ASSERT_TRUE(m_db) << error.original;
    }
    void TearDown() override { m_db.reset(); }

    /** The stored value of a key given in hex, as hex; none when absent. */
    std::optional<std::string> ValueHex(const std::string& key_hex)
    {
        auto batch = m_db->MakeBatch();
        DataStream value;
        const auto key = ParseHex(key_hex);
        if (!batch->ReadKey(DataStream{std::span<const uint8_t>{key}}, value)) return std::nullopt;
        return HexStr(std::span<const std::byte>{value.data(), value.size()});
    }
    bool PutHex(const std::string& key_hex, const std::string& value_hex, bool overwrite = true)
    {
        auto batch = m_db->MakeBatch();
        const auto key = ParseHex(key_hex);
        const auto value = ParseHex(value_hex);
        return batch->WriteKey(DataStream{std::span<const uint8_t>{key}}, DataStream{std::span<const uint8_t>{value}},
                               overwrite);
    }
    /** Every record, key hex to value hex. */
    std::map<std::string, std::string> AllHex()
    {
        std::map<std::string, std::string> out;
        auto batch = m_db->MakeBatch();
        auto cursor = batch->GetNewCursor();
        DataStream k, v;
        while (cursor && cursor->Next(k, v) == wallet::DatabaseCursor::Status::MORE) {
            out.emplace(HexStr(std::span<const std::byte>{k.data(), k.size()}),
                        HexStr(std::span<const std::byte>{v.data(), v.size()}));
        }
        return out;
    }

    TempDir m_dir;
    std::unique_ptr<wallet::SQLiteDatabase> m_db;
};

namespace hexb {
inline std::string Byte(uint8_t b) { return HexStr(std::span<const uint8_t>{&b, 1}); }
inline std::string Rep(uint8_t b, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += Byte(b);
    return s;
}
template <typename T>
std::string LE(T v)
{
    std::string s;
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) s += Byte(static_cast<uint8_t>(u >> (8 * i)));
    return s;
}
/** A string as stored: one length byte (under 253) and the characters. */
inline std::string Str(const std::string& text)
{
    return Byte(static_cast<uint8_t>(text.size())) + HexStr(std::span<const char>{text.data(), text.size()});
}
/** A CompactSize count below 2^16. */
inline std::string Compact(size_t n)
{
    return n < 253 ? Byte(static_cast<uint8_t>(n)) : "fd" + LE<uint16_t>(static_cast<uint16_t>(n));
}
/** Bytes given in hex with a one-byte length in front. */
inline std::string Vec(const std::string& hex) { return Byte(static_cast<uint8_t>(hex.size() / 2)) + hex; }
} // namespace hexb

} // namespace test

#endif
